// The line going away and coming back: the port reopens the device at the same path at its
// reopen rate, runs the driver's init handler, and reports the comeback (link mode 2) for the
// first successful exchange after it, which makes ReadStatusRecord re-initialise the
// dispenser.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <thread>

#include "tests/integration/wired_driver.h"

namespace trivex::integration {
namespace {

using namespace std::chrono_literals;

constexpr Milliseconds kComebackLimit = 15s;

enum class Loss : uint8_t {
    Unplugged,     // Simulator::Disconnect, then Reconnect
    DropsByItself  // the simulator's disconnect fault: down for a while, back by itself
};

std::ostream& operator<<(std::ostream& out, Loss loss) {
    return out << (loss == Loss::Unplugged ? "Unplugged" : "DropsByItself");
}

// Makes the line go away during a poll (or just before it) and brings it back. Returns when
// the poll that saw the loss has failed and the line is published again.
void LoseTheLine(WiredDriver& wired, Loss loss) {
    if (loss == Loss::Unplugged) {
        ASSERT_EQ(wired.Sim().Disconnect(), sim::Error::None);
    } else {
        wired.Sim().InjectOnce(sim::FaultKind::Disconnect);
    }
    EXPECT_THROW(wired.Driver().PollStatus(kChannel, kAddress), ESerialIO);
    EXPECT_EQ(wired.Driver().GetLinkMode(kChannel), serial::SerialPort::kLinkDown);
    const serial::ChannelHealth lost = wired.Health();
    EXPECT_FALSE(lost.Open);
    EXPECT_EQ(lost.IoErrors, 1U);
    if (loss == Loss::Unplugged) {
        ASSERT_EQ(wired.Sim().Reconnect(), sim::Error::None);
    } else {
        const Clock::time_point until = Clock::now() + kComebackLimit;
        while (!wired.Sim().Connected() && Clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(wired.Sim().Connected());
    }
}

// Calls the operation until it stops raising ESerialIO; false if it never did in time.
template <typename Operation>
bool UntilItSucceeds(Operation operation) {
    const Clock::time_point until = Clock::now() + kComebackLimit;
    while (Clock::now() < until) {
        try {
            operation();
            return true;
        } catch (const ESerialIO&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    return false;
}

class LineComesBack : public ::testing::TestWithParam<Loss> {};

TEST_P(LineComesBack, FirstExchangeReportsTheComebackOnceAfterTheInitHandlerRan) {
    WiredDriver wired;
    const serial::LineOptions line;  // the wired driver's: reopen interval and timeouts by default
    ASSERT_EQ(wired.Driver().PollStatus(kChannel, kAddress), stIdle);
    ASSERT_EQ(wired.Events().Count("dispenser 1: init"), 1U);

    const Clock::time_point lostAt = Clock::now();
    LoseTheLine(wired, GetParam());
    uint16_t state = 0;
    ASSERT_TRUE(UntilItSucceeds([&] { state = wired.Driver().PollStatus(kChannel, kAddress); }));
    const auto backAfter = Clock::now() - lostAt;

    // The port waited its reopen interval after the loss, reopened once, and the driver's
    // handler initialised both dispensers through the new terminal.
    EXPECT_GE(backAfter, line.ReopenInterval);
    EXPECT_EQ(wired.Driver().GetLinkMode(kChannel), serial::SerialPort::kLinkCameBack);
    const serial::ChannelHealth back = wired.Health();
    EXPECT_TRUE(back.Open);
    EXPECT_EQ(back.Reopenings, 1U);
    EXPECT_EQ(back.InitFailures, 0U);
    EXPECT_EQ(wired.Events().Count("dispenser 1: init"), 2U);
    EXPECT_EQ(wired.Events().Count("dispenser 2: init"), 2U);
    EXPECT_EQ(state, stIdle);

    // Reported once: the next exchange is an ordinary one again.
    EXPECT_EQ(wired.Driver().PollStatus(kChannel, kAddress), stIdle);
    EXPECT_EQ(wired.Driver().GetLinkMode(kChannel), serial::SerialPort::kLinkUp);
    EXPECT_EQ(wired.Events().Count("dispenser 1: init"), 2U);
}

TEST_P(LineComesBack, ReadStatusRecordReinitialisesTheDispenserAndTheLinkIsUpAgain) {
    WiredDriver wired;
    LoseTheLine(wired, GetParam());

    TStatusRecord record{};
    std::memset(&record, 0xA5, sizeof record);
    ASSERT_TRUE(
        UntilItSucceeds([&] { wired.Driver().ReadStatusRecord(kChannel, kAddress, 0, record); }));

    // OpenChannel, the port's run of the init handler, and ReadStatusRecord's own init.
    EXPECT_EQ(wired.Events().Count("dispenser 1: init"), 3U);
    EXPECT_EQ(wired.Events().Count("dispenser 2: init"), 2U);
    EXPECT_EQ(wired.Driver().GetLinkMode(kChannel), serial::SerialPort::kLinkUp);
    EXPECT_EQ(wired.Port().QueryLinkMode(kChannel), serial::SerialPort::kLinkUp);
    EXPECT_EQ(record.State, stIdle);
    EXPECT_EQ(record.StateHigh, 0U);
    EXPECT_EQ(record.Nozzle, 0U);
    EXPECT_EQ(record.Zero, 0U);
    for (const uint8_t caller : record.Caller) {
        EXPECT_EQ(caller, 0xA5U);
    }

    // Once the link is up again, a status record is a plain poll.
    ASSERT_NO_THROW(wired.Driver().ReadStatusRecord(kChannel, kAddress, 0, record));
    EXPECT_EQ(wired.Events().Count("dispenser 1: init"), 3U);
}

INSTANTIATE_TEST_SUITE_P(Losses, LineComesBack,
                         ::testing::Values(Loss::Unplugged, Loss::DropsByItself),
                         [](const ::testing::TestParamInfo<Loss>& param) {
                             return param.param == Loss::Unplugged ? "Unplugged" : "DropsByItself";
                         });

}  // namespace
}  // namespace trivex::integration
