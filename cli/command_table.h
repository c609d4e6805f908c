// The trivex command's table of commands. Each command registers itself (its options and
// its handler) with RegisterCommands; main parses the command line and runs the one chosen.
// Every handler reads and checks all of its arguments before it opens a line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/output.h"
#include "cli/session.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace trivex::cli {

struct Globals {
    std::optional<std::string> Library;
    bool Trace = false;
    bool Json = false;
    // --station URL: the command runs through that trivexd (cli/station_commands.h); the
    // token comes from --token-file or TRIVEX_TOKEN.
    std::optional<std::string> Station;
    std::optional<std::string> TokenFile;
};

// --line N=DEVICE (repeatable) and the settings all those lines share.
struct LineArgs {
    std::vector<std::string> Lines;
    bool Echo = false;
    std::optional<std::string> Retries;
    std::optional<std::string> ResponseMs;
    std::optional<std::string> Rs485;  // --rs485 on | KEY=VALUE,...
    bool Init = false;                 // --init: open the line through the driver, with its init
};

using Handler = std::function<int(const Globals&, Output&)>;

// One option of a command, as its command's file describes it.
class Option {
public:
    explicit Option(CLI::Option* option) noexcept : FOption(option) {}

    Option Required();
    // The word the help shows for the value (NUMBER, PATH, LIST...).
    Option TypeName(const std::string& name);
    // The two cannot be given together.
    Option Excludes(Option other);

private:
    CLI::Option* FOption;
};

// One command's options. Commands name their options through this, so that the command line
// parser's headers are read by the table and main alone, not by every command's file.
// Values are read as text; each handler checks its own numbers.
class Command {
public:
    explicit Command(CLI::App* app) noexcept : FApp(app) {}

    Option Add(const std::string& names, std::string& value, const std::string& help);
    Option Add(const std::string& names, std::optional<std::string>& value,
               const std::string& help);
    // Repeatable: each time given adds a value.
    Option Add(const std::string& names, std::vector<std::string>& values, const std::string& help);
    Option Flag(const std::string& names, bool& value, const std::string& help);
    void Footer(const std::string& text);

private:
    friend class CommandTable;
    CLI::App* FApp;
};

class CommandTable {
public:
    explicit CommandTable(CLI::App& app) : FApp(app) {}

    // A command and its handler, run when the command is chosen.
    Command Add(const std::string& name, const std::string& help, Handler handler);
    // The line options of a command that talks to dispensers. 'sends' says what the command
    // puts on the line; 'retries' is its default number of retries.
    static void AddLineOptions(Command options, LineArgs& lines, const std::string& sends,
                               unsigned retries = 2);
    // -a/--address/--addresses (one option, both spellings), as a list.
    static void AddAddresses(Command options, std::vector<std::string>& addresses,
                             const std::string& help);

    [[nodiscard]] const std::vector<std::string>& Names() const noexcept { return FNames; }
    // Every command's footer ends with this: the program's own options, which work with every
    // command, and the exit codes.
    [[nodiscard]] static std::string CommonFooter();
    // Options read as text and checked as numbers by their command show as NUMBER in the
    // help, not as CLI11's TEXT: every option that takes words names its kind (PATH, LIST...).
    void NameNumbers();
    // The chosen command's handler; empty when no command was given.
    [[nodiscard]] Handler Chosen() const;

private:
    CLI::App& FApp;
    std::vector<std::string> FNames;
    std::vector<std::pair<CLI::App*, Handler>> FCommands;
};

// Every command of the program.
void RegisterCommands(CommandTable& table);
void RegisterDispenserCommands(CommandTable& table);
void RegisterDeliver(CommandTable& table);
void RegisterMonitor(CommandTable& table);
void RegisterSniff(CommandTable& table);
void RegisterSimulatorCommands(CommandTable& table);  // demo, sim

// --- Shared by the handlers ---------------------------------------------------------------

// The lines given, each checked (usage error for a bad or a repeated channel, or none).
[[nodiscard]] std::vector<LineSpec> ParseLines(const LineArgs& args);
// Exactly one line, for the commands that work on one dispenser.
[[nodiscard]] LineSpec OneLine(const LineArgs& args, const char* command);
// Addresses from repeatable lists such as 1,3,5-8, duplicates dropped.
[[nodiscard]] std::vector<uint32_t> ParseAddresses(const std::vector<std::string>& texts);
// Exactly one address.
[[nodiscard]] uint32_t OneAddress(const std::vector<std::string>& texts, const char* command);
// The line settings with the command's default retries; checks --retries and --response-ms.
[[nodiscard]] LineSettings Settings(const LineArgs& args, unsigned defaultRetries);
// --rs485's value: 'on', or rts_on_send=true|false,delay_before_ms=N,delay_after_ms=N (N 0 to
// 1000; a key left out keeps its value in 'on'). Anything else is a usage error.
[[nodiscard]] serial::Rs485Settings ParseRs485(const std::string& text);

// The session with its lines open (usage and device errors raised as CliError). A line
// opened with --init whose init was not answered is noted (dispensers may live at other
// addresses) and left to the command's own exchanges to report.
[[nodiscard]] std::unique_ptr<Session> OpenSession(const Globals& globals, Output& output,
                                                   const std::vector<LineSpec>& lines,
                                                   const LineSettings& settings);

// Prints the failures (if any) and returns the exit code.
int Finish(Output& output, const std::vector<std::string>& failures);

[[nodiscard]] JsonObject Base(const char* type, uint32_t channel, uint32_t address);
[[nodiscard]] std::string Where(const Session& session, uint32_t channel, uint32_t address);

// Ctrl-C, SIGTERM and SIGHUP: the first one sets the flag (live commands stop cleanly and a
// running sale is stopped and closed), a second one ends the program at once. Each line's
// settings are restored on the way out.
void CatchInterrupt();
[[nodiscard]] const std::atomic<bool>& Interrupted() noexcept;
// The signal that set the flag (0 before).
[[nodiscard]] int InterruptSignal() noexcept;
// A descriptor the signal handler writes a byte to (a sleeping loop's wake-up); -1: none.
void SetInterruptWakeFd(int fd) noexcept;

int RunVersion(const Globals& globals, Output& output);

}  // namespace trivex::cli
