// CPU, heap and size figures of the driver with its pause returning at once (the test seam:
// this program links the driver's code with bench/noop_pause.cpp), through a port that
// answers every transfer at once.
//
//   trivex_bench_cpu                 all figures, as @row lines for bench/run.sh
//   trivex_bench_cpu --allocations   only the heap check of every operation (no timing);
//                                    exits non-zero when a success path allocates
// Google Benchmark's own flags (--benchmark_filter=...) are accepted too.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/heap_counter.h"
#include "bench/support/immediate_port.h"
#include "bench/support/report.h"
#include "driver/driver.h"
#include "link/frame.h"
#include "trivex/trivex.h"

namespace {

using trivex::TDZ47;
using trivex::bench::Emit;
using trivex::bench::Fixed;
using trivex::bench::Heap;
using trivex::bench::ImmediatePort;
using trivex::bench::Row;
using trivex::bench::Verdict;

// What a dispenser answers to a totals read of nozzle 1: the request, then counter 1's high
// and low half, then idle.
const std::array<trivex::link::TFrame, 5>& TotalsAnswers() {
    static const std::array<trivex::link::TFrame, 5> answers = [] {
        auto frame = [](uint8_t d2, uint8_t d3, uint8_t d4) {
            const std::array<uint8_t, 4> data{0x31, d2, d3, d4};
            return trivex::link::BuildFrame(data.data(), data.size());
        };
        return std::array{frame(0, 0, 0), frame(0xB1, 0x12, 0x34), frame(0xB2, 0x56, 0x78),
                          frame(0, 0, 0), frame(0, 0, 0)};
    }();
    return answers;
}

// The whole-poll budget: the driver's CPU per exchange besides the pause.
constexpr double kPollBudgetNs = 100.0;
// Calls per operation in the heap check (after three warm-up calls).
constexpr int kHeapCalls = 1000;

// A driver made by the factory over an immediate port, with somewhere to put its results.
struct Bench {
    ImmediatePort Port;
    TDZ47* Driver = nullptr;
    trivex::TShortString Text{};
    trivex::TStatusRecord Record{};
    double Volume = 0;
    double Money = 0;
    double Total = 0;
    double MoneyTotal = 0;
    uint32_t Feature = 0;

