// The serial path: the shipped library (dlopen, real pause) through the POSIX serial port
// against simulated dispensers with wire timing at 2400 baud on pseudo-terminals.
//  - one line: wall time per exchange over its floor, the pause plus two frames on the wire
//    plus the simulator's turnaround;
//  - 32 lines driven from 32 threads by one driver object: polls per second against 32
//    times the one-line rate;
//  - the memory of that 32-line run;
//  - every station shape (1 and 32 lines of 1, 2, 4 and 32 dispensers, each line polling its
//    dispensers in turn): polls per second per line against the line's limit, one exchange
//    per floor.
//
//   trivex_bench_line [--library PATH] [--polls N] [--shape-polls N] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/heap_counter.h"
#include "bench/support/report.h"
#include "serial/serial_port.h"
#include "simulator/simulator.h"
#include "trivex/trivex.h"

#ifndef TRIVEX_LIBRARY
#define TRIVEX_LIBRARY "libTrivex.so.1"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trivex::bench::CountArgument;
using trivex::bench::Emit;
using trivex::bench::Fixed;
using trivex::bench::Row;
using trivex::bench::Verdict;

constexpr unsigned kBaud = 2400;
constexpr auto kTurnaround = 5ms;
constexpr double kPauseMs = 50.0;
constexpr double kBitsPerByte = 10.0;
// The floor of one exchange: the pause, 8 bytes each way, the dispenser's turnaround.
constexpr double kFloorMs = kPauseMs + 2.0 * 8.0 * kBitsPerByte * 1000.0 / kBaud +
                            std::chrono::duration<double, std::milli>(kTurnaround).count();
constexpr double kLatencyTarget = 1.02;
constexpr double kScaleTarget = 0.95;
constexpr uint32_t kLines = 32;
constexpr double kShapeTarget = 0.995;

TGetDZ47 gFactory = nullptr;
int gPolls = 40;
int gShapePolls = 96;  // per line, in each shape

struct DriverDeleter {
    void operator()(trivex::TDZ47* driver) const noexcept { trivex::TDZ47::Release(driver); }
};
using DriverPtr = std::unique_ptr<trivex::TDZ47, DriverDeleter>;

// Simulated lines, a serial port holding one channel per line, and one driver over it.
class Station {
public:
    explicit Station(uint32_t lines, uint32_t dispensers = 2) {
        for (uint32_t channel = 1; channel <= lines; ++channel) {
            trivex::sim::Options options;
            options.Addresses = {1, 2};  // the channel's init goes to addresses 1 and 2
            for (uint32_t address = 3; address <= dispensers; ++address) {
                options.Addresses.push_back(address);
            }
            options.WireTiming = true;
            options.Baud = kBaud;
            options.Turnaround = kTurnaround;
            auto sim = std::make_unique<trivex::sim::Simulator>(options);
            const trivex::sim::Error error = sim->Start();
            if (error != trivex::sim::Error::None) {
                FError = "simulator " + std::to_string(channel) + ": " +
                         std::string(trivex::sim::ErrorMessage(error)) + " (" +
                         sim->LastSystemError() + ")";
                return;
            }
            trivex::serial::LineOptions line;
            line.Device = sim->DevicePath();
            FPort.AddLine(channel, line);
            FSims.push_back(std::move(sim));
        }
        FDriver.reset(gFactory(0, 0, &FPort));
        if (!FDriver) {
            FError = "GetDZ47 returned no driver";
        }
    }

    [[nodiscard]] const std::string& Error() const noexcept { return FError; }
    [[nodiscard]] trivex::TDZ47& Driver() const noexcept { return *FDriver; }
    [[nodiscard]] trivex::serial::SerialPort& Port() noexcept { return FPort; }

private:
    std::vector<std::unique_ptr<trivex::sim::Simulator>> FSims;
    trivex::serial::SerialPort FPort;
    DriverPtr FDriver;
    std::string FError;
};

// What the port's trace saw on one channel during the timed polls. Kept on the polling
// thread (the hook runs there), in room reserved before the polls, so it allocates nothing.
struct TraceTimes {
    Clock::time_point Out;  // the last request had left
    Clock::time_point In;   // the last answer was complete
    bool Recording = false;
    // Each exchange's time from the answer before to its request leaving, less the 50 ms
    // pause: the driver's work, the pause's overshoot and the port's work before the write.
    std::vector<double> HostGaps;
    // Each exchange's request leaving to its answer complete, less the wire and the
    // dispenser's turnaround: the simulator's and the port's wake-ups.
    std::vector<double> LineExtras;

