// One owner per line: flock and a lock file on real pseudo-terminals, holders in this process
// and in child processes, stale and foreign lock files, an unwritable lock directory, the
// port's one-device-one-channel rule and the permission-denied cause.
#include "serial/line_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "serial/serial_line.h"
#include "serial/serial_port.h"
#include "serial_rig.h"

namespace trivex::serial {
namespace {

using testing::Pty;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The lock file's content for a PID: 10 characters, right-aligned, and a newline.
std::string PidText(pid_t pid) {
    const std::string digits = std::to_string(pid);
    return std::string(10 - digits.size(), ' ') + digits + "\n";
}

int OpenDevice(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // NOLINT(*-vararg)
}

// The error a SerialLine open raises, or nothing when it opened.
std::optional<EPortError> OpenError(const std::string& path) {
    try {
        SerialLine line(path);
    } catch (const EPortError& error) {
        return error;
    }
    return std::nullopt;
}

// A child process that holds something until the test says stop (by closing the pipe) and
// is reaped by the test. The child runs `hold` and then blocks on the pipe.
class Child {
public:
    template <typename Hold>
    explicit Child(Hold hold) {
        std::array<int, 2> stop{};
        std::array<int, 2> ready{};
        if (::pipe(stop.data()) != 0 || ::pipe(ready.data()) != 0) {
            throw std::runtime_error("pipe failed");
        }
        FPid = ::fork();
        if (FPid == 0) {
            ::close(stop[1]);
            ::close(ready[0]);
            const char status = hold() ? 'y' : 'n';
            (void)::write(ready[1], &status, 1);
            char byte = 0;
            (void)::read(stop[0], &byte, 1);  // returns when the test closes its end
            ::_exit(0);
        }
        ::close(stop[0]);
        ::close(ready[1]);
        FStop = stop[1];
        char status = 'n';
        FReady = ::read(ready[0], &status, 1) == 1 && status == 'y';
        ::close(ready[0]);
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&&) = delete;
    Child& operator=(Child&&) = delete;