    Bench() : Driver(GetDZ47(0, 0, &Port)) {
        if (Driver == nullptr) {
            std::fputs("trivex_bench_cpu: GetDZ47 returned no driver\n", stderr);
            std::exit(2);
        }
    }
    ~Bench() { TDZ47::Release(Driver); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;
    Bench(Bench&&) = delete;
    Bench& operator=(Bench&&) = delete;
};

// One operation of the table, called as a host calls it, on its success path.
struct Slot {
    int Number = 0;
    const char* Name = "";
    void (*Call)(Bench&) = nullptr;
    bool RaisesByDesign = false;
};

// clang-format off
const std::array kSlots{
    Slot{0, "Reserved", [](Bench& b) { b.Driver->Reserved(); }, true},
    Slot{1, "GetDriverInfo", [](Bench& b) { b.Driver->GetDriverInfo(b.Text); }},
    Slot{2, "SetLinkMode", [](Bench& b) { b.Driver->SetLinkMode(1, 1); }},
    Slot{3, "GetLinkMode", [](Bench& b) { benchmark::DoNotOptimize(b.Driver->GetLinkMode(1)); }},
    Slot{4, "StopDispenser", [](Bench& b) { b.Driver->StopDispenser(1, 1, 0); }},
    Slot{5, "NoOp5", [](Bench& b) { b.Driver->NoOp5(0); }},
    Slot{6, "CloseDelivery", [](Bench& b) { b.Driver->CloseDelivery(1, 1, b.Volume, b.Money); }},
    Slot{7, "ReadTotals (request + 4 polls)",
         [](Bench& b) {
             b.Port.Sequence(1, TotalsAnswers());
             b.Driver->ReadTotals(1, 1, 1, b.Total, b.MoneyTotal, 0, 0);
         }},
    Slot{8, "ProgramCounters (2 frames)", [](Bench& b) {
             const double value = 12345678;
             b.Driver->ProgramCounters(1, 1, 1, value, 0, 0, 0);
         }},
    Slot{9, "GetDelivery", [](Bench& b) { b.Volume = b.Driver->GetDelivery(1, 1, b.Money); }},
    Slot{10, "PollStatus", [](Bench& b) { benchmark::DoNotOptimize(b.Driver->PollStatus(1, 1)); }},
    Slot{11, "SetPrice (3 frames)", [](Bench& b) { b.Driver->SetPrice(1, 1, 1, 0, 0, 45.67); }},
    Slot{12, "NoOp12", [](Bench& b) { b.Driver->NoOp12(0, 0, 0); }},
    Slot{13, "PresetVolume", [](Bench& b) { b.Driver->PresetVolume(1, 1, 2, 0, 123.45); }},
    Slot{14, "PresetMoney (2 frames)", [](Bench& b) { b.Driver->PresetMoney(1, 1, 3, 0, 1234.56); }},
    Slot{15, "StartFirstNozzle (2 frames)", [](Bench& b) { b.Driver->StartFirstNozzle(1, 1, 0); }},
    Slot{16, "OpenChannel (2 inits)", [](Bench& b) { b.Driver->OpenChannel(1); }},
    Slot{17, "NoOp17", [](Bench& b) { b.Driver->NoOp17(0, 0, 0); }},
    Slot{18, "NoOp18", [](Bench& b) { b.Driver->NoOp18(0, 0, 0, 0); }},
    Slot{19, "StartDispenser (2 frames)", [](Bench& b) { b.Driver->StartDispenser(1, 1, 2, 0); }},
    Slot{20, "QueryFeature", [](Bench& b) {
             benchmark::DoNotOptimize(b.Driver->QueryFeature(1, b.Feature));
         }},
    Slot{21, "ReadStatusRecord", [](Bench& b) { b.Driver->ReadStatusRecord(1, 1, 0, b.Record); }},
    Slot{21, "ReadStatusRecord, line came back (poll, init, poll)", [](Bench& b) {
             b.Port.LinkModeOnce(1, 2);
             b.Driver->ReadStatusRecord(1, 1, 0, b.Record);
         }},
    Slot{22, "StopDispenserAlt", [](Bench& b) { b.Driver->StopDispenserAlt(1, 1, 0, 7); }},
    Slot{23, "StopDispenserAlt2", [](Bench& b) { b.Driver->StopDispenserAlt2(1, 1, 0, 7); }},
};
// clang-format on

std::string SlotName(const Slot& slot) {
    return "slot " + std::to_string(slot.Number) + " " + slot.Name;
}

// Calls the operation; an operation that raises by design is caught here.
void CallSlot(const Slot& slot, Bench& bench) {
    if (!slot.RaisesByDesign) {
        slot.Call(bench);
        return;
    }
    try {
        slot.Call(bench);
    } catch (const trivex::Exception&) {
        benchmark::ClobberMemory();
    }
}

// --- heap ---------------------------------------------------------------------------------

// Allocations made by kHeapCalls calls of once(bench) on a driver made beforehand.
template <typename Once>
uint64_t AllocationsOf(Once once) {
    Bench bench;
    for (int i = 0; i < 3; ++i) {
        once(bench);
    }
    const uint64_t before = Heap().Allocations;
    for (int i = 0; i < kHeapCalls; ++i) {
        once(bench);
    }
    return Heap().Allocations - before;
}

// Allocations of an operation that is expected to raise: the exception is caught.
template <typename Call>
uint64_t AllocationsOfRaising(Call call) {
    return AllocationsOf([&](Bench& bench) {
        try {
            call(bench);
        } catch (const trivex::Exception&) {
            benchmark::ClobberMemory();
        }
    });
}

// The counter must see an allocation it is shown, or every zero below means nothing.
bool HeapCounterWorks() {
    const uint64_t before = Heap().Allocations;
    void* block = ::operator new(24);
    const uint64_t after = Heap().Allocations;
    ::operator delete(block);
    return after == before + 1;
}

struct HeapResult {
    const Slot* Of;
    uint64_t Allocations;
};

std::vector<HeapResult> HeapCheck() {
    std::vector<HeapResult> results;
    results.reserve(kSlots.size());
    for (const Slot& slot : kSlots) {
        results.push_back(
            HeapResult{&slot, AllocationsOf([&slot](Bench& bench) { CallSlot(slot, bench); })});
    }
    return results;
}

// A refusal: PollStatus on channel 0 raises EArgument with its message.
uint64_t RefusalAllocations() {
    return AllocationsOfRaising([](Bench& b) { b.Driver->PollStatus(0, 1); });
}

// A failure on the line: the port reports result 2 for every transfer.
uint64_t FailureAllocations() {
    return AllocationsOfRaising([](Bench& b) {
        b.Port.FailWith(1, 2);
        b.Driver->StopDispenser(1, 1, 0);
    });
}

int RunHeapCheckOnly() {
    if (!HeapCounterWorks()) {
        std::fputs(
            "heap check: the replaced operator new is not in effect in this build; "
            "check that bench/support/heap_counter.cpp is linked into the program\n",
            stderr);
        return 2;
    }
    int failures = 0;
    for (const HeapResult& result : HeapCheck()) {
        const bool bad = !result.Of->RaisesByDesign && result.Allocations != 0;
        std::printf("%-60s %6llu allocations in %d calls%s\n", SlotName(*result.Of).c_str(),
                    static_cast<unsigned long long>(result.Allocations), kHeapCalls,
                    bad                         ? "  <- allocates after construction"
                    : result.Of->RaisesByDesign ? "  (raises by design, not counted)"
                                                : "");
        failures += bad ? 1 : 0;
    }
    if (failures != 0) {
        std::printf(
            "%d operation(s) allocate on their success path after construction: see "
            "above, and find the allocation with a debugger breakpoint on operator new\n",
            failures);
        return 1;
    }
    std::puts("every operation's success path runs without a heap allocation");
    return 0;
}

// --- CPU ----------------------------------------------------------------------------------

constexpr int kRepetitions = 15;
constexpr double kMinTime = 0.05;  // seconds per repetition
constexpr int kSlotRepetitions = 7;
constexpr double kSlotMinTime = 0.02;

void BM_BuildFrame(benchmark::State& state) {
    std::array<uint8_t, 4> command{0x31, 0x59, 0x12, 0x34};
    for (auto _ : state) {
        benchmark::DoNotOptimize(command.data());
        const trivex::link::TFrame frame = trivex::link::BuildFrame(command.data(), 4);
        benchmark::DoNotOptimize(frame);
    }
}

void BM_BuildInitFrame(benchmark::State& state) {
    std::array<uint8_t, 5> command{trivex::link::kStartInit, 0x31, 0, 0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(command.data());
        const trivex::link::TFrame frame = trivex::link::BuildFrame(command.data(), 5);
        benchmark::DoNotOptimize(frame);
    }
}

trivex::link::TFrame AnswerFrame(uint8_t d2, uint8_t d3, uint8_t d4) {
    const std::array<uint8_t, 4> data{0x31, d2, d3, d4};
    return trivex::link::BuildFrame(data.data(), data.size());
}

void BM_CheckFrame(benchmark::State& state, bool corrupt) {
    trivex::link::TFrame frame = AnswerFrame(0xE1, 0x23, 0x45);
    if (corrupt) {
        frame[6] = static_cast<uint8_t>(frame[6] ^ 0xFFU);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        benchmark::DoNotOptimize(trivex::link::CheckFrame(frame.data(), frame.size()));
    }
}

// The check as the port calls it: through the installed record, reporting to the port.
void BM_InstalledCheck(benchmark::State& state) {
    Bench bench;
    bench.Driver->PollStatus(1, 1);  // installs the check
    const trivex::TAnswerCheck check = bench.Port.CheckFor(1);
    const trivex::link::TFrame frame = AnswerFrame(0xE1, 0x23, 0x45);
    const uint8_t count = trivex::link::kFrameLength;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        benchmark::DoNotOptimize(check(1, frame.data(), 0, count, 0));
    }
    if (bench.Port.StatusFor(1) != trivex::csGood) {
        state.SkipWithError("the installed check refused a good answer");
    }
}

// A whole PollStatus whose answer the port gives at once; linkMode 0 skips the decoding.
struct PollCase {
    const char* Name;
    uint8_t D2;
    uint8_t D3;
    uint8_t D4;
    uint8_t LinkMode;
};

const std::array kPollCases{
    PollCase{"idle 0x00", 0x00, 0x00, 0x00, 1},
    PollCase{"nozzle lifted 0x07", 0x07, 0x00, 0x00, 1},
    PollCase{"authorised 0x7B", 0x7B, 0x00, 0x00, 1},
    PollCase{"volume 0xE1 (with money)", 0xE1, 0x23, 0x45, 1},
    PollCase{"done 0xF1", 0xF1, 0x23, 0x45, 1},
    PollCase{"cleared 0x7C", 0x7C, 0x00, 0x00, 1},
    PollCase{"nozzle id 0xDD", 0xDD, 0x00, '6', 1},
    PollCase{"total high 0xB1", 0xB1, 0x12, 0x34, 1},
    PollCase{"total low 0xB2", 0xB2, 0x56, 0x78, 1},
    PollCase{"any, link mode 0 (no decoding)", 0x00, 0x00, 0x00, 0},
};

void BM_Poll(benchmark::State& state, const PollCase* poll) {
    Bench bench;
    bench.Driver->SetPrice(1, 1, 1, 0, 0, 45.67);  // the volume answer's money has a price
    bench.Port.Answer(1, poll->D2, poll->D3, poll->D4, poll->LinkMode);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.Driver->PollStatus(1, 1));
    }
}

