// trivex-sim: plays dispensers on a pseudo-terminal (or a tty) until stopped.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "build_info.h"
#include "simulator/console.h"
#include "simulator/simulator.h"

namespace {

using trivex::sim::Error;

// "1,2,5-8" -> 1 2 5 6 7 8; nothing on a malformed list.
std::optional<std::vector<unsigned>> ParseAddresses(const std::string& text) {
    // Takes one item between commas per turn. An item is a single number or a range, and a single
    // number is treated as a range whose ends are equal. The numbers keep the order given and
    // duplicates stay, so "2,1-2" gives 2 1 2.
    std::vector<unsigned> addresses;
    std::size_t at = 0;
    // The test is <= so that an empty item at the very end is still looked at: for "1," the second
    // turn starts at 2, the size of the text, finds an empty word and refuses the list. Empty text
    // is refused the same way. After the last item at becomes size + 1, which ends the loop.
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view item(text.data() + at, comma - at);
        const std::size_t dash = item.find('-');
        auto number = [](std::string_view word) -> std::optional<unsigned> {
            unsigned value = 0;
            const auto [ptr, error] =
                std::from_chars(word.data(), word.data() + word.size(), value);
            // The whole word must be consumed, so "5x" and the "2-3" left over from "1-2-3" fail.
            // An empty word fails too, which covers "-5" and "5-".
            if (word.empty() || error != std::errc() || ptr != word.data() + word.size()) {
                return std::nullopt;
            }
            return value;
        };
        const auto first = number(item.substr(0, dash));
        // Without a dash, substr(0, npos) above took the whole item, and last simply repeats it.
        const auto last = dash == std::string_view::npos ? first : number(item.substr(dash + 1));
        // The upper bound is checked before the range is expanded, so a huge end such as
        // 1-4000000000 never reaches the loop below.
        if (!first || !last || *first < 1 || *first > *last || *last > trivex::sim::kMaxAddress) {
            return std::nullopt;
        }
        for (unsigned address = *first; address <= *last; ++address) {
            addresses.push_back(address);
        }
        at = comma + 1;
    }
    return addresses;
}

// Checks of numeric options whose failure says what to give instead.
CLI::Validator NumberCheck(bool zeroAllowed) {
    // CLI11 reads an empty string from a validator as success and other text as the error to show.
    // The flag is captured by value because the validator outlives this call.
    return {[zeroAllowed](std::string& text) -> std::string {
                double value = 0.0;
                const auto [ptr, error] =
                    std::from_chars(text.data(), text.data() + text.size(), value);
                // from_chars also accepts "inf" and "nan", hence isfinite. Trailing text such as
                // "10x" leaves ptr short of the end and is refused.
                const bool number = !text.empty() && error == std::errc() &&
                                    ptr == text.data() + text.size() && std::isfinite(value);
                if (number && (zeroAllowed ? value >= 0.0 : value > 0.0)) {
                    return {};
                }
                return "'" + text + "' is not a number " +
                       (zeroAllowed ? "of 0 or more" : "above 0") + "; give " +
                       (zeroAllowed ? "0 or more" : "a number above 0");
            },
            zeroAllowed ? "NUMBER >= 0" : "NUMBER > 0"};
}

// Adds the system's own error text in parentheses when the simulator has one. Call it before the
// simulator does anything else that might change that text.
std::string Failure(const trivex::sim::Simulator& simulator, Error error) {
    std::string text(trivex::sim::ErrorMessage(error));
    const std::string system = simulator.LastSystemError();
    if (!system.empty()) {
        text += " (" + system + ")";
    }
    return text;
}

// Only text for the help and the error message. FaultFromName decides which names are accepted, so
// the two must be kept in step by hand.
constexpr std::string_view kFaultKinds =
    "noanswer crc start end short extra split late echo disconnect address repeat noise";

// What the command line asks for, before it is checked and turned into Options.
struct CommandLine {
    std::string Addresses = "1,2";
    trivex::sim::Options Options;
    // A double, so that fractions of a millisecond can be given: ApplyOptions turns 2.5 into 2500
    // microseconds. The pauses below are whole milliseconds.
    double TurnaroundMs = 5.0;
    unsigned GapMs = 30;
    unsigned LateMs = 1500;
    unsigned DownMs = 200;
    unsigned RepeatMs = 60;
    // The opposite sense of Options.Faults.GiveSpoiledReportsAgain; ApplyOptions inverts it.
    bool LoseSpoiledReports = false;
    // Raw KIND=RATE texts, split and checked only in ApplyOptions.
    std::vector<std::string> Faults;
    bool NoStdin = false;
    bool Quiet = false;
};

