/*
 * Turns typed lines into calls on the simulator and the results into replies. RunConsole waits on
 * the stop descriptor and standard input, cuts the bytes into lines and passes each to
 * RunConsoleCommand. That splits the line into words, finds the verb in kCommands, checks the
 * number of arguments and calls the handler. Handlers index the words without checking, so they
 * may only be reached through that count check. They parse their words before they touch the
 * simulator, so a line that cannot be parsed changes nothing.
 */
#include "simulator/console.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

namespace trivex::sim {
namespace {

// Served to ConsoleHelp and to the help command alike. It is plain text, not built from kCommands,
// so a new verb has to be added in both places. It ends without a newline, as a reply's text must.
constexpr std::string_view kHelp =
    "Commands (one per line on standard input):\n"
    "  lift A N        customer lifts nozzle N (1..5) of dispenser A\n"
    "  hangup A        customer hangs the nozzle of dispenser A up\n"
    "  power A         dispenser A is switched off and on\n"
    "  preset A WHAT   dispenser A loses presets: reset (it resets after the next preset),\n"
    "                  forget (every start drops the preset), none (keeps them again)\n"
    "  total A N V     counter of nozzle N (1..4) of dispenser A set to V hundredths of a litre\n"
    "  quirk A Q on|off dispenser A behaves (or no longer behaves) in way Q: arm-on-confirm (a\n"
    "                  confirmation of the lifted nozzle arms it), late-preset-ack (the first\n"
    "                  poll after a start gets the preset's acknowledgement again),\n"
    "                  counter-restart (the next delivery's counter restarts from 0),\n"
    "                  deaf-start (starts go unheard)\n"
    "  fault KIND R    answers get fault KIND with probability R (0..1); R 0 turns it off\n"
    "  once KIND       the next answer gets fault KIND\n"
    "  echoline on|off the line hands every byte written to it back (or stops doing so)\n"
    "  disconnect      the line goes away\n"
    "  reconnect       the line comes back\n"
    "  status          every dispenser's state and figures\n"
    "  stats           the line's counters\n"
    "  help            this list\n"
    "  quit            stop the simulator\n"
    "KIND: noanswer crc start end short extra split late echo disconnect address repeat noise";

// Quoted when a fault name is refused. It repeats the KIND line of the help text, so the two must
// be changed together.
constexpr std::string_view kFaultList =
    "noanswer crc start end short extra split late echo disconnect address repeat noise";

// The words are views into the line and stay valid only as long as the caller's characters do. A
// carriage return counts as a blank, so "status\r" from a CRLF line still gives "status".
std::vector<std::string_view> SplitWords(std::string_view line) {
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
        // Trailing blanks leave nothing between begin and at. Empty words are never stored, which
        // RunConsoleCommand relies on when it reads the first character of a word.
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
    // The whole word must be used up: "12x" stops early and is refused. So are a sign, an empty
    // word and 4294967296, which is one more than 32 bits hold.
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
    // Only the form is tested here: an empty word or left-over characters such as "0.1x" are
    // refused. The range is not tested; the value goes to SetFault, whose error decides the reply.
    if (text.empty() || end != text.c_str() + text.size()) {
        return std::nullopt;
    }
    return value;
}

ConsoleReply Refused(std::string text) { return ConsoleReply{false, false, std::move(text)}; }

// The text in done is built before the call, whether or not it is used; on an error the message
// replaces it.
ConsoleReply FromError(Error error, std::string done) {
    if (error != Error::None) {
        return Refused(std::string(ErrorMessage(error)));
    }
    return ConsoleReply{true, false, std::move(done)};
}

std::string Hundredths(uint32_t value) {
    // Below ten the remainder needs a zero in front: 1205 gives "12.05" and 7 gives "0.07".
    const uint32_t cents = value % 100U;
    return std::to_string(value / 100U) + (cents < 10U ? ".0" : ".") + std::to_string(cents);
}

}  // namespace

std::string_view ConsoleHelp() noexcept { return kHelp; }

// Nozzle, preset and delivery appear only when there is something to tell, with nozzle number 0
// meaning none. Prices and counters are printed every time.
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

namespace {

using Words = std::vector<std::string_view>;
using Handler = ConsoleReply (*)(Simulator&, const Words&);

ConsoleReply BadNumber() {
    return Refused("expected a whole number; type 'help' for the list of commands");
}

// The numbers in words[1..count]; nothing if one is not a whole number.
template <std::size_t Count>
std::optional<std::array<uint32_t, Count>> Numbers(const Words& words) {
    // Skips the verb in words[0], so "lift 2 3" gives {2, 3}. The words must number at least Count
    // + 1; the argument count in kCommands has to agree with the Count a handler asks for.
    std::array<uint32_t, Count> values{};
    for (std::size_t i = 0; i < Count; ++i) {
        const auto value = Number(words[i + 1]);
        if (!value) {
            return std::nullopt;
        }
        values[i] = *value;
    }
    return values;
}

// Typical of the handlers that take numbers: only the form is checked here, and an error the
// simulator returns for the address or nozzle becomes the refusal text.
ConsoleReply Lift(Simulator& simulator, const Words& words) {
    const auto n = Numbers<2>(words);
    return n ? FromError(simulator.LiftNozzle((*n)[0], (*n)[1]), "lifted") : BadNumber();
}

ConsoleReply HangUp(Simulator& simulator, const Words& words) {
    const auto n = Numbers<1>(words);
    return n ? FromError(simulator.HangUp((*n)[0]), "hung up") : BadNumber();
}

ConsoleReply Power(Simulator& simulator, const Words& words) {
    const auto n = Numbers<1>(words);
    return n ? FromError(simulator.PowerCycle((*n)[0]), "power cycled") : BadNumber();
}

ConsoleReply Preset(Simulator& simulator, const Words& words) {
    const auto address = Number(words[1]);
    if (!address) {
        return BadNumber();
    }
    // The word "none" keeps this starting value; the last test below only tells it from an unknown
    // word.
    PresetFault fault = PresetFault::None;
    if (words[2] == "reset") {
        fault = PresetFault::ResetAfterPreset;
    } else if (words[2] == "forget") {
        fault = PresetFault::ForgetAtStart;
    } else if (words[2] != "none") {
        return Refused("'preset' takes reset, forget or none after the address");
    }
    return FromError(simulator.SetPresetFault(*address, fault), "preset fault set");
}

ConsoleReply Total(Simulator& simulator, const Words& words) {
    const auto n = Numbers<3>(words);
    // Address, nozzle and value in that order: "total 1 2 12345" sets a counter that status prints
    // as 123.45.
    return n ? FromError(simulator.SetTotalizer((*n)[0], (*n)[1], (*n)[2]), "counter set")
             : BadNumber();
}

// The words are checked from left to right and the first bad one decides the reply. The quirk is
// set only when all three are good.
ConsoleReply SetQuirk(Simulator& simulator, const Words& words) {
    const auto address = Number(words[1]);
    if (!address) {
        return BadNumber();
    }
    const auto quirk = QuirkFromName(words[2]);
    if (!quirk) {
        return Refused("unknown quirk '" + std::string(words[2]) +
                       "': use arm-on-confirm, late-preset-ack, counter-restart or deaf-start");
    }
    if (words[3] != "on" && words[3] != "off") {
        return Refused("'quirk' takes on or off after the quirk");
    }
    // The word is known to be on or off by now, so anything but "on" means off.
    return FromError(simulator.SetQuirk(*address, *quirk, words[3] == "on"), "quirk set");
}

// Writes refused only when the name is unknown; the caller must then return it. On success it
// stays a default reply, which counts as Ok and says nothing.
std::optional<FaultKind> KindOf(std::string_view word, ConsoleReply& refused) {
    const auto kind = FaultFromName(word);
    if (!kind) {
        refused =
            Refused("unknown fault '" + std::string(word) + "': use " + std::string(kFaultList));
    }
    return kind;
}

ConsoleReply Fault(Simulator& simulator, const Words& words) {
    ConsoleReply refused;
    const auto kind = KindOf(words[1], refused);
    if (!kind) {
        return refused;
    }
    const auto rate = Rate(words[2]);
    if (!rate) {
        return Refused("expected a rate between 0 and 1, e.g. 0.1");
    }
    return FromError(simulator.SetFault(*kind, *rate), "fault rate set");
}

ConsoleReply Once(Simulator& simulator, const Words& words) {
    ConsoleReply refused;
    const auto kind = KindOf(words[1], refused);
    if (!kind) {
        return refused;
    }
    // No error comes back from this call, so once the kind is known the reply is a success.
    simulator.InjectOnce(*kind);
    return ConsoleReply{true, false, "next answer: " + std::string(words[1])};
}

ConsoleReply Echo(Simulator& simulator, const Words& words) {
    if (words[1] != "on" && words[1] != "off") {
        return Refused("'echoline' takes on or off");
    }
    const bool on = words[1] == "on";
    simulator.SetEchoLine(on);
    return ConsoleReply{true, false, on ? "the line echoes" : "the line does not echo"};
}

ConsoleReply Disconnect(Simulator& simulator, const Words& /*words*/) {
    return FromError(simulator.Disconnect(), "line down");
}

ConsoleReply Reconnect(Simulator& simulator, const Words& /*words*/) {
    // A statement of its own, so the path is read after the line is back. As two arguments of one
    // call, their order of evaluation would not be fixed.
    const Error error = simulator.Reconnect();
    return FromError(error, "line up on " + simulator.TerminalPath());
}

ConsoleReply Status(Simulator& simulator, const Words& /*words*/) {
    std::string text;
    for (const unsigned address : simulator.Settings().Addresses) {
        // An address without a snapshot is left out. The newline goes before each line but the
        // first, so the text has none at the end, and with no dispensers it is empty.
        if (const auto snapshot = simulator.Snapshot(address)) {
            text += (text.empty() ? "" : "\n") + DescribeDispenser(*snapshot);
        }
    }
    return ConsoleReply{true, false, text};
}

ConsoleReply Stats(Simulator& simulator, const Words& /*words*/) {
    const LineStats stats = simulator.Stats();
    std::ostringstream out;
    out << "frames received " << stats.FramesReceived << ", ignored " << stats.FramesIgnored
        << ", answered " << stats.FramesAnswered << ", bytes dropped " << stats.BytesDropped
        << ", bytes echoed " << stats.BytesEchoed << ", disconnects " << stats.Disconnects
        << ", reconnects " << stats.Reconnects << "; faults";
    // The index serves both as fault kind and as position in the counts, so the kinds must run
    // from 0 without gaps up to kFaultKinds.
    for (std::size_t i = 0; i < kFaultKinds; ++i) {
        out << ' ' << FaultName(static_cast<FaultKind>(i)) << '=' << stats.Faults[i];
    }
    return ConsoleReply{true, false, out.str()};
}

ConsoleReply Help(Simulator& /*simulator*/, const Words& /*words*/) {
    return ConsoleReply{true, false, std::string(kHelp)};
}

// Only raises the flag; RunConsole passes the reply on and then returns.
ConsoleReply Quit(Simulator& /*simulator*/, const Words& /*words*/) {
    return ConsoleReply{true, true, {}};
}

// Arguments does not count the verb. Run is a plain function pointer, which lets the table be a
// compile-time constant.
struct Command {
    std::string_view Verb;
    std::size_t Arguments;
    Handler Run;
};

// The size must follow the number of rows: with too few rows the rest would be filled with an
// empty verb and a null handler. Two verbs share the Quit handler.
constexpr std::array<Command, 16> kCommands{{
    {"lift", 2, Lift},
    {"hangup", 1, HangUp},
    {"power", 1, Power},
    {"preset", 2, Preset},
    {"total", 3, Total},
    {"quirk", 3, SetQuirk},
    {"fault", 2, Fault},
    {"once", 1, Once},
    {"echoline", 1, Echo},
    {"disconnect", 0, Disconnect},
    {"reconnect", 0, Reconnect},
    {"status", 0, Status},
    {"stats", 0, Stats},
    {"help", 0, Help},
    {"quit", 0, Quit},
    {"exit", 0, Quit},
}};

}  // namespace

ConsoleReply RunConsoleCommand(Simulator& simulator, std::string_view line) {
    const Words words = SplitWords(line);
    // The empty test must come first, as words[0] does not exist on a blank line. Leading blanks
    // are gone by now, so an indented '#' also starts a comment.
    if (words.empty() || words[0].front() == '#') {
        return {};
    }
    for (const Command& command : kCommands) {
        if (command.Verb != words[0]) {
            continue;
        }
        // The count must match exactly: "lift 2" has two words where three are needed. This check
        // is what makes the handlers' fixed indexes valid.
        if (words.size() != command.Arguments + 1) {
            return Refused("'" + std::string(command.Verb) + "' takes " +
                           std::to_string(command.Arguments) +
                           " argument(s); type 'help' for the list of commands");
        }
        return command.Run(simulator, words);
    }
    return Refused("unknown command '" + std::string(words[0]) +
                   "'; type 'help' for the list of commands");
}

void RunConsole(Simulator& simulator, int stopFd, bool readInput,
                const std::function<void(const ConsoleReply&)>& onReply) {
    // Holds an unfinished line between reads: "sta" followed by "tus\n" runs as one status
    // command.
    std::string pending;
    while (true) {
        std::array<pollfd, 2> fds{pollfd{stopFd, POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
        // With a count of 1 poll ignores the second entry, so input is never read and the loop
        // waits for the stop descriptor alone.
        const nfds_t count = readInput ? 2 : 1;
        // Waits without a time limit. A signal that interrupts the wait is no reason to end, so
        // the loop starts over; other errors end it.
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the input, so a stop request wins when both are ready.
        if ((fds[0].revents & POLLIN) != 0) {
            return;
        }
        // Tests for any event and not just POLLIN, because a closed pipe may report only a
        // hang-up. The read then returns 0 and ends the loop instead of letting it spin.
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
            // One read can bring several lines, and all of them run before the stop descriptor is
            // looked at again.
            while ((newline = pending.find('\n')) != std::string::npos) {
                // A copy, because the erase below changes the buffer while the command still works
                // on views into its line.
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                const ConsoleReply reply = RunConsoleCommand(simulator, line);
                onReply(reply);
                // Checked after the reply was handed over. Lines still waiting behind a quit are
                // not run.
                if (reply.Quit) {
                    return;
                }
            }
        }
    }
}

}  // namespace trivex::sim