void BM_Slot(benchmark::State& state, const Slot* slot) {
    Bench bench;
    for (auto _ : state) {
        slot->Call(bench);
    }
}

std::string PollName(const PollCase& poll) {
    return std::string("PollStatus, answer ") + poll.Name;
}

void Register() {
    auto timed = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kNanosecond)->Repetitions(kRepetitions)->MinTime(kMinTime);
    };
    timed(benchmark::RegisterBenchmark("BuildFrame (4 data bytes + CRC)", BM_BuildFrame));
    timed(benchmark::RegisterBenchmark("BuildFrame (init, 5 bytes + CRC)", BM_BuildInitFrame));
    timed(benchmark::RegisterBenchmark("link::CheckFrame, good answer", BM_CheckFrame, false));
    timed(benchmark::RegisterBenchmark("link::CheckFrame, bad CRC", BM_CheckFrame, true));
    timed(benchmark::RegisterBenchmark("installed TAnswerCheck, good answer", BM_InstalledCheck));
    for (const PollCase& poll : kPollCases) {
        timed(benchmark::RegisterBenchmark(PollName(poll).c_str(), BM_Poll, &poll));
    }
    for (const Slot& slot : kSlots) {
        if (slot.RaisesByDesign) {
            continue;
        }
        benchmark::RegisterBenchmark(SlotName(slot).c_str(), BM_Slot, &slot)
            ->Unit(benchmark::kNanosecond)
            ->Repetitions(kSlotRepetitions)
            ->MinTime(kSlotMinTime);
    }
}

