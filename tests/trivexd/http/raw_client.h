// A client that writes bytes to the server as they are given, for what a real HTTP client
// never sends: a header one byte at a time, too many fields, two lengths, a body never sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace trivex::station::test {

struct RawAnswer {
    int Status = 0;
    std::string Head;  // the status line and the headers
    std::string Body;
};

class RawClient {
public:
    explicit RawClient(uint16_t port);  // connects to 127.0.0.1:port (fails the test if not)
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient(RawClient&&) = delete;
    RawClient& operator=(RawClient&&) = delete;

    // False once the server has closed (a failed send).
    [[nodiscard]] bool Send(const std::string& bytes) const;
    // The next whole answer (its body as long as its Content-Length says; none for the answer
    // to a HEAD), or nothing when the connection ends first or 60 s pass.
    std::optional<RawAnswer> Read(bool head = false);
    // True when the server closes the connection within `wait` (dropping what it sends).
    bool ClosedWithin(std::chrono::milliseconds wait);
    // Waits until the server closes the connection (end of stream or a reset), dropping what
    // it sends; false when 60 s pass first. Sets `sent` to the bytes received meanwhile.
    bool WaitClosed(std::string* sent = nullptr);

private:
    int fd_ = -1;
    std::string pending_;  // received, not yet returned
};

// One request on a connection of its own; the answer, or Status 0 when none came.
RawAnswer Exchange(uint16_t port, const std::string& request);

}  // namespace trivex::station::test
