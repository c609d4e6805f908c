/*
 * Classifies the frames exchanged with a dispenser by their start, command and data bytes.
 * DecodePollAnswer reads the dispenser's side and requires a frame that passes the link check,
 * while DescribeRequest reads the station's side and requires only the right length. The two are
 * independent and stateless, and the same code can differ by direction: 0x7C is Cleared in an
 * answer but Preset in a request.
 */
#include "trivexd/answers.h"

#include "link/frame.h"

namespace trivex::station {
namespace {

// Each half of the byte is one decimal digit: 0x56 gives 10 * 5 + 6 = 56.
uint32_t Packed(uint8_t byte) noexcept { return 10U * (byte >> 4U) + (byte & 0x0FU); }

}  // namespace

std::optional<PollAnswer> DecodePollAnswer(std::span<const uint8_t> frame) noexcept {
    if (frame.size() != link::kFrameLength ||
        !link::CheckFrame(frame.data(), frame.size()).Good()) {
        return std::nullopt;
    }
    const uint8_t code = frame[2];
    const uint8_t d3 = frame[3];
    const uint8_t d4 = frame[4];
    PollAnswer answer;
    // The low half of the code is the leading digit: E1 23 45 gives 10000 + 2300 + 45 = 12345, or
    // 123.45. It is worked out for each code but stored only for Volume and Done.
    const uint32_t volume = (code & 0x0FU) * 10000U + Packed(d3) * 100U + Packed(d4);
    if (code == 0x00) {
        answer.Kind = AnswerKind::Idle;
    } else if (code == 0x07) {
        answer.Kind = AnswerKind::Lifted;
    } else if (code == 0x7B) {
        answer.Kind = AnswerKind::Authorised;
    } else if (code == 0x7C) {
        answer.Kind = AnswerKind::Cleared;
    } else if (code == 0xDD) {
        answer.Kind = AnswerKind::NozzleId;
        // The characters do not follow nozzle order, so each is mapped by hand.
        switch (d4) {
            case 0x32:
                answer.Nozzle = 1;
                break;
            case 0x36:
                answer.Nozzle = 2;
                break;
            case 0x39:
                answer.Nozzle = 3;
                break;
            case 0x34:
                answer.Nozzle = 4;
                break;
            case 0x35:
                answer.Nozzle = 5;
                break;
            default:
                answer.Nozzle = 0;
                break;
        }
    } else if (code >= 0xE0 && code <= 0xE9) {
        answer.Kind = AnswerKind::Volume;
        answer.Volume = volume;
    } else if (code >= 0xF0 && code <= 0xF9) {
        answer.Kind = AnswerKind::Done;
        answer.Volume = volume;
    } else if (code >= 0xB1 && code <= 0xB8) {
        // Codes alternate high and low: 0xB4 has offset 3, which is odd, so it is the low half of
        // counter 3 / 2 + 1 = 2.
        const unsigned offset = code - 0xB1U;
        answer.Kind = (offset % 2U == 0U) ? AnswerKind::TotalHigh : AnswerKind::TotalLow;
        answer.Counter = offset / 2U + 1U;
        answer.Half = Packed(d3) * 100U + Packed(d4);
    } else {
        answer.Kind = AnswerKind::Other;
    }
    return answer;
}

RequestInfo DescribeRequest(std::span<const uint8_t> frame) noexcept {
    RequestInfo info;
    if (frame.size() != link::kFrameLength) {
        return info;
    }
    // Set before the kind is known, so a request of kind Other still carries its address.
    info.Address = static_cast<uint8_t>(frame[1] - 0x30U);
    // The start byte decides first, whatever the data bytes hold.
    if (frame[0] == link::kStartInit) {
        info.Kind = RequestKind::Init;
    } else if (frame[2] == 0x00 && frame[3] == 0x00 && frame[4] == 0x00) {
        info.Kind = RequestKind::Poll;
    } else if (frame[2] == 0x5B && frame[4] == 0x22) {
        info.Kind = RequestKind::Totals;
    } else if ((frame[2] >= 0xE0 && frame[2] <= 0xE9) || (frame[2] >= 0xF0 && frame[2] <= 0xF9) ||
               frame[2] == 0x7C) {
        info.Kind = RequestKind::Preset;  // volume, money, the money's whole units
    } else if (frame[2] == 0x59 && frame[3] == 0x00 && frame[4] == 0x00) {
        info.Kind = RequestKind::Start;
    } else if (frame[2] == 0x51 && frame[3] == 0x59) {
        info.Kind = RequestKind::Confirm;
    }
    return info;
}

}  // namespace trivex::station
