// The station's HTTP front against a baseline that serves the same bytes:
//  - keep-alive latency: on each of 100 new connections, the first GET /api/v1/dispensers and
//    the nine after it on the same connection; the later ones' median against the first's;
//  - requests per second on 1, 32 and 256 kept-alive connections, trivexd beside Debian's
//    nginx serving the list trivexd answered as a static file (same request, same body), with
//    as many worker processes as trivexd has I/O threads.
// trivexd runs as its own process (--simulate, 4 lines of 8 dispensers); nginx is started by
// this program in a folder of its own and stopped at the end. Loopback only.
//   trivex_bench_http [--seconds N]   (per load figure and server, default 3)
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/report.h"
#include "bench/support/station_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trivex::bench::CountArgument;
using trivex::bench::Emit;
using trivex::bench::Fixed;
using trivex::bench::ReadToken;
using trivex::bench::Row;
using trivex::bench::Service;
using trivex::bench::TempDir;
using trivex::bench::Verdict;

constexpr int kLines = 4;
constexpr int kDispensers = 8;
constexpr int kLatencyConnections = 100;
constexpr int kRequestsPerConnection = 10;
// The most that the median of later requests may be, as a multiple of the median of first
// requests.
constexpr double kKeepAliveTarget = 1.2;
constexpr std::array<int, 3> kLoads{1, 32, 256};
// An upper limit: RequestRate starts fewer threads when there are fewer connections.
constexpr int kLoadThreads = 4;
constexpr const char* kNginx = "/usr/sbin/nginx";

double Ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Opens a blocking connection to the loopback address or throws. The caller owns the returned
// descriptor and has to close it.
int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // The reason is copied before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + why);
    }
    // Turns off Nagle's algorithm, which could otherwise hold back a small request until earlier
    // data is acknowledged and so distort the latency.
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    return fd;
}

// Whole answers in `in` (each head and its Content-Length of body), removed from it.
int TakeAnswers(std::string& in) {
    // Bytes of an answer that is not yet complete stay in the string, so the caller appends the
    // next read to them and calls again. Several complete answers are taken in one call.
    int answers = 0;
    while (true) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
            return answers;
        }
        std::size_t length = 0;
        // Just these two spellings are recognised, and without either the body counts as empty.
        // The test against the end of the head keeps a match in a body or in a following answer
        // from being used. stoul stops at the carriage return after the digits.
        for (const std::string_view name : {"Content-Length: ", "content-length: "}) {
            const std::size_t at = in.find(name);
            if (at != std::string::npos && at < end) {
                length = std::stoul(in.substr(at + name.size()));
            }
        }
        // The 4 is the blank line's "\r\n\r\n". With a head ending at offset 150 and a length of
        // 1000, nothing is taken before 1154 bytes are there.
        if (in.size() < end + 4 + length) {
            return answers;
        }
        // Any other status ends the measurement, so that quick error answers cannot pass for a
        // good rate.
        if (in.compare(0, 12, "HTTP/1.1 200") != 0) {
            throw std::runtime_error("an answer was not 200: " + in.substr(0, in.find('\r')));
        }
        in.erase(0, end + 4 + length);
        ++answers;
    }
}

// Sends one request and waits for its whole answer on a blocking socket.
void Exchange(int fd, const std::string& request) {
    // A request sent only in part is treated as a failure. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("cannot send a request");
    }
    std::string in;
    std::array<char, std::size_t{64} * 1024> buffer{};
    // Returns only once the body is complete, so a caller that times this call measures the full
    // transfer. A recv of 0 (closed) and a negative one (error) are reported alike.
    while (TakeAnswers(in) == 0) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            throw std::runtime_error("the server closed a kept-alive connection");
        }
        in.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

