// Faults on the line, injected by the simulator into the answer to the totals request: the
// port either gets the exchange through (at once or by a retry) or the command fails with
// ESerialIO within the time its timeouts and retries allow. Either way the next exchange
// succeeds and carries the right figures (stray bytes must not slip into it).
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tests/integration/wired_driver.h"

namespace trivex::integration {
namespace {

using namespace std::chrono_literals;
using sim::FaultKind;
using Counter = uint64_t serial::ChannelHealth::*;

constexpr uint32_t kFaultNozzle = 3;
constexpr uint32_t kTotal = 45'671'234;  // hundredths of a litre
constexpr uint64_t kTries = 3;           // the port's default: 2 retries

enum class Outcome : uint8_t {
    Through,           // the first try's answer is taken
    RecoveredByRetry,  // a later try's answer is taken
    Fails,             // every try fails: ESerialIO
    GetsThrough,       // through, with or without a retry
};

struct FaultCase {  // NOLINT(clang-analyzer-optin.performance.Padding): read in this order
    const char* Name;
    FaultKind Kind;
    bool Always;  // on every answer, rather than on the next one only
    Outcome Expected;
    Counter Grows = nullptr;  // the port's counter that records the fault ...
    uint64_t By = 0;          // ... and by how much it grows
    Milliseconds LateDelay{1500};
    Milliseconds Response{0};   // the port's response timeout; 0: derived from the line
    Milliseconds InterByte{0};  // the port's inter-byte timeout; 0: derived from the line
    bool AtLeast = false;       // the counter grows by By or more
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.Name; }

using serial::ChannelHealth;

const FaultCase kCases[] = {
    {"NoAnswerOnce", FaultKind::NoAnswer, false, Outcome::RecoveredByRetry,
     &ChannelHealth::Timeouts, 1},
    {"NoAnswerAlways", FaultKind::NoAnswer, true, Outcome::Fails, &ChannelHealth::Timeouts, kTries},
    {"BadCrcOnce", FaultKind::BadCrc, false, Outcome::RecoveredByRetry, &ChannelHealth::RejectedCrc,
     1},
    {"BadCrcAlways", FaultKind::BadCrc, true, Outcome::Fails, &ChannelHealth::RejectedCrc, kTries},
    // A wrong start byte is no start byte: the port skips it as noise, and what follows is
    // too short or nothing at all.
    {"BadStartOnce", FaultKind::BadStart, false, Outcome::RecoveredByRetry,
     &ChannelHealth::NoiseBytes, 1, 1500ms, 0ms, 0ms, true},
    {"BadStartAlways", FaultKind::BadStart, true, Outcome::Fails, &ChannelHealth::NoiseBytes,
     kTries, 1500ms, 0ms, 0ms, true},
    {"BadEndOnce", FaultKind::BadEnd, false, Outcome::RecoveredByRetry, &ChannelHealth::RejectedEnd,
     1},
    {"BadEndAlways", FaultKind::BadEnd, true, Outcome::Fails, &ChannelHealth::RejectedEnd, kTries},
    {"ShortOnce", FaultKind::Short, false, Outcome::RecoveredByRetry,
     &ChannelHealth::RejectedLength, 1},
    {"ShortAlways", FaultKind::Short, true, Outcome::Fails, &ChannelHealth::RejectedLength, kTries},
    // The nine bytes go out in one write and arrive as one too-long answer.
    {"ExtraByteOnce", FaultKind::Extra, false, Outcome::RecoveredByRetry,
     &ChannelHealth::RejectedLength, 1},
    {"ExtraByteAlways", FaultKind::Extra, true, Outcome::Fails, &ChannelHealth::RejectedLength,
     kTries},
    // The halves (10 ms apart) arrive closer together than the inter-byte timeout: one
    // answer. The timeout is long enough for a loaded machine to keep them together.
    {"SplitOnce", FaultKind::Split, false, Outcome::Through, &ChannelHealth::Rejected, 0, 1500ms,
     0ms, 5000ms},
    // 100 ms late, well within a response timeout of 5 s.
    {"LateWithinTheResponseTimeout", FaultKind::Late, false, Outcome::Through,
     &ChannelHealth::Timeouts, 0, 100ms, 5000ms},
    // The first try times out; the late answer comes during a later one, alone or together
    // with that try's answer (too long: another try).
    {"LateIntoTheRetry", FaultKind::Late, false, Outcome::GetsThrough, &ChannelHealth::Timeouts, 1,
     900ms, 600ms, 0ms, true},
    // The dispenser answers nothing else until its late answer is out, long after every try.
    {"LatePastEveryTry", FaultKind::Late, false, Outcome::Fails, &ChannelHealth::Timeouts, kTries,
     4000ms},
    // Without echo removal the echo and the answer come as one too-long answer, or the echo
    // is taken (it equals the acknowledgement) and the answer is discarded as stale.
    {"EchoOnce", FaultKind::Echo, false, Outcome::GetsThrough},
    // Another dispenser's well-formed answer is refused for its address.
    {"OtherAddressOnce", FaultKind::OtherAddress, false, Outcome::RecoveredByRetry,
     &ChannelHealth::RejectedAddress, 1},
    {"OtherAddressAlways", FaultKind::OtherAddress, true, Outcome::Fails,
     &ChannelHealth::RejectedAddress, kTries},
    // Stray bytes before every answer are skipped.
    {"NoiseAlways", FaultKind::Noise, true, Outcome::GetsThrough, &ChannelHealth::NoiseBytes, 1,
     1500ms, 0ms, 0ms, true},
    // A copy of an answer 60 ms after it: it reaches no later exchange of the read.
    {"RepeatOnce", FaultKind::Repeat, false, Outcome::GetsThrough},
    {"RepeatAlways", FaultKind::Repeat, true, Outcome::GetsThrough},
};

class LineFault : public ::testing::TestWithParam<FaultCase> {};

double ReadTotals(TDZ47& driver) {
    double total = -1.0;
    double money = -1.0;
    driver.ReadTotals(kChannel, kAddress, kFaultNozzle, total, money, 0, 0);
    return total;
}

TEST_P(LineFault, EndsInTheRightFiguresOrESerialIOAndTheNextExchangeSucceeds) {
    const FaultCase& c = GetParam();
    WiredDriverOptions options;
    options.Simulator.Faults.LateDelay = c.LateDelay;
    options.Simulator.Faults.SplitGap = 10ms;
    options.Line.ResponseTimeout = c.Response;
    options.Line.InterByteTimeout = c.InterByte;
    const Milliseconds bound = FailureBound(options.Line);
    WiredDriver wired(std::move(options));
    ASSERT_EQ(wired.Sim().SetTotalizer(kAddress, kFaultNozzle, kTotal), sim::Error::None);

    const ChannelHealth before = wired.Health();
    if (c.Always) {
        ASSERT_EQ(wired.Sim().SetFault(c.Kind, 1.0), sim::Error::None);
    } else {
        wired.Sim().InjectOnce(c.Kind);
    }
    bool failed = false;
    double total = -1.0;
    const Clock::time_point begin = Clock::now();
    try {
        total = ReadTotals(wired.Driver());
    } catch (const ESerialIO& error) {
        failed = true;
        EXPECT_GT(std::string(error.what()).size(), 0U);
    }
    const auto elapsed = Clock::now() - begin;
    ASSERT_EQ(wired.Sim().SetFault(c.Kind, 0.0), sim::Error::None);
    const ChannelHealth after = wired.Health();

    EXPECT_GE(wired.Sim().Stats().Faults[static_cast<std::size_t>(c.Kind)], 1U);
    EXPECT_LT(elapsed, bound);
    switch (c.Expected) {
        case Outcome::Through:
            EXPECT_FALSE(failed);
            EXPECT_EQ(total, kTotal);
            EXPECT_EQ(after.Retries, before.Retries);
            break;
        case Outcome::RecoveredByRetry:
            EXPECT_FALSE(failed);
            EXPECT_EQ(total, kTotal);
            EXPECT_EQ(after.RecoveredByRetry, before.RecoveredByRetry + 1);
            EXPECT_EQ(after.Retries, before.Retries + 1);
            break;
        case Outcome::Fails:
            EXPECT_TRUE(failed);
            EXPECT_EQ(after.Successes, before.Successes);
            EXPECT_EQ(after.Retries, before.Retries + kTries - 1);
            EXPECT_NE(after.LastResult, serial::TransferResult::Ok);
            if (c.Grows == &ChannelHealth::Timeouts) {
                EXPECT_GE(elapsed, kTries * ResponseTimeout(serial::LineOptions{}));
            }
            break;
        case Outcome::GetsThrough:
            EXPECT_FALSE(failed);
            EXPECT_EQ(total, kTotal);
            break;
    }
    if (c.Grows != nullptr && c.AtLeast) {
        EXPECT_GE(after.*c.Grows - before.*c.Grows, c.By);
    } else if (c.Grows != nullptr) {
        EXPECT_EQ(after.*c.Grows - before.*c.Grows, c.By);
    }

    // The next exchanges find a quiet line and the right figures.
    ASSERT_TRUE(wired.WaitForQuietLine());
    EXPECT_EQ(ReadTotals(wired.Driver()), kTotal);
    EXPECT_EQ(wired.Driver().PollStatus(kChannel, kAddress), stIdle);
    EXPECT_EQ(wired.Driver().GetLinkMode(kChannel), 1U);
}

// A half-duplex line hands every request back before its answer; with echo removal the port
// drops each echo and takes the answer behind it. (Such a line echoes every request: without
// the echo in front, an acknowledgement, which equals its request, would be dropped itself.)
TEST(EchoingLine, EveryExchangeDropsItsEchoAndTakesTheAnswer) {
    WiredDriverOptions options;
    options.Line.Echo = true;
    WiredDriver wired(std::move(options));
    ASSERT_EQ(wired.Sim().SetFault(FaultKind::Echo, 1.0), sim::Error::None);
    const ChannelHealth before = wired.Health();

    wired.Driver().SetPrice(kChannel, kAddress, 4, 0, 0, 61.08);  // confirmation, preface, price
    EXPECT_EQ(wired.Driver().PollStatus(kChannel, kAddress), stIdle);
    EXPECT_EQ(wired.Driver().StopDispenser(kChannel, kAddress, 0), 0U);

    const ChannelHealth after = wired.Health();
    EXPECT_EQ(after.EchoesDropped - before.EchoesDropped, 5U);
    EXPECT_EQ(after.Successes - before.Successes, 5U);
    EXPECT_EQ(after.Retries, before.Retries);
    EXPECT_EQ(wired.Sim().Stats().Faults[static_cast<std::size_t>(FaultKind::Echo)], 5U);
    const auto snapshot = wired.Sim().Snapshot(kAddress);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->Prices[3], 6108U);
}

// A line that hands every request back and has no dispenser on it, without the echo option:
// the port finds it echoing when the channel opens, the driver's commands fail, and no request
// reaches the line (the simulator, which plays dispensers behind the echo, sees none).
TEST(EchoingLine, WithoutTheEchoOptionNothingIsTakenForADispensersAnswer) {
    WiredDriverOptions options;
    options.Simulator.Faults.EchoLine = true;
    options.OpenChannel = false;
    WiredDriver wired(std::move(options));

    EXPECT_THROW(wired.Driver().OpenChannel(kChannel), ESerialIO);
    EXPECT_EQ(wired.Port().LineEchoes(kChannel), std::optional<bool>(true));
    EXPECT_THROW(wired.Driver().SetPrice(kChannel, kAddress, 4, 0, 0, 61.08), ESerialIO);
    EXPECT_THROW(wired.Driver().PollStatus(kChannel, kAddress), ESerialIO);
    EXPECT_EQ(wired.FramesWritten(), 0U);
    EXPECT_EQ(wired.Health().LastResult, serial::TransferResult::EchoingLine);
    const auto snapshot = wired.Sim().Snapshot(kAddress);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->Prices[3], 0U);
}

INSTANTIATE_TEST_SUITE_P(Faults, LineFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                             return std::string(param.param.Name);
                         });

}  // namespace
}  // namespace trivex::integration
