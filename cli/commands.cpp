/*
 * Carries out the commands that talk to dispensers (scanning, status, prices, presets, start,
 * stop, close, a whole sale, totalizers and counters) and prints the version. A handler checks its
 * arguments, opens its lines through OpenSession, talks to the driver, mostly inside
 * Session::Call, and reports the outcome as text with a matching JSON object. Settings decides
 * whether opening a line also sends the init. Scan, status and stop gather failures, go on with
 * the next dispenser and end in Finish; the others let an exception end the command. Deliver hands
 * its sale to RunSale together with the interrupt flag.
 */
#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "cli/sale.h"
#include "cli/text.h"

#ifndef TRIVEX_VERSION
// Must be a string literal: RunVersion joins it to the literals around it at compile time.
#define TRIVEX_VERSION "unknown"
#endif

namespace trivex::cli {
namespace {

std::atomic<bool> gInterrupted{false};

// The first Ctrl-C just sets the flag, for the running command to notice through Interrupted. An
// atomic store and std::signal are allowed in a handler; allocation, locks and stream output are
// not.
extern "C" void OnInterrupt(int /*signal*/) {
    gInterrupted.store(true);
    (void)std::signal(SIGINT, SIG_DFL);  // a second Ctrl-C ends the program at once
}

// The usage message in CheckAddress writes these limits out as text, so change them together.
constexpr uint32_t kLowestAddress = 1;
constexpr uint32_t kHighestAddress = 32;

// --- Arguments -----------------------------------------------------------------------------

std::vector<LineSpec> ParseLines(const LineArgs& args) {
    std::vector<LineSpec> lines;
    for (const auto& text : args.Lines) {
        LineSpec line = ParseLineSpec(text);
        for (const auto& known : lines) {
            if (known.Channel == line.Channel) {
                UsageError("--line " + std::to_string(line.Channel) +
                           " is given twice; give each channel one device");
            }
        }
        lines.push_back(std::move(line));
    }
    // Callers can count on at least one line in the result, which is why OneLine has no case of
    // its own for none.
    if (lines.empty()) {
        UsageError("no --line given: give --line N=DEVICE, e.g. --line 1=/dev/ttyUSB0");
    }
    return lines;
}

// Merges the repeated options into one list, in order of first appearance: "5-7" and then "6,2"
// give 5, 6, 7, 2. The option's name is passed in for the usage messages. No texts give an empty
// list, without an error.
std::vector<uint32_t> ParseAddresses(const std::vector<std::string>& texts,
                                     const std::string& option) {
    std::vector<uint32_t> addresses;
    for (const auto& text : texts) {
        for (const uint32_t address :
             ParseNumberList(text, kLowestAddress, kHighestAddress, option)) {
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
                addresses.push_back(address);
            }
        }
    }
    return addresses;
}

LineSpec OneLine(const LineArgs& args, const char* command) {
    const auto lines = ParseLines(args);
    if (lines.size() != 1) {
        UsageError(std::string(command) + " works on one dispenser: give one --line (got " +
                   std::to_string(lines.size()) + ")");
    }
    return lines.front();
}

// For the commands that take their address as a number rather than as a list; called before the
// session is opened, so a bad address costs no traffic on the line.
void CheckAddress(uint32_t address) {
    if (address < kLowestAddress || address > kHighestAddress) {
        UsageError("--address " + std::to_string(address) + " is outside 1 to 32");
    }
}

// Commands that start something init the dispensers as a host does when it opens a line;
// commands that watch or continue what is going on (status, start, stop, close, totals,
// monitor) leave them as they are.
enum class Init : uint8_t { ByDefault, NotByDefault };

// Turns the command line into line settings, with the command's own defaults filling in what was
// not given. An explicit choice about the init wins over the command's habit: with no choice made,
// scan sends it and status does not.
LineSettings Settings(const LineArgs& args, unsigned defaultRetries, Init init) {
    LineSettings settings;
    settings.Init = args.Init.value_or(init == Init::ByDefault);
    settings.Echo = args.Echo;
    // A separate "given" mark is needed because 0 is a real choice here: it asks for one try and
    // no repeats, where status would otherwise make two further tries.
    settings.Retries = args.RetriesGiven ? args.Retries : defaultRetries;
    settings.ResponseMs = args.ResponseMs;
    return settings;
}

// The session with its lines open; a line whose init was not answered is noted (dispensers
// may live at other addresses) and left to the command's own exchanges to report.
std::unique_ptr<Session> OpenSession(const Globals& globals, Output& output,
                                     const std::vector<LineSpec>& lines,
                                     const LineSettings& settings, bool noteInit) {
    // Lines are opened in the order given. If one of them throws, the session is destroyed with
    // those already open, and no command runs on half its lines.
    auto session = std::make_unique<Session>(SessionOptions{globals.Library, globals.Trace});
    for (const auto& line : lines) {
        const LineOpen opened = session->OpenLine(line, settings, true);
        // An unanswered init is not a failure in itself. The note is printed just for callers that
        // ask for it with noteInit, which here is scan.
        if (opened.InitSent && !opened.InitAnswered && noteInit) {
            output.Note("trivex: note: " + session->LineName(line.Channel) +
                        ": the init of dispensers 1 and 2 was not answered (" + opened.InitFailure +
                        "); going on with the addresses asked for");
        }
    }
    return session;
}

// --- Dispenser state -------------------------------------------------------------------------

std::string StateName(uint8_t state) {
    // Idle is one exact value, while busy and calling are each a run of eight values whose offset
    // carries the nozzle. A value in none of them is shown as hex, so an unexpected state stays
    // visible to the user.
    if (state == stIdle) {
        return "idle";
    }
    if (state >= stBusy && state <= stBusy + 7U) {
        return "busy";
    }
    if (state >= stCalling && state <= stCalling + 7U) {
        return "calling";
    }
    // Widened to unsigned because the format expects an int-sized argument; the JSON calls do the
    // same so that the state is added as a number, not as a character.
    return Format("0x%02X", unsigned{state});
}

// The nozzle is the low three bits, so a state ending in binary 011 means nozzle 3. Idle is tested
// first, because its own low bits are not a nozzle number.
unsigned NozzleOf(uint8_t state) { return state == stIdle ? 0U : state & 0x07U; }

std::string StateText(uint8_t state) {
    // Nozzle 0 means the state names no nozzle, so the text then stops at the state's name.
    const unsigned nozzle = NozzleOf(state);
    if (state == stIdle || nozzle == 0) {
        return StateName(state);
    }
    return StateName(state) + ", nozzle " + std::to_string(nozzle);
}

std::string Where(const Session& session, uint32_t channel, uint32_t address) {
    return session.LineName(channel) + " dispenser " + std::to_string(address);
}

// The fields that the per-dispenser JSON objects have in common. Handlers add their own after
// these, so type, line and address come first.
JsonObject Base(const char* type, uint32_t channel, uint32_t address) {
    JsonObject json;
    json.Add("type", type).Add("line", channel).Add("address", address);
    return json;
}

// Polls until the driver reports a state other than idle, at most 'polls' times: a lifted
// nozzle shows as calling only after a dozen answers saying so.
uint8_t SettledState(Session& session, uint32_t channel, uint32_t address, unsigned polls) {
    uint8_t state = stIdle;
    // A count of 0 is raised to 1, so at least one real exchange takes place and a silent
    // dispenser is not taken for an idle one.
    for (unsigned poll = 0; poll < std::max(polls, 1U); ++poll) {
        // Call runs the lambda for this dispenser, and a failed exchange leaves the loop as an
        // exception. The mask keeps the low byte of the driver's answer, which holds the state.
        state = static_cast<uint8_t>(session.Call(channel, address, "status poll", [&] {
            return session.Driver().PollStatus(channel, address);
        }) & 0xFFU);
        // Idle may just mean that the driver has not settled yet, so it is worth asking again.
        // Anything else is taken at once: idle, idle, calling ends after three polls even if more
        // were allowed.
        if (state != stIdle) {
            break;
        }
    }
    return state;
}

// Prints the gathered failures after the results, so they stand together at the end. A single one
// is enough to turn the exit code into a failure.
int Finish(Output& output, const std::vector<std::string>& failures) {
    if (failures.empty()) {
        return static_cast<int>(ExitCode::Success);
    }
    for (const auto& failure : failures) {
        output.Note("trivex: " + failure);
    }
    return static_cast<int>(ExitCode::Failure);
}

}  // namespace

