// The single-step commands: scan, status, price, the presets, start, stop, close, totals,
// program-counter and version.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "build_info.h"
#include "cli/command_table.h"
#include "cli/dispenser_view.h"
#include "cli/numbers.h"
#include "cli/station_commands.h"
#include "cli/text.h"
#include "link/protocol.h"

namespace trivex::cli {
namespace {

// Nozzles with a totalizer counter (counter n is nozzle n's).
constexpr uint64_t kHighestCounter = 4;

// Help text that the status command passes to AddLineOptions, telling the user what the command
// puts on the line.
const std::string kPollOnly = "status polls only";

// Runs one status poll through Session::Call, which the callers here rely on to turn a failed poll
// into a CliError. Only the low byte of the driver's answer is kept, because that is what the
// state checks compare: 0xC0 is idle, 0xD8 to 0xDF busy, 0xE0 to 0xE7 calling.
uint8_t Poll(Session& session, uint32_t channel, uint32_t address) {
    return static_cast<uint8_t>(session.Call(channel, address, "status poll", [&] {
        return session.Driver().PollStatus(channel, address);
    }) & 0xFFU);
}

// Polls until the driver reports a state other than idle, at most 'polls' times: a lifted
// nozzle shows as calling only after a dozen answers saying so.
uint8_t SettledState(Session& session, uint32_t channel, uint32_t address, unsigned polls) {
    // The first poll is unconditional, so there is a state to return even when 'polls' is 1; the
    // loop then adds at most polls - 1 more. With 13 polls, an idle dispenser is asked 13 times,
    // while one that reports busy on the second poll is asked only twice.
    uint8_t state = Poll(session, channel, address);
    for (unsigned poll = 1; poll < polls && state == stIdle; ++poll) {
        state = Poll(session, channel, address);
    }
    return state;
}

// --- scan -------------------------------------------------------------------------------------

struct ScanArgs {
    LineArgs Lines;
    // A scan covers the whole address range unless told otherwise, while the other commands
    // default to address 1 alone.
    std::vector<std::string> Addresses{"1-32"};
};

// Polls the given addresses on every line at once, with one worker thread per line, and reports
// answers as they arrive. Once the workers have been joined it prints a summary per line. A line
// where nothing answered counts as a failure of the command, even if other lines had answers.
int RunScan(const Globals& globals, Output& output, const ScanArgs& args) {
    // Lines and addresses are parsed before the session is opened, so bad arguments end the
    // command before any line is used.
    const auto lines = ParseLines(args.Lines);
    const auto addresses = ParseAddresses(args.Addresses);
    // One try per address: a missing dispenser costs one response timeout, not three.
    const LineSettings settings = Settings(args.Lines, 0);
    auto session = OpenSession(globals, output, lines, settings);

    // Progress of one line: how many addresses have been tried, and which of them answered, in the
    // order they were tried.
    struct LineScan {
        std::size_t Done = 0;
        std::vector<uint32_t> Found;
    };
    // Sized once, before the workers start, so the elements never move while threads use them. A
    // worker writes only its own element, but show() reads them all, which is why both happen
    // under the mutex.
    std::vector<LineScan> progress(lines.size());
    std::mutex mutex;
    auto show = [&] {
        std::string text = "scanning";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text += (i == 0 ? " " : ", ") + std::string("line ") +
                    std::to_string(lines[i].Channel) + ": " + std::to_string(progress[i].Done) +
                    "/" + std::to_string(addresses.size()) + " (found " +
                    std::to_string(progress[i].Found.size()) + ")";
        }
        output.Live({text}, false);
    };
    // Body of one worker thread, which handles the line at 'index'. It blocks on its own line's
    // polls and takes the mutex only to record and print an outcome.
    auto scanLine = [&](std::size_t index) {
        const uint32_t channel = lines[index].Channel;
        for (const uint32_t address : addresses) {
            // An interrupt is noticed between addresses: a poll already under way finishes and is
            // still reported before the worker leaves.
            if (Interrupted().load()) {
                return;
            }
            // Stays empty when the address does not answer. Silence is an ordinary outcome in a
            // scan, so the driver is called directly here and its ESerialIO caught, instead of
            // going through Session::Call and handling a CliError.
            std::optional<uint8_t> state;
            try {
                state =
                    static_cast<uint8_t>(session->Driver().PollStatus(channel, address) & 0xFFU);
            } catch (const ESerialIO&) {  // NOLINT(bugprone-empty-catch): not there
            }
            // Locked only after the poll has returned. Holding the mutex during the poll would
            // make the lines wait for one another's response timeouts and undo the gain of one
            // thread per line. From here to the end of the iteration it guards the progress, the
            // lookup of what was seen and the output.
            const std::lock_guard lock(mutex);
            ++progress[index].Done;
            JsonObject json = Base("scan", channel, address);
            json.Add("answers", state.has_value());
            if (state) {
                progress[index].Found.push_back(address);
                const auto seen = session->Watch().Seen(channel, address);
                const auto view = ViewOf(*state, seen);
                json.Add("state", view.State).Add("status", unsigned{*state});
                output.Result(Where(*session, channel, address) + " answers (" + view.Text + ")",
                              json);
            } else {
                // Silent addresses go to the JSON output only; in text they would bury the few
                // that answer.
                output.JsonOnly(json);
            }
            show();
        }
    };
    // Set up before the workers start, so that they can see an interrupt from their first address
    // on.
    CatchInterrupt();
    show();
    {
        // The inner scope matters: destroying the jthreads joins them, so past the closing brace
        // no worker is running and the progress can be read without the mutex.
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The index is copied into the thread, so the loop may go on changing i.
            workers.emplace_back(scanLine, i);
        }
    }
    // Must follow the join, since a worker still running could draw the live text again.
    output.LiveDone();
    std::vector<std::string> failures;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& found = progress[i].Found;
        // Builds the same addresses twice, for text and for JSON. With 1 and 5 found, list becomes
        // "1, 5" and json "[1,5]". The JSON separator is tested with size() > 1 because the string
        // already holds its opening bracket; with nothing found it ends as "[]".
        std::string list;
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
        if (found.empty()) {
            failures.push_back(name + " does not answer at any address scanned: " +
                               session->LineDiagnosis(lines[i].Channel));
        }
    }
    // An interrupted scan still prints its summaries, but is reported as failed because the
    // addresses left over were never tried.
    if (Interrupted().load()) {
        failures.emplace_back("scan interrupted");
    }
    return Finish(output, failures);
}

