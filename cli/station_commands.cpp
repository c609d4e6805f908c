// status, stop, close, price, totals, deliver and monitor through a running trivexd.
#include "cli/station_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "cli/numbers.h"
#include "cli/sale.h"
#include "cli/station_client.h"
#include "cli/text.h"
#include "link/protocol.h"

namespace trivex::cli {
namespace {

using nlohmann::json;

// Nozzles with a totalizer counter.
constexpr uint32_t kHighestCounter = 4;
// How often a running sale and the monitor ask the service for news.
constexpr auto kFollowPeriod = std::chrono::milliseconds(250);

// globals.Station must be set, as it is dereferenced unchecked. The commands parse their own
// arguments before calling this, so a mistyped option is reported before the token is looked for.
StationClient Connect(const Globals& globals) { return {*globals.Station, globals.TokenFile}; }

// Accepts the same N=DEVICE form as the commands that open a line themselves, but uses only the
// part before "=", because the service has the device. Repeats are dropped and the order given is
// kept: "2=/dev/ttyS0", "1", "2" gives 2, 1. With defaultOne false, an empty result is left for
// the caller to interpret.
std::vector<uint32_t> StationLines(const std::vector<std::string>& texts, bool defaultOne) {
    std::vector<uint32_t> lines;
    for (const auto& text : texts) {
        const std::string channel = text.substr(0, text.find('='));
        const auto line = static_cast<uint32_t>(
            ParseWhole(channel, "--line", protocol::kLowestChannel, protocol::kHighestChannel));
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) {
            lines.push_back(line);
        }
    }
    if (lines.empty() && defaultOne) {
        lines.push_back(1);
    }
    return lines;
}

// Without any address, dispenser 1 is meant. The monitor does not use this helper, because there
// an empty list means all of them.
std::vector<uint32_t> Addresses(const StationTarget& target) {
    return ParseAddresses(target.Addresses.empty() ? std::vector<std::string>{"1"}
                                                   : target.Addresses);
}

// For commands that act on a single delivery. None and several are refused alike, so front() has
// an element.
uint32_t One(const std::vector<uint32_t>& values, const char* what, const char* command) {
    if (values.size() != 1) {
        UsageError(std::string(command) + " works on one dispenser: give one " + what);
    }
    return values.front();
}

std::string WhereOn(uint32_t line, uint32_t address) {
    return "line " + std::to_string(line) + " dispenser " + std::to_string(address);
}

// An absent key, a null and a value of another type all become "not known", so a missing figure is
// not mistaken for 0. Whole numbers are accepted as well as fractions.
std::optional<double> Number(const json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_number()) {
        return object[key].get<double>();
    }
    return std::nullopt;
}

// Writes null for an unknown figure instead of leaving the key out, so the output has the same
// keys either way.
void AddNumber(JsonObject& out, const char* key, const std::optional<double>& value) {
    if (value) {
        out.AddFixed2(key, *value);
    } else {
        out.AddNull(key);
    }
}

// A missing or malformed flag list counts as the flag not being set.
bool HasFlag(const json& sale, const char* flag) {
    if (!sale.contains("flags") || !sale["flags"].is_array()) {
        return false;
    }
    return std::any_of(sale["flags"].begin(), sale["flags"].end(), [&](const json& f) {
        return f.is_string() && f.get<std::string>() == flag;
    });
}

std::string State(const json& dispenser) {
    return dispenser.value("state", std::string("unknown"));
}

// Empty when the service gives no whole number, as when a nozzle is up but not identified yet.
std::optional<unsigned> NozzleOf(const json& dispenser) {
    if (dispenser.contains("nozzle") && dispenser["nozzle"].is_number_integer()) {
        return dispenser["nozzle"].get<unsigned>();
    }
    return std::nullopt;
}

