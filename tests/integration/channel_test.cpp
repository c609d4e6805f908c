// Opening a channel: the driver's init handler configures the real line and initialises
// dispensers 1 and 2 through the port.
#include <gtest/gtest.h>
#include <termios.h>

#include "tests/integration/wired_driver.h"
#include "tests/support/pty_rig.h"

namespace trivex::integration {
namespace {

// The line's settings as every opener of the terminal sees them.
termios SettingsOf(const std::string& path) {
    const auto end = test::PtyEnd::OpenAsFound(path);
    EXPECT_TRUE(end.IsOpen()) << "could not open " << path;
    const auto settings = end.Settings();
    EXPECT_TRUE(settings.has_value()) << "tcgetattr " << path;
    return settings.value_or(termios{});
}

TEST(OpenChannel, ConfiguresTheLineAndInitialisesBothDispensers) {
    WiredDriverOptions options;
    options.Simulator.Baud = 9600;  // the terminal starts at another speed than the driver's
    options.OpenChannel = false;
    WiredDriver wired(std::move(options));
    ASSERT_FALSE(wired.Health().Open);
    EXPECT_EQ(wired.Port().QueryLinkMode(kChannel), serial::SerialPort::kLinkDown);

    EXPECT_EQ(wired.Driver().OpenChannel(kChannel), 0);

    const serial::ChannelHealth health = wired.Health();
    EXPECT_TRUE(health.Open);
    EXPECT_EQ(health.LinkMode, serial::SerialPort::kLinkUp);
    EXPECT_EQ(health.Successes, 2U);
    EXPECT_EQ(health.Retries, 0U);
    EXPECT_EQ(wired.Events().Count("dispenser 1: init"), 1U);
    EXPECT_EQ(wired.Events().Count("dispenser 2: init"), 1U);
    const sim::LineStats stats = wired.Sim().Stats();
    EXPECT_EQ(stats.Requests[1], 1U);
    EXPECT_EQ(stats.Requests[2], 1U);

    const termios settings = SettingsOf(wired.Sim().DevicePath());
    EXPECT_EQ(::cfgetospeed(&settings), B2400);
    EXPECT_EQ(::cfgetispeed(&settings), B2400);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0U);

    // The opened channel carries the driver's exchanges.
    EXPECT_EQ(wired.Driver().PollStatus(kChannel, 1), stIdle);
    EXPECT_EQ(wired.Driver().GetLinkMode(kChannel), 1U);
}

TEST(OpenChannel, ReportsADispenserThatDoesNotAnswerWithinTheBound) {
    WiredDriverOptions options;
    options.Simulator.Addresses = {1};  // nobody plays address 2
    options.OpenChannel = false;
    const Milliseconds bound = FailureBound(options.Line);
    WiredDriver wired(std::move(options));

    const Clock::time_point begin = Clock::now();
    EXPECT_THROW(wired.Driver().OpenChannel(kChannel), ESerialIO);
    EXPECT_LT(Clock::now() - begin, bound + kDriverPause);

    const serial::ChannelHealth health = wired.Health();
    EXPECT_EQ(health.Timeouts, 1U + 2U);  // address 2: the first try and both retries
    EXPECT_EQ(wired.Events().Count("dispenser 1: init"), 1U);
    EXPECT_EQ(wired.Sim().Stats().FramesIgnored, 3U);
    // Address 1 is reachable all the same.
    EXPECT_EQ(wired.Driver().PollStatus(kChannel, 1), stIdle);
}

}  // namespace
}  // namespace trivex::integration