// --- status -----------------------------------------------------------------------------------

struct StatusArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses{"1"};
    // Kept as text, like the other numeric options, and checked by ParseWhole when the command
    // runs. The default is one more than the dozen answers the driver needs before it reports a
    // lifted nozzle as calling.
    std::string Polls = "13";
};

// Polls each address until its state settles and prints the state with what the session has seen
// of the dispenser. A dispenser that fails does not end the run: its error is collected, and the
// next address is tried.
int RunStatus(const Globals& globals, Output& output, const StatusArgs& args) {
    // Station mode takes over before anything else is parsed. Only the lines and addresses are
    // handed on, so --polls plays no part there.
    if (globals.Station) {
        return RunStationStatus(globals, output, {args.Lines.Lines, args.Addresses});
    }
    const auto lines = ParseLines(args.Lines);
    const auto addresses = ParseAddresses(args.Addresses);
    const auto polls = static_cast<unsigned>(ParseWhole(args.Polls, "--polls", 1, 100));
    // Two retries, so up to three tries per request. The settings are kept in a variable because
    // the retry count is needed again when a line that was being probed turns out to answer.
    const LineSettings settings = Settings(args.Lines, 2);
    auto session = OpenSession(globals, output, lines, settings);
    std::vector<std::string> failures;
    for (const auto& line : lines) {
        // A line where nothing has answered yet is probed with one try per address; if still
        // nothing answers, it gets one diagnosis rather than one per address.
        std::vector<std::string> silent;
        for (const uint32_t address : addresses) {
            try {
                // Probing means that earlier addresses on this line failed and none has answered
                // yet. Example with addresses 1, 2 and 3 where only 3 answers: 1 gets the full
                // retries and fails, 2 gets a single try and fails, 3 answers its one poll. The
                // retries are then restored, and the errors of 1 and 2 become separate failures.
                const bool probing = !silent.empty();
                const uint8_t state =
                    SettledState(*session, line.Channel, address, probing ? 1 : polls);
                if (probing) {
                    // The line works after all, so later addresses get their full retries back,
                    // and the held errors are about individual dispensers rather than the line.
                    // Clearing the list ends the probing and keeps these errors from being
                    // reported again after the loop.
                    session->SetRetries(line.Channel, settings.Retries);
                    failures.insert(failures.end(), silent.begin(), silent.end());
                    silent.clear();
                }
                // Read after the polling, so that the view includes what the latest answers
                // showed.
                const auto seen = session->Watch().Seen(line.Channel, address);
                const auto view = ViewOf(state, seen);
                JsonObject json = Base("status", line.Channel, address);
                json.Add("answers", true);
                AddView(json, state, view, seen);
                output.Result(Where(*session, line.Channel, address) + ": " + view.Text, json);
            } catch (const CliError& error) {
                // A usage error concerns the command line rather than one dispenser, so it ends
                // the command instead of being counted against this address.
                if (error.Code() == ExitCode::Usage) {
                    throw;
                }
                output.Result(Where(*session, line.Channel, address) + ": no answer",
                              Base("status", line.Channel, address)
                                  .Add("answers", false)
                                  .Add("error", error.what()));
                // Decides between a dead line and a dead dispenser. While nothing has answered on
                // the line, the error is held back and retries drop to 0, so a long address list
                // on an unplugged line costs one timeout per address. Once the line has answered,
                // the error is final at once.
                if (!session->LineAnswered(line.Channel)) {
                    silent.emplace_back(error.what());
                    session->SetRetries(line.Channel, 0);
                } else {
                    failures.emplace_back(error.what());
                }
            }
        }
        // Reached with entries only when nothing on the line answered. A single address keeps its
        // own error message; for several, one diagnosis of the line replaces a list of
        // near-identical errors.
        if (silent.size() == 1) {
            failures.push_back(silent.front());
        } else if (!silent.empty()) {
            failures.push_back(
                session->LineName(line.Channel) + ": none of the " + std::to_string(silent.size()) +
                " addresses asked for answers: " + session->LineDiagnosis(line.Channel));
        }
    }
    return Finish(output, failures);
}

