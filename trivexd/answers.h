// What a dispenser's poll answer says, read from the frame itself. The service sees every
// frame through the serial port's trace hook, so it knows at the first answer what the
// driver's state byte shows only after its repeat counter has run out (a lifted nozzle
// after 12 answers in a row), and it keeps what the driver's tables drop (the final figure
// of a finished delivery, which the dispenser repeats until the delivery is confirmed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace trivex::station {

enum class AnswerKind : uint8_t {
    Idle,        // 0x00
    Lifted,      // 0x07: a nozzle is up, waiting for authorisation
    Authorised,  // 0x7B: authorised, no nozzle up yet
    Cleared,     // 0x7C: the finished delivery was confirmed
    NozzleId,    // 0xDD: which nozzle was lifted (Nozzle; 0 for a character of no nozzle)
    Volume,      // 0xE0..0xE9: a delivery runs (or its last figure), Volume in hundredths
    Done,        // 0xF0..0xF9: the delivery ended, Volume its final figure
    TotalHigh,   // 0xB1/B3/B5/B7: Counter 1..4, Half = its high four digits
    TotalLow,    // 0xB2/B4/B6/B8: Counter 1..4, Half = its low four digits
    Other,
};

struct PollAnswer {
    AnswerKind Kind = AnswerKind::Other;
    unsigned Nozzle = 0;
    uint32_t Volume = 0;
    unsigned Counter = 0;
    uint32_t Half = 0;
};

// Decodes an answer frame (8 bytes, start, end byte and CRC as the answer check wants
// them); nothing for any other bytes.
[[nodiscard]] std::optional<PollAnswer> DecodePollAnswer(std::span<const uint8_t> frame) noexcept;

// The request a frame carries: a status poll (address), a totals request, the init, a
// frame of a volume or money preset, the start, a nozzle confirmation, or another command.
enum class RequestKind : uint8_t { Poll, Totals, Init, Preset, Start, Confirm, Other };
struct RequestInfo {
    RequestKind Kind = RequestKind::Other;
    unsigned Address = 0;  // from the address character
};
[[nodiscard]] RequestInfo DescribeRequest(std::span<const uint8_t> frame) noexcept;

}  // namespace trivex::station
