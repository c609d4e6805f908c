// Opening a channel: the driver's init handler configures the real line and initialises
// dispensers 1 and 2 through the port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include "tests/integration/bench.h"

namespace trivex::integration {
namespace {

// The line's settings as every opener of the terminal sees them.
termios SettingsOf(const std::string& path) {
    termios settings{};
    const int fd =
        ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);  // NOLINT(*-vararg)
    EXPECT_GE(fd, 0) << "could not open " << path;
    if (fd >= 0) {
        EXPECT_EQ(::tcgetattr(fd, &settings), 0);
        ::close(fd);
    }
    return settings;
}

TEST(OpenChannel, ConfiguresTheLineAndInitialisesBothDispensers) {
    BenchOptions options;
    options.Simulator.Baud = 9600;  // the terminal starts at another speed than the driver's
    options.OpenChannel = false;
    Bench bench(std::move(options));
    ASSERT_FALSE(bench.Health().Open);
    EXPECT_EQ(bench.Port().QueryLinkMode(kChannel), serial::SerialPort::kLinkDown);

    EXPECT_EQ(bench.Driver().OpenChannel(kChannel), 0);

    const serial::ChannelHealth health = bench.Health();
    EXPECT_TRUE(health.Open);
    EXPECT_EQ(health.LinkMode, serial::SerialPort::kLinkUp);
    EXPECT_EQ(health.Successes, 2U);
    EXPECT_EQ(health.Retries, 0U);
    EXPECT_EQ(bench.Events().Count("dispenser 1: init"), 1U);
    EXPECT_EQ(bench.Events().Count("dispenser 2: init"), 1U);
    const sim::LineStats stats = bench.Sim().Stats();
    EXPECT_EQ(stats.Requests[1], 1U);
    EXPECT_EQ(stats.Requests[2], 1U);

    const termios settings = SettingsOf(bench.Sim().DevicePath());
    EXPECT_EQ(::cfgetospeed(&settings), B2400);
    EXPECT_EQ(::cfgetispeed(&settings), B2400);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0U);

    // The opened channel carries the driver's exchanges.
    EXPECT_EQ(bench.Driver().PollStatus(kChannel, 1), stIdle);
    EXPECT_EQ(bench.Driver().GetLinkMode(kChannel), 1U);
}

TEST(OpenChannel, ReportsADispenserThatDoesNotAnswerWithinTheBound) {
    BenchOptions options;
    options.Simulator.Addresses = {1};  // nobody plays address 2
    options.OpenChannel = false;
    const Milliseconds bound = FailureBound(options.Line);
    Bench bench(std::move(options));

    const Clock::time_point begin = Clock::now();
    EXPECT_THROW(bench.Driver().OpenChannel(kChannel), ESerialIO);
    EXPECT_LT(Clock::now() - begin, bound + kDriverPause);

    const serial::ChannelHealth health = bench.Health();
    EXPECT_EQ(health.Timeouts, 1U + 2U);  // address 2: the first try and both retries
    EXPECT_EQ(bench.Events().Count("dispenser 1: init"), 1U);
    EXPECT_EQ(bench.Sim().Stats().FramesIgnored, 3U);
    // Address 1 is reachable all the same.
    EXPECT_EQ(bench.Driver().PollStatus(kChannel, 1), stIdle);
}

}  // namespace
}  // namespace trivex::integration