void CatchInterrupt() {
    // Zeroed flags mean no SA_RESTART, so a blocking call that Ctrl-C interrupts can return early
    // instead of carrying on as if nothing had happened.
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
}

const std::atomic<bool>& Interrupted() noexcept { return gInterrupted; }

// --- scan -------------------------------------------------------------------------------------

int RunScan(const Globals& globals, Output& output, const LineArgs& lineArgs,
            const ScanArgs& args) {
    const auto lines = ParseLines(lineArgs);
    const auto addresses =
        ParseNumberList(args.Addresses, kLowestAddress, kHighestAddress, "--addresses");
    // One try per address: a missing dispenser costs one response timeout, not three.
    auto session =
        OpenSession(globals, output, lines, Settings(lineArgs, 0, Init::ByDefault), true);

    // One line's progress. The vector below gets its full size before the workers start and is not
    // resized, so an index stays good while they run.
    struct LineScan {
        std::size_t Done = 0;
        std::vector<uint32_t> Found;
    };
    std::vector<LineScan> progress(lines.size());
    // Guards progress and output, which the workers share. Polling stays outside it, so a slow
    // answer on one line does not hold up the others.
    std::mutex mutex;
    auto show = [&](bool plain) {
        std::string text = "scanning";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text += (i == 0 ? " " : ", ") + std::string("line ") +
                    std::to_string(lines[i].Channel) + ": " + std::to_string(progress[i].Done) +
                    "/" + std::to_string(addresses.size()) + " (found " +
                    std::to_string(progress[i].Found.size()) + ")";
        }
        output.Live({text}, plain);
    };
    // The body of one worker thread. It asks the addresses of its own line one after another; the
    // lines themselves run side by side.
    auto scanLine = [&](std::size_t index) {
        const uint32_t channel = lines[index].Channel;
        for (const uint32_t address : addresses) {
            bool answers = false;
            uint8_t state = 0;
            std::string failure;
            // Calls the driver directly, not through Session::Call: on a scan, no answer is an
            // ordinary result to be recorded, not an error that should end the worker.
            try {
                state =
                    static_cast<uint8_t>(session->Driver().PollStatus(channel, address) & 0xFFU);
                answers = true;
            } catch (const ESerialIO& error) {
                failure = Cp1251ToUtf8(error.Message());
            }
            // Taken after the exchange and held to the end of the round, so that the counters, the
            // printed result and the progress line agree with each other.
            const std::lock_guard lock(mutex);
            ++progress[index].Done;
            JsonObject json = Base("scan", channel, address);
            json.Add("answers", answers);
            if (answers) {
                progress[index].Found.push_back(address);
                json.Add("state", StateName(state)).Add("status", unsigned{state});
                output.Result(
                    Where(*session, channel, address) + " answers (" + StateText(state) + ")",
                    json);
            } else {
                // Silent addresses go to the JSON output alone; a text line for each would bury
                // the few that answer.
                output.JsonOnly(json);
            }
            show(false);
        }
    };
    // No lock is needed here, as no worker has been started yet.
    show(false);
    {
        // The inner block matters: a jthread joins in its destructor, so the closing brace waits
        // for the workers. After it, progress can be read without the mutex and the live line can
        // be ended.
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            workers.emplace_back(scanLine, i);
        }
    }
    output.LiveDone();
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& found = progress[i].Found;
        std::string list;
        // Built by hand beside the text list: addresses 1 and 3 become "1, 3" and "[1,3]". A size
        // above 1 means that something already follows the opening bracket, so a comma is due.
        // With nothing found the result is "[]".
        std::string json = "[";
        for (const uint32_t address : found) {
            list += (list.empty() ? "" : ", ") + std::to_string(address);
            json += (json.size() > 1 ? "," : "") + std::to_string(address);
        }
        json += "]";
        const std::string name = session->LineName(lines[i].Channel);
        output.Result(name + ": " + std::to_string(found.size()) + " of " +
                          std::to_string(addresses.size()) + " addresses answer" +
                          (found.empty() ? "" : ": " + list),
                      JsonObject()
                          .Add("type", "scan_summary")
                          .Add("line", lines[i].Channel)
                          .Add("device", lines[i].Device)
                          .AddRaw("found", json));
        // A single address without an answer is normal, but a line with none at all counts as a
        // failure, even when the other lines found dispensers.
        if (found.empty()) {
            failures.push_back(name +
                               " does not answer at any address scanned; check the wiring and "
                               "the adapter, that the dispensers are on and use 2400 baud 8N1, "
                               "and --echo for an RS-485 adapter that echoes");
        }
    }
    return Finish(output, failures);
}

