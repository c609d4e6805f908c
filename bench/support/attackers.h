// Clients that hold a station's HTTP connections while a benchmark measures the cashier's
// requests beside them: idle connections that send nothing, slow ones that send a header a
// byte a second, and event-stream clients with the token that read all they are sent. Each
// one the server closes is opened again, until the attackers stop. One thread with epoll
// drives them all; they talk to 127.0.0.1 only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace trivex::bench {

class Attackers {
public:
    struct Counts {
        int Idle = 0;
        int Slow = 0;
        int Streams = 0;
    };

    // Raises this process's open-files limit to its hard limit, connects every client and
    // starts the thread. Throws std::runtime_error when a connection cannot be made.
    Attackers(int port, const std::string& token, Counts counts);
    ~Attackers();  // stops the thread and closes every connection
    Attackers(const Attackers&) = delete;
    Attackers& operator=(const Attackers&) = delete;
    Attackers(Attackers&&) = delete;
    Attackers& operator=(Attackers&&) = delete;

    // Waits (up to 60 s) until every event stream has received its first bytes; false if not.
    bool WaitStreaming();
    [[nodiscard]] uint64_t Reconnects() const { return reconnects_.load(); }
    [[nodiscard]] uint64_t StreamBytes() const { return streamBytes_.load(); }

private:
    enum class Kind { Idle, Slow, Stream };
    struct Client {
        Kind What = Kind::Idle;
        int Fd = -1;
        bool Received = false;  // a stream: its first bytes came
    };
    void Open(Client& client);
    void Run();

    int port_;
    std::string streamRequest_;
    std::vector<Client> clients_;
    int epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> streaming_{0};
    std::atomic<uint64_t> reconnects_{0};
    std::atomic<uint64_t> streamBytes_{0};
    std::thread thread_;
};

}  // namespace trivex::bench