// --- price, presets, start, stop ---------------------------------------------------------------

struct PriceArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses{"1"};
    std::string Grade;
    std::string Price;
};

// Sets the price of one grade on every address of every line given. Failures are collected per
// address, so some dispensers may carry the new price while others keep the old one; the failure
// list tells which.
int RunPrice(const Globals& globals, Output& output, const PriceArgs& args) {
    if (globals.Station) {
        return RunStationPrice(globals, output, args.Grade, args.Price);
    }
    const auto lines = ParseLines(args.Lines);
    const auto addresses = ParseAddresses(args.Addresses);
    // Grade and price are both checked against the protocol's limits before the session opens, so
    // a value out of range never reaches a dispenser.
    const auto grade = static_cast<unsigned>(
        ParseWhole(args.Grade, "--grade", protocol::kLowestGrade, protocol::kHighestPricedGrade));
    const double price = ParseHundredths(args.Price, "--price", protocol::kMaxPriceHundredths);
    auto session = OpenSession(globals, output, lines, Settings(args.Lines, 2));
    std::vector<std::string> failures;
    for (const auto& line : lines) {
        for (const uint32_t address : addresses) {
            try {
                session->Call(line.Channel, address, "price setting", [&] {
                    session->Driver().SetPrice(line.Channel, address, grade, 0, 0, price);
                });
                output.Result(Where(*session, line.Channel, address) + ": price of grade " +
                                  std::to_string(grade) + " set to " + Fixed2(price),
                              Base("price", line.Channel, address)
                                  .Add("grade", grade)
                                  .AddFixed2("price", price));
            } catch (const CliError& error) {
                if (error.Code() == ExitCode::Usage) {
                    throw;
                }
                // The error goes to the JSON output here and into the failures, which Finish
                // receives at the end, so it is not printed as a text result as well.
                output.JsonOnly(Base("price", line.Channel, address).Add("error", error.what()));
                failures.emplace_back(error.what());
            }
        }
    }
    return Finish(output, failures);
}

