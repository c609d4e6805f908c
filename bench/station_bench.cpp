// Figures of trivexd, the station service: the dispensers' list under a loopback load while
// 32 simulated lines of 32 dispensers poll (settled, and second by second through the lines'
// start and through a price change, against the settled rate), the service's resident memory
// in that run, and the time a durable journal commit takes on this disk.
//
// The service runs as its own process (trivexd --simulate with a generated configuration),
// as a station runs it; the load comes from this program's client threads over loopback.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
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

// The list's rate in bins of kBin: requests answered whole in each, from the tested clients'
// start (requests answered before it are not counted).
class Timeline {
public:
    explicit Timeline(Clock::time_point start) : FStart(start) {}
    void Count(Clock::time_point at) {
        if (at < FStart) {
            return;
        }
        const auto bin = static_cast<std::size_t>((at - FStart) / kBin);
        if (bin < FBins.size()) {
            FBins[bin].fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Requests per second in each whole bin of [from, to).
    [[nodiscard]] std::vector<double> Rates(Clock::time_point from, Clock::time_point to) const {
        std::vector<double> rates;
        const auto first =
            static_cast<std::size_t>((from - FStart + kBin - Clock::duration(1)) / kBin);
        const auto last = static_cast<std::size_t>((to - FStart) / kBin);
        for (std::size_t bin = first; bin < last && bin < FBins.size(); ++bin) {
            rates.push_back(static_cast<double>(FBins[bin].load()) /
                            std::chrono::duration<double>(kBin).count());
        }
        return rates;
    }

private:
    Clock::time_point FStart;
    std::array<std::atomic<uint64_t>, 1024> FBins{};
};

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
    httplib::Headers Headers{{"Authorization", "Bearer " + ReadToken(Folder.Path() / "token")}};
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

// kClients threads asking one station for the list until `end`, each on its own keep-alive
// connection, counting each whole answer in `timeline` and keeping the latencies of the
// answers that began and ended within [from, to).
class ListLoad {
public:
    ListLoad(const Station& station, Timeline& timeline, Clock::time_point end,
             Clock::time_point from, Clock::time_point to)
        : FLatencies(kClients) {
        FThreads.reserve(kClients);
        for (std::size_t i = 0; i < kClients; ++i) {
            FThreads.emplace_back([&, i, end, from, to] {
                // The body's bytes are counted as they come instead of kept, so that the
                // client's own copying is not measured.
                httplib::Client client("127.0.0.1", station.Port);
                client.set_keep_alive(true);
                std::size_t received = 0;
                const httplib::ContentReceiver count = [&received](const char* /*data*/,
                                                                   std::size_t length) {
                    received += length;
                    return true;
                };
                while (Clock::now() < end) {
                    received = 0;
                    const auto before = Clock::now();
                    const auto result = client.Get("/api/v1/dispensers", station.Headers, count);
                    const auto after = Clock::now();
                    if (!result || result->status != 200 ||
                        result->get_header_value("Content-Length") != std::to_string(received)) {
                        FFailures.fetch_add(1);
                        continue;
                    }
                    timeline.Count(after);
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

private:
    std::vector<std::vector<double>> FLatencies;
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
    if (!priceFailure.empty()) {
        throw std::runtime_error(priceFailure);
    }
    const auto summary = trivex::bench::Summarise(load.Latencies());
    const auto started = timeline.Rates(start, startEnd);
    const auto priced = timeline.Rates(settledEnd, priceEnd);
    const auto after = timeline.Rates(priceEnd, afterEnd);
    // The settled rate from both settled stretches, before the price change and after it: a
    // single stretch of a few seconds is itself a draw from the machine's swings.
    auto settled = timeline.Rates(startEnd, settledEnd);
    const std::size_t before = settled.size();
    settled.insert(settled.end(), after.begin(), after.end());
    const double rate = Median(settled);
    const double rss = StatusKiB(tested.Process->Pid(), "VmRSS") / 1024.0;
    const double hwm = StatusKiB(tested.Process->Pid(), "VmHWM") / 1024.0;
    // The whole timeline, for the log.
    std::cout << "requests/s, second by second from the clients' start (price change at "
              << std::chrono::duration_cast<std::chrono::seconds>(settledEnd - start).count()
              << " s):";
    for (const double each : timeline.Rates(start, afterEnd)) {
        std::cout << ' ' << Fixed(each, 0);
    }
    std::cout << std::endl;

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
    // The slowest second of a stretch against the settled rate.
    const auto through = [&](const std::string& what, const std::vector<double>& rates, bool held) {
        const double slowest = rates.empty() ? 0.0 : *std::min_element(rates.begin(), rates.end());
        const double ratio = rate > 0 ? slowest / rate : 0.0;
        Emit(Row{
            "station: GET /api/v1/dispensers through " + what + ", slowest second",
            Fixed(slowest, 0) + " /s",
            "median " + Fixed(Median(rates), 0) + " /s over " + std::to_string(rates.size()) + " s",
            Fixed(rate, 0) + " /s (settled)", Fixed(ratio, 3), ">= " + Fixed(kThroughTarget, 1),
            !held                                       ? Verdict::Info
            : ratio >= kThroughTarget && !rates.empty() ? Verdict::Ok
                                                        : Verdict::Missed});
    };
    through("the start (the first " + seconds(kStartTime) + " s)", started, true);
    through("a price change (the " + seconds(kPriceTime) + " s after PUT /prices/1)", priced, true);
    // What the measure gives when nothing changes, over as many seconds as the start's: the
    // two figures above mean little when this one is near their target (a machine busy with
    // other work).
    through("a settled stretch as long as the start's (the " + seconds(kAfterTime) +
                " s after the price change's; the measure's own swing)",
            after, false);
    // The service's processor time per answer in a stretch, against the settled stretch's.
    const auto perAnswer = [&](Clock::time_point from, Clock::time_point to) {
        const auto rates = timeline.Rates(from, to);
        double answers = 0;
        for (const double each : rates) {
            answers += each * std::chrono::duration<double>(kBin).count();
        }
        return answers > 0 ? cpu.Spent(from, to) * 1e6 / answers : 0.0;
    };
    const double settledCost = perAnswer(startEnd, settledEnd);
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
