// A whole host session against one driver object: the input chooses the operations (all
// 24 slots, plus the port running the channel's init handler and bursts of polls), their
// arguments (bad channels, addresses, grades and nozzles, NaN, infinities, huge and negative
// numbers) and what the port does on every transfer (answers good and bad, held for several
// transfers, results, link modes, exceptions of the driver's kind and foreign ones).
//
// After every step:
//  - a call refused with EArgument made no port call at all and changed nothing the host
//    can read (link modes, delivered figures and state bytes of the tracked dispensers);
//  - calls that need no traffic made no port call;
//  - every frame sent is a well-formed request for channel 1..32 and address 1..32;
//  - every state byte is idle (0xC0), busy (0xD8..0xDF) or calling (0xE1..0xE5);
//  - every figure read back is finite;
//  - only the exceptions the contract names come out, and only when their cause happened.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "trivex/trivex.h"

namespace {

using trivex::TDZ47;

// Dispensers whose tables are compared around every step.
constexpr std::array<uint32_t, 3> kTracked{1, 2, 32};
constexpr int kMaxSteps = 64;

bool ValidState(uint8_t state) noexcept {
    return state == trivex::stIdle || (state >= 0xD8 && state <= 0xDF) ||
           (state >= 0xE1 && state <= 0xE5);
}

// Raised by the port from its own calls; of the driver's exception family.
class PortFault : public trivex::Exception {
public:
    using trivex::Exception::Exception;
};

// Raised by the port; not of the driver's family, so it passes through the exchange.
class ForeignFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the port does on one transfer.
enum class Action : uint8_t {
    Echo,            // acknowledges: an answer echoing the request
    Answer,          // a good answer with data bytes from the input
    Raw,             // arbitrary bytes and count through the check
    Fail,            // a non-zero result, no answer
    Throw,           // raises PortFault; GetLastResult gives a result from the input
    ThrowForeign,    // raises ForeignFault
    LinkModeThrows,  // answers, then QueryLinkMode raises PortFault
    Hold,            // a good answer, given again to the next transfers too
    kCount,
};

// The scripted port: every decision comes from the fuzzer's input. In quiet mode (the
// harness reading state bytes) it acknowledges, reports link mode 0 and reads no input.
class SessionPort final : public trivex::TChannelPort {
public:
    explicit SessionPort(FuzzedDataProvider& input) : FInput(input) {}
    SessionPort(const SessionPort&) = delete;
    SessionPort& operator=(const SessionPort&) = delete;
    SessionPort(SessionPort&&) = delete;
    SessionPort& operator=(SessionPort&&) = delete;
    virtual ~SessionPort() = default;

    bool Quiet = false;
    // Counted since the last ResetCounters.
    uint64_t Calls = 0;
    uint64_t Transfers = 0;
    bool RaisedPortFault = false;
    bool RaisedForeign = false;

    void ResetCounters() noexcept {
        Calls = 0;
        Transfers = 0;
        RaisedPortFault = false;
        RaisedForeign = false;
    }

    [[nodiscard]] std::optional<trivex::TInitHandler> InitHandler(uint32_t channel) const {
        return FInitHandlers.at(channel);
    }