// "calling, nozzle 2", "delivering, nozzle 2, volume 1.23 l, money 64.58 so far" ...
std::string DispenserText(const json& dispenser) {
    const std::string state = State(dispenser);
    std::string text = state;
    // Returns early, so nozzle, preset and figures that may still be in the reply are not shown as
    // if they were current.
    if (state == "offline") {
        if (dispenser.contains("offline_reason") && dispenser["offline_reason"].is_string()) {
            text += " (" + dispenser["offline_reason"].get<std::string>() + ")";
        }
        return text;
    }
    if (state != "idle") {
        const auto nozzle = NozzleOf(dispenser);
        text += nozzle ? ", nozzle " + std::to_string(*nozzle) : ", nozzle not identified yet";
    }
    if (dispenser.contains("preset") && dispenser["preset"].is_object()) {
        const auto& preset = dispenser["preset"];
        // A kind other than "volume" is shown as money.
        const bool volume = preset.value("kind", std::string()) == "volume";
        if (const auto value = Number(preset, "value")) {
            text +=
                ", preset " + PresetText(volume ? PresetKind::Volume : PresetKind::Money, *value);
        }
    }
    // Money is shown only after a volume. The same figures read as running ones until the state is
    // "finished", when the words change to "delivery done".
    if (const auto litres = Number(dispenser, "litres")) {
        text += std::string(state == "finished" ? ", delivery done, volume " : ", volume ") +
                Fixed2(*litres) + " l";
        if (const auto money = Number(dispenser, "money")) {
            text += ", money " + Fixed2(*money);
        }
    }
    if (dispenser.value("price_pending", false)) {
        text += " (a price change waits for it to be idle)";
    }
    return text;
}

// The machine-readable side of DispenserText. The nozzle has three forms: its number, 0 when the
// dispenser is idle, and null when it is not known. The service's "litres" is put out under the
// name "volume".
JsonObject DispenserJson(const char* type, uint32_t line, uint32_t address, const json& dispenser) {
    JsonObject out = Base(type, line, address);
    const std::string state = State(dispenser);
    out.Add("answers", state != "offline").Add("state", state);
    if (const auto nozzle = NozzleOf(dispenser)) {
        out.Add("nozzle", *nozzle);
    } else if (state == "idle") {
        out.Add("nozzle", 0U);  // no nozzle is up
    } else {
        out.AddNull("nozzle");
    }
    AddNumber(out, "volume", Number(dispenser, "litres"));
    AddNumber(out, "money", Number(dispenser, "money"));
    if (dispenser.contains("sale_id") && dispenser["sale_id"].is_number_integer()) {
        out.Add("sale_id", dispenser["sale_id"].get<int64_t>());
    } else {
        out.AddNull("sale_id");
    }
    out.Add("price_pending", dispenser.value("price_pending", false));
    return out;
}

// Four draws of 32 bits, each padded to eight hex digits, give 32 digits after the prefix. The key
// is fresh on each call, so two runs of deliver do not share one, even for the same dispenser and
// preset.
std::string IdempotencyKey() {
    std::random_device random;
    std::string key = "trivex-deliver-";
    for (int i = 0; i < 4; ++i) {
        key += Format("%08x", random());
    }
    return key;
}

}  // namespace

// --- status, stop, close ------------------------------------------------------------------------

int RunStationStatus(const Globals& globals, Output& output, const StationTarget& target) {
    const auto lines = StationLines(target.Lines, true);
    const auto addresses = Addresses(target);
    StationClient station = Connect(globals);
    std::vector<std::string> failures;
    for (const uint32_t line : lines) {
        for (const uint32_t address : addresses) {
            const std::string where = WhereOn(line, address);
            // An error here ends the whole command, unlike an offline dispenser, which is a normal
            // reply: it is printed, noted as a failure, and the loop goes on.
            const json dispenser = station.Get(DispenserPath(line, address), "reading " + where);
            output.Result(where + ": " + DispenserText(dispenser),
                          DispenserJson("status", line, address, dispenser));
            if (State(dispenser) == "offline") {
                // Collected and handed to Finish after the loop, so one silent dispenser does not
                // hide the state of those after it.
                failures.push_back(where + " does not answer the station (" +
                                   dispenser.value("offline_reason", std::string("offline")) +
                                   "); check the line's cable and the dispenser's power");
            }
        }
    }
    return Finish(output, failures);
}

// Takes lists of lines and addresses, so one call can stop several dispensers, one after the other
// in the order given. Failures are kept per dispenser and reported together at the end.
int RunStationStop(const Globals& globals, Output& output, const StationTarget& target) {
    const auto lines = StationLines(target.Lines, true);
    const auto addresses = Addresses(target);
    StationClient station = Connect(globals);
    std::vector<std::string> failures;
    for (const uint32_t line : lines) {
        for (const uint32_t address : addresses) {
            const std::string where = WhereOn(line, address);
            try {
                (void)station.Post(DispenserPath(line, address) + "/stop", json(),
                                   "stopping " + where);
                output.Result(where + ": stopped", Base("stop", line, address).Add("ok", true));
            } catch (const CliError& error) {
                // Stopping is what one does in trouble: go on with the other dispensers.
                output.JsonOnly(
                    Base("stop", line, address).Add("ok", false).Add("error", error.what()));
                failures.emplace_back(error.what());
            }
        }
    }
    return Finish(output, failures);
}