// Binds each option to a variable in line. CLI11 keeps references to them and writes through these
// during parse, so line must stay alive and in place until then. Some options land directly in
// line.Options, others in fields that ApplyOptions still has to convert. capture_default_str takes
// the help's default from the variable's present value, so a default is changed in the struct, not
// here.
void DefineOptions(CLI::App& app, CommandLine& line) {
    trivex::sim::Options& options = line.Options;
    app.add_option("-a,--addresses", line.Addresses,
                   "Dispenser addresses to play, 1..32: a list such as 1,2,5-8")
        ->capture_default_str();
    app.add_option("--flow", options.FlowLitresPerMinute, "Flow rate in litres per minute")
        ->capture_default_str()
        ->check(NumberCheck(true));
    app.add_option("--time-scale", options.TimeScale,
                   "How much faster than real time deliveries flow (10: ten times)")
        ->capture_default_str()
        ->check(NumberCheck(false));
    app.add_flag("--wire-timing", options.WireTiming,
                 "Time the answers as a real line: 10 bits per byte at --baud, after a "
                 "--turnaround-ms pause");
    app.add_option("--baud", options.Baud, "Line speed for --wire-timing (and the tty)")
        ->capture_default_str()
        ->check(NumberCheck(false));
    app.add_option("--turnaround-ms", line.TurnaroundMs,
                   "Pause between a request and its answer, with --wire-timing")
        ->capture_default_str()
        ->check(NumberCheck(true));
    app.add_option("--fault", line.Faults,
                   "KIND=RATE: answers get fault KIND with probability RATE (0..1); "
                   "repeatable. KIND: " +
                       std::string(kFaultKinds));
    app.add_option("--split-gap-ms", line.GapMs, "Pause inside an answer with the split fault")
        ->capture_default_str();
    app.add_option("--late-ms", line.LateMs, "Delay of an answer with the late fault")
        ->capture_default_str();
    app.add_option("--down-ms", line.DownMs,
                   "How long the line stays away with the disconnect fault")
        ->capture_default_str();
    app.add_option("--repeat-ms", line.RepeatMs,
                   "Pause before the copy of an answer with the repeat fault")
        ->capture_default_str();
    app.add_option("--noise-bytes", options.Faults.NoiseBytes,
                   "Most stray bytes before an answer with the noise fault (1..64)")
        ->capture_default_str()
        ->check(CLI::Range(1U, 64U));
    app.add_flag("--echo-line", options.Faults.EchoLine,
                 "The line hands every byte written to it back, as an RS-485 adapter "
                 "without echo suppression does");
    app.add_flag("--lose-spoiled-reports", line.LoseSpoiledReports,
                 "A one-shot report (a final volume, a totals half) spoiled by a fault is "
                 "lost, as on a real line; by default it is given again on the next poll");
    app.add_option("--seed", options.Faults.Seed, "Seed of the fault dice")->capture_default_str();
    app.add_option("--link", options.LinkPath,
                   "Where to publish the line's symbolic link (default: 'line' in a private "
                   "temporary directory)");
    app.add_option("--tty", options.TtyPath,
                   "Play on this tty device instead of a new pseudo-terminal");
    app.add_flag("--no-stdin", line.NoStdin,
                 "Do not read commands from standard input; run until SIGINT or SIGTERM");
    app.add_flag("-q,--quiet", line.Quiet, "Print only the line's path and command replies");
}

// Completes the Options from the rest of the command line; the error to print otherwise.
std::optional<std::string> ApplyOptions(CommandLine& line) {
    trivex::sim::Options& options = line.Options;
    // The option itself has no check attached, so this is where a malformed address list is turned
    // down.
    const auto list = ParseAddresses(line.Addresses);
    if (!list || list->empty()) {
        return "bad --addresses '" + line.Addresses + "': give addresses 1..32 such as 1,2,5-8";
    }
    options.Addresses = *list;
    options.Turnaround =
        std::chrono::microseconds(static_cast<int64_t>(line.TurnaroundMs * 1000.0));
    options.Faults.SplitGap = std::chrono::milliseconds(line.GapMs);
    options.Faults.LateDelay = std::chrono::milliseconds(line.LateMs);
    options.Faults.DownTime = std::chrono::milliseconds(line.DownMs);
    options.Faults.RepeatDelay = std::chrono::milliseconds(line.RepeatMs);
    options.Faults.GiveSpoiledReportsAgain = !line.LoseSpoiledReports;
    for (const auto& fault : line.Faults) {
        const auto equals = fault.find('=');
        // With no '=' the whole text is looked up as the name, and the empty rate text below then
        // causes the refusal.
        const auto kind = trivex::sim::FaultFromName(fault.substr(0, equals));
        char* end = nullptr;
        const std::string rateText = equals == std::string::npos ? "" : fault.substr(equals + 1);
        const double rate = std::strtod(rateText.c_str(), &end);
        // end must reach the end of the text, so "crc=0.1x" is refused. The range test is written
        // as a negation so that a NaN, for which both comparisons are false, is refused as well.
        if (!kind || rateText.empty() || end != rateText.c_str() + rateText.size() ||
            !(rate >= 0.0 && rate <= 1.0)) {
            return "bad --fault '" + fault + "': give KIND=RATE, e.g. crc=0.1, with KIND one of " +
                   std::string(kFaultKinds);
        }
        // Rates is indexed by the fault kind. When a kind is given twice the later rate wins:
        // crc=0.1 followed by crc=0.5 leaves 0.5.
        options.Faults.Rates[static_cast<std::size_t>(*kind)] = rate;
    }
    return std::nullopt;
}

