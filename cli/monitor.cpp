// trivex monitor: a live table of the dispensers on the given lines and of each line's health.
// Each line has a loop of its own that polls its dispensers and publishes what it saw to one
// shared view; the screen is redrawn from that view, so a dead line never slows a healthy one.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "cli/command_table.h"
#include "cli/dispenser_view.h"
#include "cli/numbers.h"
#include "cli/station_commands.h"
#include "cli/text.h"

namespace trivex::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The numbers stay as text until RunMonitor, where ParseWhole checks their ranges; with --station
// they are passed on as typed.
struct MonitorArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses;  // empty: the addresses that answer
    std::string Count = "0";
    std::string IntervalMs = "250";
};

// One dispenser as its line's loop last saw it. State counts only while Answers is true: a failed
// poll clears Answers but leaves the old state byte in place.
struct Row {
    uint32_t Channel = 0;
    uint32_t Address = 0;
    bool Answers = false;
    uint8_t State = 0;
    SeenDispenser Seen;
};

// A pipe the line loops and the signal handler write to, and the screen loop sleeps on.
class Wakeup {
public:
    Wakeup() {
        // Both ends are non-blocking: a write from the signal handler must never hang on a full
        // pipe, and the drain in WaitUntil relies on read failing once the pipe is empty.
        if (::pipe2(FFds.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            Fail(std::string("could not create a pipe for the monitor: ") + std::strerror(errno));
        }
    }
    ~Wakeup() {
        for (const int fd : FFds) {
            ::close(fd);
        }
    }
    // The object owns two descriptors and its write end is handed to the signal handler, so a copy
    // would close them twice and a move would leave the handler with a number it no longer owns.
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    Wakeup(Wakeup&&) = delete;
    Wakeup& operator=(Wakeup&&) = delete;

    [[nodiscard]] int WriteEnd() const noexcept { return FFds[1]; }
    // The byte's value has no meaning, only its presence. If the pipe is full the write fails,
    // which loses nothing because the reader already has something to wake it.
    void Notify() const noexcept {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(FFds[1], &byte, 1);  // full: awake
    }
    // Sleeps until the deadline or a notification, whichever comes first.
    void WaitUntil(SteadyClock::time_point deadline) const {
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the caller
        // spin until the deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        // A deadline already past gives a wait of 0, and a far one is cut to 60 s. The sleep may
        // therefore end early, so callers loop and look at their condition again.
        pollfd fd{FFds[0], POLLIN, 0};
        (void)::poll(&fd, 1, static_cast<int>(std::clamp<long long>(left, 0, 60000)));
        // Empties the pipe, so many notifications become one wake-up. It says only that something
        // happened; what is new must be read from the view.
        std::array<char, 64> drain{};
        while (::read(FFds[0], drain.data(), drain.size()) > 0) {
        }
    }

private:
    std::array<int, 2> FFds{-1, -1};
};

// What the screen shows: each line's rows as its loop last saw them.
struct View {
    // Guards both vectors below. They are indexed by the line's position in the command's list,
    // not by its channel number, and are sized before the loops start.
    std::mutex Mutex;
    std::vector<std::vector<Row>> Rows;
    std::vector<uint64_t> Passes;  // completed passes per line
};

// Any mode other than the two named here reads as "down".
const char* LinkName(uint8_t mode) {
    switch (mode) {
        case serial::SerialPort::kLinkUp:
            return "up";
        case serial::SerialPort::kLinkCameBack:
            return "back";
        default:
            return "down";
    }
}

// The age is worked out at the moment of drawing, so it keeps growing between answers; 2.34 s
// shows as "2.3 s ago".
std::string Age(const serial::ChannelHealth& health) {
    if (!health.LastAnswer) {
        return "never";
    }
    const double seconds =
        std::chrono::duration<double>(serial::Clock::now() - *health.LastAnswer).count();
    return Format("%.1f s ago", seconds);
}

// Finds the dispensers that answer, one try per address, all lines at once.
std::vector<std::vector<uint32_t>> Discover(Session& session, Output& output,
                                            const std::vector<LineSpec>& lines) {
    // The result has one list per line, in the order of lines; a line on which nobody answers
    // keeps an empty one.
    std::vector<std::vector<uint32_t>> found(lines.size());
    std::vector<uint32_t> tried(lines.size(), 0);
    std::mutex mutex;
    // Reads the counts of all lines, so it must be called with the mutex held, as the workers do;
    // that also keeps their live updates from mixing.
    auto show = [&] {
        std::string text = "finding dispensers:";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text += " line " + std::to_string(lines[i].Channel) + " " + std::to_string(tried[i]) +
                    "/32 (found " + std::to_string(found[i].size()) + ")";
        }
        output.Live({text}, false);
    };
    output.Note("trivex: finding the dispensers on " + std::to_string(lines.size()) +
                " line(s), addresses 1 to 32 (give --address to skip this)");
    {
        // The workers live in this block so that their destructors join them before the live text
        // is cleared and found is returned.
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            workers.emplace_back([&, i] {
                // An interrupt is noticed between two addresses, so a poll under way is finished
                // first and the addresses found so far are still returned.
                for (uint32_t address = 1; address <= 32 && !Interrupted().load(); ++address) {
                    bool answers = false;
                    try {
                        (void)session.Driver().PollStatus(lines[i].Channel, address);
                        answers = true;
                    } catch (const ESerialIO&) {  // NOLINT(bugprone-empty-catch): not there
                    }
                    // Taken only after the poll, so that a slow line does not hold up the others.
                    // Addresses are tried in rising order, so each list comes out sorted.
                    const std::lock_guard lock(mutex);
                    ++tried[i];
                    if (answers) {
                        found[i].push_back(address);
                    }
                    show();
                }
            });
        }
    }
    output.ClearLive();
    return found;
}

