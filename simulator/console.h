// The simulator's typed commands (the program's standard input), one line each:
//   lift A N        customer lifts nozzle N (1..5) of dispenser A
//   hangup A        customer hangs the nozzle of dispenser A up
//   power A         dispenser A is switched off and on
//   preset A WHAT   dispenser A loses presets: reset (it resets after the next preset),
//                   forget (every start drops the preset), none (keeps them again)
//   total A N V     counter of nozzle N (1..4) of dispenser A set to V hundredths of a litre
//   fault KIND R    answers get fault KIND with probability R (0..1); R 0 turns it off
//   once KIND       the next answer gets fault KIND
//   echoline on|off the line hands every byte written to it back (or stops doing so)
//   disconnect      the line goes away
//   reconnect       the line comes back
//   status          every dispenser's state and figures
//   stats           the line's counters
//   help            this list
//   quit            stop the simulator
// KIND: noanswer crc start end short extra split late echo disconnect address repeat noise.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "simulator/simulator.h"

namespace trivex::sim {

struct ConsoleReply {
    bool Ok = true;     // false: the command was refused (Text says why and what to do)
    bool Quit = false;  // the command asks the program to stop
    std::string Text;   // what to print, without a final newline; may be empty
};

// Runs one command line. Blank lines and lines starting with '#' do nothing.
[[nodiscard]] ConsoleReply RunConsoleCommand(Simulator& simulator, std::string_view line);

// Runs the typed commands read from standard input (when readInput is set) until the
// descriptor stopFd becomes readable (a signal's self-pipe, say), input ends, or a command
// asks to quit. Each command's reply goes to onReply, on the calling thread.
void RunConsole(Simulator& simulator, int stopFd, bool readInput,
                const std::function<void(const ConsoleReply&)>& onReply);

// The list of commands above, for --help and the help command.
[[nodiscard]] std::string_view ConsoleHelp() noexcept;

// One line describing a dispenser, as the status command prints it.
[[nodiscard]] std::string DescribeDispenser(const DispenserSnapshot& snapshot);

}  // namespace trivex::sim