    [[nodiscard]] pid_t Pid() const noexcept { return FPid; }
    [[nodiscard]] bool Ready() const noexcept { return FReady; }
    // Lets the child exit and reaps it.
    void Stop() {
        if (FStop >= 0) {
            ::close(FStop);
            FStop = -1;
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
    }

private:
    pid_t FPid = -1;
    int FStop = -1;
    bool FReady = false;
};

// A PID that was alive a moment ago and is not now.
pid_t DeadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(LockFileName, IsTheDeviceBelowDevWithSlashesAsUnderscores) {
    EXPECT_EQ(LockFilePath("/dev/ttyUSB7", "/run/lock"), "/run/lock/LCK..ttyUSB7");
    EXPECT_EQ(LockFilePath("/dev/pts/12", "/tmp/x"), "/tmp/x/LCK..pts_12");
    EXPECT_EQ(LockFilePath("/dev/serial/../ttyS3"), std::string(kLockDirectory) + "/LCK..ttyS3");

    Pty pty;
    const std::string link =
        (std::filesystem::temp_directory_path() / ("trivex-link-" + std::to_string(::getpid())))
            .string();
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty.SlavePath(), link);
    EXPECT_EQ(LockFilePath(link), LockFilePath(pty.SlavePath())) << "symlinks are resolved";
    std::filesystem::remove(link);
}

TEST(LineLockInProcess, SecondOpenIsBusyAndNamesThisProcessUntilTheFirstCloses) {
    Pty pty;
    const std::string lockFile = LockFilePath(pty.SlavePath());
    {
        SerialLine first(pty.SlavePath());
        ASSERT_TRUE(first.LockWarning().empty()) << first.LockWarning();
        EXPECT_EQ(ReadFile(lockFile), PidText(::getpid()));

        const auto error = OpenError(pty.SlavePath());
        ASSERT_TRUE(error.has_value()) << "a second open of a held line succeeded";
        EXPECT_EQ(error->Cause(), PortErrorCause::LineBusy);
        ASSERT_TRUE(error->Holder().has_value());
        EXPECT_EQ(error->Holder()->Pid, ::getpid());
        EXPECT_EQ(error->Holder()->Program, ProgramName(::getpid()));
        EXPECT_FALSE(error->Holder()->Program.empty());
        EXPECT_NE(error->Message().find("PID " + std::to_string(::getpid())), std::string::npos)
            << error->Message();
        EXPECT_EQ(ReadFile(lockFile), PidText(::getpid())) << "the refused open kept the lock";
        EXPECT_EQ(FindLineHolder(pty.SlavePath()), error->Holder());
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << "closing removes the lock file";
    EXPECT_FALSE(FindLineHolder(pty.SlavePath()).has_value());
    EXPECT_FALSE(OpenError(pty.SlavePath()).has_value()) << "free again after the close";
}

TEST(LineLockAcrossProcesses, AHolderInAnotherProcessIsNamedAndItsExitFreesTheLine) {
    Pty pty;
    Child child([&pty] {
        try {
            static SerialLine held(pty.SlavePath());  // lives until the child exits
            return held.IsOpen();
        } catch (...) {
            return false;
        }
    });
    ASSERT_TRUE(child.Ready());

    const auto error = OpenError(pty.SlavePath());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Cause(), PortErrorCause::LineBusy);
    ASSERT_TRUE(error->Holder().has_value());
    EXPECT_EQ(error->Holder()->Pid, child.Pid());
    EXPECT_EQ(FindLineHolder(pty.SlavePath())->Pid, child.Pid());

    child.Stop();  // exits without closing: its flock goes with it, its lock file stays stale
    EXPECT_FALSE(FindLineHolder(pty.SlavePath()).has_value()) << "a dead holder holds nothing";
    SerialLine line(pty.SlavePath());
    EXPECT_EQ(ReadFile(LockFilePath(pty.SlavePath())), PidText(::getpid()));
}

// A kernel thread's PID, from /proc (0 when none is to be seen, as in a PID namespace).
pid_t KernelThreadPid() {
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        std::ifstream file(process.path() / "stat");
        std::string stat;
        if (!std::getline(file, stat) || stat.rfind(')') == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state;
        long skipped = 0;
        unsigned long flags = 0;
        fields >> state;
        for (int field = 4; field < 9; ++field) {
            fields >> skipped;
        }
        if (fields >> flags && (flags & 0x00200000UL) != 0) {  // PF_KTHREAD
            return static_cast<pid_t>(std::stol(process.path().filename().string()));
        }
    }
    return 0;
}

// Lock files left by other programs: a stale one (or one with no PID) is replaced, a live
// holder's is respected even when that holder keeps no flock (tools that only use lock files).
TEST(LineLockFiles, StaleOnesAreReplacedLiveOnesRespected) {
    Pty pty;
    const std::string lockFile = LockFilePath(pty.SlavePath());
    for (const std::string& stale : {PidText(DeadPid()), std::string("garbage\n"), std::string()}) {
        WriteFile(lockFile, stale);
        {
            SerialLine line(pty.SlavePath());
            EXPECT_EQ(ReadFile(lockFile), PidText(::getpid())) << "stale content: " << stale;
        }
        EXPECT_FALSE(std::filesystem::exists(lockFile));
    }

    Child other([] { return true; });  // alive, holds no flock
    ASSERT_TRUE(other.Ready());
    WriteFile(lockFile, PidText(other.Pid()));
    const auto error = OpenError(pty.SlavePath());
    ASSERT_TRUE(error.has_value()) << "a live holder's lock file was ignored";
    EXPECT_EQ(error->Cause(), PortErrorCause::LineBusy);
    EXPECT_EQ(error->Holder()->Pid, other.Pid());
    EXPECT_EQ(ReadFile(lockFile), PidText(other.Pid())) << "the holder's file is left alone";
    other.Stop();
    EXPECT_FALSE(OpenError(pty.SlavePath()).has_value()) << "its holder gone, the file is stale";
}

// A stale file's PID given again to one of the kernel's threads: no kernel thread holds a
// line, so the file is stale all the same.
TEST(LineLockFiles, AKernelThreadsPidIsNoHolder) {
    const pid_t kernel = KernelThreadPid();
    if (kernel == 0) {
        GTEST_SKIP() << "no kernel thread to be seen in /proc";
    }
    Pty pty;
    const std::string lockFile = LockFilePath(pty.SlavePath());
    WriteFile(lockFile, PidText(kernel));
    const auto error = OpenError(pty.SlavePath());
    EXPECT_FALSE(error.has_value()) << "kernel thread " << kernel << " taken for the holder";
    EXPECT_FALSE(std::filesystem::exists(lockFile));
}

TEST(LineLockFiles, WithoutAWritableLockDirectoryFlockAloneHoldsTheLine) {
    Pty pty;
    const int first = OpenDevice(pty.SlavePath());
    const int second = OpenDevice(pty.SlavePath());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        const LineLock lock(first, pty.SlavePath(), "/nonexistent/trivex-lock");
        EXPECT_TRUE(lock.Held());
        EXPECT_TRUE(lock.LockFile().empty());
        EXPECT_NE(lock.Warning().find("/nonexistent/trivex-lock"), std::string::npos)
            << lock.Warning();
        EXPECT_NE(lock.Warning().find("flock"), std::string::npos) << lock.Warning();
        try {
            const LineLock again(second, pty.SlavePath(), "/nonexistent/trivex-lock");
            ADD_FAILURE() << "flock did not hold the line";
        } catch (const EPortError& error) {
            EXPECT_EQ(error.Cause(), PortErrorCause::LineBusy);
        }
    }
    const LineLock after(second, pty.SlavePath(), "/nonexistent/trivex-lock");
    EXPECT_TRUE(after.Held()) << "released with the first lock";
    ::close(first);
    ::close(second);
}

TEST(SerialPortLines, OneDeviceCannotBeTheLineOfTwoChannels) {
    Pty pty;
    const std::string link =
        (std::filesystem::temp_directory_path() / ("trivex-line-" + std::to_string(::getpid())))
            .string();
    std::filesystem::remove(link);
    std::filesystem::create_symlink(pty.SlavePath(), link);

    SerialPort port;
    port.AddLine(1, {.Device = pty.SlavePath()});
    port.AddLine(1, {.Device = pty.SlavePath(), .Retries = 1});  // the same channel: fine
    for (const std::string& device : {pty.SlavePath(), link}) {
        try {
            port.AddLine(2, {.Device = device});
            ADD_FAILURE() << device << " was accepted on a second channel";
        } catch (const EPortError& error) {
            EXPECT_EQ(error.Cause(), PortErrorCause::LineBusy);
            EXPECT_NE(error.Message().find("channel 1"), std::string::npos) << error.Message();
        }
        EXPECT_FALSE(port.Health(2).HasLine);
    }
    // Once channel 1 moves to another device, its old one is free for channel 2.
    Pty other;
    port.AddLine(1, {.Device = other.SlavePath()});
    port.AddLine(2, {.Device = link});
    EXPECT_TRUE(port.Health(2).HasLine);
    std::filesystem::remove(link);
}

TEST(SerialPortLines, ConfigureOfALineHeldElsewhereRaisesBusyWithTheHolder) {
    Pty pty;
    SerialLine holder(pty.SlavePath());
    SerialPort port;
    port.AddLine(1, {.Device = pty.SlavePath(), .ReopenInterval = Milliseconds{0}});
    try {
        port.Configure(1, 11, 2400);
        FAIL() << "Configure opened a line held by another owner";
    } catch (const EPortError& error) {
        EXPECT_EQ(error.Cause(), PortErrorCause::LineBusy);
        ASSERT_TRUE(error.Holder().has_value());
        EXPECT_EQ(error.Holder()->Pid, ::getpid());
    }
    EXPECT_EQ(port.Health(1).BusyHolder->Pid, ::getpid());
    const std::array<uint8_t, 8> request{};
    std::array<uint8_t, 8> answer{};
    EXPECT_EQ(port.Transfer(1, request.data(), 8, answer.data(), 8, 0),
              static_cast<int32_t>(TransferResult::LineBusy));

    holder.Close();
    // The next transfer reopens the line; nothing answers, which is a plain timeout.
    port.AddLine(1, {.Device = pty.SlavePath(),
                     .ResponseTimeout = Milliseconds{1},
                     .Retries = 0,
                     .ReopenInterval = Milliseconds{0}});
    EXPECT_EQ(port.Transfer(1, request.data(), 8, answer.data(), 8, 0),
              static_cast<int32_t>(TransferResult::Timeout));
    EXPECT_FALSE(port.Health(1).BusyHolder.has_value());
    EXPECT_TRUE(port.Health(1).Open);
}

TEST(SerialLineOpen, PermissionDeniedHasItsOwnCause) {
    Pty pty;
    ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0), 0) << std::strerror(errno);
    // Root passes any mode: the child drops to an unprivileged user first.
    Child child([&pty] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            return false;
        }
        const auto error = OpenError(pty.SlavePath());
        return error && error->Cause() == PortErrorCause::PermissionDenied &&
               error->Message().find("dialout") != std::string::npos;
    });
    EXPECT_TRUE(child.Ready()) << "opening a device without permission did not say so";
}

}  // namespace
}  // namespace trivex::serial
