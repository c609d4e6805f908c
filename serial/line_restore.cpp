#include "serial/line_restore.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>

namespace trivex::serial {
namespace {

// Entry states: free, being written or removed (skipped by the handler), ready.
constexpr int kFree = 0;
constexpr int kBusy = 1;
constexpr int kReady = 2;

struct Entry {
    std::atomic<int> State{kFree};
    int Descriptor = -1;
    termios Original{};
    std::array<char, 128> LockFile{};
};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free state");

// Process-wide on purpose: a signal handler has no other way to reach the lines.
std::array<Entry, kMaxRestorableLines> gLines;

constexpr std::array<int, 4> kFatalSignals{SIGTERM, SIGHUP, SIGINT, SIGQUIT};

void RestoreThenDie(int signal) {
    RestoreAllLinesAfterSignal();
    // The default action now ends the process with this signal, as it would have.
    (void)std::signal(signal, SIG_DFL);
    (void)std::raise(signal);
}

}  // namespace

void RestoreAllLinesAfterSignal() noexcept {
    for (Entry& entry : gLines) {
        if (entry.State.load(std::memory_order_acquire) != kReady) {
            continue;
        }
        ::tcflush(entry.Descriptor, TCOFLUSH);
        ::tcsetattr(entry.Descriptor, TCSANOW, &entry.Original);
        ::ioctl(entry.Descriptor, TIOCNXCL);  // NOLINT(cppcoreguidelines-pro-type-vararg)
        if (entry.LockFile[0] != '\0') {
            ::unlink(entry.LockFile.data());
        }
    }
}

void InstallLineRestoringSignalHandlers() noexcept {
    for (const int signal : kFatalSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0) {
            continue;
        }
        struct sigaction wanted {};
        wanted.sa_handler = RestoreThenDie;
        sigemptyset(&wanted.sa_mask);
        for (const int other : kFatalSignals) {
            sigaddset(&wanted.sa_mask, other);  // one restore at a time
        }
        wanted.sa_flags = static_cast<int>(SA_RESETHAND);
        ::sigaction(signal, &wanted, nullptr);
    }
}

int EnterRestorableLine(int fd, const termios& original, const char* lockFile) noexcept {
    for (std::size_t index = 0; index < gLines.size(); ++index) {
        Entry& entry = gLines[index];
        int expected = kFree;
        if (!entry.State.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
            continue;
        }
        entry.Descriptor = fd;
        entry.Original = original;
        entry.LockFile.fill('\0');
        // A path that does not fit is not kept at all: a cut one would name another file.
        if (lockFile != nullptr && std::strlen(lockFile) < entry.LockFile.size()) {
            std::memcpy(entry.LockFile.data(), lockFile, std::strlen(lockFile));
        }
        entry.State.store(kReady, std::memory_order_release);
        return static_cast<int>(index);
    }
    return -1;
}

void LeaveRestorableLine(int index) noexcept {
    if (index < 0 || static_cast<std::size_t>(index) >= gLines.size()) {
        return;
    }
    Entry& entry = gLines[static_cast<std::size_t>(index)];
    entry.State.store(kBusy, std::memory_order_release);
    entry.Descriptor = -1;
    entry.State.store(kFree, std::memory_order_release);
}

}  // namespace trivex::serial