// --- status -----------------------------------------------------------------------------------

int RunStatus(const Globals& globals, Output& output, const LineArgs& lineArgs,
              const StatusArgs& args) {
    const auto lines = ParseLines(lineArgs);
    const auto addresses = ParseAddresses(args.Addresses, "--address");
    auto session =
        OpenSession(globals, output, lines, Settings(lineArgs, 2, Init::NotByDefault), false);
    std::vector<std::string> failures;
    for (const auto& line : lines) {
        for (const uint32_t address : addresses) {
            try {
                // Polls first and reads the delivery afterwards. The poll goes through
                // Session::Call, so a dispenser that does not answer throws here and lands in the
                // catch below instead of being shown with zero figures.
                const uint8_t state = SettledState(*session, line.Channel, address, args.Polls);
                double money = 0.0;
                const double volume = session->Driver().GetDelivery(line.Channel, address, money);
                std::string text = Where(*session, line.Channel, address) + ": " + StateText(state);
                // Zero figures are left out of the text but stay in the JSON, so a program reading
                // it finds the same fields for each dispenser that answers.
                if (volume > 0.0) {
                    text += ", volume " + Fixed2(volume) + " l";
                }
                if (money > 0.0) {
                    text += ", money " + Fixed2(money);
                }
                output.Result(text, Base("status", line.Channel, address)
                                        .Add("answers", true)
                                        .Add("state", StateName(state))
                                        .Add("status", unsigned{state})
                                        .Add("nozzle", NozzleOf(state))
                                        .AddFixed2("volume", volume)
                                        .AddFixed2("money", money));
            } catch (const CliError& error) {
                // A usage error is about the command line, not about one dispenser, so it ends the
                // whole command instead of being listed as "no answer".
                if (error.Code() == ExitCode::Usage) {
                    throw;
                }
                output.Result(Where(*session, line.Channel, address) + ": no answer",
                              Base("status", line.Channel, address)
                                  .Add("answers", false)
                                  .Add("error", error.what()));
                // Kept for Finish, so the remaining dispensers are still asked and the command
                // still ends with the failure code.
                failures.emplace_back(error.what());
            }
        }
    }
    return Finish(output, failures);
}