// One line's loop: a pass over its dispensers at most once per interval, until stopped.
void LineLoop(const std::stop_token& stop, Session& session, View& view, std::size_t index,
              std::vector<Row> rows, std::chrono::milliseconds interval, const Wakeup& wakeup) {
    // The rows are this loop's own copy, so polling needs no lock; the screen sees them only when
    // a whole pass is published.
    while (!stop.stop_requested()) {
        const auto started = SteadyClock::now();
        for (auto& row : rows) {
            // Looked at before each poll, so a stop waits for one exchange at most, not for the
            // rest of the pass.
            if (stop.stop_requested()) {
                return;
            }
            try {
                // The state is the low byte of the poll's result; the higher bits are masked off.
                row.State = static_cast<uint8_t>(
                    session.Driver().PollStatus(row.Channel, row.Address) & 0xFFU);
                row.Answers = true;
            } catch (const ESerialIO&) {
                // One silent dispenser does not end the pass: its row is marked and the next
                // address is polled.
                row.Answers = false;
            }
            // Read after the poll, so that it includes the frames that poll caused. It is read
            // after a failed poll too, which is why an earlier volume can stay on screen beside
            // "no answer".
            row.Seen = session.Watch().Seen(row.Channel, row.Address);
        }
        {
            // Rows and pass count change under one lock, so the screen cannot take a new count
            // with old rows and then believe it has drawn them.
            const std::lock_guard lock(view.Mutex);
            view.Rows[index] = rows;
            ++view.Passes[index];
        }
        // Sent after the lock is released and after the count has grown, so the woken screen loop
        // finds the new pass.
        wakeup.Notify();
        // Nobody else uses this mutex or condition: the wait ends only at the deadline or on a
        // stop request. The interval runs from the start of the pass, so with 250 ms a pass of 100
        // ms sleeps 150 ms, and one of 400 ms is followed at once by the next.
        std::mutex idle;
        std::unique_lock lock(idle);
        std::condition_variable_any sleeper;
        (void)sleeper.wait_until(lock, stop, started + interval, [] { return false; });
    }
}

std::string StateOf(const Row& row) {
    return row.Answers ? ViewOf(row.State, row.Seen).State : "no answer";
}

std::string NozzleOf(const Row& row) {
    if (!row.Answers) {
        return "-";
    }
    const auto view = ViewOf(row.State, row.Seen);
    if (view.Nozzle) {
        return std::to_string(*view.Nozzle);
    }
    // "?" means a nozzle should be up but this run has not seen which; "-" means none is expected
    // in this state, or the dispenser does not answer.
    return IsCalling(row.State) || IsBusy(row.State) ? "?" : "-";
}

