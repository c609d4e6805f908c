// The dispenser's side of the line codec: decoding the host's request frames, finding frames
// in a raw byte stream, and encoding the dispenser's answers. Everything here is a pure
// function of its input (or, for FrameReassembler, of the bytes fed so far), so that it can
// be tested and fuzzed without a line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "link/frame.h"
#include "simulator/snapshot.h"

namespace trivex::sim {

inline constexpr uint8_t kAllNozzlesMask = 0x0F;

constexpr uint8_t AddressCharacter(unsigned address) noexcept {
    return static_cast<uint8_t>(0x30U + address);
}

enum class RequestKind : uint8_t {
    Ignore,        // not a request this dispenser line answers; see IgnoreReason
    Init,          // start byte 0x1A, data 00 00 00
    Poll,          // 00 00 00
    Confirm,       // 'Q' 'Y' mask
    Start,         // 'Y' 00 00
    Stop,          // 'E' 00 00
    VolumePreset,  // 0xE0+d4, pairs: hundredths of a litre
    MoneyPreset,   // 0xF0+d4, pairs: money in hundredths (5 digits)
    MoneyWhole,    // '|', pairs: whole money units (4 digits)
    PricePreface,  // 'Q' 0x0C '"'
    PriceValue,    // grade code, pairs: price in hundredths per litre
    CounterHigh,   // 0xB1/B3/B5/B7, pairs: high 4 digits of the counter
    CounterLow,    // 0xB2/B4/B6/B8, pairs: low 4 digits of the counter
    Totals,        // '[' nozzle*16 '"'
};

enum class IgnoreReason : uint8_t {
    None,
    Length,     // not 8 bytes
    StartByte,  // neither 0x1F nor, for the init command, 0x1A
    EndByte,    // byte 5 is not 0x0D
    Crc,        // CRC-16/ARC of the data bytes does not match
    Address,    // d1 is not 0x31..0x50
    Command,    // the data bytes are no command of the protocol (or carry non-decimal digits)
};

struct Request {
    RequestKind Kind = RequestKind::Ignore;
    IgnoreReason Reason = IgnoreReason::None;
    uint8_t Address = 0;  // 1..32
    // Nozzle of Totals, grade of PriceValue, counter of CounterHigh/CounterLow (1-based).
    uint8_t Index = 0;
    uint8_t Mask = 0;               // Confirm: bit n-1 for nozzle n
    uint32_t Value = 0;             // presets, price, counter halves: the decoded decimal value
    std::array<uint8_t, 4> Data{};  // d1..d4 as received (an acknowledgement echoes them)
};

// Decodes one request frame. Anything that is not exactly a well-formed request of the
// protocol comes back as RequestKind::Ignore with the first reason found, checked in the
// order length, start byte, end byte, CRC, address, command. Never reads past bytes.size().
[[nodiscard]] Request ParseRequest(std::span<const uint8_t> bytes) noexcept;

// Finds well-formed frames (start byte 0x1F or 0x1A, 0x0D at offset 5, good CRC) in an
// arbitrary byte stream fed in pieces of any size. Bytes that cannot begin a well-formed
// frame are dropped one at a time, so the reassembler falls back into step after noise,
// truncated frames or frames with a bad CRC.
class FrameReassembler {
public:
    // Appends bytes and returns the frames completed by them, in order.
    std::vector<link::TFrame> Feed(std::span<const uint8_t> bytes);
    // Bytes held back waiting for the rest of a possible frame.
    [[nodiscard]] std::size_t Pending() const noexcept { return FBuffer.size(); }
    // Bytes dropped as not part of any well-formed frame, since construction.
    [[nodiscard]] uint64_t Dropped() const noexcept { return FDropped; }
    void Clear() noexcept { FBuffer.clear(); }

private:
    std::vector<uint8_t> FBuffer;
    uint64_t FDropped = 0;
};

// --- packed decimal --------------------------------------------------------------------

// One packed decimal byte for 0..99.
constexpr uint8_t PackPair(unsigned value) noexcept {
    return static_cast<uint8_t>(((value / 10U) % 10U) << 4U | (value % 10U));
}
// The value of a packed decimal byte, or nothing when a nibble is not a decimal digit.
constexpr std::optional<unsigned> UnpackPair(uint8_t pair) noexcept {
    const unsigned high = pair >> 4U;
    const unsigned low = pair & 0x0FU;
    if (high > 9 || low > 9) {
        return std::nullopt;
    }
    return high * 10U + low;
}

// --- answers -----------------------------------------------------------------------------

// An answer frame with start byte 0x1F and the given data bytes.
[[nodiscard]] link::TFrame BuildAnswer(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) noexcept;
// The running (0xE0 + digit 4) or final (0xF0 + digit 4) volume answer; volume <= 99999.
[[nodiscard]] link::TFrame VolumeAnswer(unsigned address, bool final, uint32_t volume) noexcept;
// The answer carrying one half of a totalizer: counter 1..4, high or low 4 digits.
[[nodiscard]] link::TFrame TotalizerAnswer(unsigned address, unsigned counter, bool high,
                                           uint32_t total) noexcept;

// The character a 0xDD answer carries for nozzle 1..5 ('2','6','9','4','5').
[[nodiscard]] uint8_t NozzleCharacter(unsigned nozzle) noexcept;
// The grade code a price value frame carries for grade 1..5 (0x20,0x60,0x90,0x10,0xA0).
[[nodiscard]] uint8_t GradeCode(unsigned grade) noexcept;

}  // namespace trivex::sim