// --- price, presets, start, stop -------------------------------------------------------------

int RunPrice(const Globals& globals, Output& output, const LineArgs& lineArgs,
             const PriceArgs& args) {
    const auto lines = ParseLines(lineArgs);
    const auto addresses = ParseAddresses(args.Addresses, "--address");
    auto session =
        OpenSession(globals, output, lines, Settings(lineArgs, 2, Init::ByDefault), false);
    for (const auto& line : lines) {
        for (const uint32_t address : addresses) {
            // A failure is not caught here. Dispensers handled before it have the new price, those
            // after it have not been asked, and the printed results show how far the command got.
            session->Call(line.Channel, address, "price setting", [&] {
                session->Driver().SetPrice(line.Channel, address, args.Grade, 0, 0, args.Price);
            });
            output.Result(Where(*session, line.Channel, address) + ": price of grade " +
                              std::to_string(args.Grade) + " set to " + Fixed2(args.Price),
                          Base("price", line.Channel, address)
                              .Add("grade", args.Grade)
                              .AddFixed2("price", args.Price));
        }
    }
    return 0;
}

namespace {

// Shared by the volume and money commands; kind selects the driver call, the command's name in
// usage messages and the wording of the result. It sends the preset and no more: no fuel is
// authorised until a start follows, as the printed hint says.
int RunPreset(const Globals& globals, Output& output, const LineArgs& lineArgs,
              const PresetArgs& args, PresetKind kind) {
    const LineSpec line =
        OneLine(lineArgs, kind == PresetKind::Volume ? "preset-volume" : "preset-money");
    CheckAddress(args.Address);
    // The braces turn the one line into the list that OpenSession expects.
    auto session =
        OpenSession(globals, output, {line}, Settings(lineArgs, 2, Init::ByDefault), false);
    auto& driver = session->Driver();
    if (kind == PresetKind::Volume) {
        session->Call(line.Channel, args.Address, "volume preset", [&] {
            driver.PresetVolume(line.Channel, args.Address, args.Nozzle, 0, args.Value);
        });
    } else {
        session->Call(line.Channel, args.Address, "money preset", [&] {
            driver.PresetMoney(line.Channel, args.Address, args.Nozzle, 0, args.Value);
        });
    }
    const char* name = kind == PresetKind::Volume ? "volume" : "money";
    output.Result(Where(*session, line.Channel, args.Address) + ": " + name + " preset " +
                      PresetText(kind, args.Value) + " on nozzle " + std::to_string(args.Nozzle) +
                      " sent; authorise it with: trivex start --nozzle " +
                      std::to_string(args.Nozzle),
                  Base("preset", line.Channel, args.Address)
                      .Add("nozzle", args.Nozzle)
                      .Add("preset", name)
                      .AddFixed2("preset_value", args.Value));
    return 0;
}

}  // namespace

