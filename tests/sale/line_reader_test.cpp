// The line reader: each received frame read against the request it answers, row by row.
#include "sale/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"

namespace trivex::sale {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;

// One passage on the line as the reader is told of it: which way the bytes went, the bytes, and
// the gap before them.
struct Passed {
    Passage Way;
    Bytes Frame;
    Time After{0};  // since the previous passage
};

// The rows fill these fields by position, so a new field belongs at the end with a default. Volume
// is compared just for readings that count as poll answers, and Answers just when a row names a
// request.
struct ReaderCase {
    const char* Name;
    std::vector<Passed> Traffic;  // the last passage is the one read
    Reading Expected;
    unsigned Address;
    int64_t Volume = 0;
    Request Answers = Request::None;
};

// The three helpers keep a row readable as a conversation. Without a gap given, a passage happens
// at the same moment as the one before it.
Passed Out(Bytes frame, Time after = 0ms) { return {Passage::Sent, std::move(frame), after}; }
Passed In(Bytes frame, Time after = 0ms) { return {Passage::Received, std::move(frame), after}; }
Passed Dropped(Bytes frame) { return {Passage::Discarded, std::move(frame), 0ms}; }

// Inverts byte 6 and leaves the rest alone, so the address at index 1 still reads and the row can
// expect Garbled with address 1. The frame must have at least seven bytes.
Bytes Corrupt(Bytes frame) {
    frame[6] ^= 0xFFU;
    return frame;
}

class LineReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(LineReaderTable, ReadsTheFrameAgainstItsRequest) {
    const ReaderCase& row = GetParam();
    // A fresh reader for each row: it remembers earlier requests, and a preset left over from
    // another row could turn a report into a late acknowledgement.
    LineReader reader;
    Time now{1'000'000};
    std::optional<LineEvent> last;
    for (const auto& passed : row.Traffic) {
        // The gap is added before the read, so it separates this passage from the previous one.
        // Earlier readings are overwritten; they matter just for what they leave in the reader.
        now += passed.After;
        last = reader.Read(passed.Way, passed.Frame, now);
    }
    // A fatal check, because the lines below dereference the event.
    ASSERT_TRUE(last.has_value());
    // Names are compared instead of enum values so that a failure prints words. The std::string on
    // one side makes it a comparison of text and not of pointers.
    EXPECT_EQ(ReadingName(last->Kind), std::string(ReadingName(row.Expected)));
    EXPECT_EQ(last->Address, row.Address);
    // A row expecting an acknowledgement leaves Volume at 0, which says nothing about the figure
    // in the frame, so it is not compared.
    if (IsPollAnswer(row.Expected)) {
        EXPECT_EQ(last->Volume, row.Volume);
    }
    // None means the row makes no claim about the request, as in PresetAnsweredWithAVolume, and
    // not that the reader must report none.
    if (row.Answers != Request::None) {
        EXPECT_EQ(RequestName(last->Answers), std::string(RequestName(row.Answers)));
    }
}

using namespace testing;
namespace p = protocol;

// The same bytes can mean different things, and the rows pin down which. MoneyPreset(1, 3750)
// right after its own request is Acknowledged; a poll answered with such a repeat soon after the
// preset gives LateAck; once the poll goes out kAckMemory + 1ms after the preset, they are a Final
// of 3750. Row names become test names, so they must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rows, LineReaderTable,
    ::testing::Values(
        ReaderCase{"IdleAnswer", {Out(Poll(1)), In(Answer(1, p::ansIdle))}, Reading::Idle, 1},
        ReaderCase{
            "RunningVolume", {Out(Poll(2)), In(Volume(2, 12345))}, Reading::Volume, 2, 12345},
        ReaderCase{"FinalVolume", {Out(Poll(1)), In(Final(1, 1902))}, Reading::Final, 1, 1902},
        ReaderCase{"NozzleIdentified", {Out(Poll(1)), In(Identified(1, 3))}, Reading::NozzleId, 1},
        ReaderCase{"AuthorisedWaiting",
                   {Out(Poll(1)), In(Answer(1, p::ansAuthorized))},
                   Reading::Authorised,
                   1},
        // The dispenser repeats a money preset: the code of "delivery done" is its ack.
        ReaderCase{"MoneyPresetRepeatedIsItsAcknowledgement",
                   {Out(MoneyPreset(1, 3750)), In(MoneyPreset(1, 3750))},
                   Reading::Acknowledged,
                   1,
                   0,
                   Request::MoneyPreset},
        ReaderCase{"WholeUnitsRepeatedIsNotCleared",
                   {Out(MoneyWhole(1, 37)), In(MoneyWhole(1, 37))},
                   Reading::Acknowledged,
                   1,
                   0,
                   Request::MoneyWhole},
        // A command answered by something else than its repeat: the dispenser may not have
        // taken it, and the frame is no figure.
        ReaderCase{"StartAnsweredWithAStatus",
                   {Out(Start(1)), In(Answer(1, p::ansAuthorized))},
                   Reading::NotAcknowledged,
                   1,
                   0,
                   Request::Start},
        ReaderCase{"PresetAnsweredWithAVolume",
                   {Out(VolumePreset(1, 2000)), In(Volume(1, 500))},
                   Reading::NotAcknowledged,
                   1},
        // The acknowledgement arriving for the first poll after the start.
        ReaderCase{"LateMoneyPresetAckToAPoll",
                   {Out(MoneyPreset(1, 6000)), In(MoneyPreset(1, 6000), 10ms), Out(Start(1), 60ms),
                    In(Start(1)), Out(Poll(1), 60ms), In(MoneyPreset(1, 6000))},
                   Reading::LateAck,
                   1},
        ReaderCase{"LateWholeUnitsAckToAPoll",
                   {Out(MoneyWhole(1, 60)), Out(Poll(1), 200ms), In(MoneyWhole(1, 60))},
                   Reading::LateAck,
                   1},
        ReaderCase{"LateVolumePresetAckToAPoll",
                   {Out(VolumePreset(1, 2000)), Out(Poll(1), 500ms), In(VolumePreset(1, 2000))},
                   Reading::LateAck,
                   1},
        // Long after the preset, the same bytes are the dispenser's own report.
        ReaderCase{"SameBytesLongAfterThePresetAreAReport",
                   {Out(MoneyPreset(1, 3750)), In(MoneyPreset(1, 3750)),
                    Out(Poll(1), LineReader::kAckMemory + 1ms), In(Final(1, 3750))},
                   Reading::Final,
                   1,
                   3750},
        // A preset to another dispenser does not make this one's report an ack.
        ReaderCase{"AnotherDispensersPresetIsNotThisOnesAck",
                   {Out(MoneyPreset(2, 3750)), Out(Poll(1), 100ms), In(Final(1, 3750))},
                   Reading::Final,
                   1,
                   3750},
        ReaderCase{"AnotherAddressAheadOfThePollsAnswer",
                   {Out(Poll(1)), In(Volume(2, 7777))},
                   Reading::Foreign,
                   2},
        ReaderCase{"AnotherAddressAfterACommand",
                   {Out(Stop(3)), In(Volume(1, 1234))},
                   Reading::Foreign,
                   1},
        ReaderCase{"AFrameNamingNoAddress",
                   {Out(Poll(1)), In(Frame(0x20, p::ansIdle, 0, 0))},
                   Reading::Foreign,
                   0},
        ReaderCase{"BadCheck", {Out(Poll(1)), In(Corrupt(Volume(1, 100)))}, Reading::Garbled, 1},
        ReaderCase{
            "ShortAnswer", {Out(Poll(1)), In(Bytes{0x1F, At(1), 0xE0, 0x01})}, Reading::Garbled, 1},
        ReaderCase{"CopySetAsideByThePort",
                   {Out(Poll(1)), {Passage::CopyAhead, Volume(1, 100), 0ms}},
                   Reading::Copy,
                   1},
        ReaderCase{"StaleInput",
                   {Out(Poll(1)), {Passage::Discarded, Bytes{0x01, 0x02, 0x03}, 0ms}},
                   Reading::Stale,
                   0},
        // A poll the port gave up on, its answer come after: the one-shot identification in
        // it is not lost. Any other frame in stale input is nobody's.
        ReaderCase{"LateAnswerOfAnUnansweredPoll",
                   {Out(Poll(1)), Dropped(Identified(1, 2))},
                   Reading::NozzleId,
                   1},
        ReaderCase{"StaleFrameOfAnAnsweredPoll",
                   {Out(Poll(1)), In(Volume(1, 100)), Dropped(Volume(1, 100))},
                   Reading::Stale,
                   0},
        ReaderCase{"StaleFrameOfAnotherAddress",
                   {Out(Poll(1)), Dropped(Volume(2, 100))},
                   Reading::Stale,
                   0},
        ReaderCase{"StaleFrameAfterACommand",
                   {Out(MoneyPreset(1, 3750)), Dropped(MoneyPreset(1, 3750))},
                   Reading::Stale,
                   0},
        ReaderCase{"StaleLateAckOfAPoll",
                   {Out(MoneyPreset(1, 3750)), In(MoneyPreset(1, 3750)), Out(Poll(1)),
                    Dropped(MoneyPreset(1, 3750))},
                   Reading::LateAck,
                   1},
        ReaderCase{"NothingAskedYet", {In(Volume(1, 100))}, Reading::Unasked, 1},
        ReaderCase{"InitAnsweredByItsRepeat",
                   {Out(Init(1)), In(Init(1))},
                   Reading::Acknowledged,
                   1,
                   0,
                   Request::Init},
        ReaderCase{"TotalizerHighHalf",
                   {Out(Poll(1)), In(Frame(At(1), p::CounterHighCode(2), 0x12, 0x34))},
                   Reading::TotalHigh,
                   1}),
    [](const auto& row) { return std::string(row.param.Name); });