// Returns the table's text lines and, on the way, emits one JSON object per dispenser and per
// line. The rows and passes are copies, so no view lock is held while drawing.
std::vector<std::string> Draw(Output& output, Session& session, const std::vector<LineSpec>& lines,
                              const std::vector<std::vector<Row>>& rows,
                              const std::vector<uint64_t>& passes, unsigned refresh) {
    std::vector<std::string> table;
    // Off a terminal the refreshes cannot overwrite one another, so each is headed by its number.
    if (!output.Terminal()) {
        table.push_back("refresh " + std::to_string(refresh));
    }
    table.push_back(Format("%4s %4s  %-9s %6s %10s", "line", "addr", "state", "nozzle", "volume"));
    for (const auto& line : rows) {
        for (const auto& row : line) {
            // The record holds hundredths: 123 shows as 1.23. A volume not seen shows as "-", not
            // as zero.
            const std::string volume =
                row.Seen.Volume ? Fixed2(static_cast<double>(*row.Seen.Volume) / 100.0) : "-";
            table.push_back(Format("%4u %4u  %-9s %6s %10s", row.Channel, row.Address,
                                   StateOf(row).c_str(), NozzleOf(row).c_str(), volume.c_str()));
            JsonObject json;
            json.Add("type", "monitor")
                .Add("refresh", refresh)
                .Add("line", row.Channel)
                .Add("address", row.Address)
                .Add("answers", row.Answers)
                .Add("state", StateOf(row));
            const auto view = ViewOf(row.State, row.Seen);
            // Scripts get three cases apart: the number when known, 0 when the state is neither
            // calling nor busy, and null when the dispenser is silent or its nozzle has not been
            // identified.
            if (row.Answers && view.Nozzle) {
                json.Add("nozzle", *view.Nozzle);
            } else if (row.Answers && !IsCalling(row.State) && !IsBusy(row.State)) {
                json.Add("nozzle", 0U);
            } else {
                json.AddNull("nozzle");
            }
            if (row.Seen.Volume) {
                json.AddFixed2("volume", static_cast<double>(*row.Seen.Volume) / 100.0);
            } else {
                json.AddNull("volume");
            }
            output.JsonOnly(json);
        }
    }
    table.push_back(Format("%4s %5s %7s %9s %9s %7s %8s %8s %6s %8s  %s", "line", "link", "passes",
                           "exchanges", "answered", "retries", "timeouts", "rejected", "io-err",
                           "reopened", "last answer"));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // Read from the port now, while the passes were copied earlier, so these counters can
        // already include exchanges of a pass not yet shown.
        const auto health = session.Port().Health(line.Channel);
        // The casts make each counter match %llu, since uint64_t may be a different type of the
        // same size.
        table.push_back(
            Format("%4u %5s %7llu %9llu %9llu %7llu %8llu %8llu %6llu %8llu  %s", line.Channel,
                   LinkName(health.LinkMode), static_cast<unsigned long long>(passes[i]),
                   static_cast<unsigned long long>(health.Exchanges),
                   static_cast<unsigned long long>(health.Successes),
                   static_cast<unsigned long long>(health.Retries),
                   static_cast<unsigned long long>(health.Timeouts),
                   static_cast<unsigned long long>(health.Rejected),
                   static_cast<unsigned long long>(health.IoErrors),
                   static_cast<unsigned long long>(health.Reopenings), Age(health).c_str()));
        output.JsonOnly(JsonObject()
                            .Add("type", "line_health")
                            .Add("refresh", refresh)
                            .Add("line", line.Channel)
                            .Add("device", line.Device)
                            .Add("link", LinkName(health.LinkMode))
                            .Add("passes", passes[i])
                            .Add("exchanges", health.Exchanges)
                            .Add("answered", health.Successes)
                            .Add("retries", health.Retries)
                            .Add("timeouts", health.Timeouts)
                            .Add("rejected", health.Rejected)
                            .Add("io_errors", health.IoErrors)
                            .Add("reopenings", health.Reopenings));
    }
    return table;
}