// The lists must come down to one dispenser, since closing gives one sale to print. A repeated
// --line still counts as one, because StationLines drops repeats.
int RunStationClose(const Globals& globals, Output& output, const StationTarget& target) {
    const uint32_t line = One(StationLines(target.Lines, true), "--line", "close");
    const uint32_t address = One(Addresses(target), "--address", "close");
    StationClient station = Connect(globals);
    const std::string where = WhereOn(line, address);
    const json sale = station.Post(DispenserPath(line, address) + "/close", json(),
                                   "closing the delivery on " + where);
    JsonObject out = Base("close", line, address);
    std::string text = where + ": delivery closed: volume ";
    // The service may close a sale without knowing its figures. The text then says "unknown" and
    // the JSON has null, while the command itself still succeeds.
    const auto volume = Number(sale, "volume");
    const auto money = Number(sale, "money");
    text += volume ? Fixed2(*volume) + " l" : std::string("unknown");
    text += ", money " + (money ? Fixed2(*money) : std::string("unknown"));
    if (const auto price = Number(sale, "price")) {
        text += " at " + Fixed2(*price) + " per litre";
    }
    text += " (sale " + std::to_string(sale.value("id", int64_t{0})) + ")";
    AddNumber(out, "volume", volume);
    AddNumber(out, "money", money);
    out.Add("forced", false).Add("sale_id", sale.value("id", int64_t{0}));
    output.Result(text, out);
    return 0;
}

// --- price, totals ------------------------------------------------------------------------------

int RunStationPrice(const Globals& globals, Output& output, const std::string& gradeText,
                    const std::string& priceText) {
    const auto grade = static_cast<unsigned>(
        ParseWhole(gradeText, "--grade", protocol::kLowestGrade, protocol::kHighestPricedGrade));
    // The bound is in hundredths, while the value sent and printed is in whole currency units with
    // decimals.
    const double price = ParseHundredths(priceText, "--price", protocol::kMaxPriceHundredths);
    StationClient station = Connect(globals);
    // Prices belong to the station, not to a dispenser, so the path has only the grade and the
    // command takes no line or address.
    const json answer =
        station.Put("/api/v1/prices/" + std::to_string(grade), json{{"price", price}},
                    "setting the price of grade " + std::to_string(grade));
    std::string pending;
    std::string pendingJson = "[";
    // Dispensers that take the price only once they are idle. The command does not wait for them:
    // it lists them and returns. When the reply has no such list, the text leaves that part out
    // and the JSON has an empty array.
    if (answer.contains("pending") && answer["pending"].is_array()) {
        for (const auto& at : answer["pending"]) {
            const auto line = at.value("line", 0U);
            const auto address = at.value("address", 0U);
            pending += (pending.empty() ? "" : ", ") + WhereOn(line, address);
            // The string starts as "[", so a size above 1 means an element is already there and a
            // comma is due.
            pendingJson += std::string(pendingJson.size() > 1 ? "," : "") +
                           JsonObject().Add("line", line).Add("address", address).Text();
        }
    }
    pendingJson += "]";
    output.Result(
        "station: price of grade " + std::to_string(grade) + " set to " + Fixed2(price) +
            (pending.empty() ? std::string() : "; waiting for these to be idle: " + pending),
        JsonObject()
            .Add("type", "price")
            .Add("grade", grade)
            .AddFixed2("price", price)
            .AddRaw("pending", pendingJson));
    return 0;
}

