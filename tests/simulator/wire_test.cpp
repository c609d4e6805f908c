// Timing of the simulated wire: character times, the answer's schedule and the sleep to an
// absolute deadline.
#include "simulator/wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace trivex::sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct CharacterCase {
    uint64_t Count;
    unsigned Baud;
    nanoseconds Expected;
};

void PrintTo(const CharacterCase& c, std::ostream* os) {
    *os << c.Count << " at " << c.Baud << " baud";
}

class CharacterTimesOf : public testing::TestWithParam<CharacterCase> {};

TEST_P(CharacterTimesOf, IsTenBitsPerCharacterToTheNanosecond) {
    EXPECT_EQ(CharacterTimes(GetParam().Count, GetParam().Baud), GetParam().Expected);
}

// Each figure is count times 10 bits divided by the baud rate, with the fraction of a nanosecond
// cut off: 3 characters at 1200 baud are 30 bits, 25 ms.
INSTANTIATE_TEST_SUITE_P(
    Wire, CharacterTimesOf,
    testing::Values(CharacterCase{1, 2400, 4'166'666ns},   // 1/240 s, rounded down
                    CharacterCase{8, 2400, 33'333'333ns},  // from the total, not 8 x 4'166'666
                    CharacterCase{16, 2400, 66'666'666ns}, CharacterCase{240, 2400, 1s},
                    CharacterCase{8, 9600, 8'333'333ns}, CharacterCase{3, 1200, 25'000'000ns},
                    CharacterCase{8, 115200, 694'444ns}, CharacterCase{0, 2400, 0ns},
                    CharacterCase{1, 0, 10s}));  // baud 0 taken as 1

TEST(CharacterTimes, NeverShorterThanTheSumOfSingleCharacters) {
    for (const unsigned baud : {1200U, 2400U, 9600U, 19200U, 115200U}) {
        const auto one = CharacterTimes(1, baud);
        for (uint64_t n = 1; n <= 64; ++n) {
            // Rounding once on the total can only gain on adding up rounded single characters: 8
            // at 2400 baud are 33'333'333 ns against 8 times 4'166'666, which is 33'333'328. The
            // gain must stay below one character.
            EXPECT_GE(CharacterTimes(n, baud), one * static_cast<int64_t>(n)) << n << " " << baud;
            EXPECT_LT(CharacterTimes(n, baud) - one * static_cast<int64_t>(n), one)
                << n << " " << baud;
        }
    }
}

// At 1000 baud a character takes exactly 10 ms, so the offsets read as plain figures.
struct ScheduleCase {
    std::string Name;
    WireTiming Timing;
    nanoseconds TakenAfterFirstByte;  // `now` relative to the request's first byte
    AnswerShape Shape;
    std::vector<std::chrono::milliseconds> Expected;  // relative to the first request byte
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.Name; }

class Schedule : public testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, HandsEachByteOverWhenItHasCrossedTheWire) {
    const auto first = Clock::time_point(1000s);
    const auto due = AnswerSchedule(GetParam().Timing, first,
                                    first + GetParam().TakenAfterFirstByte, GetParam().Shape);
    std::vector<std::chrono::milliseconds> offsets;
    for (const auto at : due) {
        offsets.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - first));
        // The cast to milliseconds cuts off any remainder; comparing back against the exact offset
        // catches an error smaller than a millisecond.
        EXPECT_EQ(at - first, nanoseconds(offsets.back())) << "whole milliseconds at 1000 baud";
    }
    EXPECT_EQ(offsets, GetParam().Expected);
}

constexpr WireTiming kWire{true, 1000, 5ms};
// Baud and turnaround are the same as in kWire, so the cases without a wire also show that neither
// is applied: an answer taken at 7 ms is due at 7 ms.
constexpr WireTiming kNoWire{false, 1000, 5ms};

