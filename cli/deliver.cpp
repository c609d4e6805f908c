// trivex deliver: one whole sale on one dispenser (the sale itself is cli/sale.*).
#include <cmath>

#include "cli/command_table.h"
#include "cli/numbers.h"
#include "cli/sale.h"
#include "cli/station_commands.h"
#include "link/protocol.h"

namespace trivex::cli {
namespace {

// Turns the texts typed for a sale into a SaleOptions, runs the sale in one blocking call and
// prints the receipt. RegisterDeliver binds the options to a shared DeliverArgs, which its handler
// passes to RunDeliver. With a station set, the texts go on to RunStationDeliver unparsed and no
// line is opened here. Otherwise parsing comes first, then the interrupt handler, the session and
// the sale, in that order.
struct DeliverArgs {
    LineArgs Lines;
    std::vector<std::string> Addresses{"1"};
    std::optional<std::string> Nozzle;
    std::optional<std::string> Litres;
    std::optional<std::string> Amount;
    std::string Price;
    std::string LiftTimeout = "120";
    std::string OutageLimit = "30";
    std::string ExpireAfter = "180";
};

std::chrono::milliseconds Milliseconds(double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

int RunDeliver(const Globals& globals, Output& output, const DeliverArgs& args) {
    if (globals.Station) {
        return RunStationDeliver(globals, output,
                                 {{args.Lines.Lines, args.Addresses},
                                  args.Nozzle,
                                  args.Litres,
                                  args.Amount,
                                  args.Price,
                                  args.LiftTimeout});
    }
    // Every argument is checked here, before the line opens and the customer is waited for.
    const LineSpec line = OneLine(args.Lines, "deliver");
    SaleOptions sale;
    sale.Channel = line.Channel;
    sale.Address = OneAddress(args.Addresses, "deliver");
    // Also settles Kind, Preset and Price in the sale, which the announcement below prints.
    ReadPreset(args.Litres, args.Amount, args.Price, sale);
    // 0 stands for no nozzle named. The accepted range starts at 1, so a typed 0 cannot be
    // mistaken for it.
    sale.Nozzle = args.Nozzle ? static_cast<unsigned>(ParseWhole(*args.Nozzle, "--nozzle", 1,
                                                                 protocol::kHighestGradeNozzle))
                              : 0U;
    sale.LiftTimeout = Milliseconds(ParseSeconds(args.LiftTimeout, "--lift-timeout"));
    sale.OutageLimit = Milliseconds(ParseSeconds(args.OutageLimit, "--outage-limit"));
    sale.Lifetime = Milliseconds(ParseSeconds(args.ExpireAfter, "--expire-after"));
    const LineSettings settings = Settings(args.Lines, 2);
    // Installed before the session opens, so that a first Ctrl-C from here on sets the flag handed
    // to RunSale instead of ending the program with the line open.
    CatchInterrupt();
    auto session = OpenSession(globals, output, {line}, settings);
    output.Text("sale on " + Where(*session, line.Channel, sale.Address) + ": preset " +
                PresetText(sale.Kind, sale.Preset) + " at " + Fixed2(sale.Price) + " per litre");
    // The hooks stay empty because a real customer moves the nozzle; the demo fills them in.
    const SaleResult result = RunSale(*session, output, sale, {}, Interrupted());
    PrintReceipt(output, sale, result);
    // Says that the sale ran to its end and the receipt was printed, not how the sale ended.
    return 0;
}

}  // namespace

void RegisterDeliver(CommandTable& table) {
    // Shared ownership is needed because the parser fills these fields, and the handler reads
    // them, after this function has returned. The handler's copy of the pointer keeps them alive.
    auto args = std::make_shared<DeliverArgs>();
    auto command = table.Add(
        "deliver",
        "Run a whole sale: price, wait for the customer's nozzle, totalizer, preset, start, "
        "live progress, close, totalizer again, receipt",
        [args](const Globals& g, Output& o) { return RunDeliver(g, o, *args); });
    CommandTable::AddLineOptions(command, args->Lines,
                                 "to the address given only: the price, status polls, totals "
                                 "requests, the preset, the start, a stop when asked, the "
                                 "nozzle confirmation");
    CommandTable::AddAddresses(command, args->Addresses, "Dispenser address, 1..32 (default 1)");
    command.Add("-n,--nozzle", args->Nozzle, "Nozzle 1..5 (default: whichever the customer lifts)");
    auto litres =
        command.Add("--litres", args->Litres,
                    "Volume preset, litres, " + HundredthsRange(protocol::kMaxVolumeHundredths));
    auto amount = command.Add("--amount", args->Amount,
                              "Money preset, " + HundredthsRange(protocol::kMaxMoneyHundredths));
    // Rules out giving both, not giving neither; in that case ReadPreset receives two empty
    // optionals.
    litres.Excludes(amount);
    command
        .Add("-p,--price", args->Price,
             "Price per litre of the nozzle's grade, " +
                 HundredthsRange(protocol::kMaxPriceHundredths))
        .Required();
    // The default in this text repeats the initialiser in DeliverArgs, so the two must be changed
    // together.
    command.Add("--lift-timeout", args->LiftTimeout,
                "Seconds to wait for the customer to lift the nozzle (default 120)");
    command.Add("--outage-limit", args->OutageLimit,
                "Seconds a running delivery is polled on through a line outage before "
                "a last stop is tried (default 30)");
    command.Add("--expire-after", args->ExpireAfter,
                "Seconds an authorisation lives with no delivery: then it is cancelled "
                "and the sale ends expired, billing nothing (default 180)");
}

}  // namespace trivex::cli