int RunStationTotals(const Globals& globals, Output& output, const StationTarget& target,
                     const std::vector<std::string>& nozzleTexts) {
    const auto lines = StationLines(target.Lines, true);
    const auto addresses = Addresses(target);
    std::vector<uint32_t> nozzles;
    for (const auto& text : nozzleTexts) {
        for (const uint32_t nozzle : ParseNumberList(text, 1, kHighestCounter, "--nozzle")) {
            // Lists and repeated options may overlap: "1-3" with "2,4" gives 1, 2, 3, 4, each read
            // once.
            if (std::find(nozzles.begin(), nozzles.end(), nozzle) == nozzles.end()) {
                nozzles.push_back(nozzle);
            }
        }
    }
    StationClient station = Connect(globals);
    // One request brings the counters of the whole station, and the loops below only search the
    // reply. All lines printed therefore come from the same moment.
    const json all = station.Get("/api/v1/totalizers", "reading the totalizers");
    // Kept for the loop: `found` points into it.
    const json readings = all.value("totalizers", json::array());
    std::vector<std::string> failures;
    for (const uint32_t line : lines) {
        for (const uint32_t address : addresses) {
            for (const uint32_t nozzle : nozzles) {
                const std::string where =
                    WhereOn(line, address) + " nozzle " + std::to_string(nozzle);
                // Stays null when no entry matches line, address and nozzle together. Missing
                // numbers default to 0, which is no valid choice for a nozzle, so an incomplete
                // entry does not match by accident.
                const json* found = nullptr;
                for (const auto& total : readings) {
                    if (total.value("line", 0U) == line && total.value("address", 0U) == address &&
                        total.value("nozzle", 0U) == nozzle) {
                        found = &total;
                    }
                }
                JsonObject out = Base("totals", line, address);
                out.Add("nozzle", nozzle);
                const auto litres = found != nullptr ? Number(*found, "litres") : std::nullopt;
                // Two cases meet here: the station has no such entry, or it has one without a
                // figure. The reason given tells them apart, and the loop goes on with the next
                // nozzle either way.
                if (!litres) {
                    const std::string why = found == nullptr ? "the station has no such nozzle"
                                                             : "the station has not read it yet";
                    std::string error = where;
                    error.append(": ").append(why);
                    output.JsonOnly(out.AddNull("totalizer").Add("error", error));
                    std::string failure = where;
                    failure.append(": totalizer unknown (")
                        .append(why)
                        .append("); check --line, --address and --nozzle");
                    failures.push_back(std::move(failure));
                    continue;
                }
                // The counter is in hundredths of a litre. Rounding matters because the product
                // can fall just short: 1.15 * 100 is 114.999... in binary floating point, which a
                // plain cast would make 114 and not 115.
                const auto counter = static_cast<uint64_t>(std::llround(*litres * 100.0));
                std::string text = where + ": totalizer " + std::to_string(counter) + " (" +
                                   Fixed2(*litres) + " l)";
                if (found->contains("read_at") && (*found)["read_at"].is_string()) {
                    text += ", read at " + (*found)["read_at"].get<std::string>();
                }
                output.Result(text,
                              out.Add("totalizer", counter).AddFixed2("totalizer_litres", *litres));
            }
        }
    }
    return Finish(output, failures);
}

// --- deliver ------------------------------------------------------------------------------------

