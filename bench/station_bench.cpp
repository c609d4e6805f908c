// Figures of trivexd, the station service: the dispensers' list under a loopback load while
// 32 simulated lines of 32 dispensers poll (settled, and second by second through the lines'
// start and through a price change, against the settled rate), the service's resident memory
// in that run, and the time a durable journal commit takes on this disk.
//
// The service runs as its own process (trivexd --simulate with a generated configuration),
// as a station runs it; the load comes from this program's client threads over loopback,
// each as light as a client can be, so that the figures are the service's.
//
// The list's rate swings by itself on a shared machine: the service's time per answer is
// nearly all the kernel copying the answer into the socket, and that time changes by up to
// twice from one stretch of seconds to the next with the same system calls per answer. The
// settled seconds' low percentile (the noise floor) says how far; the stretches' figures are
// read beside it. With TRIVEX_BENCH_TRACE=FILE every answer's end (steady clock, ns), latency
// (ns) and client go to FILE, for lining up with what else the machine did.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/report.h"
#include "bench/support/station_process.h"
#include "trivexd/journal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using trivex::bench::Emit;
using trivex::bench::Fixed;
using trivex::bench::ReadToken;
using trivex::bench::Row;
using trivex::bench::Service;
using trivex::bench::TempDir;
using trivex::bench::Verdict;

constexpr int kLines = 32;
constexpr int kDispensers = 32;
constexpr std::size_t kClients = 8;
// The clients' stretches: the lines' start, settled (the reference rate), a price change.
constexpr auto kStartTime = std::chrono::seconds(30);
constexpr auto kSettledTime = std::chrono::seconds(10);
constexpr auto kPriceTime = std::chrono::seconds(15);
// Settled again after the price change (taken by every dispenser within about 12 s), as long
// as the start's stretch: its slowest second is what the measure gives with nothing changing.
constexpr auto kAfterTime = kStartTime;
constexpr auto kBin = std::chrono::seconds(1);
// The finer grain kept beside the seconds, for the log's timeline.
constexpr auto kTick = std::chrono::milliseconds(100);
// The share of settled seconds allowed below the noise floor's percentile: a run tells a
// stretch's slowest second under kThroughTarget from the machine's own swing only when
// fewer settled seconds than this share fall under it themselves.
constexpr double kNoisePercentile = 0.05;
constexpr double kThroughTarget = 0.8;  // of the settled rate, in every second
constexpr double kRateTarget = 5000.0;  // requests per second
constexpr double kP99TargetMs = 5.0;
constexpr double kRssTargetMiB = 30.0;
constexpr int kCommits = 300;

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM").
double StatusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stod(line.substr(field.size() + 1));
        }
    }
    throw std::runtime_error("no " + field + " in /proc/" + std::to_string(pid) + "/status");
}

// Counts in ticks of kTick from a start, read back as rates per second in bins of kBin or
// kTick (events before the start are not counted).
class Timeline {
public:
    explicit Timeline(Clock::time_point start) : FStart(start) {}
    void Count(Clock::time_point at, uint64_t amount = 1) {
        if (at < FStart) {
            return;
        }
        const auto tick = static_cast<std::size_t>((at - FStart) / kTick);
        if (tick < FTicks.size()) {
            FTicks[tick].fetch_add(amount, std::memory_order_relaxed);
        }
    }
    // The rate per second in each whole bin of `width` (kBin or kTick) within [from, to).
    [[nodiscard]] std::vector<double> Rates(Clock::time_point from, Clock::time_point to,
                                            Clock::duration width = kBin) const {
        std::vector<double> rates;
        const auto ticks = static_cast<std::size_t>(width / kTick);
        const auto first =
            static_cast<std::size_t>((from - FStart + width - Clock::duration(1)) / width);
        const auto last = static_cast<std::size_t>((to - FStart) / width);
        for (std::size_t bin = first; bin < last && (bin + 1) * ticks <= FTicks.size(); ++bin) {
            uint64_t sum = 0;
            for (std::size_t t = bin * ticks; t < (bin + 1) * ticks; ++t) {
                sum += FTicks[t].load();
            }
            rates.push_back(static_cast<double>(sum) /
                            std::chrono::duration<double>(width).count());
        }
        return rates;
    }

private:
    Clock::time_point FStart;
    std::array<std::atomic<uint64_t>, 2048> FTicks{};
};