int RunPresetVolume(const Globals& globals, Output& output, const LineArgs& lineArgs,
                    const PresetArgs& args) {
    return RunPreset(globals, output, lineArgs, args, PresetKind::Volume);
}

int RunPresetMoney(const Globals& globals, Output& output, const LineArgs& lineArgs,
                   const PresetArgs& args) {
    return RunPreset(globals, output, lineArgs, args, PresetKind::Money);
}

int RunStart(const Globals& globals, Output& output, const LineArgs& lineArgs,
             const StartArgs& args) {
    const LineSpec line = OneLine(lineArgs, "start");
    CheckAddress(args.Address);
    // No init by default, because the init resets dispensers 1 and 2 and would end the very preset
    // that an earlier run has sent and this command is to authorise.
    auto session =
        OpenSession(globals, output, {line}, Settings(lineArgs, 2, Init::NotByDefault), false);
    session->Call(line.Channel, args.Address, "start", [&] {
        session->Driver().StartDispenser(line.Channel, args.Address, args.Nozzle, 0);
    });
    output.Result(Where(*session, line.Channel, args.Address) + ": started (nozzle " +
                      std::to_string(args.Nozzle) + ")",
                  Base("start", line.Channel, args.Address).Add("nozzle", args.Nozzle));
    return 0;
}