// Selects the command name, the option parsed, its upper limit, the driver call and the unit
// shown, so that both preset commands share RunPreset.
enum class Preset : uint8_t { Volume, Money };

struct PresetArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses{"1"};
    std::string Nozzle;
    std::string Value;
};

// Sends a preset to exactly one dispenser. It does not start a delivery: that takes a separate
// start command, which the result text spells out. An error from the session is not caught here,
// so reaching the return means that the preset call succeeded.
int RunPreset(const Globals& globals, Output& output, const PresetArgs& args, Preset kind) {
    const char* command = kind == Preset::Volume ? "preset-volume" : "preset-money";
    const LineSpec line = OneLine(args.Lines, command);
    const uint32_t address = OneAddress(args.Addresses, command);
    const auto nozzle = static_cast<unsigned>(
        ParseWhole(args.Nozzle, "--nozzle", 1, protocol::kHighestGradeNozzle));
    // The same text field holds litres or money depending on the kind, and each has its own limit.
    // Mixing up the two branches would accept values the other preset does not allow.
    const double value =
        kind == Preset::Volume
            ? ParseHundredths(args.Value, "--litres", protocol::kMaxVolumeHundredths)
            : ParseHundredths(args.Value, "--amount", protocol::kMaxMoneyHundredths);
    auto session = OpenSession(globals, output, {line}, Settings(args.Lines, 2));
    auto& driver = session->Driver();
    if (kind == Preset::Volume) {
        session->Call(line.Channel, address, "volume preset",
                      [&] { driver.PresetVolume(line.Channel, address, nozzle, 0, value); });
    } else {
        session->Call(line.Channel, address, "money preset",
                      [&] { driver.PresetMoney(line.Channel, address, nozzle, 0, value); });
    }
    const char* name = kind == Preset::Volume ? "volume" : "money";
    // For 12.5 litres on nozzle 2 this reads "volume preset 12.50 l on nozzle 2 sent" and names
    // nozzle 2 again in the start command to run next. Money gets no unit.
    output.Result(Where(*session, line.Channel, address) + ": " + name + " preset " +
                      Fixed2(value) + (kind == Preset::Volume ? " l" : "") + " on nozzle " +
                      std::to_string(nozzle) + " sent; authorise it with: trivex start --nozzle " +
                      std::to_string(nozzle),
                  Base("preset", line.Channel, address)
                      .Add("nozzle", nozzle)
                      .Add("preset", name)
                      .AddFixed2("preset_value", value));
    return 0;
}

struct StartArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses{"1"};
    std::string Nozzle;
};

// Authorises one dispenser to deliver. An error leaves the function as an exception, so "started"
// is printed only after the driver call has returned.
int RunStart(const Globals& globals, Output& output, const StartArgs& args) {
    const LineSpec line = OneLine(args.Lines, "start");
    const uint32_t address = OneAddress(args.Addresses, "start");
    // Unlike in the presets, 0 is allowed and stands for all nozzles. The upper limit is also a
    // different constant, so a nozzle accepted here may be refused by a preset.
    const auto nozzle =
        static_cast<int32_t>(ParseWhole(args.Nozzle, "--nozzle", 0, protocol::kHighestStateNozzle));
    auto session = OpenSession(globals, output, {line}, Settings(args.Lines, 2));
    session->Call(line.Channel, address, "start",
                  [&] { session->Driver().StartDispenser(line.Channel, address, nozzle, 0); });
    output.Result(Where(*session, line.Channel, address) + ": started (nozzle " +
                      std::to_string(nozzle) + ")",
                  Base("start", line.Channel, address).Add("nozzle", nozzle));
    return 0;
}

struct StopArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses{"1"};
};