// The value under which `share` of the values fall (the lowest for a share below 1/size).
double Percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size()));
    return values[std::min(at, values.size() - 1)];
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The service's processor time (user and system, all threads) at every bin's edge from
// `start`, read from /proc/PID/stat until `end`: the list's cost per answer, which the
// machine's other work changes far less than the rate.
class CpuTimeline {
public:
    CpuTimeline(pid_t pid, Clock::time_point start, Clock::time_point end)
        : FPid(pid), FStart(start) {
        FThread = std::thread([this, end] {
            for (auto at = FStart; at <= end; at += kBin) {
                std::this_thread::sleep_until(at);
                FSeconds.push_back(Seconds());
            }
        });
    }
    ~CpuTimeline() { Join(); }
    CpuTimeline(const CpuTimeline&) = delete;
    CpuTimeline& operator=(const CpuTimeline&) = delete;
    CpuTimeline(CpuTimeline&&) = delete;
    CpuTimeline& operator=(CpuTimeline&&) = delete;

    void Join() {
        if (FThread.joinable()) {
            FThread.join();
        }
    }
    // Processor seconds spent in [from, to) (whole bins, as Timeline::Rates); call after Join.
    [[nodiscard]] double Spent(Clock::time_point from, Clock::time_point to) const {
        const auto first =
            static_cast<std::size_t>((from - FStart + kBin - Clock::duration(1)) / kBin);
        const auto last = static_cast<std::size_t>((to - FStart) / kBin);
        if (last >= FSeconds.size() || first >= last) {
            return 0.0;
        }
        return FSeconds[last] - FSeconds[first];
    }

private:
    [[nodiscard]] double Seconds() const {
        std::ifstream in("/proc/" + std::to_string(FPid) + "/stat");
        std::string text;
        std::getline(in, text);
        // Fields after the command's closing parenthesis: state is the 3rd field, utime the
        // 14th and stime the 15th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n >= 14) {
                ticks += std::stod(field);
            }
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    pid_t FPid;
    Clock::time_point FStart;
    std::vector<double> FSeconds;
    std::thread FThread;
};

// A service of 32 lines x 32 dispensers in a folder of its own, with its token.
struct Station {
    TempDir Folder{"trivex-station-bench"};
    std::unique_ptr<Service> Process = Launch(Folder.Path());
    int Port = Process->WaitForPort();
    std::string Token = ReadToken(Folder.Path() / "token");
    httplib::Headers Headers{{"Authorization", "Bearer " + Token}};
    std::size_t BodyBytes = ListBytes(Port, Headers);

private:
    static std::unique_ptr<Service> Launch(const fs::path& folder) {
        const fs::path config = folder / "station.toml";
        trivex::bench::WriteStationConfig(config, folder, kLines, kDispensers);
        return std::make_unique<Service>(config, std::vector<std::string>{"--simulate"}, true);
    }
    // One answer first: the list is whole (every dispenser's view is there).
    static std::size_t ListBytes(int port, const httplib::Headers& headers) {
        httplib::Client client("127.0.0.1", port);
        const auto result = client.Get("/api/v1/dispensers", headers);
        if (!result || result->status != 200) {
            throw std::runtime_error(
                "GET /api/v1/dispensers failed: " +
                (result ? std::to_string(result->status) : httplib::to_string(result.error())));
        }
        return result->body.size();
    }
};

// One keep-alive connection asking for the list, blocking, with the least work a client can
// do: the request written once, each answer read in large pieces into one buffer kept from
// answer to answer, its head checked (200, Content-Length) and its body's bytes counted.
// A general HTTP client costs more processor time per answer than the service does (4 KiB
// reads, each behind a poll), so that 8 of them on 3 processors measured themselves.
class ListClient {
public:
    ListClient(int port, const std::string& token)
        : FRequest("GET /api/v1/dispensers HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nAuthorization: Bearer " + token + "\r\n\r\n"),
          FPort(port) {
        FBuffer.resize(std::size_t{1} << 20);
    }
    ~ListClient() { Close(); }
    ListClient(const ListClient&) = delete;
    ListClient& operator=(const ListClient&) = delete;
    ListClient(ListClient&&) = delete;
    ListClient& operator=(ListClient&&) = delete;