// Requests per second: `connections` kept-alive connections, each sending its next request
// as soon as its answer is whole, spread over kLoadThreads threads each with its epoll.
double RequestRate(int port, const std::string& request, int connections,
                   std::chrono::seconds seconds) {
    // A single connection gets a single thread, so no worker is left without a connection.
    const int threads = std::min(kLoadThreads, connections);
    std::atomic<bool> counting{false};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done{0};
    // Each worker writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<std::string> failures(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The remainder goes to the first threads: 256 connections give 64 each, while 10 would be
        // split 3, 3, 2, 2.
        const int mine = connections / threads + (t < connections % threads ? 1 : 0);
        workers.emplace_back([&, t, mine] {
            // An exception leaving a thread function would terminate the program, so it is caught
            // here, kept as text and thrown again by the calling thread.
            try {
                const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
                std::vector<int> fds;
                std::vector<std::string> inputs(static_cast<std::size_t>(mine));
                // Each connection is sent its first request here. After that a new one goes out
                // only for an answer taken, which keeps one request in flight per connection.
                for (int i = 0; i < mine; ++i) {
                    fds.push_back(Connect(port));
                    epoll_event event{};
                    event.events = EPOLLIN;
                    // The event carries the index and not the descriptor, because the index finds
                    // both the socket and its input buffer.
                    event.data.u32 = static_cast<uint32_t>(i);
                    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds.back(), &event);
                    ::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL);
                }
                std::array<epoll_event, 256> ready{};
                std::array<char, std::size_t{64} * 1024> buffer{};
                // Counted locally and added to the shared total once at the end, so the threads do
                // not contend for the atomic during the measurement.
                uint64_t mineDone = 0;
                while (!stop.load()) {
                    // The 100 ms timeout lets the worker notice stop even when no answer arrives.
                    // An error returns -1, which skips the inner loop.
                    const int count =
                        ::epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 100);
                    for (int r = 0; r < count; ++r) {
                        const uint32_t i = ready.at(static_cast<std::size_t>(r)).data.u32;
                        // One read per event is enough: epoll is level-triggered here, so bytes
                        // beyond the 64 KiB buffer make the socket ready again at the next wait.
                        const ssize_t got = ::recv(fds[i], buffer.data(), buffer.size(), 0);
                        if (got <= 0) {
                            throw std::runtime_error("the server closed a kept-alive connection");
                        }
                        inputs[i].append(buffer.data(), static_cast<std::size_t>(got));
                        const int answers = TakeAnswers(inputs[i]);
                        for (int a = 0; a < answers; ++a) {
                            ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
                        }
                        // Answers outside the measured interval still trigger the next request,
                        // which keeps the load steady, but they are not counted.
                        if (counting.load()) {
                            mineDone += static_cast<uint64_t>(answers);
                        }
                    }
                }
                done += mineDone;
                for (const int fd : fds) {
                    ::close(fd);
                }
                ::close(epoll);
            } catch (const std::exception& error) {
                failures[static_cast<std::size_t>(t)] = error.what();
                // Ends the other workers too. The calling thread still sleeps out its interval
                // before it joins them and throws.
                stop = true;
            }
        });
    }
    std::this_thread::sleep_for(500ms);  // connections open and warm
    counting = true;
    const auto from = Clock::now();
    std::this_thread::sleep_for(seconds);
    counting = false;
    // The rate is divided by the time measured, not the time asked for, since sleep_for may run
    // over.
    const auto to = Clock::now();
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    // One failed worker discards the whole figure, because the remaining connections would not be
    // the load the row names.
    for (const auto& failure : failures) {
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
    }
    return static_cast<double>(done.load()) / std::chrono::duration<double>(to - from).count();
}

// The port is left at zero in the bind, which makes the kernel choose an unused one, and
// getsockname then tells which. The socket is closed again so that nginx can bind the port.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own casts
    static_cast<void>(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    ::close(fd);
    return ntohs(address.sin_port);
}