int RunStop(const Globals& globals, Output& output, const LineArgs& lineArgs,
            const StopArgs& args) {
    const auto lines = ParseLines(lineArgs);
    const auto addresses = ParseAddresses(args.Addresses, "--address");
    // Here too the init is left out unless asked for: stop is to act on the delivery as it stands,
    // not on a dispenser that has just been reset.
    auto session =
        OpenSession(globals, output, lines, Settings(lineArgs, 2, Init::NotByDefault), false);
    std::vector<std::string> failures;
    for (const auto& line : lines) {
        for (const uint32_t address : addresses) {
            try {
                session->Call(line.Channel, address, "stop",
                              [&] { session->Driver().StopDispenser(line.Channel, address, 0); });
                // Printed as soon as this dispenser has accepted the stop, so the user can follow
                // the list while later ones are still being tried.
                output.Result(Where(*session, line.Channel, address) + ": stopped",
                              Base("stop", line.Channel, address).Add("ok", true));
            } catch (const CliError& error) {
                // Stopping is what one does in trouble: go on with the other dispensers.
                output.JsonOnly(Base("stop", line.Channel, address)
                                    .Add("ok", false)
                                    .Add("error", error.what()));
                // Finish prints this reason as text at the end, which is why the result above goes
                // to the JSON output alone.
                failures.emplace_back(error.what());
            }
        }
    }
    return Finish(output, failures);
}

// --- close ------------------------------------------------------------------------------------

int RunClose(const Globals& globals, Output& output, const LineArgs& lineArgs,
             const CloseArgs& args) {
    constexpr unsigned kPolls = 6;
    const LineSpec line = OneLine(lineArgs, "close");
    CheckAddress(args.Address);
    auto session =
        OpenSession(globals, output, {line}, Settings(lineArgs, 2, Init::NotByDefault), false);
    auto& driver = session->Driver();
    // The dispenser reports a delivery's final figure before it says the delivery is done:
    // poll until it does.
    uint8_t state = stIdle;
    // Remembers that the delivery was seen running, because idle by itself is ambiguous: it can
    // mean that the delivery is done or that the driver has not yet caught up.
    bool sawBusy = false;
    for (unsigned poll = 0; poll < kPolls; ++poll) {
        state = static_cast<uint8_t>(session->Call(line.Channel, args.Address, "status poll", [&] {
            return driver.PollStatus(line.Channel, args.Address);
        }) & 0xFFU);
        sawBusy = sawBusy || (state >= stBusy && state <= stBusy + 7U);
        // Leaves early just for the change from busy to idle. Busy, busy, idle ends after three
        // polls; a dispenser that is idle from the start is polled all six times, giving a late
        // busy the chance to show.
        if (sawBusy && state == stIdle) {
            break;
        }
    }
    // Still busy after the last poll. The delivery must not be closed in the middle, so the
    // command reports the volume so far and ends with a failure.
    if (state >= stBusy && state <= stBusy + 7U) {
        double money = 0.0;
        const double volume = driver.GetDelivery(line.Channel, args.Address, money);
        Fail(Where(*session, line.Channel, args.Address) + ": the delivery is still running (" +
             Fixed2(volume) +
             " l so far); wait for it to end or stop it with trivex stop, "
             "then close it");
    }
    // CloseDelivery fills these two in by reference. They are separate from the pair in the block
    // above, which holds running figures and not final ones.
    double volume = 0.0;
    double money = 0.0;
    session->Call(line.Channel, args.Address, "closing the delivery",
                  [&] { driver.CloseDelivery(line.Channel, args.Address, volume, money); });
    output.Result(Where(*session, line.Channel, args.Address) + ": delivery closed: volume " +
                      Fixed2(volume) + " l, money " + Fixed2(money),
                  Base("close", line.Channel, args.Address)
                      .AddFixed2("volume", volume)
                      .AddFixed2("money", money));
    // Fuel without money deserves an explanation, but the delivery has been closed, so this is a
    // note and the command still succeeds.
    if (volume > 0.0 && money == 0.0) {
        output.Note(
            "trivex: note: the driver prices a delivery with the price and preset of "
            "the same run; this run set neither, so the money shows 0.00 (trivex "
            "deliver runs a whole priced sale)");
    }
    return 0;
}