    // One whole 200 answer: its body's size; an empty result for anything else (the
    // connection is closed and opened again on the next call).
    std::optional<std::size_t> Get() {
        if (FFd < 0 && !Open()) {
            return std::nullopt;
        }
        if (::send(FFd, FRequest.data(), FRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(FRequest.size())) {
            Close();
            return std::nullopt;
        }
        std::size_t have = 0;
        std::size_t headEnd = std::string_view::npos;
        std::size_t whole = 0;
        while (headEnd == std::string_view::npos || have < whole) {
            if (have == FBuffer.size()) {
                FBuffer.resize(FBuffer.size() * 2);
            }
            const ssize_t got = ::recv(FFd, FBuffer.data() + have, FBuffer.size() - have, 0);
            if (got <= 0) {
                Close();
                return std::nullopt;
            }
            have += static_cast<std::size_t>(got);
            if (headEnd == std::string_view::npos) {
                const std::string_view text(FBuffer.data(), have);
                headEnd = text.find("\r\n\r\n");
                if (headEnd == std::string_view::npos) {
                    continue;
                }
                const std::string_view head = text.substr(0, headEnd);
                constexpr std::string_view kLength = "\r\nContent-Length: ";
                const std::size_t at = head.find(kLength);
                if (!head.starts_with("HTTP/1.1 200 ") || at == std::string_view::npos) {
                    Close();
                    return std::nullopt;
                }
                std::size_t length = 0;
                const char* from = head.data() + at + kLength.size();
                if (std::from_chars(from, head.data() + head.size(), length).ec != std::errc{}) {
                    Close();
                    return std::nullopt;
                }
                whole = headEnd + 4 + length;
            }
        }
        if (have != whole) {  // more than the answer: not what one request brings
            Close();
            return std::nullopt;
        }
        return whole - headEnd - 4;
    }

private:
    bool Open() {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(FPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's cast
        if (FFd < 0 ||
            ::connect(FFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            Close();
            return false;
        }
        const int yes = 1;
        ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        return true;
    }
    void Close() {
        if (FFd >= 0) {
            ::close(FFd);
            FFd = -1;
        }
    }

    std::string FRequest;
    int FPort;
    int FFd = -1;
    std::vector<char> FBuffer;
};

// kClients threads asking one station for the list until `end`, each on its own keep-alive
// connection, counting each whole answer in `timeline` and keeping the latencies of the
// answers that began and ended within [from, to).
class ListLoad {
public:
    ListLoad(const Station& station, Timeline& timeline, Clock::time_point end,
             Clock::time_point from, Clock::time_point to)
        : FLatencies(kClients),
          FRecords(kClients),
          FTrace(std::getenv("TRIVEX_BENCH_TRACE") != nullptr) {
        FThreads.reserve(kClients);
        for (std::size_t i = 0; i < kClients; ++i) {
            FThreads.emplace_back([&, i, end, from, to] {
                ListClient client(station.Port, station.Token);
                while (Clock::now() < end) {
                    const auto before = Clock::now();
                    const auto received = client.Get();
                    const auto after = Clock::now();
                    if (!received || *received == 0) {
                        FFailures.fetch_add(1);
                        continue;
                    }
                    timeline.Count(after);
                    if (FTrace) {
                        FRecords[i].push_back(
                            {std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 after.time_since_epoch())
                                 .count(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(after - before)
                                 .count()});
                    }
                    if (before >= from && after < to) {
                        FLatencies[i].push_back(
                            std::chrono::duration<double, std::milli>(after - before).count());
                    }
                }
            });
        }
    }
    ~ListLoad() { Join(); }
    ListLoad(const ListLoad&) = delete;
    ListLoad& operator=(const ListLoad&) = delete;
    ListLoad(ListLoad&&) = delete;
    ListLoad& operator=(ListLoad&&) = delete;

    void Join() {
        for (auto& thread : FThreads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    [[nodiscard]] std::vector<double> Latencies() const {
        std::vector<double> all;
        for (const auto& part : FLatencies) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }
    [[nodiscard]] int Failures() const { return FFailures.load(); }
    void WriteTrace() const {
        const char* path = std::getenv("TRIVEX_BENCH_TRACE");
        if (path == nullptr) {
            return;
        }
        std::ofstream out(path);
        for (std::size_t i = 0; i < FRecords.size(); ++i) {
            for (const auto& [end, latency] : FRecords[i]) {
                out << end << ' ' << latency << ' ' << i << '\n';
            }
        }
    }

private:
    std::vector<std::vector<double>> FLatencies;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> FRecords;
    bool FTrace;
    std::atomic<int> FFailures{0};
    std::vector<std::thread> FThreads;
};

// The processors this program may use, split in two: the service's (taken by the child at
// its fork, so by every thread it makes) and the clients'. Sharing them, the 8 clients and the
// service's threads move one another about, and the settled rate swung 8 to 13k/s on a quiet
// machine; apart, within about 10 per cent. Fewer than 4 processors are not split.
class Processors {
public:
    Processors() {
        CPU_ZERO(&FAll);
        if (::sched_getaffinity(0, sizeof FAll, &FAll) != 0) {
            throw std::runtime_error("sched_getaffinity failed");
        }
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &FAll)) {
                cpus.push_back(cpu);
            }
        }
        CPU_ZERO(&FService);
        CPU_ZERO(&FClients);
        FSplit = cpus.size() >= 4;
        for (std::size_t i = 0; i < cpus.size(); ++i) {
            CPU_SET(cpus[i], FSplit && i >= cpus.size() / 2 ? &FClients : &FService);
        }
        const auto list = [&](std::size_t from, std::size_t to) {
            return std::to_string(cpus[from]) +
                   (to - from > 1 ? "-" + std::to_string(cpus[to - 1]) : std::string());
        };
        FText = FSplit ? "service on processors " + list(0, cpus.size() / 2) + ", clients on " +
                             list(cpus.size() / 2, cpus.size())
                       : "service and clients on the same " + std::to_string(cpus.size()) +
                             " processor(s)";
    }
    // The calling thread (and what it forks or starts from now on) on the service's or the
    // clients' part.
    void ForService() const { Set(FService); }
    void ForClients() const { Set(FSplit ? FClients : FAll); }
    [[nodiscard]] const std::string& Text() const { return FText; }
    // How many processors the service has.
    [[nodiscard]] int ServiceCount() const { return CPU_COUNT(&FService); }

private:
    static void Set(const cpu_set_t& set) {
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
            throw std::runtime_error("sched_setaffinity failed");
        }
    }
    cpu_set_t FAll{};
    cpu_set_t FService{};
    cpu_set_t FClients{};
    bool FSplit = false;
    std::string FText;
};

void StationFigures() {
    const Processors processors;
    processors.ForService();
    Station tested;
    processors.ForClients();
    const double rssAtStart = StatusKiB(tested.Process->Pid(), "VmRSS") / 1024.0;
    // The clients run from the service's start to the end: through the start of the lines
    // (every dispenser's view changes as its line first polls it), a settled stretch, a price
    // change (every dispenser shows the price pending until it takes it), and settled again.
    const auto start = Clock::now();
    std::cout
        << "clients' start at steady clock "
        << std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()
        << " ns" << std::endl;
    const auto startEnd = start + kStartTime;
    const auto settledEnd = startEnd + kSettledTime;
    const auto priceEnd = settledEnd + kPriceTime;
    const auto afterEnd = priceEnd + kAfterTime;
    Timeline timeline(start);
    CpuTimeline cpu(tested.Process->Pid(), start, afterEnd);
    ListLoad load(tested, timeline, afterEnd, startEnd, settledEnd);
    std::this_thread::sleep_until(settledEnd);
    std::string priceFailure;
    {
        httplib::Client client("127.0.0.1", tested.Port);
        const auto result = client.Put("/api/v1/prices/1", tested.Headers, R"({"price": 57.10})",
                                       "application/json");
        if (!result || result->status != 200) {
            priceFailure = "PUT /api/v1/prices/1 failed: " +
                           (result ? std::to_string(result->status) + " " + result->body
                                   : httplib::to_string(result.error()));
        }
    }
    load.Join();
    cpu.Join();
    load.WriteTrace();
    if (!priceFailure.empty()) {
        throw std::runtime_error(priceFailure);
    }
    const auto summary = trivex::bench::Summarise(load.Latencies());
    const auto after = timeline.Rates(priceEnd, afterEnd);
    // The settled rate from both settled stretches, before the price change and after it: a
    // single stretch of a few seconds is itself a draw from the machine's swings.
    auto settled = timeline.Rates(startEnd, settledEnd);
    const std::size_t before = settled.size();
    settled.insert(settled.end(), after.begin(), after.end());
    const double rate = Median(settled);
    const double rss = StatusKiB(tested.Process->Pid(), "VmRSS") / 1024.0;
    const double hwm = StatusKiB(tested.Process->Pid(), "VmHWM") / 1024.0;
    // The whole timeline, for the log: the rate second by second and in ticks.
    const auto print = [](const std::string& what, const std::vector<double>& values,
                          int decimals) {
        std::cout << what << ':';
        for (const double each : values) {
            std::cout << ' ' << Fixed(each, decimals);
        }
        std::cout << std::endl;
    };
    const auto at = std::chrono::duration_cast<std::chrono::seconds>(settledEnd - start).count();
    print("requests/s, second by second from the clients' start (price change at " +
              std::to_string(at) + " s)",
          timeline.Rates(start, afterEnd), 0);
    print("requests/s, in ticks of 100 ms", timeline.Rates(start, afterEnd, kTick), 0);
    const std::string loadText = std::to_string(kClients) + " client threads, keep-alive, " +
                                 std::to_string(tested.BodyBytes) + " B per answer, " +
                                 processors.Text();
    const auto seconds = [](auto duration) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    };
    Emit(
        Row{"station: GET /api/v1/dispensers, 32 lines x 32 dispensers polling, settled, "
            "requests/s",
            Fixed(rate, 0) + " /s",
            loadText + "; median of " + std::to_string(settled.size()) +
                " s: " + std::to_string(before) + " from " + seconds(kStartTime) +
                " s after the start, and the " + std::to_string(after.size()) +
                " after the price change's",
            Fixed(kRateTarget, 0) + " /s", Fixed(rate / kRateTarget, 3), ">= 1",
            rate >= kRateTarget ? Verdict::Ok : Verdict::Missed});
    Emit(Row{"station: GET /api/v1/dispensers, settled, latency p99", Fixed(summary.P99, 2) + " ms",
             "median " + Fixed(summary.Median, 2) + ", " + Fixed(summary.Min, 2) + ".." +
                 Fixed(summary.Max, 2) + " ms (" + std::to_string(summary.Count) + " requests, " +
                 std::to_string(load.Failures()) + " failed in the whole run)",
             Fixed(kP99TargetMs, 0) + " ms", Fixed(summary.P99 / kP99TargetMs, 3), "<= 1",
             summary.P99 <= kP99TargetMs && load.Failures() == 0 ? Verdict::Ok : Verdict::Missed});
    // The machine's own swing, from the settled seconds: their low percentile against their
    // median, and for a stretch of n seconds the percentile 1/(n + 1), where the slowest of n
    // seconds falls on average when nothing changes. A stretch's slowest second under the
    // target is the service's doing only when that percentile is itself above the target;
    // otherwise this run cannot tell the one from the other.
    const double floorRate = Percentile(settled, kNoisePercentile);
    const double noise = rate > 0 ? floorRate / rate : 0.0;
    const double slowestSettled =
        settled.empty() ? 0.0 : *std::min_element(settled.begin(), settled.end());
    const auto floorFor = [&](std::size_t count) {
        return Percentile(settled, 1.0 / static_cast<double>(count + 1));
    };
    const auto expected = [&](Clock::duration length) {
        return static_cast<std::size_t>(length / kBin);
    };
    const double startFloor = rate > 0 ? floorFor(expected(kStartTime)) / rate : 0.0;
    const double priceFloor = rate > 0 ? floorFor(expected(kPriceTime)) / rate : 0.0;
    const bool tells = startFloor >= kThroughTarget && priceFloor >= kThroughTarget;
    Emit(Row{"station: GET /api/v1/dispensers settled, the machine's own swing (noise floor)",
             Fixed(floorRate, 0) + " /s",
             "the " + std::to_string(settled.size()) + " settled seconds' " +
                 Fixed(kNoisePercentile * 100, 0) + "th percentile; slowest " +
                 Fixed(rate > 0 ? slowestSettled / rate : 0.0, 3) + "; where the slowest of " +
                 seconds(kStartTime) +
                 " s falls with nothing "
                 "changing: " +
                 Fixed(startFloor, 3) + ", of " + seconds(kPriceTime) +
                 " s: " + Fixed(priceFloor, 3) +
                 (tells ? "; this run can tell a slowest second under " + Fixed(kThroughTarget, 1) +
                              " from the machine's swing"
                        : "; this run CANNOT tell " + Fixed(kThroughTarget, 1) +
                              " from noise: settled seconds fall as low by themselves"),
             Fixed(rate, 0) + " /s (settled)", Fixed(noise, 3), ">= " + Fixed(kThroughTarget, 1),
             Verdict::Info});
    // The service's processor time per answer in a stretch, against the settled stretch's.
    const auto answers = [&](Clock::time_point from, Clock::time_point to) {
        double count = 0;
        for (const double each : timeline.Rates(from, to)) {
            count += each * std::chrono::duration<double>(kBin).count();
        }
        return count;
    };
    const auto perAnswer = [&](Clock::time_point from, Clock::time_point to) {
        const double count = answers(from, to);
        return count > 0 ? cpu.Spent(from, to) * 1e6 / count : 0.0;
    };
    // Both settled stretches, as the settled rate.
    const double settledAnswers = answers(startEnd, settledEnd) + answers(priceEnd, afterEnd);
    const double settledCost =
        settledAnswers > 0 ? (cpu.Spent(startEnd, settledEnd) + cpu.Spent(priceEnd, afterEnd)) *
                                 1e6 / settledAnswers
                           : 0.0;
    // The slowest second of a stretch against the settled rate (the goal), and against the
    // settled percentile where the slowest of as many seconds falls with nothing changing.
    const auto through = [&](const std::string& what, Clock::time_point from,
                             Clock::time_point to) {
        const auto rates = timeline.Rates(from, to);
        const auto slowest = std::min_element(rates.begin(), rates.end());
        const double low = slowest == rates.end() ? 0.0 : *slowest;
        const double ratio = rate > 0 ? low / rate : 0.0;
        const double floor = floorFor(rates.size());
        // What the service had in its slowest second: its processor time (less than its
        // processors' whole second: other programs had them, or it waited) and that time per
        // answer (more than settled: each answer cost more).
        // The stretches start on whole seconds of the timeline.
        const auto second = from + kBin * (slowest - rates.begin());
        const double had = cpu.Spent(second, second + kBin);
        const std::string inside =
            slowest == rates.end()
                ? std::string()
                : "; in that second the service ran " + Fixed(had, 2) + " s on its " +
                      std::to_string(processors.ServiceCount()) + " processor(s), " +
                      Fixed(low > 0 ? had * 1e6 / low : 0.0, 0) + " us per answer (settled " +
                      Fixed(settledCost, 0) + ")";
        const bool met = ratio >= kThroughTarget && !rates.empty();
        const bool told = rate > 0 && floor / rate >= kThroughTarget;
        Emit(Row{"station: GET /api/v1/dispensers through " + what + ", slowest second",
                 Fixed(low, 0) + " /s",
                 "median " + Fixed(Median(rates), 0) + " /s over " + std::to_string(rates.size()) +
                     " s; " + Fixed(floor > 0 ? low / floor : 0.0, 3) +
                     " of where the slowest of as many settled seconds falls" + inside +
                     (met || told ? std::string()
                                  : "; this run cannot tell this from the machine's own swing "
                                    "(see the noise floor)"),
                 Fixed(rate, 0) + " /s (settled)", Fixed(ratio, 3),
                 ">= " + Fixed(kThroughTarget, 1), met ? Verdict::Ok : Verdict::Missed});
    };
    through("the start (the first " + seconds(kStartTime) + " s)", start, startEnd);
    through("a price change (the " + seconds(kPriceTime) + " s after PUT /prices/1)", settledEnd,
            priceEnd);
    const auto cost = [&](const std::string& what, Clock::time_point from, Clock::time_point to) {
        const double each = perAnswer(from, to);
        Emit(Row{
            "station: trivexd's processor time per GET /api/v1/dispensers answer through " + what,
            Fixed(each, 0) + " us",
            Fixed(cpu.Spent(from, to), 1) + " s of processor time (all its threads)",
            Fixed(settledCost, 0) + " us (settled)",
            Fixed(settledCost > 0 ? each / settledCost : 0.0, 3), "-", Verdict::Info});
    };
    cost("the start", start, startEnd);
    cost("a price change", settledEnd, priceEnd);
    Emit(Row{"station: resident memory of trivexd (VmRSS), 32 x 32, after the load",
             Fixed(rss, 1) + " MiB",
             "at start " + Fixed(rssAtStart, 1) + " MiB, peak (VmHWM) " + Fixed(hwm, 1) + " MiB",
             Fixed(kRssTargetMiB, 0) + " MiB", Fixed(hwm / kRssTargetMiB, 3), "<= 1 (peak)",
             hwm <= kRssTargetMiB ? Verdict::Ok : Verdict::Missed});
}

