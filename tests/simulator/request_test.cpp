// The simulator's request parser, stream reassembler and answer encoding.
#include "simulator/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/frame.h"

namespace trivex::sim {
namespace {

// Takes d1 as the raw address character, not as a number, so that cases can also carry characters
// outside the address range. BuildFrame completes the five bytes to eight with the end byte at
// index 5 and the CRC at 6 and 7, so a frame from here is well formed even when its command is
// not.
link::TFrame Frame(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4, uint8_t start = 0x1F) {
    const std::array<uint8_t, 5> bytes{start, d1, d2, d3, d4};
    return link::BuildFrame(bytes.data(), bytes.size());
}

// One valid frame and the fields expected from it. Fields that a command does not carry are
// expected as zero, so a parser that left a stray value there would fail.
struct ParseCase {
    std::string Name;
    link::TFrame Bytes;
    RequestKind Kind;
    uint8_t Address;
    uint8_t Index;
    uint32_t Value;
    uint8_t Mask;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.Name; }

class ParseRequestTest : public testing::TestWithParam<ParseCase> {};

// Data must hold d1 to d4 exactly as received, next to the decoded fields, and Reason must stay
// None for an accepted request.
TEST_P(ParseRequestTest, DecodesKindAndFields) {
    const ParseCase& c = GetParam();
    const Request request = ParseRequest(c.Bytes);
    EXPECT_EQ(request.Kind, c.Kind);
    EXPECT_EQ(request.Reason, IgnoreReason::None);
    EXPECT_EQ(request.Address, c.Address);
    EXPECT_EQ(request.Index, c.Index);
    EXPECT_EQ(request.Value, c.Value);
    EXPECT_EQ(request.Mask, c.Mask);
    const std::array<uint8_t, 4> data{c.Bytes[1], c.Bytes[2], c.Bytes[3], c.Bytes[4]};
    EXPECT_EQ(request.Data, data);
}

// Numbers travel as decimal digits, one to a nibble: E9 87 65 is the volume code E with digits 9,
// 87 and 65, giving 98765. Grade codes follow no numeric order (0x20, 0x60, 0x90, 0x10, 0xA0 for
// grades 1 to 5), while counter codes run in pairs, high half first, from 0xB1 and 0xB2 for
// counter 1 up to 0xB7 and 0xB8 for counter 4. The totals request carries its nozzle in the upper
// nibble of d3, so 0x40 means 4.
INSTANTIATE_TEST_SUITE_P(
    Requests, ParseRequestTest,
    testing::Values(
        ParseCase{"Init", Frame(0x31, 0, 0, 0, 0x1A), RequestKind::Init, 1, 0, 0, 0},
        ParseCase{"PollLastAddress", Frame(0x50, 0, 0, 0), RequestKind::Poll, 32, 0, 0, 0},
        ParseCase{"ConfirmAll", Frame(0x32, 0x51, 0x59, 0x0F), RequestKind::Confirm, 2, 0, 0, 0x0F},
        ParseCase{"ConfirmNozzle3", Frame(0x32, 0x51, 0x59, 0x04), RequestKind::Confirm, 2, 0, 0,
                  0x04},
        ParseCase{"Start", Frame(0x33, 0x59, 0, 0), RequestKind::Start, 3, 0, 0, 0},
        ParseCase{"Stop", Frame(0x33, 0x45, 0, 0), RequestKind::Stop, 3, 0, 0, 0},
        ParseCase{"VolumePreset", Frame(0x31, 0xE9, 0x87, 0x65), RequestKind::VolumePreset, 1, 0,
                  98765, 0},
        ParseCase{"VolumePresetZero", Frame(0x31, 0xE0, 0, 0), RequestKind::VolumePreset, 1, 0, 0,
                  0},
        ParseCase{"MoneyPreset", Frame(0x31, 0xF1, 0x23, 0x45), RequestKind::MoneyPreset, 1, 0,
                  12345, 0},
        ParseCase{"MoneyWhole", Frame(0x31, 0x7C, 0x12, 0x34), RequestKind::MoneyWhole, 1, 0, 1234,
                  0},
        ParseCase{"PricePreface", Frame(0x31, 0x51, 0x0C, 0x22), RequestKind::PricePreface, 1, 0, 0,
                  0},
        ParseCase{"PriceGrade1", Frame(0x31, 0x20, 0x45, 0x50), RequestKind::PriceValue, 1, 1, 4550,
                  0},
        ParseCase{"PriceGrade2", Frame(0x31, 0x60, 0x01, 0x02), RequestKind::PriceValue, 1, 2, 102,
                  0},
        ParseCase{"PriceGrade3", Frame(0x31, 0x90, 0x99, 0x99), RequestKind::PriceValue, 1, 3, 9999,
                  0},
        ParseCase{"PriceGrade4", Frame(0x31, 0x10, 0x00, 0x01), RequestKind::PriceValue, 1, 4, 1,
                  0},
        ParseCase{"PriceGrade5", Frame(0x31, 0xA0, 0x50, 0x00), RequestKind::PriceValue, 1, 5, 5000,
                  0},
        ParseCase{"Counter1High", Frame(0x31, 0xB1, 0x12, 0x34), RequestKind::CounterHigh, 1, 1,
                  1234, 0},
        ParseCase{"Counter1Low", Frame(0x31, 0xB2, 0x56, 0x78), RequestKind::CounterLow, 1, 1, 5678,
                  0},
        ParseCase{"Counter4High", Frame(0x31, 0xB7, 0x00, 0x09), RequestKind::CounterHigh, 1, 4, 9,
                  0},
        ParseCase{"Counter4Low", Frame(0x31, 0xB8, 0x90, 0x00), RequestKind::CounterLow, 1, 4, 9000,
                  0},
        ParseCase{"TotalsNozzle1", Frame(0x31, 0x5B, 0x10, 0x22), RequestKind::Totals, 1, 1, 0, 0},
        ParseCase{"TotalsNozzle4", Frame(0x31, 0x5B, 0x40, 0x22), RequestKind::Totals, 1, 4, 0, 0}),
    [](const testing::TestParamInfo<ParseCase>& p) { return p.param.Name; });

struct IgnoreCase {
    std::string Name;
    std::vector<uint8_t> Bytes;
    IgnoreReason Reason;
};

std::vector<uint8_t> Bytes(const link::TFrame& frame) { return {frame.begin(), frame.end()}; }

// The frame comes in by value, so the shared kPoll stays intact. The CRC is not computed again,
// which is what lets a case damage one byte.
std::vector<uint8_t> With(link::TFrame frame, std::size_t index, uint8_t value) {
    frame[index] = value;
    return Bytes(frame);
}

void PrintTo(const IgnoreCase& c, std::ostream* os) { *os << c.Name; }

class IgnoredRequestTest : public testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoredRequestTest, IsIgnoredForTheFirstFault) {
    const IgnoreCase& c = GetParam();
    const Request request = ParseRequest(c.Bytes);
    EXPECT_EQ(request.Kind, RequestKind::Ignore);
    EXPECT_EQ(request.Reason, c.Reason);
}

const link::TFrame kPoll = Frame(0x31, 0, 0, 0);

// Frames built by Frame and left unchanged have a matching end byte and CRC, so they get past the
// link checks and reach the address and command rules. Several cases sit just outside a range:
// 0x30 and 0x51 for addresses 1 to 32, nozzles 0 and 5 for 1 to 4, and 0xB0 and 0xB9 for the
// counter codes.
INSTANTIATE_TEST_SUITE_P(
    Frames, IgnoredRequestTest,
    testing::Values(
        IgnoreCase{"Empty", {}, IgnoreReason::Length},
        IgnoreCase{"SevenBytes", {kPoll.begin(), kPoll.end() - 1}, IgnoreReason::Length},
        IgnoreCase{"NineBytes",
                   [] {
                       auto b = Bytes(kPoll);
                       // The first eight bytes are still a valid frame, so only the length check
                       // can reject this one.
                       b.push_back(0);
                       return b;
                   }(),
                   IgnoreReason::Length},
        IgnoreCase{"StartByte", With(kPoll, 0, 0x1E), IgnoreReason::StartByte},
        IgnoreCase{"EndByte", With(kPoll, 5, 0x0E), IgnoreReason::EndByte},
        IgnoreCase{"EndByteBeforeCrc",
                   [] {
                       link::TFrame frame = kPoll;
                       // Both the CRC and the end byte are wrong here, and the expected reason
                       // shows that the end byte is judged first.
                       frame[6] = static_cast<uint8_t>(frame[6] ^ 1U);
                       return With(frame, 5, 0x00);
                   }(),
                   IgnoreReason::EndByte},
        IgnoreCase{"Crc", With(kPoll, 6, static_cast<uint8_t>(kPoll[6] ^ 1U)), IgnoreReason::Crc},
        IgnoreCase{"AddressZero", Bytes(Frame(0x30, 0, 0, 0)), IgnoreReason::Address},
        IgnoreCase{"Address33", Bytes(Frame(0x51, 0, 0, 0)), IgnoreReason::Address},
        IgnoreCase{"InitStartWithData", Bytes(Frame(0x31, 0x59, 0, 0, 0x1A)),
                   IgnoreReason::Command},
        IgnoreCase{"PollWithData", Bytes(Frame(0x31, 0, 0, 1)), IgnoreReason::Command},
        IgnoreCase{"StartWithData", Bytes(Frame(0x31, 0x59, 1, 0)), IgnoreReason::Command},
        IgnoreCase{"QWithOtherD3", Bytes(Frame(0x31, 0x51, 0x0D, 0x22)), IgnoreReason::Command},
        IgnoreCase{"PrefaceWrongD4", Bytes(Frame(0x31, 0x51, 0x0C, 0x23)), IgnoreReason::Command},
        IgnoreCase{"VolumeDigit4NotDecimal", Bytes(Frame(0x31, 0xEA, 0, 0)), IgnoreReason::Command},
        IgnoreCase{"VolumePairNotDecimal", Bytes(Frame(0x31, 0xE0, 0x1A, 0)),
                   IgnoreReason::Command},
        IgnoreCase{"PriceNotDecimal", Bytes(Frame(0x31, 0x20, 0x00, 0x0F)), IgnoreReason::Command},
        IgnoreCase{"TotalsNozzle5", Bytes(Frame(0x31, 0x5B, 0x50, 0x22)), IgnoreReason::Command},
        IgnoreCase{"TotalsNozzle0", Bytes(Frame(0x31, 0x5B, 0x00, 0x22)), IgnoreReason::Command},
        IgnoreCase{"TotalsLowNibble", Bytes(Frame(0x31, 0x5B, 0x11, 0x22)), IgnoreReason::Command},
        IgnoreCase{"UnknownCode", Bytes(Frame(0x31, 0x30, 0, 0)), IgnoreReason::Command},
        IgnoreCase{"CounterCodeB0", Bytes(Frame(0x31, 0xB0, 0, 0)), IgnoreReason::Command},
        IgnoreCase{"CounterCodeB9", Bytes(Frame(0x31, 0xB9, 0, 0)), IgnoreReason::Command}),
    [](const testing::TestParamInfo<IgnoreCase>& p) { return p.param.Name; });

// The CRC catches every single-bit error: no flipped bit of a request leaves a request the
// dispenser would act on.
TEST(ParseRequest, SingleBitErrorsAreNeverTakenForTheOriginal) {
    // A preset of 12345 is a demanding sample, since flipping one bit can give another legal
    // command: 0xE1 turned into 0xE3 would read as 32345, and only the CRC tells them apart.
    const link::TFrame original = Frame(0x31, 0xE1, 0x23, 0x45);
    for (std::size_t bit = 0; bit < 64; ++bit) {
        link::TFrame flipped = original;
        // The upper part of the counter picks the byte and the lower three bits the bit: 10 is bit
        // 2 of byte 1, which turns address character 0x31 into 0x35.
        flipped[bit / 8] = static_cast<uint8_t>(flipped[bit / 8] ^ (1U << (bit % 8)));
        const Request request = ParseRequest(flipped);
        EXPECT_EQ(request.Kind, RequestKind::Ignore) << "bit " << bit;
    }
}

TEST(FrameReassembler, FindsFramesInNoiseAndPieces) {
    const link::TFrame first = Frame(0x31, 0, 0, 0);
    const link::TFrame second = Frame(0x32, 0x59, 0, 0);
    link::TFrame badCrc = Frame(0x33, 0, 0, 0);
    badCrc[7] = static_cast<uint8_t>(badCrc[7] ^ 0x80U);

    std::vector<uint8_t> stream{0x00, 0x1F, 0x31, 0x0D};  // noise and a false start
    stream.insert(stream.end(), badCrc.begin(), badCrc.end());
    stream.insert(stream.end(), first.begin(), first.end());
    // The eight bytes that begin at this cut-off start reach five bytes into the next frame.
    // Rejecting them as a block would lose that frame, so the search has to resume inside them.
    stream.insert(stream.end(), first.begin(), first.begin() + 3);  // a truncated copy
    stream.insert(stream.end(), second.begin(), second.end());

    // Fed one byte at a time and all at once, the same frames come out.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, stream.size()}) {
        // A new reassembler for each piece size, since held bytes and the drop count carry over
        // between calls to Feed.
        FrameReassembler reassembler;
        std::vector<link::TFrame> found;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // The last piece may be shorter: 31 bytes in pieces of 3 leave a single byte at the
            // end.
            const std::size_t n = std::min(piece, stream.size() - at);
            for (const auto& frame : reassembler.Feed({stream.data() + at, n})) {
                found.push_back(frame);
            }
        }
        ASSERT_EQ(found.size(), 2U) << "piece " << piece;
        EXPECT_EQ(found[0], first);
        EXPECT_EQ(found[1], second);
        EXPECT_EQ(reassembler.Pending(), 0U);
        // Of 31 bytes, 16 belong to the two good frames; the other 15 are 4 of noise, 8 of the bad
        // frame and 3 of the truncated one.
        EXPECT_EQ(reassembler.Dropped(), stream.size() - 16U);
    }
}

