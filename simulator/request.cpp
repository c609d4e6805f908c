/*
 * Finds 8-byte frames in a byte stream, decodes them into Request values and encodes answers in
 * the same layout. Frames returned by Feed have already passed the start, end and CRC checks,
 * which ParseRequest repeats one by one so that it can name the first that fails. Numbers travel
 * as packed decimal pairs in both directions, and the code tables here serve both decoding and
 * encoding. Only FrameReassembler keeps state between calls.
 */
#include "simulator/request.h"

#include <algorithm>

namespace trivex::sim {
namespace {

// In both tables the position is the nozzle or grade number less one.
constexpr std::array<uint8_t, kNozzles> kNozzleCharacters{'2', '6', '9', '4', '5'};
constexpr std::array<uint8_t, kNozzles> kGradeCodes{0x20, 0x60, 0x90, 0x10, 0xA0};

// Two commands share this d2; d3 tells them apart, 0x59 for a confirm and 0x0C for a price
// preface.
constexpr uint8_t kConfirmOrPreface = 0x51;  // 'Q'
constexpr uint8_t kConfirmD3 = 0x59;         // 'Y'
constexpr uint8_t kPrefaceD3 = 0x0C;
constexpr uint8_t kQuote = 0x22;  // '"'
constexpr uint8_t kStart = 0x59;  // 'Y'
constexpr uint8_t kStop = 0x45;   // 'E'
constexpr uint8_t kMoneyWhole = 0x7C;
constexpr uint8_t kTotals = 0x5B;  // '['

// Every field but Reason keeps its default, so an ignored request has Address 0 and zero Data even
// if its address byte was good.
Request Ignored(IgnoreReason reason) noexcept {
    Request request;
    request.Reason = reason;
    return request;
}

// Four decimal digits from two packed pairs, or nothing.
std::optional<uint32_t> FourDigits(uint8_t pair2, uint8_t pair0) noexcept {
    const auto high = UnpackPair(pair2);
    const auto low = UnpackPair(pair0);
    if (!high || !low) {
        return std::nullopt;
    }
    // 0x12 and 0x34 unpack to 12 and 34, giving 1234.
    return *high * 100U + *low;
}

// Reads eight bytes without a length check, so the caller must have that many. The CRC is sent low
// byte first: 0x34 0x12 is 0x1234.
bool WellFormed(const uint8_t* frame) noexcept {
    return (frame[0] == link::kStartCommand || frame[0] == link::kStartInit) &&
           frame[5] == link::kEndByte &&
           link::DataCrc(frame) == static_cast<uint16_t>(frame[6] | (frame[7] << 8U));
}

}  // namespace

Request ParseRequest(std::span<const uint8_t> bytes) noexcept {
    // Must stay first, since the fixed indexes below rely on the length.
    if (bytes.size() != link::kFrameLength) {
        return Ignored(IgnoreReason::Length);
    }
    const uint8_t start = bytes[0];
    if (start != link::kStartCommand && start != link::kStartInit) {
        return Ignored(IgnoreReason::StartByte);
    }
    if (bytes[5] != link::kEndByte) {
        return Ignored(IgnoreReason::EndByte);
    }
    if (link::DataCrc(bytes.data()) != static_cast<uint16_t>(bytes[6] | (bytes[7] << 8U))) {
        return Ignored(IgnoreReason::Crc);
    }
    const uint8_t d1 = bytes[1];
    if (d1 < AddressCharacter(1) || d1 > AddressCharacter(kMaxAddress)) {
        return Ignored(IgnoreReason::Address);
    }
    const uint8_t d2 = bytes[2];
    const uint8_t d3 = bytes[3];
    const uint8_t d4 = bytes[4];

    Request request;
    request.Address = static_cast<uint8_t>(d1 - 0x30U);
    request.Data = {d1, d2, d3, d4};
    // Returns a copy of request as it is at the call, so Index, Mask and Value have to be set
    // beforehand.
    auto decided = [&request](RequestKind kind) {
        request.Kind = kind;
        return request;
    };
    const Request unknown = Ignored(IgnoreReason::Command);

    if (start == link::kStartInit) {
        return (d2 == 0 && d3 == 0 && d4 == 0) ? decided(RequestKind::Init) : unknown;
    }
    const bool emptyTail = d3 == 0 && d4 == 0;
    if (d2 == 0x00) {
        return emptyTail ? decided(RequestKind::Poll) : unknown;
    }
    if (d2 == kStart) {
        return emptyTail ? decided(RequestKind::Start) : unknown;
    }
    if (d2 == kStop) {
        return emptyTail ? decided(RequestKind::Stop) : unknown;
    }
    if (d2 == kConfirmOrPreface) {
        if (d3 == kConfirmD3) {
            request.Mask = d4;
            return decided(RequestKind::Confirm);
        }
        if (d3 == kPrefaceD3 && d4 == kQuote) {
            return decided(RequestKind::PricePreface);
        }
        return unknown;
    }
    if (d2 == kTotals) {
        // The nozzle is in the high nibble: 0x30 asks for nozzle 3. The limit is kCounters, not
        // kNozzles.
        const unsigned nozzle = d3 >> 4U;
        if ((d3 & 0x0FU) != 0 || d4 != kQuote || nozzle < 1 || nozzle > kCounters) {
            return unknown;
        }
        request.Index = static_cast<uint8_t>(nozzle);
        return decided(RequestKind::Totals);
    }

    // The commands left all carry four digits, so a non-decimal nibble is refused here whatever d2
    // is.
    const auto digits = FourDigits(d3, d4);
    if (!digits) {
        return unknown;
    }
    if ((d2 & 0xF0U) == 0xE0U || (d2 & 0xF0U) == 0xF0U) {
        // The low nibble of d2 is the fifth digit: 0xE1 0x23 0x45 is a volume preset of 12345.
        const unsigned digit4 = d2 & 0x0FU;
        if (digit4 > 9) {
            return unknown;
        }
        request.Value = digit4 * 10000U + *digits;
        return decided((d2 & 0xF0U) == 0xE0U ? RequestKind::VolumePreset
                                             : RequestKind::MoneyPreset);
    }
    request.Value = *digits;
    if (d2 == kMoneyWhole) {
        return decided(RequestKind::MoneyWhole);
    }
    if (d2 >= 0xB1 && d2 <= 0xB8) {
        // Codes run in high, low pairs: 0xB4 gives 3, so Index 2 and the low half.
        const unsigned code = d2 - 0xB1U;  // 0..7
        request.Index = static_cast<uint8_t>(code / 2U + 1U);
        return decided(code % 2U == 0 ? RequestKind::CounterHigh : RequestKind::CounterLow);
    }
    const auto* grade = std::find(kGradeCodes.begin(), kGradeCodes.end(), d2);
    if (grade != kGradeCodes.end()) {
        // 0x90 is at position 2, hence grade 3.
        request.Index = static_cast<uint8_t>(grade - kGradeCodes.begin() + 1);
        return decided(RequestKind::PriceValue);
    }
    return unknown;
}

// Scans with at and erases the used bytes once at the end. Afterwards at most seven bytes stay
// held, beginning with a possible start byte.
std::vector<link::TFrame> FrameReassembler::Feed(std::span<const uint8_t> bytes) {
    FBuffer.insert(FBuffer.end(), bytes.begin(), bytes.end());
    std::vector<link::TFrame> frames;
    std::size_t at = 0;
    while (FBuffer.size() - at >= link::kFrameLength) {
        const uint8_t* candidate = FBuffer.data() + at;
        if (WellFormed(candidate)) {
            link::TFrame frame{};
            std::copy_n(candidate, link::kFrameLength, frame.begin());
            frames.push_back(frame);
            at += link::kFrameLength;
        } else {
            // Moves on by one byte, not eight, because a real frame may begin inside the rejected
            // bytes.
            ++at;
            ++FDropped;
        }
    }
    // Fewer than 8 bytes remain: keep them only from the first byte that may start a frame.
    while (at < FBuffer.size() && FBuffer[at] != link::kStartCommand &&
           FBuffer[at] != link::kStartInit) {
        ++at;
        ++FDropped;
    }
    FBuffer.erase(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(at));
    return frames;
}

link::TFrame BuildAnswer(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) noexcept {
    const std::array<uint8_t, 4> data{d1, d2, d3, d4};
    return link::BuildFrame(data.data(), data.size());
}

link::TFrame VolumeAnswer(unsigned address, bool final, uint32_t volume) noexcept {
    // Clamped so that digit4 stays within its nibble. A final 12345 is sent as 0xF1 0x23 0x45.
    const uint32_t v = std::min(volume, kMaxVolume);
    const auto digit4 = static_cast<uint8_t>(v / 10000U);
    return BuildAnswer(AddressCharacter(address),
                       static_cast<uint8_t>((final ? 0xF0U : 0xE0U) | digit4),
                       PackPair((v / 100U) % 100U), PackPair(v % 100U));
}

link::TFrame TotalizerAnswer(unsigned address, unsigned counter, bool high,
                             uint32_t total) noexcept {
    // A total of 12345678 has the halves 1234 and 5678; digits above the eighth are cut off.
    const uint32_t half = high ? (total / 10000U) % 10000U : total % 10000U;
    // Counter 2 gives 0xB3 for the high half and 0xB4 for the low, the codes ParseRequest decodes.
    const auto code = static_cast<uint8_t>(0xB0U + 2U * counter - (high ? 1U : 0U));
    return BuildAnswer(AddressCharacter(address), code, PackPair(half / 100U),
                       PackPair(half % 100U));
}

uint8_t NozzleCharacter(unsigned nozzle) noexcept {
    // Numbers outside 1..kNozzles give 0 instead of reading past the table.
    return nozzle >= 1 && nozzle <= kNozzles ? kNozzleCharacters[nozzle - 1] : uint8_t{0};
}

uint8_t GradeCode(unsigned grade) noexcept {
    return grade >= 1 && grade <= kNozzles ? kGradeCodes[grade - 1] : uint8_t{0};
}

}  // namespace trivex::sim
