/*
 * Plays the far end of a serial line in tests: a pseudo-terminal stands in for the wire, and a
 * thread on its master side cuts what the port writes into fixed-length requests, records them and
 * lets a script answer. Test threads read the record under the mutex the peer thread appends
 * under. The peer keeps only the descriptor number, so the pseudo-terminal's master has to stay
 * open until the peer is destroyed.
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace trivex::serial::testing {
namespace {

// The master is non-blocking, so a write may take only part of the bytes or none; the loop resumes
// at the first unwritten byte.
void WriteAll(int fd, std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
            return;  // the other side is gone; the test's checks will tell
        } else {
            // Waits at most 10 ms for room, so a full buffer does not turn the loop into a busy
            // spin.
            pollfd entry{fd, POLLOUT, 0};
            ::poll(&entry, 1, 10);
        }
    }
}

}  // namespace

Bytes Frame(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    const std::array<uint8_t, 4> command{d1, d2, d3, d4};
    const link::TFrame frame = link::BuildFrame(command.data(), command.size());
    return Bytes(frame.begin(), frame.end());
}

Pty::Pty() {
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) {
        throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") +
                                 std::strerror(errno));
    }
    std::array<char, 128> name{};
    if (::ptsname_r(FMaster, name.data(), name.size()) != 0) {
        throw std::runtime_error("ptsname_r failed");
    }
    FSlavePath = name.data();
    ::fcntl(FMaster, F_SETFL, ::fcntl(FMaster, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() { CloseMaster(); }

// Resetting to -1 makes a second call harmless: the destructor cannot close a descriptor number
// that was reused after an explicit close.
void Pty::CloseMaster() noexcept {
    if (FMaster >= 0) {
        ::close(FMaster);
        FMaster = -1;
    }
}

void Pty::Write(std::span<const uint8_t> bytes) const { WriteAll(FMaster, bytes); }

Peer::Peer(const Pty& pty, Script script, std::size_t requestLength)
    : FMaster(pty.Master()),
      FScript(std::move(script)),
      FRequestLength(requestLength),
      FThread([this] { Run(); }) {}

// Run polls for at most 10 ms at a time, so it soon sees the flag; a script already running is
// finished first.
Peer::~Peer() {
    FStop = true;
    FThread.join();
}

void Peer::Write(std::span<const uint8_t> bytes) const { WriteAll(FMaster, bytes); }

// Sizes {3, 5} over 8 bytes send bytes 0-2, pause, then send bytes 3-7. The sizes must not add up
// to more than the span holds.
void Peer::WriteChunks(std::span<const uint8_t> bytes, std::span<const std::size_t> sizes,
                       std::chrono::milliseconds gap) const {
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
        if (at > 0) {
            std::this_thread::sleep_for(gap);
        }
        WriteAll(FMaster, bytes.subspan(at, size));
        at += size;
    }
}

std::vector<Bytes> Peer::Requests() const {
    const std::lock_guard guard(FLock);
    return FRequests;
}

// Returns false if the count is still short at the timeout. The wait releases the mutex, so the
// peer thread can go on recording.
bool Peer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(FLock);
    return FSeen.wait_for(guard, timeout, [&] { return FRequests.size() >= count; });
}

void Peer::Run() {
    Bytes pending;
    std::array<uint8_t, 256> buffer{};
    while (!FStop) {
        pollfd entry{FMaster, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 10);
        if (ready <= 0) {
            continue;
        }
        if ((entry.revents & POLLIN) == 0) {
            // No slave open at the moment (POLLHUP): wait for the port to open it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const ssize_t got = ::read(FMaster, buffer.data(), buffer.size());
        if (got <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + got);
        // Reads need not match request boundaries: with a length of 8, 20 pending bytes give two
        // requests and leave 4 for the next read.
        while (pending.size() >= FRequestLength) {
            const Bytes request(pending.begin(),
                                pending.begin() + static_cast<std::ptrdiff_t>(FRequestLength));
            pending.erase(pending.begin(),
                          pending.begin() + static_cast<std::ptrdiff_t>(FRequestLength));
            std::size_t index = 0;
            {
                // The lock ends before the script runs, so a script may call Requests itself. A
                // waiter can therefore wake before the answer is written.
                const std::lock_guard guard(FLock);
                index = FRequests.size();
                FRequests.push_back(request);
            }
            FSeen.notify_all();
            if (FScript) {
                FScript(*this, request, index);
            }
        }
    }
}

std::vector<unsigned> RecordingCheck::Counts() const {
    const std::lock_guard guard(FLock);
    return FCounts;
}

// Status and error reach the port before the verdict is returned, both taken from the same frame
// check.
bool RecordingCheck::Call(void* object, uint8_t channel, const uint8_t* received,
                          uint32_t /*reserved1*/, const uint8_t& count, uint32_t /*reserved2*/) {
    auto* self = static_cast<RecordingCheck*>(object);
    {
        const std::lock_guard guard(self->FLock);
        self->FCounts.push_back(count);
    }
    const link::TAnswerVerdict verdict = link::CheckFrame(received, count);
    self->FPort.SetAnswerStatus(channel, verdict.Status);
    self->FPort.SetAnswerError(channel, verdict.Error);
    return verdict.Good();
}

}  // namespace trivex::serial::testing