// One reader takes all eight passages in order, since the later counts depend on the requests
// before them. Each frame should land in one count and not also in a neighbouring one.
TEST(LineReaderTest, CountsWhatIsNobodysFigure) {
    LineReader reader;
    Time now{5'000};
    (void)reader.Read(Passage::Sent, Poll(1), now);
    (void)reader.Read(Passage::Received, Volume(2, 7777), now);
    (void)reader.Read(Passage::Received, Volume(1, 100), now);
    (void)reader.Read(Passage::Discarded, Bytes{1, 2, 3, 4}, now);
    (void)reader.Read(Passage::Sent, MoneyPreset(1, 500), now);
    (void)reader.Read(Passage::Received, MoneyPreset(1, 500), now);
    (void)reader.Read(Passage::Sent, Poll(1), now);
    (void)reader.Read(Passage::Received, MoneyPreset(1, 500), now);
    const LineCounts& counts = reader.Counts();
    // Two polls and one preset; received and discarded frames add nothing here.
    EXPECT_EQ(counts.Requests, 3U);
    EXPECT_EQ(counts.Foreign, 1U);
    // Just Volume(1, 100) counts. The frame of dispenser 2 came during the same poll but is
    // Foreign, and the second poll got a late acknowledgement.
    EXPECT_EQ(counts.PollAnswers, 1U);
    // This counts bytes and not frames: the one discarded passage held four.
    EXPECT_EQ(counts.StaleBytes, 4U);
    // The same preset bytes arrive twice. The first follows the preset and counts here; the second
    // follows a poll and counts as a late acknowledgement below.
    EXPECT_EQ(counts.Acknowledged, 1U);
    EXPECT_EQ(counts.LateAcks, 1U);
}

// Round trip: a request built by the frame helpers must come back with the same kind, address and
// figure.
TEST(LineReaderTest, RequestsReadBackTheirFigures) {
    // The figure is spread over three bytes, with the leading 1 inside the code byte, and has to
    // be put together again.
    EXPECT_EQ(ReadRequest(testing::VolumePreset(4, 12345)).Value, 12345);
    EXPECT_EQ(ReadRequest(testing::VolumePreset(4, 12345)).Address, 4U);
    // The leading 6 raises the code byte to kMoneyPreset + 6, so the kind must be recognised over
    // a range of codes and not by one value.
    EXPECT_EQ(RequestName(ReadRequest(testing::MoneyPreset(1, 60000)).Kind),
              std::string("money preset"));
    // Whole units come back as sent, 600, and are not scaled to hundredths.
    EXPECT_EQ(ReadRequest(testing::MoneyWhole(1, 600)).Value, 600);
    EXPECT_EQ(RequestName(ReadRequest(testing::Poll(32)).Kind), std::string("status poll"));
    // Three bytes are too short for a frame; the result is a named kind and not a failure.
    EXPECT_EQ(RequestName(ReadRequest(testing::Bytes{1, 2, 3}).Kind), std::string("other"));
}

// Only a dispenser's own poll answers reach what the views show of it.
TEST(SightingTest, KeepsOnlyTheDispensersOwnFigures) {
    // Both dispensers share one reader, as they share one line: it has to know whose poll is open
    // to tell an answer from a foreign frame.
    LineReader reader;
    Sighting first;
    Sighting second;
    // An event goes to the sighting of the address in the frame, not of the dispenser that was
    // asked. So the foreign volume below does reach first, and Note itself must refuse it.
    // Passages that give no event are skipped.
    const auto feed = [&](Passage way, const Bytes& frame) {
        if (const auto event = reader.Read(way, frame, Time{0})) {
            (event->Address == 1 ? first : second).Note(*event);
        }
    };
    feed(Passage::Sent, Poll(2));
    feed(Passage::Received, Volume(1, 1234));  // dispenser 1's frame during dispenser 2's turn
    // The poll of dispenser 2 is still open after the foreign frame, so this counts as its answer.
    feed(Passage::Received, Answer(2, protocol::ansIdle));
    feed(Passage::Sent, Poll(1));
    feed(Passage::Received, Identified(1, 3));
    EXPECT_FALSE(second.Volume.has_value());
    // One and not two: the foreign frame in its turn is not an answer of dispenser 2.
    EXPECT_EQ(second.Answers, 1U);
    EXPECT_FALSE(first.Volume.has_value()) << "a refused frame was credited";
    EXPECT_EQ(first.Nozzle, 3U);
    // A new poll is needed before the final figure, because the previous one was used up by the
    // nozzle identification.
    feed(Passage::Sent, Poll(1));
    feed(Passage::Received, Final(1, 250));
    // The same sighting that refused 1234 now takes 250, so the refusal concerned that frame and
    // not the dispenser.
    EXPECT_EQ(first.Volume, 250);
    EXPECT_TRUE(first.VolumeFinal);
}

}  // namespace
}  // namespace trivex::sale
