// trivex monitor: a live table of the dispensers on the given lines and of each line's health.
#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/commands.h"
#include "cli/text.h"

namespace trivex::cli {
namespace {

struct Row {
    uint32_t Channel = 0;
    uint32_t Address = 0;
    bool Answers = false;
    uint8_t State = 0;
    double Volume = 0.0;
    double Money = 0.0;
};

std::string StateOf(const Row& row) {
    if (!row.Answers) {
        return "no answer";
    }
    if (row.State == stIdle) {
        return "idle";
    }
    if (row.State >= stBusy && row.State <= stBusy + 7U) {
        return "busy";
    }
    if (row.State >= stCalling && row.State <= stCalling + 7U) {
        return "calling";
    }
    return Format("0x%02X", unsigned{row.State});
}

std::string NozzleOf(const Row& row) {
    const unsigned nozzle = row.State & 0x07U;
    return !row.Answers || row.State == stIdle || nozzle == 0 ? "-" : std::to_string(nozzle);
}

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
    std::vector<std::vector<uint32_t>> found(lines.size());
    std::vector<uint32_t> tried(lines.size(), 0);
    std::mutex mutex;
    auto show = [&] {
        std::string text = "finding dispensers:";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text += " line " + std::to_string(lines[i].Channel) + " " + std::to_string(tried[i]) +
                    "/32 (found " + std::to_string(found[i].size()) + ")";
        }
        output.Live({text}, false);
    };
    output.Note("trivex: finding the dispensers on " + std::to_string(lines.size()) +
                " line(s), addresses 1 to 32 (give --addresses to skip this)");
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            workers.emplace_back([&, i] {
                for (uint32_t address = 1; address <= 32 && !Interrupted().load(); ++address) {
                    bool answers = false;
                    try {
                        (void)session.Driver().PollStatus(lines[i].Channel, address);
                        answers = true;
                    } catch (const ESerialIO&) {  // NOLINT(bugprone-empty-catch): not there
                    }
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
    output.LiveClear();
    return found;
}

}  // namespace

int RunMonitor(const Globals& globals, Output& output, const LineArgs& lineArgs,
               const MonitorArgs& args) {
    std::vector<LineSpec> lines;
    for (const auto& text : lineArgs.Lines) {
        lines.push_back(ParseLineSpec(text));
    }
    if (lines.empty()) {
        UsageError("no --line given: give --line N=DEVICE, e.g. --line 1=/dev/ttyUSB0");
    }
    std::vector<uint32_t> chosen;
    if (args.Addresses) {
        chosen = ParseNumberList(*args.Addresses, 1, 32, "--addresses");
    }
    CatchInterrupt();
    Session session(SessionOptions{globals.Library, globals.Trace});
    LineSettings settings;
    settings.Echo = lineArgs.Echo;
    settings.Retries = lineArgs.RetriesGiven ? lineArgs.Retries : 0;  // the next refresh retries
    settings.ResponseMs = lineArgs.ResponseMs;
    settings.Init = lineArgs.Init.value_or(false);  // watching changes nothing
    for (const auto& line : lines) {
        (void)session.OpenLine(line, settings, true);
    }
    std::vector<std::vector<uint32_t>> addresses(lines.size(), chosen);
    if (!args.Addresses) {
        addresses = Discover(session, output, lines);
        std::size_t total = 0;
        for (const auto& list : addresses) {
            total += list.size();
        }
        if (total == 0 && !Interrupted().load()) {
            Fail(
                "no dispenser answers on the lines given; check the wiring, the adapter and "
                "that the dispensers are on (2400 baud 8N1), or give --addresses");
        }
    }

    std::vector<std::vector<Row>> rows(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (const uint32_t address : addresses[i]) {
            rows[i].push_back(Row{lines[i].Channel, address});
        }
    }
    for (unsigned refresh = 1; !Interrupted().load(); ++refresh) {
        const auto started = std::chrono::steady_clock::now();
        {
            std::vector<std::jthread> workers;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                workers.emplace_back([&, i] {
                    for (auto& row : rows[i]) {
                        try {
                            row.State = static_cast<uint8_t>(
                                session.Driver().PollStatus(row.Channel, row.Address) & 0xFFU);
                            row.Answers = true;
                            row.Volume =
                                session.Driver().GetDelivery(row.Channel, row.Address, row.Money);
                        } catch (const ESerialIO&) {
                            row.Answers = false;
                        }
                    }
                });
            }
        }
        std::vector<std::string> table;
        if (!output.Terminal()) {
            table.push_back("refresh " + std::to_string(refresh));
        }
        table.push_back(Format("%4s %4s  %-9s %6s %10s %10s", "line", "addr", "state", "nozzle",
                               "volume", "money"));
        for (const auto& line : rows) {
            for (const auto& row : line) {
                table.push_back(Format("%4u %4u  %-9s %6s %10s %10s", row.Channel, row.Address,
                                       StateOf(row).c_str(), NozzleOf(row).c_str(),
                                       Fixed2(row.Volume).c_str(), Fixed2(row.Money).c_str()));
                output.JsonOnly(JsonObject()
                                    .Add("type", "monitor")
                                    .Add("refresh", refresh)
                                    .Add("line", row.Channel)
                                    .Add("address", row.Address)
                                    .Add("answers", row.Answers)
                                    .Add("state", StateOf(row))
                                    .Add("nozzle", row.Answers && row.State != stIdle
                                                       ? unsigned{row.State & 0x07U}
                                                       : 0U)
                                    .AddFixed2("volume", row.Volume)
                                    .AddFixed2("money", row.Money));
            }
        }
        table.push_back(Format("%4s %5s %9s %9s %7s %8s %8s %6s %8s  %s", "line", "link",
                               "exchanges", "answered", "retries", "timeouts", "rejected", "io-err",
                               "reopened", "last answer"));
        for (const auto& line : lines) {
            const auto health = session.Port().Health(line.Channel);
            table.push_back(
                Format("%4u %5s %9llu %9llu %7llu %8llu %8llu %6llu %8llu  %s", line.Channel,
                       LinkName(health.LinkMode), static_cast<unsigned long long>(health.Exchanges),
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
                                .Add("exchanges", health.Exchanges)
                                .Add("answered", health.Successes)
                                .Add("retries", health.Retries)
                                .Add("timeouts", health.Timeouts)
                                .Add("rejected", health.Rejected)
                                .Add("io_errors", health.IoErrors)
                                .Add("reopenings", health.Reopenings));
        }
        output.Live(table, true);
        if (args.Count != 0 && refresh >= args.Count) {
            break;
        }
        const auto next = started + std::chrono::milliseconds(args.IntervalMs);
        while (std::chrono::steady_clock::now() < next && !Interrupted().load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    output.LiveDone();
    return 0;
}

}  // namespace trivex::cli
