// Figures of trivexd, the station service: the dispensers' list under a loopback load while
// 32 simulated lines of 32 dispensers poll, the service's resident memory in that run, and
// the time a durable journal commit takes on this disk.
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
constexpr auto kLoadTime = std::chrono::seconds(10);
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

void StationFigures() {
    TempDir folder("trivex-station-bench");
    const fs::path config = folder.Path() / "station.toml";
    trivex::bench::WriteStationConfig(config, folder.Path(), kLines, kDispensers);
    Service service(config, {"--simulate"}, true);
    const int port = service.WaitForPort();
    const std::string token = ReadToken(folder.Path() / "token");
    const httplib::Headers headers{{"Authorization", "Bearer " + token}};
    const double rssAtStart = StatusKiB(service.Pid(), "VmRSS") / 1024.0;

    // One answer first: the list is whole and the lines are polling.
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
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let every line start polling

    std::vector<std::vector<double>> latencies(kClients);
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    const auto start = Clock::now();
    const auto end = start + kLoadTime;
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
            while (Clock::now() < end) {
                received = 0;
                const auto before = Clock::now();
                const auto result = client.Get("/api/v1/dispensers", headers, count);
                const auto after = Clock::now();
                if (!result || result->status != 200 ||
                    result->get_header_value("Content-Length") != std::to_string(received)) {
                    failures.fetch_add(1);
                    continue;
                }
                latencies[static_cast<std::size_t>(i)].push_back(
                    std::chrono::duration<double, std::milli>(after - before).count());
            }
        });
    }
    for (auto& thread : clients) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& part : latencies) {
        all.insert(all.end(), part.begin(), part.end());
    }
    const auto summary = trivex::bench::Summarise(all);
    const double rate = static_cast<double>(all.size()) / seconds;
    const double rss = StatusKiB(service.Pid(), "VmRSS") / 1024.0;
    const double hwm = StatusKiB(service.Pid(), "VmHWM") / 1024.0;

    const std::string load = std::to_string(kClients) + " client threads, keep-alive, " +
                             Fixed(seconds, 1) + " s, " + std::to_string(bodyBytes) +
                             " B per answer";
    Emit(Row{"station: GET /api/v1/dispensers, 32 lines x 32 dispensers polling, requests/s",
             Fixed(rate, 0) + " /s", load, Fixed(kRateTarget, 0) + " /s",
             Fixed(rate / kRateTarget, 3), ">= 1",
             rate >= kRateTarget ? Verdict::Ok : Verdict::Missed});
    Emit(Row{"station: GET /api/v1/dispensers, latency p99", Fixed(summary.P99, 2) + " ms",
             "median " + Fixed(summary.Median, 2) + ", " + Fixed(summary.Min, 2) + ".." +
                 Fixed(summary.Max, 2) + " ms (" + std::to_string(summary.Count) + " requests, " +
                 std::to_string(failures.load()) + " failed)",
             Fixed(kP99TargetMs, 0) + " ms", Fixed(summary.P99 / kP99TargetMs, 3), "<= 1",
             summary.P99 <= kP99TargetMs && failures.load() == 0 ? Verdict::Ok : Verdict::Missed});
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