// Time of one durable commit of a sale's transition (synchronous=FULL, WAL), in the
// temporary folder's file system.
void JournalFigures() {
    TempDir folder("trivex-station-bench");
    trivex::station::Journal journal(folder.Path() / "journal.db");
    std::vector<double> times;
    times.reserve(kCommits);
    trivex::station::SaleRecord sale;
    sale.Line = 1;
    sale.Address = 1;
    sale.Nozzle = 1;
    sale.Grade = 1;
    sale.Product = "A-98";
    sale.Price = 5690;
    sale.PresetValue = 1000;
    for (int i = 0; i < kCommits; ++i) {
        const auto before = Clock::now();
        if (i % 3 == 0) {
            (void)journal.Write([&](trivex::station::JournalWriter& writer) {
                sale.Status = trivex::station::SaleStatus::Authorised;
                sale.IdempotencyKey = "bench-" + std::to_string(i);
                sale.Id = writer.InsertSale(sale);
                writer.AppendEvent("sale", {{"id", sale.Id}});
            });
        } else {
            (void)journal.Write([&](trivex::station::JournalWriter& writer) {
                sale.Status = i % 3 == 1 ? trivex::station::SaleStatus::Delivering
                                         : trivex::station::SaleStatus::Closed;
                writer.UpdateSale(sale);
                writer.AppendEvent("sale", {{"id", sale.Id}});
            });
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    const auto summary = trivex::bench::Summarise(times);
    Emit(Row{"journal: one transition's commit (sale row + event), synchronous=FULL, WAL",
             Fixed(summary.Median, 3) + " ms",
             Fixed(summary.Min, 3) + ".." + Fixed(summary.Max, 3) + " ms, p99 " +
                 Fixed(summary.P99, 3) + " (" + std::to_string(summary.Count) + " commits in " +
                 folder.Path().parent_path().string() + ")",
             "-", "-", "-", Verdict::Info});
}

}  // namespace

int main() {
    try {
        ::signal(SIGPIPE, SIG_IGN);
        JournalFigures();
        StationFigures();
    } catch (const std::exception& error) {
        std::cerr << "trivex_bench_station: " << error.what() << "\n";
        return 2;
    }
    return trivex::bench::AnyMissed() ? 1 : 0;
}
