/*
 * Picks the fault for the next answer and turns a well-formed frame into the bytes and timing that
 * go on the wire. FaultDice::Next gives queued faults first and otherwise rolls for each kind;
 * ShapeAnswer then builds the result from the request, the answer and the settings. It leaves the
 * frames it is given unchanged and records in Sent and Whole what became of the dispenser's own
 * answer. Random draws come from a seeded engine, so the order and number of draws are part of
 * what makes a run repeatable.
 */
#include "simulator/faults.h"

#include <algorithm>
#include <cmath>

#include "simulator/request.h"
#include "simulator/snapshot.h"

namespace trivex::sim {
namespace {

constexpr uint8_t kBadStartByte = 0x5F;
constexpr uint8_t kBadEndByte = 0x0E;
constexpr std::size_t kShortLength = 5;
constexpr std::size_t kSecondHalf = 4;
constexpr uint32_t kMaxForeignVolume = 9999;  // 99.99 l

std::vector<uint8_t> Spoiled(const link::TFrame& answer, FaultKind kind) {
    link::TFrame shaped = answer;
    std::size_t length = link::kFrameLength;
    switch (kind) {
        case FaultKind::BadCrc:
            // Flipping all eight bits guarantees a byte different from the right one, whatever it
            // was: 0x3C becomes 0xC3.
            shaped[6] = static_cast<uint8_t>(shaped[6] ^ 0xFFU);
            break;
        case FaultKind::BadStart:
            shaped[0] = kBadStartByte;
            break;
        case FaultKind::BadEnd:
            shaped[5] = kBadEndByte;
            break;
        case FaultKind::Short:
            length = kShortLength;
            break;
        default:
            break;
    }
    std::vector<uint8_t> bytes(shaped.begin(),
                               shaped.begin() + static_cast<std::ptrdiff_t>(length));
    if (kind == FaultKind::Extra) {
        bytes.push_back(0x00);
    }
    return bytes;
}

}  // namespace

// Indexed by the value of Quirk, so the order must follow the enumerators. A quirk added without a
// name here would get an empty one.
constexpr std::array<std::string_view, kQuirks> kQuirkNames{"arm-on-confirm", "late-preset-ack",
                                                            "counter-restart", "deaf-start"};

std::string_view QuirkName(Quirk quirk) noexcept {
    const auto index = static_cast<std::size_t>(quirk);
    // An out-of-range value gives a name that QuirkFromName does not accept back.
    return index < kQuirks ? kQuirkNames[index] : std::string_view("unknown");
}

std::optional<Quirk> QuirkFromName(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kQuirks; ++i) {
        if (kQuirkNames[i] == name) {
            return static_cast<Quirk>(i);
        }
    }
    return std::nullopt;
}

bool ValidRate(double rate) noexcept { return std::isfinite(rate) && rate >= 0.0 && rate <= 1.0; }

bool FaultDice::SetRate(FaultKind kind, double rate) {
    const auto index = static_cast<std::size_t>(kind);
    if (index >= kFaultKinds || !ValidRate(rate)) {
        return false;
    }
    FRates[index] = rate;
    return true;
}

void FaultDice::Once(FaultKind kind) {
    if (static_cast<std::size_t>(kind) < kFaultKinds) {
        FOnce.push_back(kind);
    }
}

// The kinds are rolled in enumerator order and the first hit wins, so earlier kinds hide later
// ones: with two kinds at 0.5 each, the first strikes in half of the answers and the second in a
// quarter.
std::optional<FaultKind> FaultDice::Next() {
    if (!FOnce.empty()) {
        const FaultKind kind = FOnce.front();
        FOnce.pop_front();
        return kind;
    }
    std::uniform_real_distribution<double> die(0.0, 1.0);
    for (std::size_t i = 0; i < kFaultKinds; ++i) {
        // A rate of 0 uses up no random number, so switching a kind on or off shifts all later
        // draws of the same seed.
        if (FRates[i] > 0.0 && die(FDice) < FRates[i]) {
            return static_cast<FaultKind>(i);
        }
    }
    return std::nullopt;
}

// The constructor takes the settings' rates unchecked, so this is how a caller finds out that they
// are valid.
bool FaultDice::RatesValid() const { return std::all_of(FRates.begin(), FRates.end(), ValidRate); }

