/*
 * Holds a set of loopback HTTP connections against a server: silent ones, ones that trickle an
 * unfinished header, and event streams that are read as data comes. The constructor builds a fixed
 * client table, connects it entry by entry and then hands it to one thread. That thread waits on
 * epoll, reads what arrives, replaces closed connections and feeds the slow ones between waits.
 * Callers follow its progress through atomic counters. The destructor joins the thread before it
 * closes the descriptors, since the thread uses and replaces them until then.
 */
#include "bench/support/attackers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace trivex::bench {

namespace {

using Clock = std::chrono::steady_clock;

// A slow client's header: it never ends, a byte a second after this.
constexpr std::string_view kSlowStart =
    "GET /api/v1/dispensers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

void RaiseOpenFiles() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. When either
        // call fails the limit stays as it was.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int ConnectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("attackers: socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // The reason is copied before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("attackers: connect: " + why);
    }
    return fd;
}

}  // namespace

Attackers::Attackers(int port, const std::string& token, Counts counts)
    : port_(port),
      streamRequest_("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     token + "\r\n\r\n"),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    RaiseOpenFiles();
    // The table gets its final size before the first Open, because epoll keeps pointers to its
    // elements; growing the vector later would leave them dangling.
    clients_.resize(static_cast<std::size_t>(counts.Idle) + static_cast<std::size_t>(counts.Slow) +
                    static_cast<std::size_t>(counts.Streams));
    std::size_t i = 0;
    for (int n = 0; n < counts.Streams; ++n) {
        clients_[i++].What = Kind::Stream;
    }
    for (int n = 0; n < counts.Slow; ++n) {
        clients_[i++].What = Kind::Slow;
    }
    for (int n = 0; n < counts.Idle; ++n) {
        clients_[i++].What = Kind::Idle;
    }
    for (auto& client : clients_) {
        Open(client);
    }
    thread_ = std::thread([this] { Run(); });
}

Attackers::~Attackers() {
    // Run tests the flag once a pass and waits in epoll for at most 10 ms, so an idle thread
    // notices it quickly.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    for (auto& client : clients_) {
        if (client.Fd >= 0) {
            ::close(client.Fd);
        }
    }
    ::close(epoll_);
}

void Attackers::Open(Client& client) {
    client.Fd = ConnectTo(port_);
    if (client.What == Kind::Stream) {
        ::send(client.Fd, streamRequest_.data(), streamRequest_.size(), MSG_NOSIGNAL);
    } else if (client.What == Kind::Slow) {
        ::send(client.Fd, kSlowStart.data(), kSlowStart.size(), MSG_NOSIGNAL);
    }
    epoll_event event{};
    // The registration is level-triggered: data left over after one 16 KB read is reported again
    // by the next wait. EPOLLRDHUP also wakes the thread when the server shuts down its sending
    // side.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = &client;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client.Fd, &event);
}

bool Attackers::WaitStreaming() {
    int streams = 0;
    for (const auto& client : clients_) {
        streams += client.What == Kind::Stream ? 1 : 0;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (streaming_.load() < streams && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read once more, so a stream that started just as the deadline passed still counts. With no
    // streams the result is true at once.
    return streaming_.load() >= streams;
}

void Attackers::Run() {
    std::array<epoll_event, 256> ready{};
    std::array<char, std::size_t{16} * 1024> buffer{};
    std::size_t nextSlow = 0;
    auto lastTrickle = Clock::now();
    while (!stop_.load()) {
        const int count = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 10);
        for (int i = 0; i < count; ++i) {
            auto& client = *static_cast<Client*>(ready.at(static_cast<std::size_t>(i)).data.ptr);
            const ssize_t got = ::recv(client.Fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                if (client.What == Kind::Stream) {
                    streamBytes_ += static_cast<uint64_t>(got);
                    // Received stays set when the client reconnects, so a stream is counted once
                    // and streaming_ cannot exceed the number WaitStreaming compares it with.
                    if (!client.Received) {
                        client.Received = true;
                        streaming_.fetch_add(1);
                    }
                }
                continue;
            }
            // Nothing to read, or an interrupted call: the connection is kept. A result of 0
            // (closed by the peer) or another error goes on to the reconnect.
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            // Closed by the server (a deadline, a limit): opened again.
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.Fd, nullptr);
            ::close(client.Fd);
            // Open assigns Fd only after a successful connect, so the old number must go first: it
            // could soon belong to another descriptor.
            client.Fd = -1;
            reconnects_.fetch_add(1);
            try {
                Open(client);
            } catch (const std::exception&) {
                client.Fd = -1;  // tried again on its next turn of the trickle
            }
        }
        // Every slow client sends a byte a second: a hundredth of them each 10 ms.
        const auto now = Clock::now();
        if (now - lastTrickle >= std::chrono::milliseconds(10)) {
            lastTrickle = now;
            // The table is walked in a circle whatever the kind of client. With 1000 clients the
            // share is 11, so a round takes 91 turns, about 0.9 s.
            const std::size_t share = clients_.size() / 100 + 1;
            for (std::size_t n = 0; n < share; ++n) {
                auto& client = clients_[nextSlow];
                nextSlow = (nextSlow + 1) % clients_.size();
                if (client.What != Kind::Slow) {
                    continue;
                }
                if (client.Fd < 0) {
                    try {
                        Open(client);
                    } catch (const std::exception&) {
                        continue;
                    }
                }
                ::send(client.Fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }
}

}  // namespace trivex::bench
