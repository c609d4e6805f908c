/*
 * Gathers the program's subcommands on a CLI11 parser, remembers which handler belongs to which,
 * and turns the text of the shared options into checked settings. Registration comes first: Add
 * creates a subcommand, its options are bound to variables, and after the parse Chosen returns the
 * handler of the subcommand that was seen. A handler then builds its line specs, addresses and
 * settings with the parsing helpers here and passes them to OpenSession. The signal handler shares
 * three atomics with the running command, reached through Interrupted, InterruptSignal and
 * SetInterruptWakeFd.
 */
#include "cli/command_table.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>

#include "cli/numbers.h"
#include "link/protocol.h"
#include "serial/line_restore.h"

namespace trivex::cli {
namespace {

// Atomics, because the signal handler and ordinary code both touch them; plain variables would
// make that undefined behaviour.
std::atomic<bool> gInterrupted{false};
std::atomic<int> gSignal{0};
std::atomic<int> gWakeFd{-1};

// Runs in signal context, so whatever is added here must be async-signal-safe: no allocation, no
// mutex, no stream output.
extern "C" void OnInterrupt(int signal) {
    // The descriptor is read once, so the test and the write see the same value even if
    // SetInterruptWakeFd changes it in between.
    if (const int fd = gWakeFd.load(); fd >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);  // best effort
    }
    // exchange sets the flag and tells its old value in one step. The count is over the caught
    // signals together: SIGINT followed by SIGTERM takes this branch on the SIGTERM.
    if (gInterrupted.exchange(true)) {
        // A second one: end at once, as the signal does by default, with every line's
        // settings put back.
        serial::RestoreAllLinesAfterSignal();
        (void)std::signal(signal, SIG_DFL);
        (void)std::raise(signal);
        // A signal is blocked while its own handler runs, so the raised one stays pending and ends
        // the program as soon as this returns.
        return;
    }
    // Reached by the first signal alone, so a later one cannot replace the number InterruptSignal
    // reports.
    gSignal.store(signal);
}

constexpr uint32_t kLowestAddress = protocol::kLowestAddress;
constexpr uint32_t kHighestAddress = protocol::kHighestAddress;
// The help texts in AddLineOptions spell out the limits of --retries and --response-ms as plain
// text; change both together.
constexpr unsigned kMostRetries = 10;
constexpr unsigned kLongestResponseMs = 60000;

}  // namespace

std::string CommandTable::CommonFooter() {
    return "The program's options work with every command, before it or after it: --library "
           "PATH, --trace, --json, --station URL, --token-file FILE (trivex --help says what "
           "each does).\nExit codes: 0 success; 1 a dispenser, line, device or library "
           "failure; 2 a usage error (nothing is asked of a dispenser then).";
}

// The empty filter makes CLI11 return all subcommands, not just the parsed ones. Call this after
// registration: an option added later would keep showing TEXT. An option given its own type name
// no longer says TEXT and is left alone.
void CommandTable::NameNumbers() {
    for (CLI::App* command : FApp.get_subcommands({})) {
        for (CLI::Option* option : command->get_options()) {
            if (option->get_type_name() == "TEXT") {
                option->type_name("NUMBER");
            }
        }
    }
}

Option Option::Required() {
    FOption->required();
    return *this;
}

Option Option::TypeName(const std::string& name) {
    FOption->type_name(name);
    return *this;
}

// CLI11 records the exclusion on both options, so one call is enough, whichever of the two is
// named first.
Option Option::Excludes(Option other) {
    FOption->excludes(other.FOption);
    return *this;
}

// CLI11 keeps a reference to value and writes it during the parse, so the variable must live at
// least that long. The same goes for the other overloads and for Flag.
Option Command::Add(const std::string& names, std::string& value, const std::string& help) {
    return Option(FApp->add_option(names, value, help));
}

// The value stays empty when the option is not given, which is how Settings tells a missing number
// from a given one.
Option Command::Add(const std::string& names, std::optional<std::string>& value,
                    const std::string& help) {
    return Option(FApp->add_option(names, value, help));
}

Option Command::Add(const std::string& names, std::vector<std::string>& values,
                    const std::string& help) {
    return Option(FApp->add_option(names, values, help));
}

Option Command::Flag(const std::string& names, bool& value, const std::string& help) {
    return Option(FApp->add_flag(names, value, help));
}

// Replaces the whole footer, including the common text that Add has set; a caller that wants to
// keep it appends CommonFooter itself.
void Command::Footer(const std::string& text) { FApp->footer(text); }

Command CommandTable::Add(const std::string& name, const std::string& help, Handler handler) {
    CLI::App* command = FApp.add_subcommand(name, help);
    command->footer(CommonFooter());
    FNames.push_back(name);
    // The parser owns the subcommand; the pointer kept here is what Chosen later asks whether it
    // was parsed.
    FCommands.emplace_back(command, std::move(handler));
    return Command(command);
}

