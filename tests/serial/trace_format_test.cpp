// Frames printed for people: hex, and the meaning of requests and answers.
#include "serial/trace_format.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>

#include "serial_rig.h"

namespace trivex::serial {
namespace {

using testing::Bytes;
using testing::Frame;

// Member Bytes_ carries an underscore because a member spelled like its type, Bytes, would clash
// with it inside the struct. Role belongs to the case since the same code byte reads differently
// each way: 0x7C is a whole-unit money preset in a request and "cleared" in an answer.
struct DescribeCase {
    Bytes Bytes_;
    FrameRole Role;
    const char* Expected;
};

// GoogleTest finds this through the parameter's namespace and uses it to show a case by its
// expected text; without it the struct would be dumped as raw bytes.
void PrintTo(const DescribeCase& param, std::ostream* out) { *out << '"' << param.Expected << '"'; }

class FrameMeaning : public ::testing::TestWithParam<DescribeCase> {};

// The whole text must match, so a change of wording in DescribeFrame shows up here, not just a
// change of meaning.
TEST_P(FrameMeaning, IsSpelledOut) {
    const DescribeCase& param = GetParam();
    EXPECT_EQ(DescribeFrame(param.Bytes_, param.Role), param.Expected);
}

// An init command puts 0x1A ahead of the address, so it has five bytes and cannot come from the
// four-byte Frame helper the other rows use. BuildFrame wraps the command, and the result is
// copied into Bytes so that it fits a DescribeCase.
Bytes InitFrame(uint8_t address) {
    const std::array<uint8_t, 5> command{0x1A, address, 0x00, 0x00, 0x00};
    const link::TFrame frame = link::BuildFrame(command.data(), command.size());
    return {frame.begin(), frame.end()};
}

// Works on its own copy, so the caller's frame stays intact. XOR with 0x40 flips a single bit,
// which changes the byte whatever it held (0x00 becomes 0x40), and the CRC is not recomputed. The
// index is not checked: it must lie inside the frame.
Bytes Corrupt(Bytes frame, std::size_t at) {
    frame[at] = static_cast<uint8_t>(frame[at] ^ 0x40U);
    return frame;
}

constexpr FrameRole kRequestRole = FrameRole::Request;
constexpr FrameRole kAnswerRole = FrameRole::Answer;

// Address bytes are the address plus 0x30: 0x31 is 1, 0x50 is 32, and 0x30 falls outside and
// prints as "?". Volume and money presets are packed decimal with the leading digit in the low
// half of the code byte, so E9 99 99 is 999.99 and F1 23 45 is 123.45. Code 0x51 needs its next
// byte to tell a confirmation from a price preface. Confirmation masks have one bit per nozzle:
// 0x05 names 1 and 3, while 0x0F reads as all.
INSTANTIATE_TEST_SUITE_P(
    Requests, FrameMeaning,
    ::testing::Values(
        DescribeCase{Frame(0x31, 0x00, 0x00, 0x00), kRequestRole, "address 1: poll"},
        DescribeCase{InitFrame(0x32), kRequestRole, "address 2: init"},
        DescribeCase{Frame(0x50, 0x51, 0x59, 0x0F), kRequestRole,
                     "address 32: confirm all nozzles"},
        DescribeCase{Frame(0x31, 0x51, 0x59, 0x05), kRequestRole, "address 1: confirm nozzles 1,3"},
        DescribeCase{Frame(0x31, 0x59, 0x00, 0x00), kRequestRole, "address 1: start"},
        DescribeCase{Frame(0x31, 0x45, 0x00, 0x00), kRequestRole, "address 1: stop"},
        DescribeCase{Frame(0x31, 0xE0, 0x12, 0x34), kRequestRole, "address 1: preset volume 12.34"},
        DescribeCase{Frame(0x31, 0xE9, 0x99, 0x99), kRequestRole,
                     "address 1: preset volume 999.99"},
        DescribeCase{Frame(0x31, 0xE0, 0x00, 0x05), kRequestRole, "address 1: preset volume 0.05"},
        DescribeCase{Frame(0x31, 0xF1, 0x23, 0x45), kRequestRole, "address 1: preset money 123.45"},
        DescribeCase{Frame(0x31, 0x7C, 0x12, 0x34), kRequestRole,
                     "address 1: preset money, whole units 1234"},
        DescribeCase{Frame(0x31, 0x51, 0x0C, 0x22), kRequestRole, "address 1: price preface"},
        DescribeCase{Frame(0x31, 0x60, 0x01, 0x23), kRequestRole, "address 1: price grade 2 1.23"},
        DescribeCase{Frame(0x31, 0xA0, 0x99, 0x99), kRequestRole, "address 1: price grade 5 99.99"},
        DescribeCase{Frame(0x31, 0xB5, 0x12, 0x34), kRequestRole,
                     "address 1: program counter 3 high 1234"},
        DescribeCase{Frame(0x31, 0xB2, 0x00, 0x07), kRequestRole,
                     "address 1: program counter 1 low 0007"},
        DescribeCase{Frame(0x31, 0x5B, 0x20, 0x22), kRequestRole,
                     "address 1: totals request, nozzle 2"},
        DescribeCase{Frame(0x31, 0x33, 0x00, 0x00), kRequestRole,
                     "address 1: unknown command 0x33"},
        DescribeCase{Frame(0x30, 0x00, 0x00, 0x00), kRequestRole, "address ? (0x30): poll"}));

// Figures are packed as in requests: F1 00 05 is 100.05. A half-byte that is no decimal digit
// prints as "?" and the rest is kept, so E0 1A 00 gives 1?.00. For totalizers an odd code is a
// high half and an even one a low half: B4 is counter 2 low, B7 is counter 4 high. An answer that
// repeats a request's code is described as acknowledging it, in the request's own words.
INSTANTIATE_TEST_SUITE_P(
    Answers, FrameMeaning,
    ::testing::Values(
        DescribeCase{Frame(0x31, 0x00, 0x00, 0x00), kAnswerRole, "address 1: idle"},
        DescribeCase{Frame(0x31, 0x07, 0x00, 0x00), kAnswerRole,
                     "address 1: nozzle lifted, waiting for authorisation"},
        DescribeCase{Frame(0x31, 0x7B, 0x00, 0x00), kAnswerRole, "address 1: authorised"},
        DescribeCase{Frame(0x31, 0x7C, 0x00, 0x00), kAnswerRole, "address 1: cleared"},
        DescribeCase{Frame(0x31, 0xE0, 0x01, 0x23), kAnswerRole,
                     "address 1: delivery running, volume 1.23"},
        DescribeCase{Frame(0x31, 0xF1, 0x00, 0x05), kAnswerRole,
                     "address 1: delivery done, volume 100.05"},
        DescribeCase{Frame(0x31, 0xB4, 0x56, 0x78), kAnswerRole, "address 1: totalizer 2 low 5678"},
        DescribeCase{Frame(0x31, 0xB7, 0x00, 0x12), kAnswerRole,
                     "address 1: totalizer 4 high 0012"},
        DescribeCase{Frame(0x31, 0xDD, 0x00, '6'), kAnswerRole, "address 1: nozzle 2"},
        DescribeCase{Frame(0x31, 0xDD, 0x00, '5'), kAnswerRole, "address 1: nozzle 5"},
        DescribeCase{Frame(0x31, 0xDD, 0x00, '1'), kAnswerRole, "address 1: nozzle ? (0x31)"},
        DescribeCase{Frame(0x31, 0xE0, 0x1A, 0x00), kAnswerRole,
                     "address 1: delivery running, volume 1?.00"},
        DescribeCase{Frame(0x31, 0x59, 0x00, 0x00), kAnswerRole, "address 1: acknowledges start"},
        DescribeCase{Frame(0x31, 0x51, 0x59, 0x01), kAnswerRole,
                     "address 1: acknowledges confirm nozzles 1"},
        DescribeCase{Frame(0x31, 0x60, 0x01, 0x23), kAnswerRole,
                     "address 1: acknowledges price grade 2 1.23"},
        DescribeCase{Frame(0x31, 0x42, 0x00, 0x00), kAnswerRole,
                     "address 1: unknown answer 0x42"}));

// Damage is a prefix and the meaning still follows, as long as the length is right; a wrong length
// gives only the byte count. The indexes follow the frame's layout: start byte at 0, end byte at
// 5, CRC from 6. A spoilt start or end byte is reported by itself, with no word about the CRC.
INSTANTIATE_TEST_SUITE_P(
    Damaged, FrameMeaning,
    ::testing::Values(DescribeCase{Corrupt(Frame(0x31, 0x00, 0x00, 0x00), 6), kAnswerRole,
                                   "bad CRC: address 1: idle"},
                      DescribeCase{Corrupt(Frame(0x31, 0x00, 0x00, 0x00), 0), kAnswerRole,
                                   "bad start byte: address 1: idle"},
                      DescribeCase{Corrupt(Frame(0x31, 0x00, 0x00, 0x00), 5), kAnswerRole,
                                   "bad end byte: address 1: idle"},
                      DescribeCase{Bytes{0x1F, 0x31, 0x00, 0x00, 0x00, 0x0D, 0x00}, kAnswerRole,
                                   "7 bytes, not a frame"},
                      DescribeCase{Bytes{0x1F}, kAnswerRole, "1 byte, not a frame"},
                      DescribeCase{Bytes{}, kAnswerRole, "0 bytes, not a frame"}));

// 0x0A keeps its leading zero, and no bytes give an empty string with no stray space.
TEST(FrameText, HexIsUpperCaseWithSingleSpaces) {
    EXPECT_EQ(FormatHex(Bytes{0x1F, 0x0A, 0xFF, 0x00}), "1F 0A FF 00");
    EXPECT_EQ(FormatHex(Bytes{}), "");
}

// Time is printed relative to the origin in seconds with three decimals, so 5 ms is +0.005.
// Direction also picks the role for the meaning: E0 01 23 coming in is a running delivery, whereas
// going out it would be a volume preset. A stale event shows its bytes alone, without a meaning or
// trailing spaces.
TEST(FrameText, TraceLineHasTimeChannelDirectionHexAndMeaning) {
    const Clock::time_point origin{};
    const Bytes poll = Frame(0x31, 0x00, 0x00, 0x00);
    const Bytes answer = Frame(0x32, 0xE0, 0x01, 0x23);
    const Bytes junk{0x55, 0xAA};

    // The expected hex comes from FormatHex, tested above, which keeps CRC bytes out of this text.
    EXPECT_EQ(FormatTraceEvent({origin + std::chrono::milliseconds(1234), 7, Direction::Out, poll},
                               origin),
              "+1.234 ch 7 > " + FormatHex(poll) + "  address 1: poll");
    EXPECT_EQ(
        FormatTraceEvent({origin + std::chrono::milliseconds(5), 1, Direction::In, answer}, origin),
        "+0.005 ch 1 < " + FormatHex(answer) + "  address 2: delivery running, volume 1.23");
    EXPECT_EQ(FormatTraceEvent({origin, 32, Direction::Stale, junk}, origin),
              "+0.000 ch 32 stale 55 AA");
}

}  // namespace
}  // namespace trivex::serial