TEST(FrameReassembler, HoldsAnIncompleteFrameUntilItsRestArrives) {
    const link::TFrame frame = Frame(0x31, 0x45, 0, 0);
    FrameReassembler reassembler;
    // The cut falls after d4, so the end byte and CRC are still to come. The five bytes must count
    // as pending, neither reported nor dropped.
    EXPECT_TRUE(reassembler.Feed({frame.data(), 5}).empty());
    EXPECT_EQ(reassembler.Pending(), 5U);
    const auto found = reassembler.Feed({frame.data() + 5, 3});
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0], frame);
}

TEST(Answers, VolumeAndTotalizerLayouts) {
    struct Case {
        link::TFrame Answer;
        std::array<uint8_t, 4> Data;
    };
    // A volume is five digits: the first shares d2 with the code nibble, 0xE or, when the flag is
    // set, 0xF, so 12345 gives E1 23 45. A totalizer has eight digits sent as two answers of four,
    // so 12345678 gives 12 34 and then 56 78, under code 0xB0 plus twice the nozzle, less one for
    // the high half: nozzle 4 gives 0xB7 and 0xB8. Small values keep their leading zeros, so the
    // high half of 7 is 00 00.
    const Case cases[] = {
        {VolumeAnswer(1, false, 0), {0x31, 0xE0, 0x00, 0x00}},
        {VolumeAnswer(2, false, 12345), {0x32, 0xE1, 0x23, 0x45}},
        {VolumeAnswer(32, true, 99999), {0x50, 0xF9, 0x99, 0x99}},
        {VolumeAnswer(1, true, 500), {0x31, 0xF0, 0x05, 0x00}},
        {TotalizerAnswer(1, 1, true, 12345678), {0x31, 0xB1, 0x12, 0x34}},
        {TotalizerAnswer(1, 1, false, 12345678), {0x31, 0xB2, 0x56, 0x78}},
        {TotalizerAnswer(3, 4, true, 99990001), {0x33, 0xB7, 0x99, 0x99}},
        {TotalizerAnswer(3, 4, false, 99990001), {0x33, 0xB8, 0x00, 0x01}},
        {TotalizerAnswer(1, 2, true, 7), {0x31, 0xB3, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(link::CheckFrame(c.Answer.data(), c.Answer.size()).Good());
        EXPECT_EQ(c.Answer[0], link::kStartCommand);
        const std::array<uint8_t, 4> data{c.Answer[1], c.Answer[2], c.Answer[3], c.Answer[4]};
        EXPECT_EQ(data, c.Data);
    }
}

TEST(Answers, NozzleCharactersAndGradeCodes) {
    EXPECT_EQ(
        std::string({static_cast<char>(NozzleCharacter(1)), static_cast<char>(NozzleCharacter(2)),
                     static_cast<char>(NozzleCharacter(3)), static_cast<char>(NozzleCharacter(4)),
                     static_cast<char>(NozzleCharacter(5))}),
        "26945");
    // Every grade code decodes back to its grade.
    for (unsigned grade = 1; grade <= kNozzles; ++grade) {
        // 0x12 and 0x34 are valid decimal pairs, so the outcome depends on the grade code alone.
        const Request request = ParseRequest(Frame(0x31, GradeCode(grade), 0x12, 0x34));
        EXPECT_EQ(request.Kind, RequestKind::PriceValue);
        EXPECT_EQ(request.Index, grade);
    }
}

}  // namespace
}  // namespace trivex::sim