void CommandTable::AddLineOptions(Command options, LineArgs& lines, const std::string& sends,
                                  unsigned retries) {
    // Command only wraps a pointer, so the copy passed by value still changes the table's own
    // subcommand.
    CLI::App* command = options.FApp;
    command
        ->add_option("-l,--line", lines.Lines,
                     "Serial line N (1..32) on DEVICE, e.g. 1=/dev/ttyUSB0; repeatable for "
                     "several lines")
        ->type_name("N=DEVICE");
    command->add_flag("--init", lines.Init,
                      "Open the line through the driver: its init goes to dispensers 1 and 2 "
                      "and resets them (a preset, an authorisation or a running delivery "
                      "ends), and is sent again whenever the line comes back. Off by default");
    // The callback does nothing, since lines.Init is already false unless --init sets it. The flag
    // is declared so that the parser does not refuse it as unknown.
    command->add_flag_callback(
        "--no-init", [] {}, "Do not send the init (the default; accepted for scripts that say it)");
    command->add_flag("--echo", lines.Echo,
                      "The adapter hands each request back before the answer (RS-485 "
                      "half-duplex): drop the echo");
    command
        ->add_option("--retries", lines.Retries,
                     "Further tries after a missing or bad answer, 0..10 (default " +
                         std::to_string(retries) + ")")
        ->type_name("N");
    command
        ->add_option("--rs485", lines.Rs485,
                     "Put the line in the kernel's RS-485 mode, RTS switching the transceiver "
                     "(an embedded board's UART): 'on' (RTS high while sending, no delays) or "
                     "rts_on_send=true|false,delay_before_ms=N,delay_after_ms=N (each 0..1000, "
                     "any left out as in 'on'). A device whose driver has no RS-485 mode "
                     "refuses to open, saying so")
        ->type_name("on|KEY=VALUE,...");
    command
        ->add_option("--response-ms", lines.ResponseMs,
                     "Wait for an answer this long, 1..60000 (default: derived from 2400 baud, "
                     "about 230 ms)")
        ->type_name("MS");
    // Setting a footer drops the one from Add, so the common text is put at the end again.
    command->footer("On the line: " + sends +
                    ". Options may come before the command as well as after it.\n\n" +
                    CommonFooter());
}

void CommandTable::AddAddresses(Command options, std::vector<std::string>& addresses,
                                const std::string& help) {
    options.FApp
        ->add_option("-a,--address,--addresses", addresses,
                     help + " (--address and --addresses are the same option)")
        ->type_name("LIST");
}

Handler CommandTable::Chosen() const {
    // Meaningful after the parse. The first parsed command in registration order wins; with none,
    // the returned std::function is empty and must be tested before it is called.
    for (const auto& [command, handler] : FCommands) {
        if (command->parsed()) {
            return handler;
        }
    }
    return {};
}

void RegisterCommands(CommandTable& table) {
    RegisterDispenserCommands(table);
    RegisterDeliver(table);
    RegisterMonitor(table);
    RegisterSniff(table);
    RegisterSimulatorCommands(table);
}

// --- Arguments -------------------------------------------------------------------------------

std::vector<LineSpec> ParseLines(const LineArgs& args) {
    std::vector<LineSpec> lines;
    for (const auto& text : args.Lines) {
        LineSpec line = ParseLineSpec(text);
        // Lines are compared by channel, not by device: 1=/dev/ttyUSB0 and 1=/dev/ttyUSB1 clash.
        for (const auto& known : lines) {
            if (known.Channel == line.Channel) {
                UsageError("--line " + std::to_string(line.Channel) +
                           " is given twice; give each channel one device");
            }
        }
        lines.push_back(std::move(line));
    }
    if (lines.empty()) {
        UsageError("no --line given: give --line N=DEVICE, e.g. --line 1=/dev/ttyUSB0");
    }
    return lines;
}

LineSpec OneLine(const LineArgs& args, const char* command) {
    const auto lines = ParseLines(args);
    // ParseLines has already refused an empty list, so a wrong count here means two lines or more.
    if (lines.size() != 1) {
        UsageError(std::string(command) + " works on one dispenser: give one --line (got " +
                   std::to_string(lines.size()) + ")");
    }
    return lines.front();
}

std::vector<uint32_t> ParseAddresses(const std::vector<std::string>& texts) {
    std::vector<uint32_t> addresses;
    for (const auto& text : texts) {
        for (const uint32_t address :
             ParseNumberList(text, kLowestAddress, kHighestAddress, "--address")) {
            // The order of first appearance is kept: "3,1" followed by "1-4" gives 3, 1, 2, 4. No
            // texts give an empty list, without an error.
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
                addresses.push_back(address);
            }
        }
    }
    return addresses;
}