// A CPU row: the median of the repetitions beside the budget.
void EmitCpu(const trivex::bench::KeepingReporter& reporter, const std::string& name,
             const std::string& figure, bool budgeted) {
    const trivex::bench::Summary s = trivex::bench::Summarise(reporter.CpuTimes(name));
    if (s.Count == 0) {
        if (reporter.Failed(name)) {
            Emit(Row{figure, "failed", "-", "-", "-", "-", Verdict::Missed});
        }
        return;
    }
    Row row{figure,
            Fixed(s.Median, 1) + " ns",
            Fixed(s.Min, 1) + ".." + Fixed(s.Max, 1) + " ns (" + std::to_string(s.Count) + " runs)",
            budgeted ? Fixed(kPollBudgetNs, 0) + " ns" : "-",
            budgeted ? Fixed(s.Median / kPollBudgetNs, 3) : "-",
            budgeted ? "<= 1" : "-",
            Verdict::Info};
    if (budgeted) {
        row.Result = s.Median <= kPollBudgetNs ? Verdict::Ok : Verdict::Missed;
    }
    Emit(row);
}

// --- size and a 32-line run ------------------------------------------------------------

// The bytes of the driver's table entries alone, without the padding that keeps channels
// apart: prices, link modes, volumes, money, states, nozzles, repeat counters, totalizers.
constexpr std::size_t kTablesSize =
    trivex::driver::kChannels * trivex::driver::kAddresses *
        (trivex::driver::kGrades * sizeof(int32_t) + 2 * sizeof(int32_t) + 4 * sizeof(uint8_t)) +
    trivex::driver::kChannels * (sizeof(uint8_t) + sizeof(long double));