// Stops every address given on every line, carrying on after failures, and reports an error at the
// end if any dispenser could not be stopped.
int RunStop(const Globals& globals, Output& output, const StopArgs& args) {
    if (globals.Station) {
        return RunStationStop(globals, output, {args.Lines.Lines, args.Addresses});
    }
    const auto lines = ParseLines(args.Lines);
    const auto addresses = ParseAddresses(args.Addresses);
    auto session = OpenSession(globals, output, lines, Settings(args.Lines, 2));
    std::vector<std::string> failures;
    for (const auto& line : lines) {
        for (const uint32_t address : addresses) {
            try {
                session->Call(line.Channel, address, "stop",
                              [&] { session->Driver().StopDispenser(line.Channel, address, 0); });
                output.Result(Where(*session, line.Channel, address) + ": stopped",
                              Base("stop", line.Channel, address).Add("ok", true));
            } catch (const CliError& error) {
                // Stopping is what one does in trouble: go on with the other dispensers.
                output.JsonOnly(Base("stop", line.Channel, address)
                                    .Add("ok", false)
                                    .Add("error", error.what()));
                // No CliError is rethrown here, not even a usage error as in status, price and
                // totals, because leaving the loop early would leave the remaining dispensers
                // running.
                failures.emplace_back(error.what());
            }
        }
    }
    return Finish(output, failures);
}

// --- close ------------------------------------------------------------------------------------

struct CloseArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses{"1"};
    bool Force = false;
};

// Closes an ended delivery on one dispenser in three steps: poll for the final figure, refuse if
// the delivery is running or its figures were not seen, then send the confirmation. The order
// matters, because the volume printed comes from what the polls showed and not from the closing
// call.
int RunClose(const Globals& globals, Output& output, const CloseArgs& args) {
    if (globals.Station) {
        return RunStationClose(globals, output, {args.Lines.Lines, args.Addresses});
    }
    // Upper limit on the wait for the final figure; the loop ends sooner once that figure is in.
    constexpr unsigned kPolls = 6;
    const LineSpec line = OneLine(args.Lines, "close");
    const uint32_t address = OneAddress(args.Addresses, "close");
    auto session = OpenSession(globals, output, {line}, Settings(args.Lines, 2));
    auto& driver = session->Driver();
    const std::string where = Where(*session, line.Channel, address);
    // The dispenser reports a delivery's final figure before it says the delivery is done:
    // poll until it does.
    uint8_t state = stIdle;
    // Keeps the state of the last poll made, which the check for a running delivery below depends
    // on.
    for (unsigned poll = 0; poll < kPolls; ++poll) {
        state = Poll(*session, line.Channel, address);
        if (session->Watch().Seen(line.Channel, address).VolumeFinal) {
            break;
        }
    }
    // One copy taken after the polling, so the checks and the printed result all work from the
    // same figures.
    const auto seen = session->Watch().Seen(line.Channel, address);
    // Tested before --force is looked at, so forcing cannot close a delivery that is still
    // running. A busy state with a final volume passes, since the dispenser gives that figure
    // before it says the delivery is done.
    if (IsBusy(state) && !seen.VolumeFinal) {
        Fail(where + ": the delivery is still running" +
             (seen.Volume ? " (" + Fixed2(*seen.Volume / 100.0) + " l so far)" : std::string()) +
             "; wait for it to end or stop it with trivex stop, then close it");
    }
    // Confirming without having seen the volume would lose it for this run, so the user must ask
    // for that with --force after reading the display.
    if (!seen.Volume && !args.Force) {
        Fail(where +
             ": this run has not seen the delivery's figures (the dispenser reported none to "
             "its polls: no delivery awaits closing, or its report went to another program); "
             "nothing was confirmed. Read them on the dispenser's display, then confirm it "
             "with trivex close --force (its figures stay unknown to trivex)");
    }
    // The driver call needs these two variables to write to, but their contents are not reported:
    // the volume comes from the polls, and the money is given as unknown.
    double volume = 0.0;
    double money = 0.0;
    session->Call(line.Channel, address, "closing the delivery",
                  [&] { driver.CloseDelivery(line.Channel, address, volume, money); });
    JsonObject json = Base("close", line.Channel, address);
    std::string text = where + ": delivery closed: volume ";
    if (seen.Volume) {
        // The volume is counted in hundredths of a litre, so 1234 prints as "12.34 l".
        const double reported = static_cast<double>(*seen.Volume) / 100.0;
        text += Fixed2(reported) + " l";
        json.AddFixed2("volume", reported);
    } else {
        text += "unknown (not seen by this run)";
        json.AddNull("volume");
    }
    // The driver prices a delivery with the price set in the same run; this run set none.
    text +=
        ", money unknown (no price was set in this run; trivex deliver runs a whole priced "
        "sale)";
    // "forced" is true only when --force made the difference. Given for a delivery whose volume
    // was seen, it changes nothing and is reported as false.
    json.AddNull("money").Add("forced", args.Force && !seen.Volume);
    output.Result(text, json);
    return 0;
}

