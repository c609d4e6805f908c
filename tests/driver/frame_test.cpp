// Frames, CRC and the answer check.
#include "link/frame.h"

#include <array>
#include <string_view>

#include "tests/driver/driver_fixture.h"

namespace trivex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// 0xBB3D is the published check value of CRC-16/ARC, which starts from 0 as this loop does.
TEST(Crc, MatchesTheStandardCheckValue) {
    uint16_t crc = 0;
    for (const char c : std::string_view("123456789")) {
        link::Crc16Update(crc, static_cast<uint8_t>(c));
    }
    EXPECT_EQ(crc, 0xBB3D);
}

// A four-byte command gets 0x1F in front. The CRC covers just the four command bytes, not the
// start or end byte, and its value 0xFC0E goes out as 0E FC.
TEST(BuildFrame, FourByteCommandGetsStartByteEndByteAndCrcLowFirst) {
    const std::array<uint8_t, 4> command{0x31, 0x00, 0x00, 0x00};
    EXPECT_THAT(link::BuildFrame(command.data(), command.size()),
                ElementsAre(0x1F, 0x31, 0x00, 0x00, 0x00, 0x0D, 0x0E, 0xFC));
}

// The length alone selects the form: with five bytes the first is taken as the start byte and no
// 0x1F is added.
TEST(BuildFrame, FiveByteCommandSuppliesItsOwnStartByte) {
    const std::array<uint8_t, 5> command{0x1A, 0x32, 0x00, 0x00, 0x00};
    EXPECT_THAT(link::BuildFrame(command.data(), command.size()),
                ElementsAre(0x1A, 0x32, 0x00, 0x00, 0x00, 0x0D, 0x0E, 0xB8));
}

TEST(BuildFrame, KnownCommands) {
    const std::array<uint8_t, 4> stop{0x31, 0x45, 0x00, 0x00};
    const std::array<uint8_t, 4> start{0x31, 0x59, 0x00, 0x00};
    EXPECT_THAT(link::BuildFrame(stop.data(), stop.size()),
                ElementsAre(0x1F, 0x31, 0x45, 0, 0, 0x0D, 0x1F, 0x29));
    EXPECT_THAT(link::BuildFrame(start.data(), start.size()),
                ElementsAre(0x1F, 0x31, 0x59, 0, 0, 0x0D, 0xDE, 0xEF));
}

// The count is kept apart from the bytes, because the check must believe the count it is given and
// not the contents of the buffer.
struct CheckCase {
    const char* name;
    Bytes received;
    uint8_t count;
    uint32_t error;  // ceNone for a good answer
};

Bytes Good(uint8_t start = 0x1F) { return Frame(start, 0x31, 0x7B, 0x12, 0x34); }
Bytes With(Bytes frame, std::size_t offset, uint8_t value) {
    frame.at(offset) = value;
    return frame;
}
// This is a bad frame only because the two CRC bytes of Good() differ.
Bytes SwappedCrc() {
    Bytes frame = Good();
    std::swap(frame[6], frame[7]);
    return frame;
}

class CheckAnswerTable : public DriverTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckAnswerTable, ReportsStatusThenErrorAndReturnsTheVerdict) {
    const CheckCase& c = GetParam();
    Bytes buffer = c.received;
    // Padding to 16 keeps the memory readable for the nine-byte and the empty case.
    buffer.resize(16, 0);
    driver->PollStatus(1, 1);  // installs the check on channel 1
    const std::optional<TAnswerCheck> check = port.CheckFor(1);
    ASSERT_TRUE(check);
    port.ClearCalls();

    const uint8_t count = c.count;
    // The check was installed for channel 1 but is called with 5, and the verdict must go to the
    // channel passed in. 0xDEAD and 0xBEEF are filler in arguments that must not affect the
    // verdict.
    const bool good = (*check)(5, buffer.data(), 0xDEAD, count, 0xBEEF);