static_assert(kTablesSize == 37408, "bench/line_bench.cpp holds the same figure");

struct LinesRun {
    uint64_t Allocations = 0;  // after the driver was made
    int64_t PeakAbove = 0;     // heap high-water above the bytes in use before the driver
    uint64_t Polls = 0;
};

// One driver, 32 threads, each polling every address of its own channel.
LinesRun ThirtyTwoLines() {
    constexpr uint32_t kLines = 32;
    constexpr int kRounds = 200;
    auto port = std::make_unique<ImmediatePort>();
    std::latch start(1);
    std::latch done(kLines);
    TDZ47* driver = nullptr;
    std::vector<std::thread> threads;
    threads.reserve(kLines);
    for (uint32_t channel = 1; channel <= kLines; ++channel) {
        threads.emplace_back([&, channel] {
            start.wait();
            for (int round = 0; round < kRounds; ++round) {
                for (uint32_t address = 1; address <= 32; ++address) {
                    benchmark::DoNotOptimize(driver->PollStatus(channel, address));
                }
            }
            done.count_down();
        });
    }
    trivex::bench::ResetHeapPeak();
    const trivex::bench::HeapSnapshot base = Heap();
    driver = GetDZ47(0, 0, port.get());
    const uint64_t made = Heap().Allocations;
    start.count_down();
    done.wait();
    LinesRun run;
    run.Allocations = Heap().Allocations - made;
    run.PeakAbove = Heap().PeakBytes - base.BytesInUse;
    for (auto& thread : threads) {
        thread.join();
    }
    for (uint32_t channel = 1; channel <= kLines; ++channel) {
        run.Polls += port->TransfersFor(channel);
    }
    TDZ47::Release(driver);
    return run;
}

// --- polls from a thread per channel ------------------------------------------------------

// The CPU time of each poll when 32 threads poll the 32 channels of one driver at once, each
// every address of its own channel: what channels cost each other through the driver's
// tables (cache lines written by one thread and read or written by another). Thread CPU
// time, not wall time, so that a machine with fewer cores than threads measures the same.
struct ThreadedPolls {
    std::vector<double> NsPerPoll;  // per repetition: the median over the threads
};

double ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

ThreadedPolls PollsFromThreads(uint32_t lines) {
    constexpr int kThreadRepetitions = 7;
    constexpr int kWarmRounds = 100;
    constexpr int kRounds = 4000;  // x 32 addresses a thread
    ImmediatePort port;
    TDZ47* driver = GetDZ47(0, 0, &port);
    ThreadedPolls result;
    for (int repetition = 0; repetition < kThreadRepetitions; ++repetition) {
        std::vector<double> perThread(lines);
        std::latch ready(lines);
        std::latch start(1);
        std::vector<std::thread> threads;
        threads.reserve(lines);
        for (uint32_t channel = 1; channel <= lines; ++channel) {
            threads.emplace_back([&, channel] {
                auto round = [&] {
                    for (uint32_t address = 1; address <= 32; ++address) {
                        benchmark::DoNotOptimize(driver->PollStatus(channel, address));
                    }
                };
                for (int i = 0; i < kWarmRounds; ++i) {
                    round();
                }
                ready.count_down();
                start.wait();
                const double begin = ThreadCpuNs();
                for (int i = 0; i < kRounds; ++i) {
                    round();
                }
                perThread[channel - 1] = (ThreadCpuNs() - begin) / (kRounds * 32.0);
            });
        }
        ready.wait();
        start.count_down();
        for (auto& thread : threads) {
            thread.join();
        }
        result.NsPerPoll.push_back(trivex::bench::Summarise(perThread).Median);
    }
    TDZ47::Release(driver);
    return result;
}

void EmitThreadedPolls() {
    for (const uint32_t lines : {1U, 32U}) {
        const trivex::bench::Summary s =
            trivex::bench::Summarise(PollsFromThreads(lines).NsPerPoll);
        const std::string figure =
            lines == 1 ? "CPU: PollStatus from 1 thread, every address of its channel, per poll"
                       : "CPU: PollStatus from 32 threads on the 32 channels of one driver, per "
                         "poll (thread CPU time, median of the threads)";
        // One thread is the reference the 32 are read against; the single-thread budget is
        // held by the rows above.
        const bool budgeted = lines > 1;
        Row row{
            figure,
            Fixed(s.Median, 1) + " ns",
            Fixed(s.Min, 1) + ".." + Fixed(s.Max, 1) + " ns (" + std::to_string(s.Count) + " runs)",
            Fixed(kPollBudgetNs, 0) + " ns",
            Fixed(s.Median / kPollBudgetNs, 3),
            budgeted ? "<= 1" : "-",
            Verdict::Info};
        if (budgeted) {
            row.Result = s.Median <= kPollBudgetNs ? Verdict::Ok : Verdict::Missed;
        }
        Emit(row);
    }
}

