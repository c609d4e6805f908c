/*
 * Talks to a server over a bare loopback TCP socket and cuts the bytes that come back into
 * HTTP/1.1 answers. Read gathers bytes in pending_ until a head and its declared body are there,
 * then takes out just that answer, so several answers on one connection come back one by one.
 * WaitClosed adds to the same buffer, while ClosedWithin drops its bytes, so an answer that
 * arrives during ClosedWithin cannot be read later.
 */
#include "tests/trivexd/http/raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace trivex::station::test {

namespace {

// Looked at between polls of up to one second, so a wait can end about a second past it.
constexpr std::chrono::seconds kBound{60};

// The body length an answer's head declares (0 when none).
std::size_t DeclaredLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The leading line break ties the match to the start of a header line, so X-Content-Length is
    // passed over. The text is 17 characters long, hence at + 17 below; lower-casing keeps the
    // length, so the offset holds in head too.
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(std::stoull(head.substr(at + 17)));
}

}  // namespace

RawClient::RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RawClient::Send(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
        // write to a closed connection into an error return; without it SIGPIPE would end the test
        // process.
        const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

std::optional<RawAnswer> RawClient::Read(bool head) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string text = pending_.substr(0, end);
            // An answer to HEAD may declare the length of a body that is not sent; counting it
            // would wait for bytes that never come.
            const std::size_t length = head ? 0 : DeclaredLength(text);
            // With the blank line found at 60 and a Content-Length of 5, 60 + 4 + 5 = 69 bytes
            // must be there.
            if (pending_.size() >= end + 4 + length) {
                RawAnswer answer;
                answer.Head = text;
                answer.Body = pending_.substr(end + 4, length);
                pending_.erase(0, end + 4 + length);
                if (text.rfind("HTTP/1.1 ", 0) != 0) {
                    ADD_FAILURE() << "not an HTTP answer: " << text;
                    return std::nullopt;
                }
                answer.Status = std::stoi(text.substr(9, 3));
                return answer;
            }
        }
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            return std::nullopt;
        }
        pending_.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

bool RawClient::WaitClosed(std::string* sent) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            // Includes what earlier reads left in pending_, not just what came during this wait.
            if (sent != nullptr) {
                *sent = pending_;
            }
            return true;
        }
        pending_.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return false;
}

bool RawClient::ClosedWithin(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd_, POLLIN, 0};
        // Clamped at 0 because poll takes a negative timeout as no limit. At 0 it still sees a
        // close that has already arrived.
        if (::poll(&ready, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
            return false;
        }
        std::array<char, 4096> buffer{};
        const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            return true;
        }
    }
}

RawAnswer Exchange(uint16_t port, const std::string& request) {
    RawClient client(port);
    if (!client.Send(request)) {
        ADD_FAILURE() << "cannot send the request to port " << port;
        return {};
    }
    auto answer = client.Read();
    if (!answer) {
        ADD_FAILURE() << "no answer to: " << request.substr(0, 200);
        return {};
    }
    return *answer;
}

}  // namespace trivex::station::test