    void Reserve(std::size_t polls) {
        HostGaps.reserve(polls);
        LineExtras.reserve(polls);
    }
    void Start() {
        HostGaps.clear();
        LineExtras.clear();
        Out = In = Clock::time_point{};
        Recording = true;
    }
    void See(const trivex::serial::TraceEvent& event) {
        using Ms = std::chrono::duration<double, std::milli>;
        if (event.Dir == trivex::serial::Direction::Out) {
            if (Recording && In != Clock::time_point{} && HostGaps.size() < HostGaps.capacity()) {
                HostGaps.push_back(Ms(event.Time - In).count() - kPauseMs);
            }
            Out = event.Time;
        } else if (event.Dir == trivex::serial::Direction::In) {
            if (Recording && Out != Clock::time_point{} &&
                LineExtras.size() < LineExtras.capacity()) {
                LineExtras.push_back(Ms(event.Time - Out).count() - (kFloorMs - kPauseMs));
            }
            In = event.Time;
        }
    }
};

// Opens the channel and polls it; the exchanges' wall times in ms, or the failure.
struct Polling {
    std::vector<double> Milliseconds;
    // With a trace: each exchange's wall time less its time on the line (request out to
    // answer in) and less the 50 ms pause: what the driver, the port and the pause's
    // overshoot add.
    std::vector<double> HostMilliseconds;
    TraceTimes* Trace = nullptr;
    uint64_t Allocations = 0;  // on the polling thread, during the timed polls
    std::string Failure;
};

// Polls addresses 1 to dispensers in turn.
void PollLine(trivex::TDZ47& driver, uint32_t channel, int polls, uint32_t dispensers,
              std::latch* start, Polling& out) {
    try {
        driver.OpenChannel(channel);
        driver.PollStatus(channel, 1);  // the first exchange: lazy binding, page faults
    } catch (const std::exception& error) {
        out.Failure = "opening channel " + std::to_string(channel) + ": " + error.what();
    }
    if (start != nullptr) {
        start->arrive_and_wait();
    }
    if (!out.Failure.empty()) {
        return;
    }
    out.Milliseconds.reserve(static_cast<std::size_t>(polls));
    out.HostMilliseconds.reserve(static_cast<std::size_t>(polls));
    if (out.Trace != nullptr) {
        out.Trace->Start();
    }
    const uint64_t before = trivex::bench::ThreadAllocations();
    try {
        for (int i = 0; i < polls; ++i) {
            const Clock::time_point begin = Clock::now();
            const auto address = 1U + static_cast<uint32_t>(i) % dispensers;
            benchmark::DoNotOptimize(driver.PollStatus(channel, address));
            const std::chrono::duration<double, std::milli> took = Clock::now() - begin;
            out.Milliseconds.push_back(took.count());
            if (out.Trace != nullptr) {
                const std::chrono::duration<double, std::milli> onLine =
                    out.Trace->In - out.Trace->Out;
                out.HostMilliseconds.push_back(took.count() - onLine.count() - kPauseMs);
            }
        }
    } catch (const std::exception& error) {
        out.Failure = "polling channel " + std::to_string(channel) + ": " + error.what();
    }
    out.Allocations = trivex::bench::ThreadAllocations() - before;
    if (out.Trace != nullptr) {
        out.Trace->Recording = false;
    }
}

struct LineRun {
    std::string Failure;
    std::vector<double> Milliseconds;      // every exchange of every line
    std::vector<double> HostMilliseconds;  // see Polling
    std::vector<double> HostGaps;          // every line's: see TraceTimes
    std::vector<double> LineExtras;
    double Seconds = 0;  // wall time from the common start to the last poll
    uint64_t Polls = 0;
    uint64_t Allocations = 0;  // on the polling threads
    uint64_t Retries = 0;      // the port's, over all lines
    uint64_t Timeouts = 0;
    // Memory of the run (set for the 32-line run).
    uint64_t ResidentPeak = 0;
    uint64_t ResidentAtStart = 0;
    int64_t HeapPeakAbove = 0;
};