// Debian's nginx in a folder of its own, serving `body` at `path`.
class Nginx {
public:
    // Writes the files, starts nginx and returns only when its port accepts a connection, so a
    // constructed object is ready for load.
    Nginx(const std::string& path, const std::string& body, int workers)
        : folder_("trivex-http-bench-nginx"), port_(FreePort()) {
        const fs::path root = folder_.Path() / "www";
        // relative_path drops the leading slash. Joining root with the absolute
        // "/api/v1/dispensers" would discard root and name a path at the top of the file system.
        fs::create_directories(root / fs::path(path).relative_path().parent_path());
        // The temporary stream closes at the end of the statement, so the body is on file before
        // nginx starts.
        std::ofstream(root / fs::path(path).relative_path()) << body;
        // Its workers may run as another user: the folder is readable by all (nothing secret).
        fs::permissions(folder_.Path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
        const std::string dir = folder_.Path().string();
        std::ofstream conf(folder_.Path() / "nginx.conf");
        // "daemon off" keeps the master process as the forked child, so pid_ is the process to
        // signal and wait for. The high keepalive_requests stops nginx from closing a busy
        // connection, which RequestRate takes as a failure. The temporary paths keep its working
        // files inside this folder.
        conf << "worker_processes " << workers << ";\ndaemon off;\npid " << dir
             << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
             << "events { worker_connections 4096; }\n"
             << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
             << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
             << "/proxy;\n  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir
             << "/uwsgi;\n  scgi_temp_path " << dir << "/scgi;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    location / { root " << dir
             << "/www; default_type application/json; }\n  }\n}\n";
        // Flushes the configuration before the child can read it.
        conf.close();
        // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer): after its files
        pid_ = ::fork();
        if (pid_ == 0) {
            // In the child, execl returns only if it fails. _exit then leaves without running
            // destructors, so the child does not clean up objects that belong to the parent.
            const std::string confPath = dir + "/nginx.conf";
            const std::string errors = dir + "/error.log";
            ::execl(kNginx, kNginx, "-p", dir.c_str(), "-c", confPath.c_str(), "-e", errors.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = Clock::now() + 30s;
        // Readiness is tested by connecting: a refused attempt throws and is repeated after 20 ms,
        // for up to 30 s.
        while (Clock::now() < deadline) {
            try {
                ::close(Connect(port_));
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(20ms);
            }
        }
        throw std::runtime_error("nginx did not start; see " + dir + "/error.log");
    }
    ~Nginx() {
        // After a failed fork pid_ is -1, and kill with -1 would signal every process this user
        // may signal. Waiting for the child reaps it and makes sure it has ended before folder_ is
        // destroyed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Neither copied nor moved, as two objects with the same pid_ would both stop the one process.
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    Nginx(Nginx&&) = delete;
    Nginx& operator=(Nginx&&) = delete;
    [[nodiscard]] int Port() const { return port_; }

private:
    TempDir folder_;
    int port_;
    pid_t pid_ = -1;
};

void Figures(std::chrono::seconds seconds) {
    // Raises the soft limit on open files to the hard one for the 256-connection load. It comes
    // before the servers are started because child processes inherit the limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Declared before the service, so it is destroyed after it and the folder outlives the process
    // that uses it.
    TempDir folder("trivex-http-bench");
    const fs::path config = folder.Path() / "station.toml";
    trivex::bench::WriteStationConfig(config, folder.Path(), kLines, kDispensers);
    Service service(config, {"--simulate"}, true);
    const int port = service.WaitForPort();
    const std::string token = ReadToken(folder.Path() / "token");
    const std::string path = "/api/v1/dispensers";
    // The same bytes go to both servers. HTTP/1.1 keeps a connection open by default, so no
    // Connection header is needed, and the nginx configuration asks for no authorization.
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + "Bearer " +
                                token + "\r\n\r\n";
    std::string body;
    {
        // The list is fetched once and nginx keeps serving this copy, whatever the station answers
        // later. Its size also appears in the rows.
        httplib::Client client("127.0.0.1", port);
        const auto result = client.Get(path, {{"Authorization", "Bearer " + token}});
        if (!result || result->status != 200) {
            throw std::runtime_error("GET " + path + " failed");
        }
        body = result->body;
    }

    // Keep-alive latency.
    std::vector<double> first;
    std::vector<double> later;
    // Gives 100 samples for first requests and 900 for later ones.
    for (int c = 0; c < kLatencyConnections; ++c) {
        const int fd = Connect(port);
        for (int r = 0; r < kRequestsPerConnection; ++r) {
            // Started after Connect has returned, so the connection handshake is not part of the
            // first sample.
            const auto before = Clock::now();
            Exchange(fd, request);
            (r == 0 ? first : later).push_back(Ms(Clock::now() - before));
        }
        ::close(fd);
    }
    const auto firstSummary = trivex::bench::Summarise(first);
    const auto laterSummary = trivex::bench::Summarise(later);
    // With a first median of 0.200 ms, a later one of 0.150 gives 0.750 and passes, while 0.250
    // gives 1.250 and misses the target of 1.2.
    const double ratio = laterSummary.Median / firstSummary.Median;
    Emit(Row{"http: kept-alive request latency, requests 2 to 10 on a connection, median",
             Fixed(laterSummary.Median, 3) + " ms",
             "p99 " + Fixed(laterSummary.P99, 3) + " ms, max " + Fixed(laterSummary.Max, 3) +
                 " ms (" + std::to_string(laterSummary.Count) + " requests on " +
                 std::to_string(kLatencyConnections) + " connections, " +
                 std::to_string(body.size()) + "-byte list)",
             Fixed(firstSummary.Median, 3) + " ms (the first request, median)", Fixed(ratio, 3),
             "<= " + Fixed(kKeepAliveTarget, 1),
             ratio <= kKeepAliveTarget ? Verdict::Ok : Verdict::Missed});

    // Requests per second beside nginx.
    if (::access(kNginx, X_OK) != 0) {
        // A missing nginx counts as missed, so the program exits with 1, though the latency row
        // has already been emitted.
        Emit(Row{"http: requests/s beside nginx", "-",
                 std::string(kNginx) + " is missing: make bench installs Debian's nginx", "-", "-",
                 "-", Verdict::Missed});
        return;
    }
    // hardware_concurrency may return 0 when the number is unknown, which becomes 1 worker. A
    // machine with 16 threads gets 4.
    const int workers = static_cast<int>(
        std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 4));  // trivexd's I/O threads
    const Nginx nginx(path, body, workers);
    for (const int connections : kLoads) {
        // The two servers are loaded in turn, not together, so they do not compete for the
        // processor under load. By default the three loads take about 3 x 2 x 3.5 s = 21 s,
        // warm-up included.
        const double ours = RequestRate(port, request, connections, seconds);
        const double theirs = RequestRate(nginx.Port(), request, connections, seconds);
        // Above 1 the station is the faster one. The row is informative and does not affect the
        // exit code.
        Emit(Row{"http: GET " + path + " on " + std::to_string(connections) +
                     " kept-alive connection" + (connections == 1 ? "" : "s") + ", requests/s",
                 Fixed(ours, 0) + " /s",
                 std::to_string(body.size()) + "-byte answer; nginx with " +
                     std::to_string(workers) + " workers serving the same bytes as a file",
                 Fixed(theirs, 0) + " /s (nginx)", Fixed(ours / theirs, 3), "-", Verdict::Info});
    }
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        // "--seconds" without a value after it falls through to the usage message.
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = CountArgument(argv[++i], seconds);
        } else {
            std::cerr << "usage: trivex_bench_http [--seconds N]\n";
            return 2;
        }
    }
    // SIGPIPE is ignored before any traffic, so a write to a closed socket returns an error
    // instead of ending the program.
    try {
        ::signal(SIGPIPE, SIG_IGN);
        Figures(std::chrono::seconds(seconds));
    } catch (const std::exception& error) {
        std::cerr << "trivex_bench_http: " << error.what() << "\n";
        return 2;
    }
    // Exit codes: 0 when no row was missed, 1 when one was, 2 for bad arguments or an exception.
    return trivex::bench::AnyMissed() ? 1 : 0;
}