int RunStationDeliver(const Globals& globals, Output& output, const StationDeliverArgs& args) {
    // A sale in four steps: wait for a nozzle, authorise, follow, close. Until the authorise
    // request nothing has been asked of the dispenser, so giving up is harmless; after it, the
    // sale is followed until the service says it has ended. The sale and result structures are
    // filled along the way so that PrintReceipt can print a station sale from them.
    SaleOptions sale;
    sale.Channel = One(StationLines(args.Target.Lines, true), "--line", "deliver");
    sale.Address = One(Addresses(args.Target), "--address", "deliver");
    // Fills in the kind of preset, its value and the price, which the request body and the receipt
    // take from the same place.
    ReadPreset(args.Litres, args.Amount, args.Price, sale);
    // 0: whichever nozzle the customer lifts.
    const unsigned wanted = args.Nozzle
                                ? static_cast<unsigned>(ParseWhole(*args.Nozzle, "--nozzle", 1,
                                                                   protocol::kHighestGradeNozzle))
                                : 0U;
    // Seconds may have a fraction: 2.5 becomes 2500 ms.
    const auto liftTimeout = std::chrono::milliseconds(
        std::llround(ParseSeconds(args.LiftTimeout, "--lift-timeout") * 1000.0));
    StationClient station = Connect(globals);
    // Installed before the waiting starts, so that Ctrl-C sets a flag the loops can act on instead
    // of ending the program in the middle of a sale.
    CatchInterrupt();
    const std::string where = WhereOn(sale.Channel, sale.Address);
    const std::string path = DispenserPath(sale.Channel, sale.Address);
    output.Text("sale on " + where + " through " + station.Url() + ": preset " +
                PresetText(sale.Kind, sale.Preset) + " at " + Fixed2(sale.Price) + " per litre");

    // The customer lifts a nozzle first: the service authorises a calling dispenser only.
    const auto liftDeadline = std::chrono::steady_clock::now() + liftTimeout;
    std::optional<unsigned> nozzle;
    for (;;) {
        const json dispenser = station.Get(path, "reading " + where);
        const auto lifted = NozzleOf(dispenser);
        // Checked before the interrupt and the deadline, so a nozzle lifted in the last moment
        // still counts. Another nozzle than the one asked for does not end the wait: with --nozzle
        // 2, a lifted nozzle 1 is shown and the loop goes on.
        if (State(dispenser) == "calling" && lifted && (wanted == 0 || *lifted == wanted)) {
            nozzle = lifted;
            break;
        }
        if (Interrupted().load()) {
            // Ends the live line first, so that the error message does not land on it.
            output.LiveDone();
            Fail("sale on " + where +
                 " interrupted before the customer lifted a nozzle; "
                 "nothing was authorised");
        }
        if (std::chrono::steady_clock::now() >= liftDeadline) {
            output.LiveDone();
            Fail(where + ": no nozzle" +
                 (wanted != 0 ? " " + std::to_string(wanted) : std::string()) +
                 " was lifted within " + args.LiftTimeout +
                 " s; nothing was authorised: run deliver again when the customer is there");
        }
        output.Live({"waiting for the customer to lift " +
                     (wanted != 0 ? "nozzle " + std::to_string(wanted) : std::string("a nozzle")) +
                     " (" + DispenserText(dispenser) + ")"},
                    false);
        std::this_thread::sleep_for(kFollowPeriod);
    }
    // From here on the nozzle is the one really lifted, even when none was asked for.
    sale.Nozzle = *nozzle;

    // The preset goes under one of two keys, depending on its kind: 10 litres on nozzle 2 at 1.50
    // gives nozzle 2, price 1.5 and volume 10, with no money key.
    json body{{"nozzle", *nozzle}, {"price", sale.Price}};
    body[sale.Kind == PresetKind::Volume ? "volume" : "money"] = sale.Preset;
    const json authorised =
        station.Post(path + "/authorise", body, "authorising " + where, IdempotencyKey());
    // The number names the sale for the rest of the run. Following it, and not just the dispenser,
    // keeps the figures those of this sale even if the dispenser moves on.
    const int64_t id = authorised.value("id", int64_t{0});
    const std::string salePath = "/api/v1/sales/" + std::to_string(id);
    output.Text(where + ": sale " + std::to_string(id) + " authorised on nozzle " +
                std::to_string(*nozzle));

    // Follow the delivery to its end; Ctrl-C stops it, and what was delivered is closed.
    bool stopped = false;
    for (;;) {
        const json current = station.Get(salePath, "following sale " + std::to_string(id));
        const std::string status = current.value("status", std::string());
        // "closed" ends the loop too, since the sale can be closed by someone else while it is
        // followed.
        if (status == "finished" || status == "closed") {
            break;
        }
        // Ctrl-C does not leave the loop. It asks the service to stop, and following goes on until
        // the sale is reported as ended, so that the close and the receipt below have a finished
        // delivery. The flag keeps later rounds from posting the stop again.
        if (Interrupted().load() && !stopped) {
            try {
                (void)station.Post(path + "/stop", json(), "stopping " + where);
            } catch (const CliError& error) {
                output.Note(std::string("trivex: ") + error.what());
            }
            stopped = true;
        }
        // The sale tells whether the delivery has ended; the dispenser has the running figures.
        // Hence two requests in each round.
        const json dispenser = station.Get(path, "reading " + where);
        std::string progress = DispenserText(dispenser);
        if (const auto flow = Number(dispenser, "flow_lpm")) {
            progress += Format(", %.1f l/min", *flow);
        }
        if (const auto percent = Number(dispenser, "percent")) {
            progress += Format(", %.1f%%", *percent);
        }
        output.Live({progress}, false);
        std::this_thread::sleep_for(kFollowPeriod);
    }
    output.LiveDone();

    // Read again to see whether the sale is closed already. Only a finished one is closed here,
    // and either way the variable ends up with the closed sale and its figures.
    json closed = station.Get(salePath, "reading sale " + std::to_string(id));
    if (closed.value("status", std::string()) != "closed") {
        closed = station.Post(path + "/close", json(), "closing the delivery on " + where);
    }
    SaleResult result;
    result.Nozzle = *nozzle;
    const auto volume = Number(closed, "volume");
    const auto money = Number(closed, "money");
    // A receipt needs both figures. The sale is closed by now, so the message points to reading it
    // later, not to closing it again.
    if (!volume || !money) {
        Fail("sale " + std::to_string(id) + " on " + where +
             " closed, but the station does not know its figures yet; read them later with "
             "curl .../api/v1/sales/" +
             std::to_string(id));
    }
    result.Volume = *volume;
    result.Money = *money;
    result.Stopped = HasFlag(closed, "stopped");
    result.Short = HasFlag(closed, "short");
    // A stop outranks a short delivery: a sale with both flags was ended by the operator. Short
    // alone means the customer hung up early, and neither flag means the preset was reached.
    result.End =
        result.Stopped ? SaleEnd::Operator : (result.Short ? SaleEnd::Customer : SaleEnd::Preset);
    result.ReportedFinal = Number(closed, "reported_volume");
    // The service gives litres, while the result holds hundredths, as the totalizer counts: 1234.5
    // becomes 123450. A missing reading leaves the field as it was.
    if (const auto before = Number(closed, "totalizer_before")) {
        result.TotalBefore = *before * 100.0;
    }
    if (const auto after = Number(closed, "totalizer_after")) {
        result.Total = *after * 100.0;
    }
    // The price the service recorded replaces the one asked for, so that the receipt agrees with
    // the stored sale.
    if (const auto price = Number(closed, "price")) {
        sale.Price = *price;
    }
    PrintReceipt(output, sale, result);
    if (HasFlag(closed, "disagree")) {
        output.Note("trivex: note: sale " + std::to_string(id) +
                    ": the dispenser's report and its totalizer disagreed; the station took the "
                    "volume from the totalizer");
    }
    return 0;
}