    EXPECT_EQ(good, c.error == ceNone);
    EXPECT_THAT(port.Ops(), ElementsAre(Op::SetAnswerStatus, Op::SetAnswerError));
    EXPECT_THAT(port.Verdicts(), ElementsAre(Pair(good ? csGood : csBad, c.error)));
    EXPECT_EQ(port.Calls()[0].Channel, 5U);
    EXPECT_EQ(port.Calls()[1].Channel, 5U);
}

// The cases with two faults fix the order of the tests: length, start byte, end byte, CRC, with
// the first failure reported. Nine bytes are refused even though the first eight form a valid
// frame. The last case shows that the check does not compare an answer with its request: 0x45 in
// place of 0x31 passes as long as the CRC fits.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckAnswerTable,
    ::testing::Values(
        CheckCase{"good_1F", Good(0x1F), 8, ceNone}, CheckCase{"good_1A", Good(0x1A), 8, ceNone},
        CheckCase{"seven_bytes", Good(), 7, ceLength},
        CheckCase{"nine_bytes_first_eight_valid", Good(), 9, ceLength},
        CheckCase{"zero_bytes", {}, 0, ceLength},
        CheckCase{"wrong_start", With(Good(), 0, 0x1B), 8, ceStartByte},
        CheckCase{"wrong_start_and_crc", With(With(Good(), 0, 0x00), 6, 0x00), 8, ceStartByte},
        CheckCase{"wrong_end", With(Good(), 5, 0x0A), 8, ceEndByte},
        CheckCase{"wrong_end_and_crc", With(With(Good(), 5, 0x0A), 7, 0x00), 8, ceEndByte},
        CheckCase{"crc_bytes_swapped", SwappedCrc(), 8, ceCrc},
        CheckCase{"data_byte_flipped", With(Good(), 3, 0x13), 8, ceCrc},
        CheckCase{"other_address_echo", Frame(0x1F, 0x45, 0x00, 0, 0), 8, ceNone}),
    [](const auto& p) { return std::string(p.param.name); });

// The CRC's low byte comes first: swapped CRC bytes are refused, except where the two bytes
// are equal and the swap changes nothing.
TEST(CheckFrame, SwappedCrcBytesAreRefusedUnlessEqual) {
    int equal = 0;
    // All 65536 values of the last two data bytes are tried; 0x1234, for example, is sent as 0x12
    // 0x34.
    for (uint32_t d = 0; d < 0x10000; ++d) {
        Bytes frame =
            Frame(0x1F, 0x31, 0x00, static_cast<uint8_t>(d >> 8U), static_cast<uint8_t>(d & 0xFFU));
        // Equality has to be noted before the swap, as it decides which verdict is expected.
        const bool same = frame[6] == frame[7];
        equal += same ? 1 : 0;
        std::swap(frame[6], frame[7]);
        const link::TAnswerVerdict verdict = link::CheckFrame(frame.data(), frame.size());
        ASSERT_EQ(verdict.Error, same ? ceNone : ceCrc) << "data " << d;
    }
    // Without this, a run that met no equal pair would pass and prove only half of the rule.
    EXPECT_GT(equal, 0) << "no data with equal CRC bytes: the exception went untested";
}

// One position at a time takes all 256 values while the other three keep fixed nonzero bytes,
// which gives 1024 frames. A table entry wrong for one position, or positions combined wrongly,
// shows up against the bitwise result.
TEST(Crc, TableDrivenDataCrcEqualsBitwiseFoldingForEveryByteInEveryPosition) {
    for (uint32_t byte = 0; byte < 256; ++byte) {
        for (std::size_t position = 1; position <= 4; ++position) {
            std::array<uint8_t, 8> frame{0x1F, 0x31, 0x7B, 0x12, 0x34, 0x0D, 0, 0};
            frame[position] = static_cast<uint8_t>(byte);
            uint16_t folded = 0;
            for (std::size_t i = 1; i <= 4; ++i) {
                link::Crc16Update(folded, frame[i]);
            }
            ASSERT_EQ(link::DataCrc(frame.data()), folded) << byte << " at " << position;
        }
    }
}

}  // namespace
}  // namespace trivex::testing