LineRun RunLines(uint32_t lines, int polls, uint32_t dispensers = 1) {
    LineRun run;
    trivex::bench::ResetResidentPeak();
    trivex::bench::ResetHeapPeak();
    run.ResidentAtStart = trivex::bench::Resident().Current;
    const int64_t heapAtStart = trivex::bench::Heap().BytesInUse;
    {
        Station station(lines, std::max(dispensers, 2U));
        if (!station.Error().empty()) {
            run.Failure = station.Error();
            return run;
        }
        std::vector<Polling> results(lines);
        // The port's trace tells each line's time on the wire from the host's own.
        std::vector<TraceTimes> traces(lines);
        for (uint32_t channel = 1; channel <= lines; ++channel) {
            traces[channel - 1].Reserve(static_cast<std::size_t>(polls));
            results[channel - 1].Trace = &traces[channel - 1];
        }
        station.Port().SetTraceHook([&traces](const trivex::serial::TraceEvent& event) {
            if (event.Channel >= 1 && event.Channel <= traces.size()) {
                traces[event.Channel - 1].See(event);
            }
        });
        std::latch start(static_cast<std::ptrdiff_t>(lines) + 1);
        std::vector<std::thread> threads;
        threads.reserve(lines);
        for (uint32_t channel = 1; channel <= lines; ++channel) {
            threads.emplace_back(PollLine, std::ref(station.Driver()), channel, polls, dispensers,
                                 &start, std::ref(results[channel - 1]));
        }
        start.arrive_and_wait();
        const Clock::time_point begin = Clock::now();
        for (auto& thread : threads) {
            thread.join();
        }
        run.Seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        station.Port().SetTraceHook({});
        run.ResidentPeak = trivex::bench::Resident().Peak;
        run.HeapPeakAbove = trivex::bench::Heap().PeakBytes - heapAtStart;
        for (uint32_t channel = 1; channel <= lines; ++channel) {
            const Polling& result = results[channel - 1];
            if (!result.Failure.empty() && run.Failure.empty()) {
                run.Failure = result.Failure;
            }
            run.Milliseconds.insert(run.Milliseconds.end(), result.Milliseconds.begin(),
                                    result.Milliseconds.end());
            run.Allocations += result.Allocations;
            run.HostMilliseconds.insert(run.HostMilliseconds.end(), result.HostMilliseconds.begin(),
                                        result.HostMilliseconds.end());
            const TraceTimes& trace = traces[channel - 1];
            run.HostGaps.insert(run.HostGaps.end(), trace.HostGaps.begin(), trace.HostGaps.end());
            run.LineExtras.insert(run.LineExtras.end(), trace.LineExtras.begin(),
                                  trace.LineExtras.end());
            const trivex::serial::ChannelHealth health = station.Port().Health(channel);
            run.Retries += health.Retries;
            run.Timeouts += health.Timeouts;
        }
        run.Polls = run.Milliseconds.size();
    }
    return run;
}

LineRun gOne;
LineRun gMany;

struct Shape {
    uint32_t Lines;
    uint32_t Dispensers;
    LineRun Run;
};
std::vector<Shape> gShapes{{1, 1, {}},  {1, 2, {}},  {1, 4, {}},  {1, 32, {}},
                           {32, 1, {}}, {32, 2, {}}, {32, 4, {}}, {32, 32, {}}};

void BM_Shape(benchmark::State& state, Shape* shape) {
    for (auto _ : state) {
        shape->Run = RunLines(shape->Lines, gShapePolls, shape->Dispensers);
        state.SetIterationTime(shape->Run.Seconds);
    }
    if (!shape->Run.Failure.empty()) {
        state.SkipWithError(shape->Run.Failure.c_str());
    }
}

void BM_Line(benchmark::State& state, uint32_t lines, LineRun* out) {
    for (auto _ : state) {
        *out = RunLines(lines, gPolls);
        state.SetIterationTime(out->Seconds);
    }
    if (!out->Failure.empty()) {
        state.SkipWithError(out->Failure.c_str());
        return;
    }
    state.counters["polls/s"] =
        benchmark::Counter(static_cast<double>(out->Polls) / std::max(out->Seconds, 1e-9));
}

std::string Megabytes(uint64_t bytes) { return Fixed(static_cast<double>(bytes) / 1048576.0, 1); }

