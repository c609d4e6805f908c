// Fault soak: the shipped driver (dlopen'ed, real 50 ms pauses) drives several lines of
// simulated dispensers through the POSIX serial port on pseudo-terminals, one host thread per
// line (soak_host.h), all on one driver object. Each line plays two dispensers, and each
// host runs a delivery on both at once (so that a figure of one dispenser showing up on the
// other would be seen), closes them, and reads the counter of each delivery's nozzle.
//
// The lines are noisy as real lines are, and their dispensers as forgetful as real ones: a
// one-shot report spoiled on the wire is not given again (the dispenser cannot know).
//  - every answer fault of the simulator (noanswer, crc, start, end, short, extra, split,
//    late, an answer from another address, a repeated answer, noise before the answer) at
//    SOAK_FAULT_PERMILLE each, per answer, and the disconnect fault (the line goes away for
//    300 ms) at SOAK_DISCONNECT_PERMILLE. Late answers come 100 ms late on every third line
//    (within the port's response timeout), 300 ms or 900 ms late on the others (beyond it:
//    into the next try, or past every try); repeats come 60 ms after the answer;
//  - the host's line is cut off and comes back (Disconnect, a pause, Reconnect) at
//    SOAK_DISCONNECT_PERMILLE per operation, and a dispenser is power-cycled at
//    SOAK_POWER_PERMILLE per operation. A power cycle takes the line away and brings it back
//    with the dispenser power-cycled meanwhile: on its own it would not change the port's
//    link mode (the tty stays). Each line does one of each early on whatever the rates, so
//    that even a short run meets them;
//  - the last line (when there are two or more) is an echoing line: it hands every request
//    back before any answer, and the port is told so (LineOptions::Echo). It meets the same
//    answer faults, outages and power cycles as every line, but for the delayed answers
//    (late, repeat, split): see LineOptions below.
//
// Checked throughout, and counted in the one summary the run prints:
//  - hangs: every operation returns or raises within a bound computed from the port's
//    timeouts and retries (soak_settings.h), plus a margin for a loaded machine
//    (SOAK_MARGIN_MS). A watchdog aborts the run with a message if a call does not return;
//  - wrong figures, in two columns (soak_host.h): those the port and the driver let through
//    (goal 0), and deliveries closed on an earlier figure because the dispenser's one final
//    report was lost on the wire, which the host must notice by its counter readings (goal:
//    none unnoticed);
//  - recovery: every operation gets through within the retry window, and after each outage
//    the line carries a status read within it; a power-cycled or reconnected dispenser is
//    re-initialised: the simulator sees its init from the port's init handler and, for the
//    dispenser whose status is read first, a second one from the status read that met link
//    mode 2 (unless a line fault spoiled that init run: counted separately);
//  - nothing but ESerialIO comes out of the driver.
//
// Settings: see soak_settings.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "serial/trace_format.h"
#include "simulator/simulator.h"
#include "tests/reliability/soak_host.h"
#include "tests/reliability/soak_settings.h"
#include "trivex/trivex.h"