// --- totals, counters -------------------------------------------------------------------------

struct TotalsArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses{"1"};
    std::vector<std::string> Nozzles;
};

// Reads the totalizer of every nozzle asked for, on every address of every line. Each reading
// stands alone: one that fails is recorded and the next nozzle is tried.
int RunTotals(const Globals& globals, Output& output, const TotalsArgs& args) {
    if (globals.Station) {
        return RunStationTotals(globals, output, {args.Lines.Lines, args.Addresses}, args.Nozzles);
    }
    const auto lines = ParseLines(args.Lines);
    const auto addresses = ParseAddresses(args.Addresses);
    std::vector<uint32_t> nozzles;
    for (const auto& text : args.Nozzles) {
        // Merges repeated options and lists into one set of nozzles in the order given, dropping
        // duplicates so that no counter is read twice. "1-3" followed by "2,4" gives 1, 2, 3, 4.
        for (const uint32_t nozzle : ParseNumberList(text, 1, kHighestCounter, "--nozzle")) {
            if (std::find(nozzles.begin(), nozzles.end(), nozzle) == nozzles.end()) {
                nozzles.push_back(nozzle);
            }
        }
    }
    auto session = OpenSession(globals, output, lines, Settings(args.Lines, 2));
    std::vector<std::string> failures;
    for (const auto& line : lines) {
        for (const uint32_t address : addresses) {
            for (const uint32_t nozzle : nozzles) {
                // Declared inside the loop so that every reading starts from zero and cannot show
                // figures left over from the previous nozzle. The money total is filled by the
                // same call but not reported.
                double total = 0.0;
                double moneyTotal = 0.0;
                try {
                    session->Call(line.Channel, address, "totalizer reading", [&] {
                        session->Driver().ReadTotals(line.Channel, address, nozzle, total,
                                                     moneyTotal, 0, 0);
                    });
                } catch (const CliError& error) {
                    // Ends the whole command, because a usage error would not be cured by moving
                    // on to the next nozzle.
                    if (error.Code() == ExitCode::Usage) {
                        throw;
                    }
                    // One dispenser that fails does not end the run for the others.
                    output.JsonOnly(Base("totals", line.Channel, address)
                                        .Add("nozzle", nozzle)
                                        .AddNull("totalizer")
                                        .Add("error", error.what()));
                    failures.emplace_back(error.what());
                    continue;
                }
                // The driver returns hundredths of a litre as a double. Rounding, rather than
                // cutting off, keeps a value a hair below a whole number from losing one count. A
                // total of 123456 prints as "totalizer 123456 (1234.56 l)".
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
    return Finish(output, failures);
}

struct CounterArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses{"1"};
    std::string Counter;
    std::string Value;
};

// Overwrites one totalizer counter on one dispenser. The value is in the same unit that totals
// prints, so a reading can be given back here unchanged.
int RunProgramCounter(const Globals& globals, Output& output, const CounterArgs& args) {
    const LineSpec line = OneLine(args.Lines, "program-counter");
    const uint32_t address = OneAddress(args.Addresses, "program-counter");
    const auto counter =
        static_cast<unsigned>(ParseWhole(args.Counter, "--counter", 1, kHighestCounter));
    // Whole numbers only, from 0 up to the protocol's largest counter value; the check comes
    // before the session opens.
    const uint64_t value =
        ParseWhole(args.Value, "--value", 0, static_cast<uint64_t>(protocol::kMaxCounterValue));
    auto session = OpenSession(globals, output, {line}, Settings(args.Lines, 2));
    // The driver takes the counter as a double, while the output prints the integer as parsed. A
    // value of 500000 is reported as "5000.00 l".
    const auto asDouble = static_cast<double>(value);
    session->Call(line.Channel, address, "counter programming", [&] {
        session->Driver().ProgramCounters(line.Channel, address, counter, asDouble, 0, 0, 0);
    });
    output.Result(
        Where(*session, line.Channel, address) + ": counter " + std::to_string(counter) +
            " set to " + std::to_string(value) + " (" + Fixed2(asDouble / 100.0) + " l)",
        Base("counter", line.Channel, address).Add("counter", counter).Add("value", value));
    return 0;
}

// Words the allowed range for the help texts. Callers pass the same protocol constants that
// ParseHundredths checks against, so the help and the check change together.
std::string Limit(int64_t hundredths) { return HundredthsRange(hundredths); }

}  // namespace

// Opens a session without any line, just to ask the driver for its information, so it needs the
// driver library but no dispenser. The program version, library path and driver information come
// out as three lines of text and one JSON object.
int RunVersion(const Globals& globals, Output& output) {
    Session session(SessionOptions{globals.Library, false});
    const std::string info = DriverInfo(session.Driver());
    output.Result(trivex::build::VersionLine("trivex") + "\nlibrary " + session.Library().Path() +
                      "\ndriver " + info,
                  JsonObject()
                      .Add("type", "version")
                      .Add("version", std::string(trivex::build::kVersion))
                      .Add("commit", std::string(trivex::build::kCommit))
                      .Add("library", session.Library().Path())
                      .Add("driver", info));
    return 0;
}

// Adds each command to the table with its options and handler. The options write into the fields
// of a shared arguments object, and the handler holds a copy of the shared pointer. That copy
// keeps the object alive after this function returns, until the command line has been parsed and
// the handler runs.
void RegisterDispenserCommands(CommandTable& table) {
    {
        auto args = std::make_shared<ScanArgs>();
        auto command = table.Add(
            "scan", "Find the addresses that answer on each line (one status poll per address)",
            [args](const Globals& g, Output& o) { return RunScan(g, o, *args); });
        CommandTable::AddLineOptions(command, args->Lines, "one status poll per address", 0);
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Addresses to try, e.g. 1-32 or 1,2,5 (default 1-32)");
    }
    {
        auto args = std::make_shared<StatusArgs>();
        auto command =
            table.Add("status", "Show each dispenser's state and what this run sees of its figures",
                      [args](const Globals& g, Output& o) { return RunStatus(g, o, *args); });
        CommandTable::AddLineOptions(command, args->Lines, kPollOnly);
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Dispenser addresses: repeatable, or a list such as 1,3,5-8 "
                                   "(default 1)");
        command.Add("--polls", args->Polls,
                    "Polls per dispenser at most, 1..100 (default 13: a lifted nozzle "
                    "shows as calling after about 12)");
    }
    {
        auto args = std::make_shared<PriceArgs>();
        auto command =
            table.Add("price", "Set the price of a grade (grade g = nozzle g)",
                      [args](const Globals& g, Output& o) { return RunPrice(g, o, *args); });
        CommandTable::AddLineOptions(command, args->Lines,
                                     "a nozzle confirmation, the price preface and the price, "
                                     "to each address given");
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Dispenser addresses: repeatable, or a list such as 1,3 "
                                   "(default 1)");
        // The range in this text is written out by hand, while RunPrice checks against the
        // protocol constants; a change of those limits has to be made here too.
        command.Add("-g,--grade", args->Grade, "Grade 1..5").Required();
        command
            .Add("-p,--price", args->Price,
                 "Price per litre, " + Limit(protocol::kMaxPriceHundredths) +
                     ", at most two decimals")
            .Required();
    }
    // Registers both preset commands from one body. The handler captures 'kind' by value, since
    // the loop variable is gone by the time a command runs, and each pass creates its own
    // arguments object so the two commands share no values.
    for (const Preset kind : {Preset::Volume, Preset::Money}) {
        auto args = std::make_shared<PresetArgs>();
        const bool volume = kind == Preset::Volume;
        auto command = table.Add(
            volume ? "preset-volume" : "preset-money",
            volume ? "Preset a volume for a nozzle (then: start)"
                   : "Preset an amount of money for a nozzle (then: start)",
            [args, kind](const Globals& g, Output& o) { return RunPreset(g, o, *args, kind); });
        CommandTable::AddLineOptions(command, args->Lines,
                                     volume ? "the volume preset, to the address given"
                                            : "the two money preset frames, to the address given");
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Dispenser address, 1..32 (default 1)");
        command.Add("-n,--nozzle", args->Nozzle, "Nozzle 1..5").Required();
        // Both options fill the same Value field; which one exists depends on the command, so
        // RunPreset can tell from its kind how to read it.
        if (volume) {
            command
                .Add("--litres", args->Value,
                     "Litres, " + Limit(protocol::kMaxVolumeHundredths) + ", at most two decimals")
                .Required();
        } else {
            command
                .Add("--amount", args->Value,
                     "Money, " + Limit(protocol::kMaxMoneyHundredths) + ", at most two decimals")
                .Required();
        }
    }
    {
        auto args = std::make_shared<StartArgs>();
        auto command =
            table.Add("start", "Authorise a dispenser to deliver",
                      [args](const Globals& g, Output& o) { return RunStart(g, o, *args); });
        CommandTable::AddLineOptions(command, args->Lines,
                                     "a nozzle confirmation and the start, to the address given");
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Dispenser address, 1..32 (default 1)");
        command.Add("-n,--nozzle", args->Nozzle, "Nozzle 1..7 (0: all nozzles)").Required();
    }
    {
        auto args = std::make_shared<StopArgs>();
        auto command =
            table.Add("stop", "Stop dispensers (a running delivery ends at once)",
                      [args](const Globals& g, Output& o) { return RunStop(g, o, *args); });
        CommandTable::AddLineOptions(command, args->Lines, "the stop, to each address given");
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Dispenser addresses: repeatable, or a list (default 1)");
    }
    {
        auto args = std::make_shared<CloseArgs>();
        auto command = table.Add(
            "close",
            "Close the ended delivery: print its volume as this run sees it, confirm the nozzles",
            [args](const Globals& g, Output& o) { return RunClose(g, o, *args); });
        CommandTable::AddLineOptions(
            command, args->Lines,
            "status polls, then the nozzle confirmation, to the address given");
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Dispenser address, 1..32 (default 1)");
        // Off unless given. It lifts only the refusal for unseen figures, not the one for a
        // delivery still running.
        command.Flag("--force", args->Force,
                     "Confirm the delivery even when this run has not seen its figures "
                     "(they stay unknown)");
    }
    {
        auto args = std::make_shared<TotalsArgs>();
        auto command =
            table.Add("totals", "Read the totalizer of nozzles",
                      [args](const Globals& g, Output& o) { return RunTotals(g, o, *args); });
        CommandTable::AddLineOptions(command, args->Lines,
                                     "a totals request and four status polls per nozzle");
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Dispenser addresses: repeatable, or a list (default 1)");
        // Fills a list, so the option can be repeated and each entry may itself be a list or
        // range; RunTotals flattens them. Being required, it ensures that RunTotals has at least
        // one entry to parse.
        command
            .Add("-n,--nozzle", args->Nozzles,
                 "Nozzles with a counter: 1..4, or a list such as 1-4")
            .Required();
    }
    {
        auto args = std::make_shared<CounterArgs>();
        auto command = table.Add(
            "program-counter", "Program a totalizer counter",
            [args](const Globals& g, Output& o) { return RunProgramCounter(g, o, *args); });
        CommandTable::AddLineOptions(command, args->Lines,
                                     "the counter's high and low half, to the address given");
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Dispenser address, 1..32 (default 1)");
        command.Add("-c,--counter", args->Counter, "Counter 1..4 (nozzle 1..4)").Required();
        command
            .Add("--value", args->Value,
                 "Counter value, a whole number 0.." + std::to_string(protocol::kMaxCounterValue) +
                     " (hundredths of a litre, as totals prints it)")
            .Required();
    }
}

}  // namespace trivex::cli