void EmitMemory() {
    const std::size_t object = sizeof(trivex::driver::Driver);
    Emit(
        Row{"driver object size, sizeof(driver::Driver) (entries and the padding between "
            "channels)",
            std::to_string(object) + " B", "-", "tables " + std::to_string(kTablesSize) + " B",
            Fixed(static_cast<double>(object) / static_cast<double>(kTablesSize), 4), "-",
            Verdict::Info});
    const LinesRun run = ThirtyTwoLines();
    Emit(Row{"heap peak of a 32-line run (1 driver, 32 threads, " + std::to_string(run.Polls) +
                 " polls), above the start",
             std::to_string(run.PeakAbove) + " B", "-",
             "tables " + std::to_string(kTablesSize) + " B",
             Fixed(static_cast<double>(run.PeakAbove) / static_cast<double>(kTablesSize), 4), "-",
             Verdict::Info});
    Emit(Row{"heap allocations during that run, after construction",
             std::to_string(run.Allocations), "-", "-", "-", "0",
             run.Allocations == 0 ? Verdict::Ok : Verdict::Missed});
}

void EmitHeap() {
    if (!HeapCounterWorks()) {
        Emit(Row{"heap counter", "not in effect", "-", "-", "-", "-", Verdict::Missed});
        return;
    }
    for (const HeapResult& result : HeapCheck()) {
        const std::string per =
            std::to_string(result.Allocations) + " in " + std::to_string(kHeapCalls) + " calls";
        if (result.Of->RaisesByDesign) {
            Emit(Row{"heap allocations, " + SlotName(*result.Of) +
                         " (raises EUnsupported by design: its message)",
                     per, "-", "-", "-", "not counted", Verdict::Info});
            continue;
        }
        Emit(Row{"heap allocations, " + SlotName(*result.Of) + ", success path", per, "-", "-", "-",
                 "0", result.Allocations == 0 ? Verdict::Ok : Verdict::Missed});
    }
    const std::string calls = " in " + std::to_string(kHeapCalls) + " calls";
    Emit(Row{"heap allocations, a refusal (EArgument message), not counted",
             std::to_string(RefusalAllocations()) + calls, "-", "-", "-", "not counted",
             Verdict::Info});
    Emit(Row{"heap allocations, a failed exchange (ESerialIO message), not counted",
             std::to_string(FailureAllocations()) + calls, "-", "-", "-", "not counted",
             Verdict::Info});
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--allocations") {
            return RunHeapCheckOnly();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    Register();
    trivex::bench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    EmitCpu(reporter, "BuildFrame (4 data bytes + CRC)", "CPU: BuildFrame, 4 data bytes + CRC",
            true);
    EmitCpu(reporter, "BuildFrame (init, 5 bytes + CRC)", "CPU: BuildFrame, init frame + CRC",
            true);
    EmitCpu(reporter, "link::CheckFrame, good answer", "CPU: link::CheckFrame, good answer", true);
    EmitCpu(reporter, "link::CheckFrame, bad CRC", "CPU: link::CheckFrame, bad CRC", true);
    EmitCpu(reporter, "installed TAnswerCheck, good answer",
            "CPU: installed TAnswerCheck (check + 2 port reports)", true);
    for (const PollCase& poll : kPollCases) {
        EmitCpu(reporter, PollName(poll), "CPU: whole " + PollName(poll), true);
    }
    for (const Slot& slot : kSlots) {
        if (!slot.RaisesByDesign) {
            EmitCpu(reporter, SlotName(slot), "CPU: " + SlotName(slot), false);
        }
    }
    EmitThreadedPolls();
    EmitHeap();
    EmitMemory();
    return trivex::bench::AnyMissed() ? 1 : 0;
}