// --- monitor ------------------------------------------------------------------------------------

int RunStationMonitor(const Globals& globals, Output& output, const StationTarget& target,
                      const std::string& countText, const std::string& intervalText) {
    const auto lines = StationLines(target.Lines, false);
    const auto addresses = ParseAddresses(target.Addresses);
    const auto count = ParseWhole(countText, "--count", 0, 1'000'000'000);
    const std::chrono::milliseconds interval(ParseWhole(intervalText, "--interval-ms", 0, 60000));
    StationClient station = Connect(globals);
    CatchInterrupt();
    // The service sends all its dispensers and the choice is made here. Line and address must both
    // pass, and an empty list lets everything through: --address 2 alone shows dispenser 2 of
    // every line.
    const auto shown = [&](const json& dispenser) {
        const auto line = dispenser.value("line", 0U);
        const auto address = dispenser.value("address", 0U);
        return (lines.empty() || std::find(lines.begin(), lines.end(), line) != lines.end()) &&
               (addresses.empty() ||
                std::find(addresses.begin(), addresses.end(), address) != addresses.end());
    };
    // A count of 0 runs until Ctrl-C. The number also goes into the JSON objects, so a reader can
    // tell which belong to the same refresh.
    for (uint64_t refresh = 1; count == 0 || refresh <= count; ++refresh) {
        const json all = station.Get("/api/v1/dispensers", "reading the dispensers");
        std::vector<std::string> table{Format("%4s %4s  %-10s %6s %10s %10s", "line", "addr",
                                              "state", "nozzle", "volume", "money")};
        // The loop runs over the temporary that value() returns, which the range-for keeps alive
        // until it ends. A reply without the list gives a table with only its heading.
        for (const auto& dispenser : all.value("dispensers", json::array())) {
            if (!shown(dispenser)) {
                continue;
            }
            const auto line = dispenser.value("line", 0U);
            const auto address = dispenser.value("address", 0U);
            const auto nozzle = NozzleOf(dispenser);
            const auto litres = Number(dispenser, "litres");
            const auto money = Number(dispenser, "money");
            // The c_str() pointers come from temporary strings, which live until the full
            // expression ends. They are good for this call but must not be stored in variables
            // before it.
            table.push_back(Format(
                "%4u %4u  %-10s %6s %10s %10s", line, address, State(dispenser).c_str(),
                nozzle ? std::to_string(*nozzle).c_str() : "-",
                litres ? Fixed2(*litres).c_str() : "-", money ? Fixed2(*money).c_str() : "-"));
            JsonObject out = DispenserJson("monitor", line, address, dispenser);
            output.JsonOnly(out.Add("refresh", refresh));
        }
        // The interrupt is looked at only here, after a reading, so the table left on the screen
        // is a complete one and is drawn as the last.
        const bool last = (count != 0 && refresh == count) || Interrupted().load();
        output.Live(table, last);
        if (last) {
            break;
        }
        std::this_thread::sleep_for(interval);
    }
    output.LiveDone();
    return 0;
}

}  // namespace trivex::cli