namespace trivex::reliability {
namespace {

using sim::FaultKind;

constexpr std::array<FaultKind, 11> kAnswerFaults = {
    FaultKind::NoAnswer, FaultKind::BadCrc,       FaultKind::BadStart, FaultKind::BadEnd,
    FaultKind::Short,    FaultKind::Extra,        FaultKind::Split,    FaultKind::Late,
    FaultKind::Repeat,   FaultKind::OtherAddress, FaultKind::Noise};

constexpr std::array<Milliseconds, 3> kLateDelays = {100ms, 300ms, 900ms};

// The answer faults SOAK_FAULTS names (all of kAnswerFaults when it is empty). Raises
// std::invalid_argument for a name that is none of them.
std::vector<FaultKind> Injected(const Settings& settings) {
    if (settings.Faults.empty()) {
        return {kAnswerFaults.begin(), kAnswerFaults.end()};
    }
    std::vector<FaultKind> kinds;
    std::size_t at = 0;
    while (at <= settings.Faults.size()) {
        const std::size_t comma = std::min(settings.Faults.find(',', at), settings.Faults.size());
        const std::string name = settings.Faults.substr(at, comma - at);
        const auto kind = sim::FaultFromName(name);
        if (!kind ||
            std::find(kAnswerFaults.begin(), kAnswerFaults.end(), *kind) == kAnswerFaults.end()) {
            throw std::invalid_argument("SOAK_FAULTS names '" + name +
                                        "', which is no answer fault of the soak");
        }
        kinds.push_back(*kind);
        at = comma + 1;
    }
    return kinds;
}

sim::Options LineOptions(const Settings& settings, uint32_t channel, bool echo,
                         InitCounter& inits) {
    sim::Options options;
    options.Addresses = {1, 2};
    options.FlowLitresPerMinute = 40.0;
    options.TimeScale = 120.0;  // 80 litres a second: the 999.99 l display limit in 12.5 s
    options.Faults.Seed = settings.Seed * 1000 + channel;
    options.Faults.GiveSpoiledReportsAgain = false;
    options.Faults.LateDelay = kLateDelays.at(channel % kLateDelays.size());
    options.Faults.SplitGap = 10ms;
    options.Faults.RepeatDelay = 60ms;
    options.Faults.DownTime = 300ms;
    options.Faults.EchoLine = echo;
    const double rate = static_cast<double>(settings.FaultPermille) / 1000.0;
    for (const FaultKind kind : Injected(settings)) {
        // The simulator echoes a request when it reads it, and it reads nothing while it
        // holds an answer back: behind a delayed answer the echo would come late, which a
        // real echoing line never does. So the echoing line has no delayed answers.
        const bool delayed =
            kind == FaultKind::Late || kind == FaultKind::Repeat || kind == FaultKind::Split;
        if (!echo || !delayed) {
            options.Faults.Rates.at(static_cast<std::size_t>(kind)) = rate;
        }
    }
    options.Faults.Rates.at(static_cast<std::size_t>(FaultKind::Disconnect)) =
        static_cast<double>(settings.DisconnectPermille) / 1000.0;
    // SOAK_TRACE=N prints line N's simulator events (and the port's and the host's), to
    // follow a problem the summary names.
    const bool traced = settings.Trace == channel;
    options.OnEvent = [&inits, traced](std::string_view text) {
        inits.OnEvent(text);
        if (traced) {
            Trace("sim: " + std::string(text));
        }
    };
    return options;
}

std::string Ms(Milliseconds value) { return std::to_string(value.count()) + " ms"; }

// The lines, the port on them and the driver, for one run.
struct Station {
    std::vector<std::unique_ptr<InitCounter>> Inits;
    std::vector<std::unique_ptr<sim::Simulator>> Simulators;
    serial::SerialPort Port;
    std::vector<Bounds> LineBounds;
};

// Runs the hosts until the time and the exchanges are reached (or the hard limit). A call
// that never returns would keep the threads from ending: the watchdog says which and aborts.
std::vector<LineOutcome> RunHosts(Station& station, TDZ47& driver, const Settings& settings) {
    const uint32_t lines = settings.Lines;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Host>> hosts;
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        hosts.push_back(std::make_unique<Host>(
            driver, station.Port, *station.Simulators[channel - 1], *station.Inits[channel - 1],
            channel, station.LineBounds[channel - 1], settings, stop));
    }
    std::vector<LineOutcome> outcomes(lines);
    std::atomic<uint32_t> finished{0};
    std::vector<std::thread> threads;
    const Clock::time_point begin = Clock::now();
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        threads.emplace_back([&, channel] {
            outcomes[channel - 1] = hosts[channel - 1]->Run();
            finished.fetch_add(1);
        });
    }
    const auto exchanges = [&] {
        uint64_t sum = 0;
        for (uint32_t channel = 1; channel <= lines; ++channel) {
            sum += station.Port.Health(channel).Exchanges;
        }
        return sum;
    };
    bool stopped = false;
    while (finished.load() < lines) {
        std::this_thread::sleep_for(100ms);
        const Clock::duration elapsed = Clock::now() - begin;
        if (!stopped && ((elapsed >= settings.Seconds && exchanges() >= settings.Exchanges) ||
                         elapsed >= settings.MaxSeconds)) {
            stop.store(true);
            stopped = true;
        }
        for (uint32_t channel = 1; channel <= lines; ++channel) {
            const int64_t since = hosts[channel - 1]->InFlightSince();
            if (since == 0) {
                continue;
            }
            const Clock::duration flight = Clock::now() - Clock::time_point(Clock::duration(since));
            const Op op = hosts[channel - 1]->InFlightOp();
            const Milliseconds bound = station.LineBounds[channel - 1].For(op);
            if (flight > bound + 60s) {
                std::cerr << "soak: HANG: " << Name(op) << " on channel " << channel
                          << " has not returned after "
                          << std::chrono::duration_cast<Milliseconds>(flight).count()
                          << " ms (bound " << Ms(bound) << ")" << std::endl;
                std::abort();
            }
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return outcomes;
}

TEST(FaultSoak, NoisyLinesNeverHangTheHostNorLetAWrongFigureThroughUnnoticed) {
    Settings settings;
    try {
        settings = Settings::FromEnvironment();
        (void)Injected(settings);
    } catch (const std::invalid_argument& error) {
        FAIL() << error.what();
    }
    const uint32_t lines = settings.Lines;
    const uint32_t echoLine = lines >= 2 ? lines : 0;

    Station station;
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        station.Inits.push_back(std::make_unique<InitCounter>());
        station.Simulators.push_back(std::make_unique<sim::Simulator>(
            LineOptions(settings, channel, channel == echoLine, *station.Inits.back())));
        const sim::Error started = station.Simulators.back()->Start();
        ASSERT_EQ(started, sim::Error::None) << sim::ErrorMessage(started) << " ("
                                             << station.Simulators.back()->LastSystemError() << ")";
    }
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        serial::LineOptions line;
        line.Device = station.Simulators[channel - 1]->DevicePath();
        line.Echo = channel == echoLine;
        station.Port.AddLine(channel, line);
        station.LineBounds.push_back(ComputeBounds(line, settings.Margin));
    }
    if (const uint32_t traced = settings.Trace; traced != 0) {
        station.Port.SetTraceHook([traced](const serial::TraceEvent& event) {
            if (event.Channel == traced) {
                // The port's line carries its own time; the rest of it follows "+S.mmm ".
                const std::string line = serial::FormatTraceEvent(event, Clock::time_point{});
                Trace("port: " + line.substr(std::min(line.find(' ') + 1, line.size())));
            }
        });
    }
    const Library library;
    const std::unique_ptr<TDZ47, DriverRelease> driver(library.Factory()(0, 0, &station.Port));
    ASSERT_NE(driver, nullptr);

