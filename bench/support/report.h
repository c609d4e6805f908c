// The figures the benchmark programs hand to bench/run.sh: one line per figure on standard
// output, "@row" and seven tab-separated fields, which run.sh gathers into one table.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trivex::bench {

enum class Verdict : uint8_t {
    Ok,      // the figure meets its target
    Missed,  // the figure misses its target
    Info,    // no target: the figure is shown beside its reference only
};

struct Row {
    std::string Figure;     // what was measured
    std::string Value;      // the median (or the one value), with its unit
    std::string Spread;     // how much it varied: "min..max", percentiles, or "-"
    std::string Reference;  // what the value is divided by, with its unit
    std::string Ratio;      // value / reference
    std::string Target;     // the bound the ratio must keep ("<= 1.01"), or "-"
    Verdict Result = Verdict::Info;
};

// Prints the row for run.sh (and remembers whether any target was missed).
void Emit(const Row& row);
// True once a row with Verdict::Missed was emitted.
[[nodiscard]] bool AnyMissed() noexcept;

// A positive count given on the command line; the default for anything else.
[[nodiscard]] int CountArgument(std::string_view text, int otherwise);

// "12.3" with the given number of decimals.
[[nodiscard]] std::string Fixed(double value, int decimals);

// Order statistics of a sample (empty sample: all zero).
struct Summary {
    double Median = 0;
    double Min = 0;
    double Max = 0;
    double P99 = 0;
    std::size_t Count = 0;
};
[[nodiscard]] Summary Summarise(std::vector<double> samples);

// The console reporter, which also keeps each repetition's CPU and real time per
// iteration (in the benchmark's time unit), by the name the benchmark was registered with.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    // Plain text: the output goes to a log file.
    KeepingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override;

    [[nodiscard]] std::vector<double> CpuTimes(const std::string& name) const;
    [[nodiscard]] std::vector<double> RealTimes(const std::string& name) const;
    [[nodiscard]] bool Failed(const std::string& name) const;

private:
    std::map<std::string, std::vector<double>> FCpu;
    std::map<std::string, std::vector<double>> FReal;
    std::map<std::string, bool> FFailed;
};

}  // namespace trivex::bench