    int32_t GetLastResult(uint32_t channel) override {
        Count(channel);
        return FLastResult;
    }
    void SetAnswerError(uint32_t channel, uint32_t error) override {
        Count(channel);
        FUZZ_CHECK(error == trivex::ceNone || error == trivex::ceLength ||
                   error == trivex::ceStartByte || error == trivex::ceEndByte ||
                   error == trivex::ceCrc);
        MaybeRaise();
    }
    void SetAnswerStatus(uint32_t channel, uint32_t status) override {
        Count(channel);
        FUZZ_CHECK(status == trivex::csGood || status == trivex::csBad);
        MaybeRaise();
    }
    uint8_t QueryLinkMode(uint32_t channel) override {
        Count(channel);
        if (Quiet) {
            return 0;
        }
        if (FLinkModeThrows) {
            RaisedPortFault = true;
            throw PortFault("session port: link mode unavailable");
        }
        return FLinkMode;
    }
    int32_t Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                     uint8_t* answer, uint32_t answerLength, uint32_t flags) override {
        Count(channel);
        ++Transfers;
        FUZZ_CHECK(request != nullptr && answer != nullptr);
        FUZZ_CHECK(requestLength == trivex::link::kFrameLength);
        FUZZ_CHECK(answerLength == trivex::link::kFrameLength);
        FUZZ_CHECK(flags == 0);
        FUZZ_CHECK(trivex::fuzz::ReferenceCheck(request, requestLength).Status == trivex::csGood);
        FUZZ_CHECK(request[1] >= 0x31 && request[1] <= 0x50);  // address 1..32

        FLinkModeThrows = false;
        FLinkMode = 1;
        if (!Quiet && FHeld > 0) {
            --FHeld;
            Deliver(channel, Frame(request[1], FHeldData[0], FHeldData[1], FHeldData[2]), answer);
            return 0;
        }
        if (Quiet || FInput.remaining_bytes() == 0) {
            Deliver(channel, Frame(request[1], request[2], request[3], request[4]), answer);
            return 0;
        }
        const auto action = static_cast<Action>(
            FInput.ConsumeIntegralInRange<uint8_t>(0, static_cast<uint8_t>(Action::kCount) - 1));
        FLinkMode = ConsumeLinkMode();
        switch (action) {
            case Action::Echo:
                Deliver(channel, Frame(request[1], request[2], request[3], request[4]), answer);
                return 0;
            case Action::Answer: {
                const std::array<uint8_t, 3> data = ConsumeAnswerData();
                Deliver(channel, Frame(request[1], data[0], data[1], data[2]), answer);
                return FInput.ConsumeBool() ? 0 : FInput.ConsumeIntegral<int32_t>();
            }
            case Action::Hold:
                FHeldData = ConsumeAnswerData();
                FHeld = FInput.ConsumeIntegralInRange<unsigned>(1, 30);
                Deliver(channel, Frame(request[1], FHeldData[0], FHeldData[1], FHeldData[2]),
                        answer);
                return 0;
            case Action::Raw: {
                const auto count = FInput.ConsumeIntegral<uint8_t>();
                std::vector<uint8_t> bytes =
                    FInput.ConsumeBytes<uint8_t>(FInput.ConsumeIntegralInRange<std::size_t>(0, 12));
                std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), answerLength),
                            answer);
                CallCheck(channel, bytes, count);
                return FInput.ConsumeIntegral<int32_t>();
            }
            case Action::Fail: {
                const auto result = FInput.ConsumeIntegral<int32_t>();
                return result == 0 ? 1 : result;
            }
            case Action::Throw:
                FLastResult = FInput.ConsumeIntegral<int32_t>();
                RaisedPortFault = true;
                throw PortFault("session port: transfer failed");
            case Action::ThrowForeign:
                RaisedForeign = true;
                throw ForeignFault("session port: foreign failure");
            case Action::LinkModeThrows:
                Deliver(channel, Frame(request[1], request[2], request[3], request[4]), answer);
                FLastResult = FInput.ConsumeIntegral<int32_t>();
                FLinkModeThrows = true;
                return 0;
            case Action::kCount:
                break;
        }
        return 0;
    }
    void Configure(uint32_t channel, uint32_t settings, uint32_t speed) override {
        Count(channel);
        FUZZ_CHECK(settings == 11 && speed == 2400);
        MaybeRaise();
    }
    void SetAnswerCheck(uint32_t channel, trivex::TAnswerCheck check) override {
        Count(channel);
        FUZZ_CHECK(check.Code != nullptr);
        MaybeRaise();
        FChecks.at(channel) = check;
    }
    void SetInitHandler(uint32_t channel, trivex::TInitHandler handler) override {
        Count(channel);
        FUZZ_CHECK(handler.Code != nullptr);
        FInitHandlers.at(channel) = handler;
    }