    const Bounds& bounds = station.LineBounds.front();
    std::cout << "soak: " << lines << " lines (line " << echoLine << " echoes; 0: none), at least "
              << settings.Seconds.count() << " s and " << settings.Exchanges << " exchanges, seed "
              << settings.Seed << ", answer faults " << settings.FaultPermille
              << " permille each, disconnects " << settings.DisconnectPermille
              << " permille, power cycles " << settings.PowerPermille
              << " permille, spoiled reports lost\n"
              << "soak: bounds: one try " << Ms(bounds.Try) << " (echo line "
              << Ms(station.LineBounds.back().Try) << "), one exchange " << Ms(bounds.Exchange)
              << ", margin " << Ms(settings.Margin) << "; ReadStatusRecord "
              << Ms(bounds.For(Op::ReadStatusRecord)) << ", ReadTotals "
              << Ms(bounds.For(Op::ReadTotals)) << ", retry window " << Ms(bounds.RetryWindow())
              << std::endl;

    const Clock::time_point begin = Clock::now();
    const std::vector<LineOutcome> outcomes = RunHosts(station, *driver, settings);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    // The one summary.
    LineOutcome total;
    std::array<uint64_t, sim::kFaultKinds> faults{};
    uint64_t faultDisconnects = 0;
    uint64_t echoed = 0;
    serial::ChannelHealth health;
    std::string worst = "none";
    uint32_t lineWithoutDelivery = 0;
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        const LineOutcome& o = outcomes[channel - 1];
        const serial::ChannelHealth h = station.Port.Health(channel);
        const sim::LineStats stats = station.Simulators[channel - 1]->Stats();
        for (std::size_t kind = 0; kind < sim::kFaultKinds; ++kind) {
            faults.at(kind) += stats.Faults.at(kind);
        }
        faultDisconnects += stats.Faults.at(static_cast<std::size_t>(FaultKind::Disconnect));
        echoed += stats.BytesEchoed;
        health.Exchanges += h.Exchanges;
        health.Retries += h.Retries;
        health.RecoveredByRetry += h.RecoveredByRetry;
        health.Reopenings += h.Reopenings;
        health.InitFailures += h.InitFailures;
        health.EchoesDropped += h.EchoesDropped;
        if (o.WorstRatio > total.WorstRatio) {
            const Milliseconds bound = station.LineBounds[channel - 1].For(o.WorstOp);
            worst = std::string(Name(o.WorstOp)) + " " + Ms(o.WorstTime) + " of its " + Ms(bound) +
                    " bound (" + std::to_string(std::lround(o.WorstRatio * 100)) + " %), channel " +
                    std::to_string(channel);
        }
        if (o.Deliveries == 0) {
            lineWithoutDelivery = channel;
        }
        total.Add(o);
    }
    uint64_t injected = 0;
    std::ostringstream byKind;
    for (std::size_t kind = 0; kind < sim::kFaultKinds; ++kind) {
        injected += faults.at(kind);
        byKind << (kind == 0 ? "" : ", ") << sim::FaultName(static_cast<FaultKind>(kind)) << ' '
               << faults.at(kind);
    }
    uint64_t failures = 0;
    std::ostringstream byOp;
    for (std::size_t op = 0; op < kOps; ++op) {
        failures += total.Failures.at(op);
        if (total.Failures.at(op) > 0) {
            byOp << (byOp.tellp() == 0 ? "" : ", ") << Name(op) << ' ' << total.Failures.at(op);
        }
    }
    const uint64_t undetected = total.LostReports - std::min(total.LostReports, total.LostDetected);
    std::ostringstream summary;
    summary << std::fixed << std::setprecision(1);
    summary << "==== soak summary: " << lines << " lines, " << seconds << " s, seed "
            << settings.Seed << " ====\n"
            << "exchanges          " << health.Exchanges << " (at least " << settings.Exchanges
            << "), " << health.Retries << " retries, " << health.RecoveredByRetry
            << " recovered by retry\n"
            << "faults injected    " << injected << ": " << byKind.str() << "\n"
            << "echoing line       " << echoed << " bytes handed back, " << health.EchoesDropped
            << " echoes dropped by the port\n"
            << "power cycles       " << total.PowerCycles << ", host disconnects "
            << total.Disconnects << ", disconnect faults " << faultDisconnects << "; reopenings "
            << health.Reopenings << ", init runs failed " << health.InitFailures << "\n"
            << "re-initialised     " << total.ReinitChecked
            << " outages (init run, and the status read's init on link mode 2), "
            << total.ReinitSpoiled << " spoiled by a line fault, " << total.ReinitMissing
            << " missing; link mode 2 left after " << total.LinkModeTwoSeen << " operations\n"
            << "failures reported  " << failures << " ESerialIO"
            << (failures > 0 ? " (" + byOp.str() + ")" : "") << "\n"
            << "deliveries         " << total.Deliveries << " (" << total.Restarts
            << " authorisations given again), figures checked " << total.FiguresChecked << "\n"
            << "totals reads       " << total.TotalsAccepted << " accepted, " << total.TotalsReread
            << " re-read after readings disagreed, " << total.TotalsMismatch
            << " disagreeing with the volumes delivered\n"
            << "wrong, let through " << total.LetThrough
            << " (figures the port and driver should not have handed over)\n"
            << "lost with a report " << total.LostReports
            << " deliveries closed on an earlier figure after the final report was lost: "
            << total.LostDetected << " detected by the counter, " << undetected << " undetected; "
            << total.LostAtComeback << " of them reached the port whole at link mode 2 only\n"
            << "hangs              " << total.Hangs << "; worst operation " << worst << "\n"
            << "worst recovery     " << Ms(total.WorstRecovery) << " of the "
            << Ms(bounds.RetryWindow()) << " retry window\n"
            << "other exceptions   " << total.Unexpected << ", gave up " << total.GaveUp
            << ", stuck deliveries " << total.Stuck << "\n";
    for (const std::string& problem : total.Problems) {
        summary << "problem: " << problem << "\n";
    }
    std::cout << summary.str() << std::flush;

    EXPECT_EQ(total.LetThrough, 0U);
    EXPECT_EQ(undetected, 0U);
    EXPECT_EQ(total.Hangs, 0U);
    EXPECT_GE(health.Exchanges, settings.Exchanges)
        << "the run reached SOAK_MAX_SECONDS before its exchanges";
    EXPECT_EQ(total.Unexpected, 0U);
    EXPECT_EQ(total.GaveUp, 0U);
    EXPECT_EQ(total.Stuck, 0U);
    EXPECT_EQ(total.ReinitMissing, 0U);
    EXPECT_EQ(lineWithoutDelivery, 0U) << "a line completed no delivery";
    EXPECT_GT(total.PowerCycles, 0U);
    EXPECT_GT(total.ReinitChecked, 0U) << "no outage was seen re-initialised";
    if (settings.FaultPermille > 0 && lines >= 2) {
        for (const FaultKind kind : Injected(settings)) {
            EXPECT_GT(faults.at(static_cast<std::size_t>(kind)), 0U)
                << "no " << sim::FaultName(kind) << " fault was injected";
        }
    }
    if (echoLine != 0) {
        EXPECT_GT(echoed, 0U) << "the echoing line handed nothing back";
        EXPECT_GT(health.EchoesDropped, 0U) << "the port dropped no echo";
    }
}

}  // namespace
}  // namespace trivex::reliability
