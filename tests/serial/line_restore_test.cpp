// A line is left as it was found when its program dies of a fatal signal: a child process
// holds a real pseudo-terminal raw and exclusive, gets the signal, and after it has died the
// terminal's settings are the original ones, it is not exclusive and its lock file is gone.
#include "serial/line_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "serial/line_lock.h"
#include "serial/serial_line.h"
#include "serial_rig.h"

namespace trivex::serial {
namespace {

using testing::Pty;

enum class Handling { Installed, OwnHandler };

struct SignalCase {
    const char* Name;
    int Signal;
    Handling How;
};

void PrintTo(const SignalCase& param, std::ostream* out) { *out << param.Name; }

// The program's own handler, as trivex has one: restore first, then its own way out.
void OwnHandler(int /*signal*/) {
    RestoreAllLinesAfterSignal();
    ::_exit(3);
}

int Exclusive(int fd) {
    int exclusive = -1;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0)  // NOLINT(cppcoreguidelines-pro-type-vararg)
        << std::strerror(errno);
    return exclusive;
}

class FatalSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(FatalSignal, LeavesTheLineAsItWasFound) {
    const SignalCase& param = GetParam();
    Pty pty;
    // Opened before the child makes the line exclusive, to look at it afterwards.
    const int watch =
        ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // NOLINT(*-vararg)
    ASSERT_GE(watch, 0) << std::strerror(errno);
    termios original{};
    ASSERT_EQ(::tcgetattr(watch, &original), 0);
    ASSERT_EQ(Exclusive(watch), 0);

    std::array<int, 2> ready{};
    ASSERT_EQ(::pipe(ready.data()), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT would dump one
        char status = 'n';
        try {
            static SerialLine line(pty.SlavePath());
            line.Configure(*FormatForSettings(11), 2400);
            if (param.How == Handling::Installed) {
                InstallLineRestoringSignalHandlers();
            } else {
                (void)::signal(param.Signal, OwnHandler);
            }
            status = 'y';
        } catch (...) {
        }
        (void)::write(ready[1], &status, 1);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char status = 'n';
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(status, 'y') << "the child could not open the line";

    // The child holds it raw at 2400 baud and exclusive, with its lock file.
    termios held{};
    ASSERT_EQ(::tcgetattr(watch, &held), 0);
    EXPECT_EQ(held.c_lflag & ICANON, 0U);
    EXPECT_EQ(::cfgetospeed(&held), B2400);
    EXPECT_EQ(Exclusive(watch), 1);
    const std::string lockFile = LockFilePath(pty.SlavePath());
    EXPECT_TRUE(std::filesystem::exists(lockFile));

    ASSERT_EQ(::kill(child, param.Signal), 0);
    int wait = 0;
    ASSERT_EQ(::waitpid(child, &wait, 0), child);
    if (param.How == Handling::Installed) {
        ASSERT_TRUE(WIFSIGNALED(wait)) << "the child did not die of the signal";
        EXPECT_EQ(WTERMSIG(wait), param.Signal);
    } else {
        ASSERT_TRUE(WIFEXITED(wait));
        EXPECT_EQ(WEXITSTATUS(wait), 3);
    }

    termios after{};
    ASSERT_EQ(::tcgetattr(watch, &after), 0);
    EXPECT_EQ(after.c_iflag, original.c_iflag);
    EXPECT_EQ(after.c_oflag, original.c_oflag);
    EXPECT_EQ(after.c_cflag, original.c_cflag);
    EXPECT_EQ(after.c_lflag, original.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&original));
    for (std::size_t i = 0; i < NCCS; ++i) {
        EXPECT_EQ(after.c_cc[i], original.c_cc[i]) << "control character " << i;
    }
    EXPECT_EQ(Exclusive(watch), 0);
    EXPECT_FALSE(std::filesystem::exists(lockFile));
    ::close(watch);
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal,
                         ::testing::Values(SignalCase{"Term", SIGTERM, Handling::Installed},
                                           SignalCase{"Hup", SIGHUP, Handling::Installed},
                                           SignalCase{"Int", SIGINT, Handling::Installed},
                                           SignalCase{"Quit", SIGQUIT, Handling::Installed},
                                           SignalCase{"TermWithOwnHandler", SIGTERM,
                                                      Handling::OwnHandler}),
                         [](const auto& tested) { return std::string(tested.param.Name); });

}  // namespace
}  // namespace trivex::serial