// Each line's polls per second against one exchange per floor: the line's limit.
void EmitShapes() {
    const double limit = 1000.0 / kFloorMs;
    for (const Shape& shape : gShapes) {
        const std::string name =
            "serial: polls per second per line, " + std::to_string(shape.Lines) + " line" +
            (shape.Lines > 1 ? "s" : "") + " x " + std::to_string(shape.Dispensers) + " dispenser" +
            (shape.Dispensers > 1 ? "s" : "");
        const LineRun& run = shape.Run;
        if (!run.Failure.empty() || run.Polls == 0 || run.Seconds <= 0) {
            Emit(Row{name, "failed: " + run.Failure, "-", "-", "-", "-", Verdict::Missed});
            continue;
        }
        const double rate = static_cast<double>(run.Polls) / run.Seconds / shape.Lines;
        const double ratio = rate / limit;
        const trivex::bench::Summary s = trivex::bench::Summarise(run.Milliseconds);
        Emit(Row{name, Fixed(rate, 3) + " /s",
                 "exchange median " + Fixed(s.Median, 2) + " ms, p99 " + Fixed(s.P99, 2) + " (" +
                     std::to_string(s.Count) + "), retries " + std::to_string(run.Retries),
                 "line limit " + Fixed(limit, 3) + " /s (1 / " + Fixed(kFloorMs, 2) + " ms)",
                 Fixed(ratio, 4), ">= " + Fixed(kShapeTarget, 3),
                 ratio >= kShapeTarget ? Verdict::Ok : Verdict::Missed});
        // Where an exchange's time beyond its floor goes, in microseconds.
        const auto micros = [](const std::vector<double>& gaps) {
            const trivex::bench::Summary g = trivex::bench::Summarise(gaps);
            return Fixed(g.Median * 1000.0, 0) + " us (p99 " + Fixed(g.P99 * 1000.0, 0) + ", max " +
                   Fixed(g.Max * 1000.0, 0) + ")";
        };
        const trivex::bench::Summary extra = trivex::bench::Summarise(run.LineExtras);
        const trivex::bench::Summary host = trivex::bench::Summarise(run.HostGaps);
        Emit(
            Row{"  where the time beyond the floor goes: answer in to next request out, less "
                "the 50 ms pause",
                micros(run.HostGaps),
                "request out to answer in, less wire and turnaround: " + micros(run.LineExtras),
                "floor " + Fixed(kFloorMs, 2) + " ms",
                Fixed((host.Median + extra.Median) / kFloorMs, 4), "-", Verdict::Info});
    }
}