// --- deliver ----------------------------------------------------------------------------------

int RunDeliver(const Globals& globals, Output& output, const LineArgs& lineArgs,
               const DeliverArgs& args) {
    const LineSpec line = OneLine(lineArgs, "deliver");
    CheckAddress(args.Address);
    // Equal means both given or neither given, and both are refused. After this exactly one of the
    // two has a value, which the choice of kind and preset below relies on.
    if (args.Litres.has_value() == args.Amount.has_value()) {
        UsageError("deliver needs one preset: give --litres L or --amount M");
    }
    // Written as a negated comparison so that NaN is refused as well; "<= 0.0" would let it
    // through. The range check below is built the same way.
    if (!(args.LiftTimeoutSeconds > 0.0)) {
        UsageError("--lift-timeout must be a positive number of seconds");
    }
    // The driver refuses these too, but only once the customer is at the pump: say it now.
    auto range = [](const char* what, double value, double highest) {
        if (!(value >= 0.0 && value <= highest)) {
            UsageError(std::string(what) + " " + Fixed2(value) + " is out of range 0.00 to " +
                       Fixed2(highest) + "; give a value in that range (nothing was sent)");
        }
    };
    // The preset that was not given is checked as 0.00, which is in range, so it passes without a
    // special case.
    range("--litres", args.Litres.value_or(0.0), 999.99);
    range("--amount", args.Amount.value_or(0.0), 9999.99);
    range("--price", args.Price, 99.99);
    // Nozzle 0 is let through on purpose: it leaves the choice to the customer, and the nozzle
    // that is lifted is used.
    if (args.Nozzle > 5) {
        UsageError("--nozzle " + std::to_string(args.Nozzle) +
                   " is out of range 1 to 5 (0 or none: the nozzle the customer lifts)");
    }
    SaleOptions sale;
    sale.Channel = line.Channel;
    sale.Address = args.Address;
    sale.Nozzle = args.Nozzle;
    sale.Kind = args.Litres ? PresetKind::Volume : PresetKind::Money;
    sale.Preset = args.Litres ? *args.Litres : *args.Amount;
    sale.Price = args.Price;
    // Seconds may have a fraction, so they are scaled before rounding: 1.5 becomes 1500 ms.
    // Rounding to the nearest keeps a product such as 1499.9999 from being cut down to 1499.
    sale.LiftTimeout = std::chrono::milliseconds(std::llround(args.LiftTimeoutSeconds * 1000.0));
    auto session =
        OpenSession(globals, output, {line}, Settings(lineArgs, 2, Init::ByDefault), false);
    output.Text("sale on " + Where(*session, line.Channel, args.Address) + ": preset " +
                PresetText(sale.Kind, sale.Preset) + " at " + Fixed2(sale.Price) + " per litre");
    // Installed after the line is open and just before the sale. Until here Ctrl-C ends the
    // program in the usual way; from here it sets the flag, which RunSale is given by reference so
    // that it can see the change while it runs.
    CatchInterrupt();
    const SaleResult result = RunSale(*session, output, sale, {}, Interrupted());
    // Reached when RunSale returns normally; an exception from it skips the receipt and the
    // success code.
    PrintReceipt(output, sale, result);
    return 0;
}

// --- totals, counters ---------------------------------------------------------------------------

