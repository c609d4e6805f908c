/*
 * Turns raw dispenser frames into readable trace lines. FormatTraceEvent writes the time, channel,
 * direction mark and hex, and for sent and received frames adds the meaning from DescribeFrame.
 * DescribeFrame settles the length first, because the functions below it read fixed byte
 * positions, then picks the request or answer wording by role and puts any failed check in front.
 * The answer wording falls back on the request wording to recognise acknowledgements, so the two
 * share their texts. Nothing is kept between calls.
 */
#include "serial/trace_format.h"

#include <array>
#include <chrono>

#include "link/frame.h"
#include "link/protocol.h"

namespace trivex::serial {
namespace {

// Decimal digits in nibbles, most significant first; '?' for a nibble above 9.
struct Digits {
    std::string Text;
    bool Valid = true;
};

// A bad nibble still takes one character, so the digits after it keep their places: 0x1A followed
// by 0x23 gives "1?23".
void AddNibble(Digits& digits, unsigned nibble) {
    if (nibble > 9U) {
        digits.Text.push_back('?');
        digits.Valid = false;
    } else {
        digits.Text.push_back(static_cast<char>('0' + nibble));
    }
}

void AddPair(Digits& digits, uint8_t pair) {
    AddNibble(digits, (pair >> 4U) & 0x0FU);
    AddNibble(digits, pair & 0x0FU);
}

// A value in hundredths from its digits: "01234" -> "12.34", leading zeros dropped.
std::string Hundredths(const Digits& digits) {
    // Needs at least two digits, which the four and five digit readers guarantee. Stripping stops
    // at three characters so one digit stays before the point: "00005" becomes "005", then "0.05".
    // A '?' is not a zero and ends the stripping too.
    std::string text = digits.Text;
    while (text.size() > 3 && text.front() == '0') {
        text.erase(text.begin());
    }
    text.insert(text.size() - 2, ".");
    return text;
}

std::string Whole(const Digits& digits) {
    std::string text = digits.Text;
    // The last digit is kept even when it is zero, so "0000" prints as "0" and not as nothing.
    while (text.size() > 1 && text.front() == '0') {
        text.erase(text.begin());
    }
    return text;
}

// Five digits: the low nibble of d2, then the pairs in d3 and d4.
Digits FiveDigits(const uint8_t* frame) {
    Digits digits;
    // The high nibble of this byte belongs to the code and is masked off. A low nibble of 1 with
    // pairs 0x23 and 0x45 gives "12345".
    AddNibble(digits, frame[2] & 0x0FU);
    AddPair(digits, frame[3]);
    AddPair(digits, frame[4]);
    return digits;
}

Digits FourDigits(const uint8_t* frame) {
    Digits digits;
    AddPair(digits, frame[3]);
    AddPair(digits, frame[4]);
    return digits;
}

// The span covers the by-value parameter, which lives until the call ends; the result is a string
// of its own.
std::string Hex(uint8_t byte) { return "0x" + FormatHex(std::span<const uint8_t>(&byte, 1)); }

std::string Address(uint8_t d1) {
    // An address of 0 means the character stands for no address, so the raw byte is shown in its
    // place.
    if (const int address = protocol::AddressOfCharacter(d1); address != 0) {
        return "address " + std::to_string(address);
    }
    return "address ? (" + Hex(d1) + ")";
}

std::string NozzleList(uint8_t mask) {
    // Tested before the single bits, so a mask holding every nozzle bit gets the short wording
    // even if further bits are set.
    if ((mask & protocol::kAllNozzles) == protocol::kAllNozzles) {
        return "all nozzles";
    }
    std::string text = "nozzles";
    const char* separator = " ";
    // Bit 0 is nozzle 1. Unless it already covers all nozzles, mask 0x05 gives "nozzles 1,3": the
    // separator is a space before the first number and a comma after that.
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((mask & (1U << bit)) != 0) {
            text += separator + std::to_string(bit + 1);
            separator = ",";
        }
    }
    return mask == 0 ? "no nozzle" : text;
}

// "3 high 1234": the counter number, the half and its four digits.
std::string CounterHalf(const uint8_t* frame) {
    // The callers first make sure that the code names a counter. The four digits keep their
    // leading zeros, since they are half of a longer number: a low half of 0042 must not shrink to
    // 42.
    const bool high = protocol::IsTotalHigh(frame[2]);
    return std::to_string(protocol::CounterOfCode(frame[2])) + (high ? " high " : " low ") +
           FourDigits(frame).Text;
}

// The first matching test wins, so the order counts. DescribeAnswer also calls this and compares
// the result with "poll" and with the prefix "unknown"; rewording either text changes which
// answers are shown as acknowledgements.
std::string DescribeRequest(const uint8_t* frame) {
    const uint8_t d2 = frame[2];
    const uint8_t d3 = frame[3];
    const uint8_t d4 = frame[4];
    if (frame[0] == link::kStartInit) {
        return "init";
    }
    // The code alone is not enough: with a data byte other than zero the frame falls through to
    // the later tests.
    if (d2 == protocol::kPoll && d3 == 0x00 && d4 == 0x00) {
        return "poll";
    }
    if (d2 == protocol::kConfirm && d3 == protocol::kConfirmNozzles) {
        return "confirm " + NozzleList(d4);
    }
    if (d2 == protocol::kPricePreface && d3 == protocol::kPricePrefaceCode) {
        return "price preface";
    }
    if (d2 == protocol::kStart) {
        return "start";
    }
    if (d2 == protocol::kStop) {
        return "stop";
    }
    if (protocol::IsDigitCode(d2, protocol::kVolumePreset)) {
        return "preset volume " + Hundredths(FiveDigits(frame));
    }
    if (protocol::IsDigitCode(d2, protocol::kMoneyPreset)) {
        return "preset money " + Hundredths(FiveDigits(frame));
    }
    if (d2 == protocol::kMoneyWhole) {
        return "preset money, whole units " + Whole(FourDigits(frame));
    }
    if (const int grade = protocol::GradeOfCode(d2); grade != 0) {
        return "price grade " + std::to_string(grade) + " " + Hundredths(FourDigits(frame));
    }
    if (protocol::CounterOfCode(d2) != 0) {
        return "program counter " + CounterHalf(frame);
    }
    if (d2 == protocol::kTotalsRequest) {
        // The nozzle number sits in the high nibble, so 0x30 means nozzle 3.
        return "totals request, nozzle " + std::to_string(d3 >> 4U);
    }
    return "unknown command " + Hex(d2);
}

std::string IdentifiedNozzle(uint8_t d4) {
    if (const uint8_t nozzle = protocol::NozzleOfCharacter(d4); nozzle != 0) {
        return std::to_string(nozzle);
    }
    return "? (" + Hex(d4) + ")";
}

// Looks for an answer's own codes first, the fixed states and then the counter and volume codes.
// Only what is left over is tried as an acknowledgement.
std::string DescribeAnswer(const uint8_t* frame) {
    const uint8_t d2 = frame[2];
    switch (d2) {
        case protocol::ansIdle:
            return "idle";
        case protocol::ansLifted:
            return "nozzle lifted, waiting for authorisation";
        case protocol::ansAuthorized:
            return "authorised";
        case protocol::ansCleared:
            return "cleared";
        case protocol::ansNozzleId:
            return "nozzle " + IdentifiedNozzle(frame[4]);
        default:
            break;
    }
    if (protocol::CounterOfCode(d2) != 0) {
        return "totalizer " + CounterHalf(frame);
    }
    if (protocol::IsVolume(d2)) {
        return "delivery running, volume " + Hundredths(FiveDigits(frame));
    }
    if (protocol::IsDone(d2)) {
        return "delivery done, volume " + Hundredths(FiveDigits(frame));
    }
    // Commands other than the poll are acknowledged with their own data bytes.
    if (const std::string request = DescribeRequest(frame);
        request.rfind("unknown", 0) != 0 && request != "poll") {
        return "acknowledges " + request;
    }
    return "unknown answer " + Hex(d2);
}

}  // namespace