uint32_t OneAddress(const std::vector<std::string>& texts, const char* command) {
    const auto addresses = ParseAddresses(texts);
    // Counted after duplicates are dropped, so the same address given twice passes as one.
    if (addresses.size() != 1) {
        UsageError(std::string(command) + " works on one dispenser: give one --address, 1 to " +
                   std::to_string(kHighestAddress));
    }
    return addresses.front();
}

serial::Rs485Settings ParseRs485(const std::string& text) {
    serial::Rs485Settings settings;
    // Default settings are what 'on' means. The key list starts from the same object, so a key
    // left out keeps its value.
    if (text == "on") {
        return settings;
    }
    const std::string accepted =
        "; give 'on' or rts_on_send=true|false,delay_before_ms=N,delay_after_ms=N (N 0..1000)";
    std::size_t at = 0;
    // With <= an empty last item is still looked at, so an empty text or a trailing comma is
    // refused. For "rts_on_send=false,delay_after_ms=5" (34 characters) the items end at 17 and
    // 34; at then becomes 35 and the loop ends.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        const std::size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        // Without '=' the key is the whole item and the value is empty, so a bare "rts_on_send"
        // ends in the usage error below.
        const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        if (key == "rts_on_send" && (value == "true" || value == "false")) {
            settings.RtsOnSend = value == "true";
        } else if (key == "delay_before_ms" || key == "delay_after_ms") {
            // A key given twice is not refused; the later value replaces the earlier one.
            const auto ms = static_cast<uint32_t>(ParseWhole(value, "--rs485 " + key, 0, 1000));
            (key == "delay_before_ms" ? settings.DelayBeforeMs : settings.DelayAfterMs) = ms;
        } else {
            std::string message = "--rs485: '" + item + "' is not understood";
            message += accepted;
            UsageError(message);
        }
        at = end + 1;
    }
    return settings;
}

LineSettings Settings(const LineArgs& args, unsigned defaultRetries) {
    LineSettings settings;
    settings.Init = args.Init;
    settings.Echo = args.Echo;
    if (args.Rs485) {
        settings.Rs485 = ParseRs485(*args.Rs485);
    }
    settings.Retries =
        args.Retries
            ? static_cast<unsigned>(ParseWhole(*args.Retries, "--retries", 0, kMostRetries))
            : defaultRetries;
    // 0 stands for "not given". The accepted range starts at 1, so a user's value cannot be
    // mistaken for it.
    settings.ResponseMs = args.ResponseMs
                              ? static_cast<unsigned>(ParseWhole(*args.ResponseMs, "--response-ms",
                                                                 1, kLongestResponseMs))
                              : 0U;
    return settings;
}

std::unique_ptr<Session> OpenSession(const Globals& globals, Output& output,
                                     const std::vector<LineSpec>& lines,
                                     const LineSettings& settings) {
    // If opening a later line throws, the unique_ptr destroys the session, with the lines opened
    // so far, on the way out.
    auto session = std::make_unique<Session>(SessionOptions{globals.Library, globals.Trace});
    for (const auto& line : lines) {
        const LineOpen opened = session->OpenLine(line, settings, true);
        if (opened.InitSent && !opened.InitAnswered) {
            output.Note("trivex: note: " + session->LineName(line.Channel) +
                        ": the init of dispensers 1 and 2 was not answered (" + opened.InitFailure +
                        "); going on with the addresses asked for");
        }
    }
    return session;
}

int Finish(Output& output, const std::vector<std::string>& failures) {
    for (const auto& failure : failures) {
        output.Note("trivex: " + failure);
    }
    // One failure among many successes is enough for the failure code.
    return static_cast<int>(failures.empty() ? ExitCode::Success : ExitCode::Failure);
}

JsonObject Base(const char* type, uint32_t channel, uint32_t address) {
    JsonObject json;
    json.Add("type", type).Add("line", channel).Add("address", address);
    return json;
}

std::string Where(const Session& session, uint32_t channel, uint32_t address) {
    return session.LineName(channel) + " dispenser " + std::to_string(address);
}

// --- Signals ---------------------------------------------------------------------------------

void CatchInterrupt() {
    // The braces zero sa_flags, so SA_RESTART is off: a blocking call that a signal interrupts can
    // return with EINTR, and its loop gets to look at the flag.
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
    }
}

const std::atomic<bool>& Interrupted() noexcept { return gInterrupted; }

int InterruptSignal() noexcept { return gSignal.load(); }

// Store -1 before closing the descriptor; otherwise the handler could write its byte into whatever
// has been opened under the same number since.
void SetInterruptWakeFd(int fd) noexcept { gWakeFd.store(fd); }

}  // namespace trivex::cli