int RunTotals(const Globals& globals, Output& output, const LineArgs& lineArgs,
              const TotalsArgs& args) {
    const auto lines = ParseLines(lineArgs);
    const auto addresses = ParseAddresses(args.Addresses, "--address");
    // The nozzle lists are parsed before the session is opened, so a bad number is reported with
    // nothing sent.
    std::vector<uint32_t> nozzles;
    for (const auto& text : args.Nozzles) {
        for (const uint32_t nozzle : ParseNumberList(text, 1, 7, "--nozzle")) {
            nozzles.push_back(nozzle);
        }
    }
    auto session =
        OpenSession(globals, output, lines, Settings(lineArgs, 2, Init::NotByDefault), false);
    for (const auto& line : lines) {
        for (const uint32_t address : addresses) {
            for (const uint32_t nozzle : nozzles) {
                double total = 0.0;
                double moneyTotal = 0.0;
                // One exchange for each combination of line, address and nozzle. A failure ends
                // the command, with the readings printed so far left standing.
                session->Call(line.Channel, address, "totalizer reading", [&] {
                    session->Driver().ReadTotals(line.Channel, address, nozzle, total, moneyTotal,
                                                 0, 0);
                });
                // The driver gives the totalizer as a double that counts hundredths of a litre. It
                // is rounded to a whole count for display: 123456 is shown as 123456 and as
                // 1234.56 l.
                const auto counter = static_cast<uint64_t>(std::llround(total));
                output.Result(Where(*session, line.Channel, address) + " nozzle " +
                                  std::to_string(nozzle) + ": totalizer " +
                                  std::to_string(counter) + " (" + Fixed2(total / 100.0) + " l)",
                              Base("totals", line.Channel, address)
                                  .Add("nozzle", nozzle)
                                  .Add("totalizer", counter)
                                  .AddFixed2("totalizer_litres", total / 100.0));
            }
        }
    }
    return 0;
}

int RunProgramCounter(const Globals& globals, Output& output, const LineArgs& lineArgs,
                      const CounterArgs& args) {
    const LineSpec line = OneLine(lineArgs, "program-counter");
    CheckAddress(args.Address);
    auto session =
        OpenSession(globals, output, {line}, Settings(lineArgs, 2, Init::ByDefault), false);
    // The driver gets the value as the user gave it; the whole number worked out below is for the
    // report alone.
    session->Call(line.Channel, args.Address, "counter programming", [&] {
        session->Driver().ProgramCounters(line.Channel, args.Address, args.Counter, args.Value, 0,
                                          0, 0);
    });
    // The counter has the same unit as the totalizer reading, hundredths of a litre, so a value of
    // 250000 is reported as 2500.00 l.
    const auto value = static_cast<uint64_t>(std::llround(args.Value));
    output.Result(Where(*session, line.Channel, args.Address) + ": counter " +
                      std::to_string(args.Counter) + " set to " + std::to_string(value) + " (" +
                      Fixed2(static_cast<double>(value) / 100.0) + " l)",
                  Base("counter", line.Channel, args.Address)
                      .Add("counter", args.Counter)
                      .Add("value", value));
    return 0;
}

// --- version ----------------------------------------------------------------------------------

int RunVersion(const Globals& globals, Output& output) {
    // A session without an open line is enough to load the driver library and question it, so this
    // command works with no dispenser or serial device attached.
    Session session(SessionOptions{globals.Library, false});
    const std::string info = DriverInfo(session.Driver());
    // The text and the JSON carry the same three facts: the program's version, the path of the
    // library in use and the driver's own description. The path shows which library was picked
    // when --library was not given.
    output.Result(
        "trivex " TRIVEX_VERSION "\nlibrary " + session.Library().Path() + "\ndriver " + info,
        JsonObject()
            .Add("type", "version")
            .Add("version", TRIVEX_VERSION)
            .Add("library", session.Library().Path())
            .Add("driver", info));
    return 0;
}

}  // namespace trivex::cli