private:
    void Count(uint32_t channel) {
        ++Calls;
        FUZZ_CHECK(channel >= 1 && channel <= 32);
    }

    // Now and then the port's own calls raise, when the input says so.
    void MaybeRaise() {
        if (!Quiet && FInput.remaining_bytes() > 0 && FInput.ConsumeIntegral<uint8_t>() == 0xFF) {
            RaisedPortFault = true;
            throw PortFault("session port: call refused");
        }
    }

    static std::vector<uint8_t> Frame(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
        const std::array<uint8_t, 4> command{d1, d2, d3, d4};
        const trivex::link::TFrame frame = trivex::link::BuildFrame(command.data(), command.size());
        return {frame.begin(), frame.end()};
    }

    // Writes a full answer into the driver's buffer and has the installed check judge it.
    void Deliver(uint32_t channel, const std::vector<uint8_t>& frame, uint8_t* answer) {
        std::copy(frame.begin(), frame.end(), answer);
        CallCheck(channel, frame, static_cast<uint8_t>(frame.size()));
    }

    void CallCheck(uint32_t channel, const std::vector<uint8_t>& bytes, uint8_t count) {
        const std::optional<trivex::TAnswerCheck>& check = FChecks.at(channel);
        if (!check) {
            return;
        }
        // The check may read 8 bytes when the count says 8: hand it that many.
        std::vector<uint8_t> held(bytes);
        if (count == trivex::link::kFrameLength) {
            held.resize(trivex::link::kFrameLength, 0);
        }
        const uint8_t* data = held.empty() ? nullptr : held.data();
        const bool good = (*check)(static_cast<uint8_t>(channel), data, 0, count, 0);
        FUZZ_CHECK(good == (trivex::fuzz::ReferenceCheck(data, count).Status == trivex::csGood));
    }

    uint8_t ConsumeLinkMode() {
        const auto pick = FInput.ConsumeIntegral<uint8_t>();
        if (pick < 200) {
            return 1;
        }
        if (pick < 220) {
            return 2;
        }
        if (pick < 240) {
            return 0;
        }
        return FInput.ConsumeIntegral<uint8_t>();
    }

    // d2..d4 of an answer; a nozzle identification mostly names a nozzle.
    std::array<uint8_t, 3> ConsumeAnswerData() {
        using trivex::protocol::kNozzleCharacters;
        const uint8_t d2 = ConsumeAnswerCode();
        const auto d3 = FInput.ConsumeIntegral<uint8_t>();
        auto d4 = FInput.ConsumeIntegral<uint8_t>();
        if (d2 == trivex::protocol::ansNozzleId && d4 < 250) {
            d4 = kNozzleCharacters[d4 % kNozzleCharacters.size()];
        }
        return {d2, d3, d4};
    }

    // Mostly the codes a dispenser answers with, sometimes any byte.
    uint8_t ConsumeAnswerCode() {
        static constexpr uint8_t kCodes[] = {0x00, 0x07, 0x7B, 0x7C, 0xDD, 0xB1, 0xB2, 0xB3, 0xB4,
                                             0xB5, 0xB6, 0xB7, 0xB8, 0xE0, 0xE5, 0xE9, 0xF0, 0xF9};
        const auto pick = FInput.ConsumeIntegral<uint8_t>();
        if (pick < 2 * std::size(kCodes)) {
            return kCodes[pick / 2];
        }
        return FInput.ConsumeIntegral<uint8_t>();
    }

    FuzzedDataProvider& FInput;
    std::array<std::optional<trivex::TAnswerCheck>, 33> FChecks{};
    std::array<std::optional<trivex::TInitHandler>, 33> FInitHandlers{};
    int32_t FLastResult = 0;
    unsigned FHeld = 0;
    std::array<uint8_t, 3> FHeldData{};
    uint8_t FLinkMode = 1;
    bool FLinkModeThrows = false;
};

struct DriverRelease {
    void operator()(TDZ47* driver) const noexcept { TDZ47::Release(driver); }
};