void EmitFigures() {
    if (!gOne.Failure.empty() || gOne.Polls == 0) {
        Emit(Row{"serial: 1 line at 2400 baud", "failed: " + gOne.Failure, "-", "-", "-", "-",
                 Verdict::Missed});
    } else {
        const trivex::bench::Summary s = trivex::bench::Summarise(gOne.Milliseconds);
        const double ratio = s.Median / kFloorMs;
        const std::string spread = Fixed(s.Min, 2) + ".." + Fixed(s.Max, 2) + " ms (" +
                                   std::to_string(s.Count) + " exchanges, p99 " + Fixed(s.P99, 2) +
                                   ")";
        Emit(Row{"serial: wall time per exchange, 1 line, 2400 baud, median",
                 Fixed(s.Median, 2) + " ms", spread,
                 "floor " + Fixed(kFloorMs, 2) + " ms (50 + 2 x 33.33 + 5)", Fixed(ratio, 4),
                 "<= " + Fixed(kLatencyTarget, 2),
                 ratio <= kLatencyTarget ? Verdict::Ok : Verdict::Missed});
        const trivex::bench::Summary host = trivex::bench::Summarise(gOne.HostMilliseconds);
        Emit(Row{
            "serial: host's part of an exchange besides pause and line (driver, port, "
            "sleep overshoot)",
            Fixed(host.Median, 3) + " ms", Fixed(host.Min, 3) + ".." + Fixed(host.Max, 3) + " ms",
            "floor " + Fixed(kFloorMs, 2) + " ms", Fixed(host.Median / kFloorMs, 4), "-",
            Verdict::Info});
        Emit(Row{"serial: port retries / timeouts in that run",
                 std::to_string(gOne.Retries) + " / " + std::to_string(gOne.Timeouts), "-", "-",
                 "-", "-", Verdict::Info});
        Emit(Row{
            "serial: heap allocations on the host's thread (driver + port), 1 line",
            std::to_string(gOne.Allocations) + " in " + std::to_string(gOne.Polls) + " exchanges",
            "-", "-", "-", "0", gOne.Allocations == 0 ? Verdict::Ok : Verdict::Missed});
    }
    if (!gMany.Failure.empty() || gMany.Polls == 0 || gOne.Polls == 0) {
        Emit(Row{"serial: 32 lines from 32 threads", "failed: " + gMany.Failure, "-", "-", "-", "-",
                 Verdict::Missed});
        return;
    }
    const double rateOne = static_cast<double>(gOne.Polls) / gOne.Seconds;
    const double rateMany = static_cast<double>(gMany.Polls) / gMany.Seconds;
    const double ratio = rateMany / (kLines * rateOne);
    const trivex::bench::Summary s = trivex::bench::Summarise(gMany.Milliseconds);
    Emit(Row{"serial: polls per second, 32 lines from 32 threads, one driver",
             Fixed(rateMany, 1) + " /s",
             "exchange median " + Fixed(s.Median, 2) + " ms, " + Fixed(s.Min, 2) + ".." +
                 Fixed(s.Max, 2) + " (" + std::to_string(s.Count) + ")",
             "32 x " + Fixed(rateOne, 2) + " /s (1 line)", Fixed(ratio, 4),
             ">= " + Fixed(kScaleTarget, 2),
             ratio >= kScaleTarget ? Verdict::Ok : Verdict::Missed});
    Emit(Row{"serial: port retries / timeouts in the 32-line run",
             std::to_string(gMany.Retries) + " / " + std::to_string(gMany.Timeouts), "-", "-", "-",
             "-", Verdict::Info});
    Emit(
        Row{"serial: heap allocations on the host's threads (driver + port), 32 lines",
            std::to_string(gMany.Allocations) + " in " + std::to_string(gMany.Polls) + " exchanges",
            "-", "-", "-", "0", gMany.Allocations == 0 ? Verdict::Ok : Verdict::Missed});
    constexpr double kTables = 37408.0;  // the driver's tables (trivex_bench_cpu derives it)
    Emit(Row{"memory: resident peak (VmHWM) of the 32-line run, whole process",
             Megabytes(gMany.ResidentPeak) + " MiB",
             "at its start " + Megabytes(gMany.ResidentAtStart) + " MiB", "tables 37408 B",
             Fixed(static_cast<double>(gMany.ResidentPeak) / kTables, 1), "-", Verdict::Info});
    Emit(Row{"memory: heap peak of the 32-line run (driver, port, 32 simulators)",
             std::to_string(gMany.HeapPeakAbove) + " B", "-", "tables 37408 B",
             Fixed(static_cast<double>(gMany.HeapPeakAbove) / kTables, 2), "-", Verdict::Info});
}

}  // namespace

int main(int argc, char** argv) {
    std::string library = TRIVEX_LIBRARY;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else if (arg == "--polls" && i + 1 < argc) {
            gPolls = CountArgument(argv[++i], gPolls);
        } else if (arg == "--shape-polls" && i + 1 < argc) {
            gShapePolls = CountArgument(argv[++i], gShapePolls);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) {
        return 2;
    }
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr,
                     "trivex_bench_line: cannot load %s (%s); build the Trivex target or give "
                     "its path with --library\n",
                     library.c_str(), dlerror());
        return 2;
    }
    gFactory = reinterpret_cast<TGetDZ47>(dlsym(handle, "GetDZ47"));
    if (gFactory == nullptr) {
        std::fprintf(stderr, "trivex_bench_line: %s exports no GetDZ47; is it the driver?\n",
                     library.c_str());
        return 2;
    }

    benchmark::RegisterBenchmark("serial, 1 line, 2400 baud", BM_Line, 1U, &gOne)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("serial, 32 lines, 32 threads, one driver", BM_Line, kLines,
                                 &gMany)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (Shape& shape : gShapes) {
        const std::string name = "serial, shape " + std::to_string(shape.Lines) + " x " +
                                 std::to_string(shape.Dispensers);
        benchmark::RegisterBenchmark(name.c_str(), BM_Shape, &shape)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    trivex::bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    EmitFigures();
    EmitShapes();
    return trivex::bench::AnyMissed() ? 1 : 0;
}
