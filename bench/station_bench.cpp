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
constexpr int kClients = 8;
// The clients' stretches: the lines' start, settled (the reference rate), a price change.
constexpr auto kStartTime = std::chrono::seconds(30);
constexpr auto kSettledTime = std::chrono::seconds(6);
constexpr auto kPriceTime = std::chrono::seconds(15);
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

// The list's rate in bins of kBin: requests answered whole in each, from the clients' start.
class Timeline {
public:
    explicit Timeline(Clock::time_point start) : FStart(start) {}
    void Count(Clock::time_point at) {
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

void StationFigures() {
    TempDir folder("trivex-station-bench");
    const fs::path config = folder.Path() / "station.toml";
    trivex::bench::WriteStationConfig(config, folder.Path(), kLines, kDispensers);
    Service service(config, {"--simulate"}, true);
    const int port = service.WaitForPort();
    const std::string token = ReadToken(folder.Path() / "token");
    const httplib::Headers headers{{"Authorization", "Bearer " + token}};
    const double rssAtStart = StatusKiB(service.Pid(), "VmRSS") / 1024.0;

    // One answer first: the list is whole (every dispenser's view is there).
    std::size_t bodyBytes = 0;
    {
        httplib::Client client("127.0.0.1", port);
        const auto result = client.Get("/api/v1/dispensers", headers);
        if (!result || result->status != 200) {
            throw std::runtime_error(
                "GET /api/v1/dispensers failed: " +
                (result ? std::to_string(result->status) : httplib::to_string(result.error())));
        }
        bodyBytes = result->body.size();
    }

    // The clients run from the service's start to the end: through the start of the lines
    // (every dispenser's view changes as its line first polls it), a settled stretch, and a
    // price change (every dispenser shows the price pending until it takes it).
    const auto start = Clock::now();
    const auto startEnd = start + kStartTime;
    const auto settledEnd = startEnd + kSettledTime;
    const auto priceEnd = settledEnd + kPriceTime;
    Timeline timeline(start);
    std::vector<std::vector<double>> latencies(kClients);
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // Each client keeps its connection and counts the body's bytes as they come
            // instead of keeping them, so that the client's own copying is not measured.
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            std::size_t received = 0;
            const httplib::ContentReceiver count = [&received](const char* /*data*/,
                                                               std::size_t length) {
                received += length;
                return true;
            };
            while (Clock::now() < priceEnd) {
                received = 0;
                const auto before = Clock::now();
                const auto result = client.Get("/api/v1/dispensers", headers, count);
                const auto after = Clock::now();
                if (!result || result->status != 200 ||
                    result->get_header_value("Content-Length") != std::to_string(received)) {
                    failures.fetch_add(1);
                    continue;
                }
                timeline.Count(after);
                if (before >= startEnd && after < settledEnd) {
                    latencies[static_cast<std::size_t>(i)].push_back(
                        std::chrono::duration<double, std::milli>(after - before).count());
                }
            }
        });
    }
    std::this_thread::sleep_until(settledEnd);
    std::string priceFailure;
    {
        httplib::Client client("127.0.0.1", port);
        const auto result =
            client.Put("/api/v1/prices/1", headers, R"({"price": 57.10})", "application/json");
        if (!result || result->status != 200) {
            priceFailure = "PUT /api/v1/prices/1 failed: " +
                           (result ? std::to_string(result->status) + " " + result->body
                                   : httplib::to_string(result.error()));
        }
    }
    for (auto& thread : clients) {
        thread.join();
    }
    if (!priceFailure.empty()) {
        throw std::runtime_error(priceFailure);
    }
    std::vector<double> all;
    for (const auto& part : latencies) {
        all.insert(all.end(), part.begin(), part.end());
    }
    const auto summary = trivex::bench::Summarise(all);
    const auto settled = timeline.Rates(startEnd, settledEnd);
    const double rate = Median(settled);
    const auto started = timeline.Rates(start, startEnd);
    const auto priced = timeline.Rates(settledEnd, priceEnd);
    const double rss = StatusKiB(service.Pid(), "VmRSS") / 1024.0;
    const double hwm = StatusKiB(service.Pid(), "VmHWM") / 1024.0;
    // The whole timeline, for the log.
    std::cout << "requests/s, second by second from the clients' start (price change at "
              << std::chrono::duration_cast<std::chrono::seconds>(settledEnd - start).count()
              << " s):";
    for (const double each : timeline.Rates(start, priceEnd)) {
        std::cout << ' ' << Fixed(each, 0);
    }
    std::cout << std::endl;

    const std::string load = std::to_string(kClients) + " client threads, keep-alive, " +
                             std::to_string(bodyBytes) + " B per answer";
    const auto seconds = [](auto duration) {
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    };
    Emit(
        Row{"station: GET /api/v1/dispensers, 32 lines x 32 dispensers polling, settled, "
            "requests/s",
            Fixed(rate, 0) + " /s",
            load + "; median of " + std::to_string(settled.size()) + " s from " +
                seconds(kStartTime) + " s after the start",
            Fixed(kRateTarget, 0) + " /s", Fixed(rate / kRateTarget, 3), ">= 1",
            rate >= kRateTarget ? Verdict::Ok : Verdict::Missed});
    Emit(Row{"station: GET /api/v1/dispensers, settled, latency p99", Fixed(summary.P99, 2) + " ms",
             "median " + Fixed(summary.Median, 2) + ", " + Fixed(summary.Min, 2) + ".." +
                 Fixed(summary.Max, 2) + " ms (" + std::to_string(summary.Count) + " requests, " +
                 std::to_string(failures.load()) + " failed in the whole run)",
             Fixed(kP99TargetMs, 0) + " ms", Fixed(summary.P99 / kP99TargetMs, 3), "<= 1",
             summary.P99 <= kP99TargetMs && failures.load() == 0 ? Verdict::Ok : Verdict::Missed});
    // The slowest second of a stretch against the settled rate.
    const auto through = [&](const std::string& what, const std::vector<double>& rates) {
        const double slowest = rates.empty() ? 0.0 : *std::min_element(rates.begin(), rates.end());
        const double ratio = rate > 0 ? slowest / rate : 0.0;
        Emit(Row{
            "station: GET /api/v1/dispensers through " + what + ", slowest second",
            Fixed(slowest, 0) + " /s",
            "median " + Fixed(Median(rates), 0) + " /s over " + std::to_string(rates.size()) + " s",
            Fixed(rate, 0) + " /s (settled)", Fixed(ratio, 3), ">= " + Fixed(kThroughTarget, 1),
            ratio >= kThroughTarget && !rates.empty() ? Verdict::Ok : Verdict::Missed});
    };
    through("the start (the first " + seconds(kStartTime) + " s)", started);
    through("a price change (the " + seconds(kPriceTime) + " s after PUT /prices/1)", priced);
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