// What the host can read without changing anything: all link modes, and for the tracked
// dispensers the delivered figures (bit patterns) and the state byte.
struct Snapshot {
    std::array<uint8_t, 32> LinkModes{};
    std::array<uint64_t, 9> Volumes{};
    std::array<uint64_t, 9> Money{};
    std::array<uint8_t, 9> States{};
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot Take(TDZ47& driver, SessionPort& port) {
    Snapshot snapshot;
    for (uint32_t channel = 1; channel <= 32; ++channel) {
        snapshot.LinkModes.at(channel - 1) = driver.GetLinkMode(channel);
    }
    const bool quiet = port.Quiet;
    port.Quiet = true;
    std::size_t i = 0;
    for (const uint32_t channel : kTracked) {
        for (const uint32_t address : kTracked) {
            double money = 0;
            const double volume = driver.GetDelivery(channel, address, money);
            FUZZ_CHECK(std::isfinite(volume) && std::isfinite(money));
            snapshot.Volumes.at(i) = std::bit_cast<uint64_t>(volume);
            snapshot.Money.at(i) = std::bit_cast<uint64_t>(money);
            // A poll under link mode 0 decodes nothing: it returns the state as it is.
            const uint8_t mode = driver.GetLinkMode(channel);
            const uint16_t word = driver.PollStatus(channel, address);
            driver.SetLinkMode(channel, mode);
            FUZZ_CHECK((word >> 8U) == 0);
            FUZZ_CHECK(ValidState(static_cast<uint8_t>(word)));
            snapshot.States.at(i) = static_cast<uint8_t>(word);
            ++i;
        }
    }
    port.Quiet = quiet;
    return snapshot;
}

// --- arguments -------------------------------------------------------------------------

// A channel or address word: mostly a tracked one, otherwise one that is out of range as a
// whole word, as its low byte, or both.
uint32_t ConsumeWord(FuzzedDataProvider& input) {
    static constexpr uint32_t kBad[] = {0,           33,    255,         0xFFFFFFFFU,
                                        0x100,       0x101, 0x120,       0x121,
                                        0x80000001U, 64,    0x7FFFFFFFU, 0xFFFFFF01U};
    const auto pick = input.ConsumeIntegral<uint8_t>();
    if (pick < 192) {
        return kTracked.at(pick % kTracked.size());
    }
    if (pick < 192 + std::size(kBad)) {
        return kBad[pick - 192];
    }
    return input.ConsumeIntegral<uint32_t>();
}

// A nozzle, grade or counter number: mostly 0..9, sometimes anything.
uint32_t ConsumeSmall(FuzzedDataProvider& input) {
    static constexpr uint32_t kOdd[] = {255,         256,         257,         16,         17,
                                        0xFFFFFFFFU, 0x80000000U, 0x7FFFFFFFU, 0xFFFFFF01U};
    const auto pick = input.ConsumeIntegral<uint8_t>();
    if (pick < 200) {
        return pick % 10U;
    }
    if (pick < 200 + std::size(kOdd)) {
        return kOdd[pick - 200];
    }
    return input.ConsumeIntegral<uint32_t>();
}

// A host's number: mostly hundredths around every frame's range, else edge values.
double ConsumeValue(FuzzedDataProvider& input) {
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    static constexpr double kEdges[] = {std::numeric_limits<double>::quiet_NaN(),
                                        -std::numeric_limits<double>::quiet_NaN(),
                                        kInf,
                                        -kInf,
                                        1e300,
                                        -1e300,
                                        std::numeric_limits<double>::max(),
                                        std::numeric_limits<double>::lowest(),
                                        std::numeric_limits<double>::denorm_min(),
                                        -0.0,
                                        -0.01,
                                        -0.005,
                                        0.005,
                                        99.99,
                                        99.995,
                                        100.0,
                                        999.99,
                                        999.995,
                                        1000.0,
                                        9999.99,
                                        9999.995,
                                        10000.0,
                                        99999999.0,
                                        99999999.5,
                                        100000000.0,
                                        9.3e18,
                                        -9.3e18};
    const auto pick = input.ConsumeIntegral<uint8_t>();
    if (pick < 160) {
        return static_cast<double>(input.ConsumeIntegralInRange<int32_t>(-100, 1100000)) / 100.0;
    }
    if (pick < 160 + std::size(kEdges)) {
        return kEdges[pick - 160];
    }
    return std::bit_cast<double>(input.ConsumeIntegral<uint64_t>());
}

// --- one step ----------------------------------------------------------------------------

enum class Outcome : uint8_t { Done, Argument, SerialIO, Unsupported, PortFault, Foreign };

// Steps beyond the 24 slots: the port re-initialising a channel, and a burst of polls.
constexpr uint8_t kPortRunsInit = 24;
constexpr uint8_t kPollBurst = 25;

bool NeedsNoTraffic(uint8_t slot) noexcept {
    switch (slot) {
        case 0:   // Reserved
        case 1:   // GetDriverInfo
        case 2:   // SetLinkMode
        case 3:   // GetLinkMode
        case 5:   // NoOp5
        case 9:   // GetDelivery
        case 12:  // NoOp12
        case 17:  // NoOp17
        case 18:  // NoOp18
        case 20:  // QueryFeature
            return true;
        default:
            return false;
    }
}

void CheckFigure(double value) { FUZZ_CHECK(std::isfinite(value)); }

// Runs one operation; checks what it returned or wrote.
void Run(uint8_t slot, TDZ47& driver, SessionPort& port, FuzzedDataProvider& input) {
    const uint32_t channel = ConsumeWord(input);
    const uint32_t address = ConsumeWord(input);
    const auto spare = input.ConsumeIntegral<uint32_t>();
    switch (slot) {
        case 0:
            driver.Reserved();
            FUZZ_CHECK(false && "Reserved returned");
            break;
        case 1: {
            trivex::TShortString text;
            std::fill(std::begin(text), std::end(text), uint8_t{0xA5});
            driver.GetDriverInfo(text);
            FUZZ_CHECK(text[0] == 21);
            FUZZ_CHECK(std::all_of(std::begin(text) + 22, std::end(text),
                                   [](uint8_t byte) { return byte == 0xA5; }));
            break;
        }
        case 2: {
            const auto mode = input.ConsumeIntegral<uint32_t>();
            driver.SetLinkMode(channel, mode);
            FUZZ_CHECK(driver.GetLinkMode(channel) == (mode & 0xFFU));
            break;
        }
        case 3:
            driver.GetLinkMode(channel);
            break;
        case 4:
            FUZZ_CHECK(driver.StopDispenser(channel, address, spare) == 0);
            break;
        case 5:
            driver.NoOp5(spare);
            break;
        case 6: {
            double volume = std::numeric_limits<double>::quiet_NaN();
            double money = std::numeric_limits<double>::quiet_NaN();
            try {
                driver.CloseDelivery(channel, address, volume, money);
            } catch (const trivex::ESerialIO&) {
                // The figures are written before the confirmation fails.
                CheckFigure(volume);
                CheckFigure(money);
                throw;
            }
            CheckFigure(volume);
            CheckFigure(money);
            break;
        }
        case 7: {
            double total = -1;
            double moneyTotal = -1;
            driver.ReadTotals(channel, address, ConsumeSmall(input), total, moneyTotal, spare,
                              spare);
            CheckFigure(total);
            FUZZ_CHECK(moneyTotal == 0.0);
            break;
        }
        case 8: {
            const double value = ConsumeValue(input);
            driver.ProgramCounters(channel, address, ConsumeSmall(input), value, spare, spare,
                                   spare);
            break;
        }
        case 9: {
            double money = std::numeric_limits<double>::quiet_NaN();
            CheckFigure(driver.GetDelivery(channel, address, money));
            CheckFigure(money);
            break;
        }
        case 10: {
            const uint16_t word = driver.PollStatus(channel, address);
            FUZZ_CHECK((word >> 8U) == 0 && ValidState(static_cast<uint8_t>(word)));
            break;
        }
        case 11: {
            const uint32_t grade = ConsumeSmall(input);
            driver.SetPrice(channel, address, grade, spare, spare, ConsumeValue(input));
            break;
        }
        case 12:
            driver.NoOp12(spare, spare, spare);
            break;
        case 13: {
            const uint32_t nozzle = ConsumeSmall(input);
            driver.PresetVolume(channel, address, nozzle, spare, ConsumeValue(input));
            break;
        }
        case 14: {
            const uint32_t nozzle = ConsumeSmall(input);
            driver.PresetMoney(channel, address, nozzle, spare, ConsumeValue(input));
            break;
        }
        case 15:
            driver.StartFirstNozzle(channel, address, spare);
            break;
        case 16:
            FUZZ_CHECK(driver.OpenChannel(channel) == 0);
            break;
        case 17:
            driver.NoOp17(spare, spare, spare);
            break;
        case 18:
            driver.NoOp18(spare, spare, spare, spare);
            break;
        case 19: {
            const auto nozzle = input.ConsumeBool()
                                    ? static_cast<int32_t>(ConsumeSmall(input))
                                    : -static_cast<int32_t>(ConsumeSmall(input) & 0xFFFFU);
            driver.StartDispenser(channel, address, nozzle, spare);
            break;
        }
        case 20: {
            const auto kind = input.ConsumeIntegral<int32_t>();
            uint32_t value = 0xDEADBEEFU;
            const bool known = driver.QueryFeature(kind, value);
            FUZZ_CHECK(known == (kind == 1 || kind == 2));
            FUZZ_CHECK(value == (kind == 1 ? 1U : kind == 2 ? 0U : 0xDEADBEEFU));
            break;
        }
        case 21: {
            trivex::TStatusRecord record{};
            std::memset(&record, 0x5C, sizeof record);
            driver.ReadStatusRecord(channel, address, spare, record);
            FUZZ_CHECK(ValidState(record.State));
            FUZZ_CHECK(record.StateHigh == 0 && record.Zero == 0);
            FUZZ_CHECK(record.Nozzle == (record.State & 7U));
            FUZZ_CHECK(std::all_of(std::begin(record.Caller), std::end(record.Caller),
                                   [](uint8_t byte) { return byte == 0x5C; }));
            break;
        }
        case 22:
            FUZZ_CHECK(driver.StopDispenserAlt(channel, address, spare,
                                               input.ConsumeIntegral<uint32_t>()) == 0);
            break;
        case 23:
            FUZZ_CHECK(driver.StopDispenserAlt2(channel, address, spare,
                                                input.ConsumeIntegral<uint32_t>()) == 0);
            break;
        case kPortRunsInit: {
            // The port re-initialises a channel it has a handler for, as after a lost line.
            const uint32_t line = kTracked.at(channel % kTracked.size());
            if (const std::optional<trivex::TInitHandler> handler = port.InitHandler(line)) {
                FUZZ_CHECK((*handler)(line) == 0);
            }
            break;
        }
        case kPollBurst: {
            const auto polls = input.ConsumeIntegralInRange<unsigned>(1, 30);
            for (unsigned i = 0; i < polls; ++i) {
                const uint16_t word = driver.PollStatus(channel, address);
                FUZZ_CHECK((word >> 8U) == 0 && ValidState(static_cast<uint8_t>(word)));
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    SessionPort port(input);
    const std::unique_ptr<TDZ47, DriverRelease> driver(GetDZ47(0, 0, &port));
    FUZZ_CHECK(driver != nullptr);

    Snapshot before = Take(*driver, port);
    for (int step = 0; step < kMaxSteps && input.remaining_bytes() > 0; ++step) {
        const auto slot = input.ConsumeIntegralInRange<uint8_t>(0, kPollBurst);
        port.ResetCounters();
        Outcome outcome = Outcome::Done;
        try {
            Run(slot, *driver, port, input);
        } catch (const trivex::EArgument& error) {
            FUZZ_CHECK(!error.Message().empty());
            outcome = Outcome::Argument;
        } catch (const trivex::ESerialIO& error) {
            FUZZ_CHECK(!error.Message().empty());
            outcome = Outcome::SerialIO;
        } catch (const trivex::EUnsupported&) {
            outcome = Outcome::Unsupported;
        } catch (const PortFault&) {
            outcome = Outcome::PortFault;
        } catch (const ForeignFault&) {
            outcome = Outcome::Foreign;
        }
        // Any other exception escapes: libFuzzer reports it as a crash.

        FUZZ_CHECK((slot == 0) == (outcome == Outcome::Unsupported));
        if (outcome == Outcome::Argument) {
            FUZZ_CHECK(port.Calls == 0);
        }
        if (outcome == Outcome::SerialIO) {
            FUZZ_CHECK(port.Transfers > 0);
        }
        if (outcome == Outcome::PortFault) {
            FUZZ_CHECK(port.RaisedPortFault);
        }
        if (outcome == Outcome::Foreign) {
            FUZZ_CHECK(port.RaisedForeign);
        }
        if (NeedsNoTraffic(slot)) {
            FUZZ_CHECK(port.Calls == 0);
        }

        const Snapshot after = Take(*driver, port);
        if (outcome == Outcome::Argument || (NeedsNoTraffic(slot) && slot != 2)) {
            FUZZ_CHECK(after == before);
        }
        before = after;
    }
    return 0;
}