WireAnswer ShapeAnswer(const link::TFrame& request, const link::TFrame& answer,
                       std::optional<FaultKind> fault, const FaultSettings& settings,
                       std::mt19937_64& dice) {
    WireAnswer wire;
    if (!fault) {
        wire.Bytes.assign(answer.begin(), answer.end());
        wire.Shape.Bytes = wire.Bytes.size();
        return wire;
    }
    switch (*fault) {
        case FaultKind::NoAnswer:
        case FaultKind::Disconnect:
            // Bytes stays empty, so the length set at the end is 0.
            wire.Sent = wire.Whole = false;
            wire.Disconnects = *fault == FaultKind::Disconnect;
            break;
        case FaultKind::BadCrc:
        case FaultKind::BadStart:
        case FaultKind::BadEnd:
        case FaultKind::Short:
        case FaultKind::Extra:
            wire.Bytes = Spoiled(answer, *fault);
            wire.Whole = false;
            break;
        case FaultKind::Split:
            wire.Bytes.assign(answer.begin(), answer.end());
            // The last four bytes go after the gap. Whole stays true because the frame still
            // arrives complete.
            wire.Shape.SplitAt = link::kFrameLength - kSecondHalf;
            wire.Shape.SplitGap = settings.SplitGap;
            break;
        case FaultKind::Late:
            wire.Bytes.assign(answer.begin(), answer.end());
            wire.Shape.Delay = settings.LateDelay;
            wire.Whole = false;  // a port may well have given up on it
            break;
        case FaultKind::Echo:
            wire.Bytes.assign(request.begin(), request.end());
            wire.Bytes.insert(wire.Bytes.end(), answer.begin(), answer.end());
            break;
        case FaultKind::OtherAddress: {
            // answer[1] is the address character; the next address answers in its place.
            const unsigned address =
                answer[1] >= AddressCharacter(1)
                    ? static_cast<unsigned>(answer[1] - AddressCharacter(1)) + 1U
                    : 1U;
            // Address 1 gives 2, and kMaxAddress wraps round to 1, so the result stays a valid
            // address.
            const unsigned other = address % kMaxAddress + 1U;
            std::uniform_int_distribution<uint32_t> volume(1, kMaxForeignVolume);
            const link::TFrame foreign =
                settings.ForeignAnswer
                    ? BuildAnswer(AddressCharacter(other), (*settings.ForeignAnswer)[0],
                                  (*settings.ForeignAnswer)[1], (*settings.ForeignAnswer)[2])
                    : VolumeAnswer(other, false, volume(dice));
            wire.Bytes.assign(foreign.begin(), foreign.end());
            // A well-formed frame goes out, but it is not the answer of the dispenser that was
            // asked, so its report must not count as given.
            wire.Sent = wire.Whole = false;
            break;
        }
        case FaultKind::Repeat:
            wire.Bytes.assign(answer.begin(), answer.end());
            wire.Bytes.insert(wire.Bytes.end(), answer.begin(), answer.end());
            // The cut falls exactly between the two copies, so the first goes out whole and the
            // second follows after RepeatDelay.
            wire.Shape.SplitAt = link::kFrameLength;
            wire.Shape.SplitGap = settings.RepeatDelay;
            break;
        case FaultKind::Noise: {
            // The distribution below needs an upper bound of at least 1, so a setting of 0 becomes
            // 1; a setting of 1000 becomes 64.
            const unsigned most = std::clamp(settings.NoiseBytes, 1U, kMaxNoiseBytes);
            std::uniform_int_distribution<unsigned> count(1, most);
            // Line noise is any byte, start bytes (0x1A, 0x1F) too: a host must take the
            // well-formed frame that ends what came, not what begins at the first start byte.
            std::uniform_int_distribution<unsigned> value(0, 0xFF);
            const unsigned stray = count(dice);
            for (unsigned i = 0; i < stray; ++i) {
                // Drawn as unsigned and then narrowed, because the standard distribution is not
                // defined for uint8_t.
                wire.Bytes.push_back(static_cast<uint8_t>(value(dice)));
            }
            wire.Bytes.insert(wire.Bytes.end(), answer.begin(), answer.end());
            break;
        }
    }
    wire.Shape.Bytes = wire.Bytes.size();
    return wire;
}

}  // namespace trivex::sim
