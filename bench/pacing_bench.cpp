// Pacing of the shipped library: libTrivex.so loaded with dlopen as a host loads it, its
// real 50 ms pause before every frame, through a port that answers at once. Every exchange
// is timed on the wall clock; the figures are its median and 99th percentile over the
// pause, and the heap allocations the library made meanwhile. A bare 50 ms sleep is timed
// after each exchange, so that the figures can be told apart from the machine's own sleep
// overshoot at that moment (a loaded machine wakes sleepers late).
//
//   trivex_bench_pacing [--library PATH] [--exchanges N] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/heap_counter.h"
#include "bench/support/immediate_port.h"
#include "bench/support/report.h"
#include "trivex/trivex.h"

#ifndef TRIVEX_LIBRARY
#define TRIVEX_LIBRARY "libTrivex.so.1"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using trivex::bench::CountArgument;
using trivex::bench::Emit;
using trivex::bench::Fixed;
using trivex::bench::Row;
using trivex::bench::Verdict;

constexpr double kPauseMs = 50.0;
constexpr double kMedianTarget = 1.01;
constexpr double kP99Target = 1.02;

struct Pacing {
    TGetDZ47 Factory = nullptr;
    int Exchanges = 200;
    std::vector<double> Milliseconds;  // wall time of each exchange
    std::vector<double> Reference;     // wall time of a bare 50 ms sleep after each exchange
    uint64_t Allocations = 0;          // during the timed exchanges
    bool Counted = false;              // the counter saw the library's own allocation
};

Pacing gPacing;

void BM_Pacing(benchmark::State& state) {
    trivex::bench::ImmediatePort port;
    const uint64_t beforeFactory = trivex::bench::Heap().Allocations;
    trivex::TDZ47* driver = gPacing.Factory(0, 0, &port);
    gPacing.Counted = trivex::bench::Heap().Allocations > beforeFactory;
    if (driver == nullptr) {
        state.SkipWithError("GetDZ47 returned no driver");
        return;
    }
    driver->PollStatus(1, 1);  // first call: lazy binding, page faults
    gPacing.Milliseconds.clear();
    gPacing.Milliseconds.reserve(static_cast<std::size_t>(gPacing.Exchanges));
    gPacing.Reference.clear();
    gPacing.Reference.reserve(static_cast<std::size_t>(gPacing.Exchanges));
    const uint64_t before = trivex::bench::Heap().Allocations;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(driver->PollStatus(1, 1));
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        gPacing.Milliseconds.push_back(took.count() * 1000.0);
        // The platform's own sleep, measured alongside: what the machine gives any 50 ms
        // pause at this moment, without the driver.
        state.PauseTiming();
        const Clock::time_point bare = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::chrono::duration<double> slept = Clock::now() - bare;
        gPacing.Reference.push_back(slept.count() * 1000.0);
        state.ResumeTiming();
    }
    gPacing.Allocations = trivex::bench::Heap().Allocations - before;
    trivex::TDZ47::Release(driver);
}

void EmitRatio(const std::string& figure, double ms, const trivex::bench::Summary& s,
               double target) {
    const double ratio = ms / kPauseMs;
    Emit(Row{figure, Fixed(ms, 3) + " ms",
             Fixed(s.Min, 3) + ".." + Fixed(s.Max, 3) + " ms (" + std::to_string(s.Count) +
                 " exchanges)",
             Fixed(kPauseMs, 0) + " ms pause", Fixed(ratio, 4), "<= " + Fixed(target, 2),
             ratio <= target ? Verdict::Ok : Verdict::Missed});
}

}  // namespace

int main(int argc, char** argv) {
    std::string library = TRIVEX_LIBRARY;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--library" && i + 1 < argc) {
            library = argv[++i];
        } else if (arg == "--exchanges" && i + 1 < argc) {
            gPacing.Exchanges = CountArgument(argv[++i], gPacing.Exchanges);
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
                     "trivex_bench_pacing: cannot load %s (%s); build the Trivex target or give "
                     "its path with --library\n",
                     library.c_str(), dlerror());
        return 2;
    }
    gPacing.Factory = reinterpret_cast<TGetDZ47>(dlsym(handle, "GetDZ47"));
    if (gPacing.Factory == nullptr) {
        std::fprintf(stderr, "trivex_bench_pacing: %s exports no GetDZ47; is it the driver?\n",
                     library.c_str());
        return 2;
    }

    benchmark::RegisterBenchmark("shipped library: PollStatus through an immediate port", BM_Pacing)
        ->Iterations(gPacing.Exchanges)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    trivex::bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const trivex::bench::Summary s = trivex::bench::Summarise(gPacing.Milliseconds);
    if (s.Count == 0) {
        Emit(Row{"pacing: wall time per exchange (shipped library)", "no exchange ran", "-", "-",
                 "-", "-", Verdict::Missed});
        return 1;
    }
    EmitRatio("pacing: wall time per exchange, median (shipped library, real pause)", s.Median, s,
              kMedianTarget);
    EmitRatio("pacing: wall time per exchange, 99th percentile", s.P99, s, kP99Target);
    const trivex::bench::Summary bare = trivex::bench::Summarise(gPacing.Reference);
    const std::string bareSpread = Fixed(bare.Min, 3) + ".." + Fixed(bare.Max, 3) + " ms (" +
                                   std::to_string(bare.Count) + " sleeps)";
    Emit(Row{"pacing reference: bare sleep_for(50 ms) between them, median",
             Fixed(bare.Median, 3) + " ms", bareSpread, Fixed(kPauseMs, 0) + " ms",
             Fixed(bare.Median / kPauseMs, 4), "-", Verdict::Info});
    Emit(Row{"pacing reference: bare sleep_for(50 ms), 99th percentile", Fixed(bare.P99, 3) + " ms",
             bareSpread, Fixed(kPauseMs, 0) + " ms", Fixed(bare.P99 / kPauseMs, 4), "-",
             Verdict::Info});
    if (!gPacing.Counted) {
        Emit(Row{"heap allocations in those exchanges (shipped library)",
                 "not measured: the library's operator new bypasses the counter", "-", "-", "-",
                 "0", Verdict::Missed});
        return 1;
    }
    Emit(Row{"heap allocations in those exchanges (shipped library)",
             std::to_string(gPacing.Allocations) + " in " + std::to_string(s.Count) + " exchanges",
             "-", "-", "-", "0", gPacing.Allocations == 0 ? Verdict::Ok : Verdict::Missed});
    // The library stays loaded: the driver has no code to run at unload, and a host keeps it.
    return trivex::bench::AnyMissed() ? 1 : 0;
}
