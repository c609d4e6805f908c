/*
 * Drives the host side of a simulated serial line: a path is opened as a raw, non-blocking
 * terminal, bytes are written to it, and answers are collected with poll against a steady-clock
 * deadline. Exchange joins Send and Receive into one request and its answer, and Poll builds on it
 * with a frame from Request. The descriptor is opened once in the constructor and shared by the
 * methods; after a failed open it stays negative, so sends report false and receives return
 * nothing.
 */
#include "pty_host.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace trivex::sim::test {

link::TFrame Request(unsigned address, uint8_t d2, uint8_t d3, uint8_t d4, uint8_t start) {
    // Addresses are sent as a character offset by 0x30: address 1 becomes 0x31 and address 32
    // becomes 0x50.
    const std::array<uint8_t, 5> bytes{start, static_cast<uint8_t>(0x30U + address), d2, d3, d4};
    return link::BuildFrame(bytes.data(), bytes.size());
}

PtyHost::PtyHost(const std::string& path) {
    FFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (FFd < 0) {
        FOpenError = errno;
        return;
    }
    // Raw mode stops the terminal layer from echoing, translating line ends or waiting for a
    // newline, any of which would alter or hold back binary frames.
    termios settings{};
    if (::tcgetattr(FFd, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(FFd, TCSANOW, &settings);
    }
}

PtyHost::~PtyHost() {
    if (FFd >= 0) {
        ::close(FFd);
    }
}

bool PtyHost::SendBytes(const std::vector<uint8_t>& bytes) const {
    return FFd >= 0 &&
           ::write(FFd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool PtyHost::Send(const link::TFrame& frame) const {
    return SendBytes({frame.begin(), frame.end()});
}

std::vector<uint8_t> PtyHost::Receive(std::size_t count, std::chrono::milliseconds timeout) const {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (FFd >= 0 && bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd in{FFd, POLLIN, 0};
        // A timeout or an interrupting signal only leads back to the deadline check, so a signal
        // does not cut the wait short.
        if (::poll(&in, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        if ((in.revents & POLLIN) == 0) {
            break;  // hang-up without data
        }
        std::array<uint8_t, 64> chunk{};
        const ssize_t got = ::read(FFd, chunk.data(), std::min(chunk.size(), count - bytes.size()));
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    return bytes;
}

std::vector<uint8_t> PtyHost::ReceiveUntilQuiet(std::chrono::milliseconds quiet) const {
    std::vector<uint8_t> bytes;
    while (true) {
        // Each call opens a fresh window; a window that brought even one byte is followed by
        // another, so reading ends only after one brings nothing.
        const auto more = Receive(1024, quiet);
        if (more.empty()) {
            return bytes;
        }
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
}

std::optional<link::TFrame> PtyHost::Exchange(const link::TFrame& frame,
                                              std::chrono::milliseconds timeout) const {
    if (!Send(frame)) {
        return std::nullopt;
    }
    const auto bytes = Receive(link::kFrameLength, timeout);
    if (bytes.size() != link::kFrameLength) {
        return std::nullopt;
    }
    link::TFrame answer{};
    std::copy(bytes.begin(), bytes.end(), answer.begin());
    return answer;
}

std::array<uint8_t, 3> PtyHost::Poll(unsigned address) const {
    const auto answer = Exchange(Request(address, 0));
    if (!answer) {
        return {0xFF, 0xFF, 0xFF};
    }
    return {(*answer)[2], (*answer)[3], (*answer)[4]};
}

bool PtyHost::WaitHangUp(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd in{FFd, POLLIN, 0};
        // Slices of 50 ms bring the loop back to its deadline; waiting bytes are read and
        // discarded, and EAGAIN or EINTR does not count as a hang-up.
        if (::poll(&in, 1, 50) > 0) {
            if ((in.revents & (POLLHUP | POLLERR)) != 0) {
                return true;
            }
            std::array<uint8_t, 64> chunk{};
            const ssize_t got = ::read(FFd, chunk.data(), chunk.size());
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace trivex::sim::test
