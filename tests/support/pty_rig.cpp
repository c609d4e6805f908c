/*
 * Plays both ends of a serial line over pseudo-terminals, building frames, exchanging them and
 * answering from a script. PtyEnd owns one non-blocking descriptor and waits with poll, measuring
 * the time left again on each round of a timed wait. Pty makes the pair and keeps the master,
 * which Peer borrows by reference, so the Pty must outlive the Peer. Peer's thread cuts the
 * incoming bytes into requests, records them under FLock, wakes the waiters and then runs the
 * script, which answers through the same master.
 */
#include "tests/support/pty_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace trivex::test {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left to the deadline, rounded up, 0 once it passed.
int MillisecondsLeft(Clock::time_point deadline) {
    // Rounding up keeps 0 for a deadline that has really passed: 0.4 ms left gives 1, where
    // cutting it to 0 would end the callers' loops early.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

Bytes Frame(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    const std::array<uint8_t, 4> command{d1, d2, d3, d4};
    return BytesOf(link::BuildFrame(command.data(), command.size()));
}

link::TFrame Request(unsigned address, uint8_t d2, uint8_t d3, uint8_t d4, uint8_t start) {
    // The address becomes a character code by adding 0x30, so address 1 is sent as 0x31.
    const std::array<uint8_t, 5> bytes{start, static_cast<uint8_t>(0x30U + address), d2, d3, d4};
    return link::BuildFrame(bytes.data(), bytes.size());
}

PtyEnd::PtyEnd(const std::string& path, bool raw)
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    : FFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    // A failed open does not throw; the errno is kept for OpenError() and the object stays closed.
    if (FFd < 0) {
        FOpenError = errno;
        return;
    }
    termios settings{};
    if (raw && ::tcgetattr(FFd, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(FFd, TCSANOW, &settings);
    }
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
PtyEnd::PtyEnd(PtyEnd&& other) noexcept
    : FFd(std::exchange(other.FFd, -1)), FOpenError(other.FOpenError) {}

PtyEnd& PtyEnd::operator=(PtyEnd&& other) noexcept {
    // Without this check, moving an object onto itself would close its own descriptor.
    if (this != &other) {
        Close();
        FFd = std::exchange(other.FFd, -1);
        FOpenError = other.FOpenError;
    }
    return *this;
}

PtyEnd PtyEnd::Adopt(int fd) noexcept {
    PtyEnd end;
    end.FFd = fd;
    return end;
}

void PtyEnd::Close() noexcept {
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
}

bool PtyEnd::Write(std::span<const uint8_t> bytes) const {
    // A non-blocking write may take only part of the bytes, so `done` marks where the next one
    // goes on. A full terminal gives EAGAIN and is waited on with poll.
    std::size_t done = 0;
    while (FFd >= 0 && done < bytes.size()) {
        const ssize_t put = ::write(FFd, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd entry{FFd, POLLOUT, 0};
            ::poll(&entry, 1, 100);
        } else {
            return false;  // the other side is gone; the test's checks will tell
        }
    }
    return done == bytes.size();
}

Bytes PtyEnd::Receive(std::size_t count, std::chrono::milliseconds timeout) const {
    Bytes bytes;
    const auto deadline = Clock::now() + timeout;
    while (FFd >= 0 && bytes.size() < count) {
        const int left = MillisecondsLeft(deadline);
        if (left == 0) {
            break;
        }
        pollfd in{FFd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (::poll(&in, 1, left) <= 0) {
            continue;
        }
        // Data is looked for before the hang-up counts, so bytes that arrived ahead of it are
        // still returned.
        if ((in.revents & POLLIN) == 0) {
            break;  // hang-up without data
        }
        std::array<uint8_t, 64> chunk{};
        // Never asks for more than is missing, so bytes beyond `count` stay in the terminal for
        // the next call.
        const ssize_t got = ::read(FFd, chunk.data(), std::min(chunk.size(), count - bytes.size()));
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    return bytes;
}

Bytes PtyEnd::ReceiveUntilQuiet(std::chrono::milliseconds quiet) const {
    Bytes bytes;
    while (true) {
        // Each round lasts the whole quiet time unless 1024 bytes come first or the line ends.
        // With 50 ms and one byte at 10 ms, the first round ends at 50 with that byte, the second
        // at 100 with none, and the byte is returned.
        const auto more = Receive(1024, quiet);
        if (more.empty()) {
            return bytes;
        }
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
}

std::optional<link::TFrame> PtyEnd::Exchange(const link::TFrame& frame,
                                             std::chrono::milliseconds timeout) const {
    if (!Send(frame)) {
        return std::nullopt;
    }
    // The first kFrameLength bytes to arrive are taken as the answer, unchecked; unread bytes from
    // earlier traffic would be mistaken for it, so drain the line first.
    const auto bytes = Receive(link::kFrameLength, timeout);
    if (bytes.size() != link::kFrameLength) {
        return std::nullopt;
    }
    link::TFrame answer{};
    std::copy(bytes.begin(), bytes.end(), answer.begin());
    return answer;
}

std::array<uint8_t, 3> PtyEnd::Poll(unsigned address) const {
    const auto answer = Exchange(Request(address, 0));
    if (!answer) {
        return {0xFF, 0xFF, 0xFF};
    }
    // Index 0 holds the start byte and index 1 holds d1, so d2 is at index 2.
    return {(*answer)[2], (*answer)[3], (*answer)[4]};
}

bool PtyEnd::WaitHangUp(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (FFd >= 0) {
        const int left = MillisecondsLeft(deadline);
        if (left == 0) {
            return false;
        }
        pollfd in{FFd, POLLIN, 0};
        if (::poll(&in, 1, left) <= 0) {
            continue;
        }
        if ((in.revents & (POLLHUP | POLLERR)) != 0) {
            return true;
        }
        // Input is read and dropped: left in place, it would make every poll return at once.
        std::array<uint8_t, 64> chunk{};
        const ssize_t got = ::read(FFd, chunk.data(), chunk.size());
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

std::optional<termios> PtyEnd::Settings() const {
    termios settings{};
    if (FFd < 0 || ::tcgetattr(FFd, &settings) != 0) {
        return std::nullopt;
    }
    return settings;
}

Pty::Pty() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Adopted before the checks, so that a throw below still closes the descriptor through
    // FMaster's destructor; -1 is harmless there.
    FMaster = PtyEnd::Adopt(master);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") +
                                 std::strerror(errno));
    }
    std::array<char, 128> name{};
    if (::ptsname_r(master, name.data(), name.size()) != 0) {
        throw std::runtime_error("cannot name the pseudo-terminal's slave (ptsname_r)");
    }
    FSlavePath = name.data();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
}

// FThread is declared last in the class, so it starts after the lock, the request list and the
// script it uses have been constructed. Keep that order.
Peer::Peer(const Pty& pty, Script script, std::size_t requestLength)
    : FMaster(pty.MasterEnd()),
      FScript(std::move(script)),
      FRequestLength(requestLength),
      FThread([this] { Run(); }) {}

// The flag must be set before the join, or Run would never leave its loop. A script still running
// is waited for.
Peer::~Peer() {
    FStop = true;
    FThread.join();
}

void Peer::Write(std::span<const uint8_t> bytes) const { FMaster.Write(bytes); }

// The sizes must not add up to more than the bytes given, as subspan requires; with 3 and 5, bytes
// 0 to 2 go out, then after the gap bytes 3 to 7.
void Peer::WriteChunks(std::span<const uint8_t> bytes, std::span<const std::size_t> sizes,
                       std::chrono::milliseconds gap) const {
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
        if (at > 0) {
            std::this_thread::sleep_for(gap);
        }
        FMaster.Write(bytes.subspan(at, size));
        at += size;
    }
}

std::vector<Bytes> Peer::Requests() const {
    const std::lock_guard guard(FLock);
    return FRequests;
}

bool Peer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(FLock);
    // The condition is tested before waiting, so requests that came before the call count too.
    return FSeen.wait_for(guard, timeout, [&] { return FRequests.size() >= count; });
}

void Peer::Run() {
    Bytes pending;
    std::array<uint8_t, 256> buffer{};
    while (!FStop) {
        // The short poll only bounds how long the destructor waits for the thread.
        pollfd entry{FMaster.Fd(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, 10);
        if (ready <= 0) {
            continue;
        }
        if ((entry.revents & POLLIN) == 0) {
            // No slave open at the moment (POLLHUP): wait for the port to open it.
            std::this_thread::sleep_for(5ms);
            continue;
        }
        const ssize_t got = ::read(FMaster.Fd(), buffer.data(), buffer.size());
        if (got <= 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + got);
        // Reads need not match request borders: with length 8 and 20 bytes pending, two requests
        // are cut and 4 bytes wait for the next read.
        while (pending.size() >= FRequestLength) {
            const auto length = static_cast<std::ptrdiff_t>(FRequestLength);
            const Bytes request(pending.begin(), pending.begin() + length);
            pending.erase(pending.begin(), pending.begin() + length);
            std::size_t index = 0;
            {
                // The lock is released before the script runs, so the script may call Requests()
                // without deadlock.
                const std::lock_guard guard(FLock);
                index = FRequests.size();
                FRequests.push_back(request);
            }
            // Waiters wake before the script has answered, so a seen request does not mean its
            // answer was written.
            FSeen.notify_all();
            if (FScript) {
                FScript(*this, request, index);
            }
        }
    }
}

}  // namespace trivex::test
