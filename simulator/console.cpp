#include "simulator/console.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

namespace trivex::sim {
namespace {

constexpr std::string_view kHelp =
    "Commands (one per line on standard input):\n"
    "  lift A N        customer lifts nozzle N (1..5) of dispenser A\n"
    "  hangup A        customer hangs the nozzle of dispenser A up\n"
    "  power A         dispenser A is switched off and on\n"
    "  total A N V     counter of nozzle N (1..4) of dispenser A set to V hundredths of a litre\n"
    "  fault KIND R    answers get fault KIND with probability R (0..1); R 0 turns it off\n"
    "  once KIND       the next answer gets fault KIND\n"
    "  disconnect      the line goes away\n"
    "  reconnect       the line comes back\n"
    "  status          every dispenser's state and figures\n"
    "  stats           the line's counters\n"
    "  help            this list\n"
    "  quit            stop the simulator\n"
    "KIND: noanswer crc start end short extra split late echo disconnect";

std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) {
            ++at;
        }
        const std::size_t begin = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r') {
            ++at;
        }
        if (at > begin) {
            words.push_back(line.substr(begin, at - begin));
        }
    }
    return words;
}

std::optional<uint32_t> Number(std::string_view word) {
    uint32_t value = 0;
    const auto* end = word.data() + word.size();
    const auto [ptr, error] = std::from_chars(word.data(), end, value);
    if (error != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> Rate(std::string_view word) {
    // from_chars for double is not in every standard library this builds with.
    const std::string text(word);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

ConsoleReply Refused(std::string text) { return ConsoleReply{false, false, std::move(text)}; }

ConsoleReply FromError(Error error, std::string done) {
    if (error != Error::None) {
        return Refused(std::string(ErrorMessage(error)));
    }
    return ConsoleReply{true, false, std::move(done)};
}

std::string Hundredths(uint32_t value) {
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "%u.%02u", value / 100U, value % 100U);
    return text.data();
}

}  // namespace

std::string_view ConsoleHelp() noexcept { return kHelp; }

std::string DescribeDispenser(const DispenserSnapshot& s) {
    std::ostringstream out;
    out << "dispenser " << s.Address << ": " << StateName(s.State);
    if (s.LiftedNozzle != 0) {
        out << ", nozzle " << s.LiftedNozzle << " up";
    }
    if (s.Preset == PresetKind::Volume) {
        out << ", volume preset " << Hundredths(s.PresetValue) << " l";
    } else if (s.Preset == PresetKind::Money) {
        out << ", money preset " << Hundredths(s.PresetValue);
    }
    if (s.DeliveryNozzle != 0) {
        out << ", delivery on nozzle " << s.DeliveryNozzle << ": " << Hundredths(s.Volume)
            << " l, money " << Hundredths(s.Money);
    }
    out << "; prices";
    for (const uint32_t price : s.Prices) {
        out << ' ' << Hundredths(price);
    }
    out << "; counters";
    for (const uint32_t total : s.Totalizers) {
        out << ' ' << Hundredths(total);
    }
    return out.str();
}

ConsoleReply RunConsoleCommand(Simulator& simulator, std::string_view line) {
    const auto words = Words(line);
    if (words.empty() || words[0].front() == '#') {
        return {};
    }
    const std::string_view verb = words[0];
    auto arity = [&words, verb](std::size_t count) -> std::optional<ConsoleReply> {
        if (words.size() != count + 1) {
            return Refused("'" + std::string(verb) + "' takes " + std::to_string(count) +
                           " argument(s); type 'help' for the list of commands");
        }
        return std::nullopt;
    };
    auto number = [&words](std::size_t index) { return Number(words[index]); };
    auto badNumber = [] {
        return Refused("expected a whole number; type 'help' for the list of commands");
    };

    if (verb == "lift") {
        if (auto refused = arity(2)) {
            return *refused;
        }
        const auto address = number(1);
        const auto nozzle = number(2);
        if (!address || !nozzle) {
            return badNumber();
        }
        return FromError(simulator.LiftNozzle(*address, *nozzle), "lifted");
    }
    if (verb == "hangup") {
        if (auto refused = arity(1)) {
            return *refused;
        }
        const auto address = number(1);
        if (!address) {
            return badNumber();
        }
        return FromError(simulator.HangUp(*address), "hung up");
    }
    if (verb == "power") {
        if (auto refused = arity(1)) {
            return *refused;
        }
        const auto address = number(1);
        if (!address) {
            return badNumber();
        }
        return FromError(simulator.PowerCycle(*address), "power cycled");
    }
    if (verb == "total") {
        if (auto refused = arity(3)) {
            return *refused;
        }
        const auto address = number(1);
        const auto nozzle = number(2);
        const auto value = number(3);
        if (!address || !nozzle || !value) {
            return badNumber();
        }
        return FromError(simulator.SetTotalizer(*address, *nozzle, *value), "counter set");
    }
    if (verb == "fault" || verb == "once") {
        if (auto refused = arity(verb == "fault" ? 2 : 1)) {
            return *refused;
        }
        const auto kind = FaultFromName(words[1]);
        if (!kind) {
            return Refused("unknown fault '" + std::string(words[1]) +
                           "': use noanswer crc start end short extra split late echo "
                           "disconnect");
        }
        if (verb == "once") {
            simulator.InjectOnce(*kind);
            return ConsoleReply{true, false, "next answer: " + std::string(words[1])};
        }
        const auto rate = Rate(words[2]);
        if (!rate) {
            return Refused("expected a rate between 0 and 1, e.g. 0.1");
        }
        return FromError(simulator.SetFault(*kind, *rate), "fault rate set");
    }
    if (verb == "disconnect") {
        if (auto refused = arity(0)) {
            return *refused;
        }
        return FromError(simulator.Disconnect(), "line down");
    }
    if (verb == "reconnect") {
        if (auto refused = arity(0)) {
            return *refused;
        }
        const Error reconnected = simulator.Reconnect();  // before the path is read
        return FromError(reconnected, "line up on " + simulator.TerminalPath());
    }
    if (verb == "status") {
        std::string text;
        for (const unsigned address : simulator.Settings().Addresses) {
            if (const auto snapshot = simulator.Snapshot(address)) {
                text += (text.empty() ? "" : "\n") + DescribeDispenser(*snapshot);
            }
        }
        return ConsoleReply{true, false, text};
    }
    if (verb == "stats") {
        const LineStats stats = simulator.Stats();
        std::ostringstream out;
        out << "frames received " << stats.FramesReceived << ", ignored " << stats.FramesIgnored
            << ", answered " << stats.FramesAnswered << ", bytes dropped " << stats.BytesDropped
            << ", disconnects " << stats.Disconnects << ", reconnects " << stats.Reconnects
            << "; faults";
        for (std::size_t i = 0; i < kFaultKinds; ++i) {
            out << ' ' << FaultName(static_cast<FaultKind>(i)) << '=' << stats.Faults[i];
        }
        return ConsoleReply{true, false, out.str()};
    }
    if (verb == "help") {
        return ConsoleReply{true, false, std::string(kHelp)};
    }
    if (verb == "quit" || verb == "exit") {
        return ConsoleReply{true, true, {}};
    }
    return Refused("unknown command '" + std::string(verb) +
                   "'; type 'help' for the list of commands");
}

void RunConsole(Simulator& simulator, int stopFd, bool readInput,
                const std::function<void(const ConsoleReply&)>& onReply) {
    std::string pending;
    while (true) {
        std::array<pollfd, 2> fds{pollfd{stopFd, POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
        const nfds_t count = readInput ? 2 : 1;
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return;
        }
        if (count == 2 && fds[1].revents != 0) {
            std::array<char, 512> bytes{};
            const ssize_t got = ::read(STDIN_FILENO, bytes.data(), bytes.size());
            if (got <= 0) {
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                return;  // end of input
            }
            pending.append(bytes.data(), static_cast<std::size_t>(got));
            std::size_t newline = 0;
            while ((newline = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                const ConsoleReply reply = RunConsoleCommand(simulator, line);
                onReply(reply);
                if (reply.Quit) {
                    return;
                }
            }
        }
    }
}

}  // namespace trivex::sim
