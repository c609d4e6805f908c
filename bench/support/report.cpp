/*
 * Turns benchmark timings into tab-separated figure rows. While the benchmarks run,
 * KeepingReporter files each successful repetition's times under its benchmark name; the caller
 * then fetches them by name, reduces them with Summarise, formats numbers with Fixed and prints
 * each Row through Emit. Emit also records a missed target in gMissed, which AnyMissed reads, so
 * ask it only after the last row is out.
 */
#include "bench/support/report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace trivex::bench {
namespace {

// Set by Emit and never cleared, so one missed row marks the whole process.
bool gMissed = false;

const char* VerdictText(Verdict verdict) noexcept {
    switch (verdict) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Missed:
            return "MISSED";
        case Verdict::Info:
            break;
    }
    return "info";
}

// The sample at quantile q (nearest rank) of a sorted sample.
double Quantile(const std::vector<double>& sorted, double q) {
    // With 150 samples and q = 0.99, ceil(148.5) is rank 149, which is index 148.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    // The sample must not be empty, as clamp needs 1 <= size. The lower bound makes q = 0 pick the
    // smallest sample.
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

void Emit(const Row& row) {
    if (row.Result == Verdict::Missed) {
        gMissed = true;
    }
    std::printf("@row\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.Figure.c_str(), row.Value.c_str(),
                row.Spread.c_str(), row.Reference.c_str(), row.Ratio.c_str(), row.Target.c_str(),
                VerdictText(row.Result));
    // Into a pipe or file stdout is fully buffered; flushing puts the row out even if the program
    // dies later.
    std::fflush(stdout);
}

bool AnyMissed() noexcept { return gMissed; }

int CountArgument(std::string_view text, int otherwise) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12x", "+5", "0", "-3" and a value too big for int all
    // give the default.
    return error == std::errc{} && end == text.data() + text.size() && value > 0 ? value
                                                                                 : otherwise;
}

std::string Fixed(double value, int decimals) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    return text.data();
}

Summary Summarise(std::vector<double> samples) {
    Summary summary;
    if (samples.empty()) {
        return summary;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    summary.Count = n;
    summary.Min = samples.front();
    summary.Max = samples.back();
    // An even count averages the middle two: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
    summary.Median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
    summary.P99 = Quantile(samples, 0.99);
    return summary;
}

void KeepingReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // Aggregates such as the mean over repetitions arrive as runs too and would distort the
        // samples.
        if (run.run_type != Run::RT_Iteration) {
            continue;
        }
        // function_name leaves out the arguments, so runs of one benchmark with different
        // arguments share one list.
        const std::string& name = run.run_name.function_name;
        // A failed run adds no time, but the times of the name's other repetitions stay.
        if (run.error_occurred) {
            FFailed[name] = true;
            continue;
        }
        FCpu[name].push_back(run.GetAdjustedCPUTime());
        FReal[name].push_back(run.GetAdjustedRealTime());
    }
}

std::vector<double> KeepingReporter::CpuTimes(const std::string& name) const {
    const auto found = FCpu.find(name);
    // An unknown name gives an empty vector, which Summarise turns into zeros.
    return found == FCpu.end() ? std::vector<double>{} : found->second;
}

std::vector<double> KeepingReporter::RealTimes(const std::string& name) const {
    const auto found = FReal.find(name);
    return found == FReal.end() ? std::vector<double>{} : found->second;
}

bool KeepingReporter::Failed(const std::string& name) const { return FFailed.contains(name); }

}  // namespace trivex::bench