AnswerShape Plain(std::size_t bytes) {
    AnswerShape shape;
    shape.Bytes = bytes;
    return shape;
}
// The bytes before the split go out unchanged and the gap moves the rest: with 8 bytes, a split at
// 4 and 30 ms, the fifth byte is due at 165 ms instead of 135 ms.
AnswerShape Split(std::size_t bytes, std::size_t at, nanoseconds gap) {
    AnswerShape shape = Plain(bytes);
    shape.SplitAt = at;
    shape.SplitGap = gap;
    return shape;
}
AnswerShape Late(std::size_t bytes, nanoseconds delay) {
    AnswerShape shape = Plain(bytes);
    shape.Delay = delay;
    return shape;
}

// With a wire, byte n of a plain answer is due n character times after the turnaround, which
// starts at the request's end or when it was taken, whichever is later. For TakenLate that is 120
// + 5 + 10 = 135 ms, not the 95 ms of Answer. An echo and its answer count as one run of 16 bytes,
// without a second turnaround: 85 + 160 = 245 ms.
INSTANTIATE_TEST_SUITE_P(
    Wire, Schedule,
    testing::Values(
        // Request end 80 ms, turnaround 5 ms; first byte done after its own 10 ms, the last
        // 8 character times after the turnaround.
        ScheduleCase{"Answer",
                     kWire,
                     1ms,
                     Plain(8),
                     {95ms, 105ms, 115ms, 125ms, 135ms, 145ms, 155ms, 165ms}},
        // Taken after the request's end: the turnaround counts from then.
        ScheduleCase{"TakenLate", kWire, 120ms, Plain(2), {135ms, 145ms}},
        ScheduleCase{"EchoThenAnswer",
                     kWire,
                     0ms,
                     Plain(16),
                     {95ms, 105ms, 115ms, 125ms, 135ms, 145ms, 155ms, 165ms, 175ms, 185ms, 195ms,
                      205ms, 215ms, 225ms, 235ms, 245ms}},
        ScheduleCase{"SplitOnTheWire",
                     kWire,
                     0ms,
                     Split(8, 4, 30ms),
                     {95ms, 105ms, 115ms, 125ms, 165ms, 175ms, 185ms, 195ms}},
        ScheduleCase{"LateOnTheWire", kWire, 0ms, Late(2, 1500ms), {1595ms, 1605ms}},
        ScheduleCase{"NoWire", kNoWire, 7ms, Plain(3), {7ms, 7ms, 7ms}},
        ScheduleCase{"SplitWithoutWire", kNoWire, 7ms, Split(4, 2, 30ms), {7ms, 7ms, 37ms, 37ms}},
        ScheduleCase{"LateWithoutWire", kNoWire, 7ms, Late(1, 500ms), {507ms}},
        ScheduleCase{"Nothing", kWire, 0ms, Plain(0), {}}),
    [](const testing::TestParamInfo<ScheduleCase>& p) { return p.param.Name; });

TEST(Schedule, ExactAtTheDispenserLineSpeed) {
    const auto first = Clock::time_point(1000s);
    const auto due = AnswerSchedule(WireTiming{true, 2400, 5ms}, first, first, Plain(8));
    ASSERT_EQ(due.size(), 8U);
    EXPECT_EQ(due.front() - first, 33'333'333ns + 5ms + 4'166'666ns);
    EXPECT_EQ(due.back() - first, 66'666'666ns + 5ms);
    // Each byte is timed from the turnaround and not from the byte before it, so the difference is
    // 33'333'333 less 4'166'666 ns, one more than 7 characters computed alone, and rounding does
    // not pile up.
    EXPECT_EQ(due.back() - due.front(), 29'166'667ns) << "7 character times after the first";
}