std::string FormatHex(std::span<const uint8_t> bytes) {
    static constexpr std::array<char, 16> kDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    std::string text;
    // Two digits and a space per byte, one more than needed, so the text grows without
    // reallocating.
    text.reserve(bytes.size() * 3);
    for (const uint8_t byte : bytes) {
        // The text is empty only before the first byte, which puts spaces between bytes and none
        // at either end.
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.push_back(kDigits[byte >> 4U]);
        text.push_back(kDigits[byte & 0x0FU]);
    }
    return text;
}

std::string DescribeFrame(std::span<const uint8_t> bytes, FrameRole role) {
    // Must come before any decoding: everything below indexes the frame without a bounds check.
    if (bytes.size() != link::kFrameLength) {
        return std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes") +
               ", not a frame";
    }
    const uint8_t* frame = bytes.data();
    // Decoded before the check, so that a damaged frame still shows what it seems to say after the
    // error.
    std::string text =
        Address(frame[1]) + ": " +
        (role == FrameRole::Request ? DescribeRequest(frame) : DescribeAnswer(frame));
    const link::TAnswerVerdict verdict = link::CheckFrame(frame, bytes.size());
    if (!verdict.Good()) {
        switch (verdict.Error) {
            case ceStartByte:
                return "bad start byte: " + text;
            case ceEndByte:
                return "bad end byte: " + text;
            // The length was settled above and the start and end bytes have their own cases, which
            // leaves the CRC.
            default:
                return "bad CRC: " + text;
        }
    }
    return text;
}

std::string FormatTraceEvent(const TraceEvent& event, Clock::time_point origin) {
    // The cast cuts towards zero, so an event less than a millisecond before the origin prints as
    // "+0.000".
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(event.Time - origin);
    const long long ms = since.count();
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
    // does not fit the signed type.
    const unsigned long long magnitude =
        ms < 0 ? 0ULL - static_cast<unsigned long long>(ms) : static_cast<unsigned long long>(ms);
    std::string fraction = std::to_string(magnitude % 1000U);
    // The remainder has one to three digits, so the count of zeros cannot wrap. 1007 ms gives "7",
    // padded to "007", and prints as "+1.007".
    fraction.insert(0, 3 - fraction.size(), '0');
    const char* mark = ">";
    switch (event.Dir) {
        case Direction::Out:
            mark = ">";
            break;
        case Direction::In:
            mark = "<";
            break;
        case Direction::Echo:
            mark = "echo";
            break;
        case Direction::Stale:
            mark = "stale";
            break;
        case Direction::Probe:
            mark = "probe";
            break;
        case Direction::ProbeBack:
            mark = "probe-back";
            break;
        case Direction::Copy:
            mark = "copy";
            break;
    }
    // The sign comes from ms and not from the whole seconds, which are 0 for -500 ms; that prints
    // as "-0.500".
    std::string line = (ms < 0 ? "-" : "+") + std::to_string(magnitude / 1000U) + "." + fraction +
                       " ch " + std::to_string(event.Channel) + " " + mark + " " +
                       FormatHex(event.Bytes);
    // Only these two directions carry a role to decode by; the others end after the hex.
    if (event.Dir == Direction::Out || event.Dir == Direction::In) {
        line += "  ";
        line += DescribeFrame(event.Bytes,
                              event.Dir == Direction::Out ? FrameRole::Request : FrameRole::Answer);
    }
    return line;
}

}  // namespace trivex::serial