int RunMonitor(const Globals& globals, Output& output, const MonitorArgs& args) {
    // Decided before ParseLines, because with --station a --line names the station's line and
    // carries no device.
    if (globals.Station) {
        return RunStationMonitor(globals, output, {args.Lines.Lines, args.Addresses}, args.Count,
                                 args.IntervalMs);
    }
    const auto lines = ParseLines(args.Lines);
    const std::vector<uint32_t> chosen = ParseAddresses(args.Addresses);
    const auto count = ParseWhole(args.Count, "--count", 0, 1'000'000'000);
    const std::chrono::milliseconds interval(
        ParseWhole(args.IntervalMs, "--interval-ms", 0, 60000));
    const LineSettings settings = Settings(args.Lines, 0);  // the next pass retries
    // Declared ahead of the session and the loops, so it is destroyed after them: the loops write
    // to this pipe until they are joined.
    const Wakeup wakeup;
    CatchInterrupt();
    // The signal handler wakes the screen loop while the pipe lives, and never after.
    struct WakeOnSignal {
        explicit WakeOnSignal(int fd) { SetInterruptWakeFd(fd); }
        ~WakeOnSignal() { SetInterruptWakeFd(-1); }
        WakeOnSignal(const WakeOnSignal&) = delete;
        WakeOnSignal& operator=(const WakeOnSignal&) = delete;
        WakeOnSignal(WakeOnSignal&&) = delete;
        WakeOnSignal& operator=(WakeOnSignal&&) = delete;
    } const wakeOnSignal(wakeup.WriteEnd());
    auto session = OpenSession(globals, output, lines, settings);
    // Addresses given by the user apply to every line alike; with none given, these lists are
    // empty and discovery replaces them.
    std::vector<std::vector<uint32_t>> addresses(lines.size(), chosen);
    if (chosen.empty()) {
        addresses = Discover(*session, output, lines);
        std::size_t total = 0;
        for (const auto& list : addresses) {
            total += list.size();
        }
        // Ctrl-C during discovery is not a failure: the screen loop below then ends before its
        // first refresh and the command returns 0.
        if (total == 0 && !Interrupted().load()) {
            Fail("no dispenser answers on the lines given: " +
                 session->LineDiagnosis(lines.front().Channel) + "; or give --address");
        }
    }

    View view;
    // Both vectors get their full size before a loop starts and never change it, as each loop
    // writes by index.
    view.Rows.resize(lines.size());
    view.Passes.assign(lines.size(), 0);
    {
        std::vector<std::jthread> loops;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::vector<Row> rows;
            for (const uint32_t address : addresses[i]) {
                Row row;
                row.Channel = lines[i].Channel;
                row.Address = address;
                rows.push_back(row);
            }
            // No lock is needed: the loops already running write only their own elements, and the
            // screen starts reading after this.
            view.Rows[i] = rows;
            // The index and rows are captured by value because they change or end with this
            // iteration; what is captured by reference outlives the loops.
            loops.emplace_back([&, i, rows](const std::stop_token& stop) {
                LineLoop(stop, *session, view, i, rows, interval, wakeup);
            });
        }
        // Starting from 0 completed passes, the first table waits until some line has finished a
        // pass, so no empty one is drawn.
        uint64_t shownPasses = 0;
        auto next = SteadyClock::now();
        for (unsigned refresh = 1; !Interrupted().load();) {
            std::vector<std::vector<Row>> rows;
            std::vector<uint64_t> linePasses;
            uint64_t passes = 0;
            {
                const std::lock_guard lock(view.Mutex);
                rows = view.Rows;
                linePasses = view.Passes;
            }
            // The sum grows whenever any line completes a pass, so one comparison tells whether
            // there is something new, even while another line is stuck.
            for (const uint64_t done : linePasses) {
                passes += done;
            }
            // Redraw at the interval, once some line has something new to show; sleep until
            // then (a line's pass or a signal wakes the sleep).
            if (passes == shownPasses) {
                // The 60 s are only an upper bound, since a pass or a signal writes to the pipe;
                // on waking, the loop checks for an interrupt and copies the view afresh.
                wakeup.WaitUntil(SteadyClock::now() + std::chrono::seconds(60));
                continue;
            }
            if (SteadyClock::now() < next) {
                wakeup.WaitUntil(next);
                continue;
            }
            shownPasses = passes;
            // Counted from this redraw, not from the previous deadline, so a late one is not
            // followed by a burst. Passes finished meanwhile share one refresh.
            next = SteadyClock::now() + interval;
            output.Live(Draw(output, *session, lines, rows, linePasses, refresh), true);
            // Refreshes are numbered from 1 and compared after drawing, so --count 3 draws three
            // tables; 0 never stops the loop.
            if (count != 0 && refresh >= count) {
                break;
            }
            ++refresh;
        }
        // All loops are told to stop before any is joined. Left to the destructors, which stop and
        // join one thread at a time, the waits of slow lines would add up.
        for (auto& loop : loops) {
            loop.request_stop();
        }
    }
    output.LiveDone();
    return 0;
}

}  // namespace

void RegisterMonitor(CommandTable& table) {
    // Shared because the options write into it at parse time and the handler reads it later, both
    // after this function has returned.
    auto args = std::make_shared<MonitorArgs>();
    auto command = table.Add(
        "monitor",
        "Live table of the dispensers on the lines and of each line's health, until Ctrl-C",
        [args](const Globals& g, Output& o) { return RunMonitor(g, o, *args); });
    CommandTable::AddLineOptions(command, args->Lines,
                                 "status polls only (first one per address 1..32 to find the "
                                 "dispensers, unless --address is given)",
                                 0);
    CommandTable::AddAddresses(command, args->Addresses,
                               "Dispensers to show, e.g. 1,2 (default: the addresses that answer)");
    command.Add("--count", args->Count, "Stop after this many refreshes (default 0: never)");
    command.Add("--interval-ms", args->IntervalMs,
                "Time between refreshes, and between a line's passes (default 250)");
}

}  // namespace trivex::cli