// --- the sleep --------------------------------------------------------------------------

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(FFds.data(), O_NONBLOCK | O_CLOEXEC), 0); }
    ~Pipe() {
        ::close(FFds[0]);
        ::close(FFds[1]);
    }
    // The destructor closes both descriptors, so a copy would close them a second time.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe(Pipe&&) = delete;
    Pipe& operator=(Pipe&&) = delete;
    [[nodiscard]] int ReadEnd() const { return FFds[0]; }
    void Wake() const {
        const uint8_t byte = 1;
        EXPECT_EQ(::write(FFds[1], &byte, 1), 1);
    }

private:
    std::array<int, 2> FFds{-1, -1};
};

// A request's first byte fixes its time: bytes held back from an earlier read keep theirs.
TEST(RequestReceiver, TimesEachFrameFromItsFirstByte) {
    const std::array<uint8_t, 5> poll{0x1F, 0x31, 0x00, 0x00, 0x00};
    const link::TFrame frame = link::BuildFrame(poll.data(), poll.size());
    const std::span<const uint8_t> bytes(frame);
    const Clock::time_point t0 = Clock::time_point(1s);
    const Clock::time_point t1 = t0 + 20ms;
    const Clock::time_point t2 = t0 + 50ms;

    RequestReceiver receiver;
    EXPECT_TRUE(receiver.Feed(bytes.first(3), t0).empty());
    // The frame is completed at t1 but must carry t0, since the answer's schedule is counted from
    // the request's first byte.
    const auto split = receiver.Feed(bytes.subspan(3), t1);
    ASSERT_EQ(split.size(), 1U);
    EXPECT_EQ(split[0].Frame, frame);
    EXPECT_EQ(split[0].FirstByte, t0) << "the frame began in the earlier read";

    const auto whole = receiver.Feed(bytes, t2);
    ASSERT_EQ(whole.size(), 1U);
    EXPECT_EQ(whole[0].FirstByte, t2);

    EXPECT_TRUE(receiver.Feed(bytes.first(4), t2).empty());
    receiver.Clear();  // the line went away: the partial frame is forgotten
    // Had Clear kept the first four bytes, these four would complete them into a valid request and
    // Feed would return it.
    EXPECT_TRUE(receiver.Feed(bytes.subspan(4), t2 + 1ms).empty());
    EXPECT_EQ(receiver.Dropped(), 4U);
}

TEST(SleepUntil, NeverWakesBeforeTheDeadline) {
    const Pipe pipe;
    // Negative and zero waits stand for deadlines already reached, the short ones for times near a
    // millisecond timer's own resolution, and fd -1 for a sleep without a wake-up descriptor.
    for (const auto wait : {-5ms, 0ms, 1ms, 2ms, 3ms, 25ms}) {
        for (const int fd : {pipe.ReadEnd(), -1}) {
            const auto deadline = Clock::now() + wait;
            EXPECT_TRUE(SleepUntil(deadline, fd, [] { return false; }));
            EXPECT_GE(Clock::now(), deadline) << wait.count() << " ms, fd " << fd;
        }
    }
}

TEST(SleepUntil, AWakeUpCutsALongSleepShort) {
    const Pipe pipe;
    std::atomic<bool> cut{false};
    const auto started = Clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        // The flag is set before the wake-up byte is written. In the other order the sleeper could
        // wake, find the condition still false and go on sleeping.
        cut.store(true);
        pipe.Wake();
    });
    const bool reached = SleepUntil(started + 60s, pipe.ReadEnd(), [&] { return cut.load(); });
    waker.join();
    EXPECT_FALSE(reached);
    EXPECT_LT(Clock::now() - started, 10s) << "woken, not left to run to the deadline";
}

TEST(SleepUntil, AlreadyCutReturnsAtOnce) {
    const auto started = Clock::now();
    // With no descriptor to wake it and a condition that is true from the start, the sleep has to
    // ask the condition before it waits.
    EXPECT_FALSE(SleepUntil(started + 60s, -1, [] { return true; }));
    EXPECT_LT(Clock::now() - started, 10s);
}

}  // namespace
}  // namespace trivex::sim