// SIGINT and SIGTERM as a descriptor (blocked first, before any thread starts); -1 and the
// error printed when that fails.
int SignalDescriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads started later inherit this mask. Without it a signal could take its default action
    // and end the process instead of waiting to be read from the descriptor. The call returns its
    // error rather than setting errno, so errno is not printed here.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        std::cerr << "trivex-sim: could not block SIGINT/SIGTERM\n";
        return -1;
    }
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::cerr << "trivex-sim: could not create a signal descriptor: " << std::strerror(errno)
                  << "\n";
    }
    // The caller owns the descriptor and closes it; Run does so once Serve is back.
    return signalFd;
}

// Plays the line until a signal, the quit command or the end of input.
int Serve(CommandLine& line, int signalFd) {
    // Declared before the simulator, so it is destroyed after it: the event callback holds a
    // reference to this mutex for as long as the simulator can call it.
    std::mutex outputMutex;
    if (!line.Quiet) {
        line.Options.OnEvent = [&outputMutex](std::string_view event) {
            const std::lock_guard lock(outputMutex);
            // endl flushes, so a program reading our output through a pipe sees each event at
            // once.
            std::cout << event << std::endl;
        };
    }
    // OnEvent has to be set by now, since the simulator is built from these Options.
    trivex::sim::Simulator simulator(line.Options);
    {
        // Events wait for the output lock: the line's path is always the first line.
        const std::lock_guard lock(outputMutex);
        // The lock is held across Start, and the mutex is not recursive, so an event must not be
        // delivered on this thread from inside Start.
        if (const Error error = simulator.Start(); error != Error::None) {
            std::cerr << "trivex-sim: " << Failure(simulator, error) << "\n";
            return 1;
        }
        std::cout << simulator.DevicePath() << std::endl;
    }
    // Blocks until the console ends. Replies are printed even with --quiet, failed ones to
    // standard error, under the same lock as events so that lines do not mix.
    trivex::sim::RunConsole(simulator, signalFd, !line.NoStdin,
                            [&](const trivex::sim::ConsoleReply& reply) {
                                if (!reply.Text.empty()) {
                                    const std::lock_guard lock(outputMutex);
                                    (reply.Ok ? std::cout : std::cerr) << reply.Text << std::endl;
                                }
                            });
    // Stops the line while the mutex and the signal descriptor still exist.
    simulator.Stop();
    return 0;
}

// Goes from parsing through ApplyOptions and the signal descriptor to Serve. The exit status is 0
// after a normal run, 1 when something fails at run time and 2 for a bad command line.
int Run(int argc, char** argv) {
    CLI::App app{
        "Plays dispensers on one serial line, for running the driver and its serial port "
        "against them as against hardware.\n"
        "It creates a pseudo-terminal (or opens --tty), prints on the first line of standard "
        "output the path a serial port should open (a symbolic link that survives "
        "disconnect/reconnect), then prints one line per event. It stops on SIGINT, SIGTERM, "
        "the 'quit' command or end of standard input (with --no-stdin it ignores standard "
        "input and runs until a signal).",
        "trivex-sim"};
    app.footer(std::string(trivex::sim::ConsoleHelp()));
    app.set_version_flag("--version", trivex::build::VersionLine("trivex-sim"),
                         "print the version and the commit it was built from, and exit");
    CommandLine line;
    DefineOptions(app, line);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 reports --help and --version by throwing as well, with the success code.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(error);  // --help and --version: their text, status 0
        }
        std::cerr << "trivex-sim: " << error.what()
                  << "\ntrivex-sim: run 'trivex-sim --help' for the options\n";
        return 2;
    }
    if (const auto problem = ApplyOptions(line)) {
        std::cerr << "trivex-sim: " << *problem << "\n";
        return 2;
    }
    // Must come before Serve, which builds and starts the simulator, so that threads started there
    // have the signals blocked.
    const int signalFd = SignalDescriptor();
    if (signalFd < 0) {
        return 1;
    }
    const int status = Serve(line, signalFd);
    ::close(signalFd);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Exceptions that leave Run, such as a failed allocation, end as one line on standard
        // error and status 1 rather than a call to terminate.
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        std::cerr << "trivex-sim: " << failure.what() << "\n";
        return 1;
    }
}
