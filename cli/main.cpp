// trivex: drives dispensers on serial lines through the driver library, as a host does.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "cli/commands.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/text.h"

namespace {

using namespace trivex::cli;

constexpr const char* kLinesHelp =
    "Serial line N (1..32) on DEVICE, e.g. 1=/dev/ttyUSB0; repeatable for several lines";

void AddLineOptions(CLI::App* command, LineArgs& lines, bool initByDefault) {
    auto* line = command->add_option("-l,--line", lines.Lines, kLinesHelp)->type_name("N=DEVICE");
    line->required();
    command->add_flag_function(
        "--init,!--no-init", [&lines](int64_t count) { lines.Init = count > 0; },
        initByDefault
            ? "Open the line as a host does, with the driver's init of dispensers 1 and 2 "
              "(default; it resets them: a preset, an authorisation or a running delivery "
              "ends). --no-init: leave them as they are"
            : "Also send the driver's init to dispensers 1 and 2 (it resets them: a preset, "
              "an authorisation or a running delivery ends); default --no-init leaves them "
              "as an earlier run left them");
    command->add_flag("--echo", lines.Echo,
                      "The adapter hands each request back before the answer (RS-485 "
                      "half-duplex): drop the echo");
    command
        ->add_option("--retries", lines.Retries,
                     "Further tries after a missing or bad answer (0..10; scan and monitor: 0)")
        ->check(CLI::Range(0U, 10U))
        ->each([&lines](const std::string&) { lines.RetriesGiven = true; });
    command->add_option("--response-ms", lines.ResponseMs,
                        "Wait for an answer this long (default: derived from 2400 baud, about "
                        "230 ms)");
}

void AddAddress(CLI::App* command, uint32_t& address) {
    command->add_option("-a,--address", address, "Dispenser address on the line, 1..32")
        ->capture_default_str();
}

void AddAddresses(CLI::App* command, std::vector<std::string>& addresses) {
    command
        ->add_option("-a,--address", addresses,
                     "Dispenser addresses: repeatable, or a list such as 1,3,5-8")
        ->capture_default_str();
}

}  // namespace

int Run(int argc, char** argv) {
    CLI::App app{
        "Drives fuel dispensers on serial lines through the Trivex driver library (loaded "
        "with dlopen as a host loads it): scan lines, read states and totalizers, set prices, "
        "run sales, watch a forecourt live. 'trivex demo' shows a whole sale against a "
        "built-in simulator; 'trivex sim' puts that simulator on a pseudo-terminal.",
        "trivex"};
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.footer(
        "Exit codes: 0 success; 1 a dispenser, line, device or library failure; 2 a usage "
        "error (bad options, or a number out of the range the driver accepts; nothing is "
        "asked of a dispenser then).");

    Globals globals;
    bool version = false;
    app.add_option("--library", globals.Library,
                   "Path of libTrivex.so.1 (default: beside the program, the build tree, the "
                   "install tree, then the system's library path)")
        ->type_name("PATH");
    app.add_flag("--trace", globals.Trace,
                 "Print every frame out and in, with its time and meaning, to standard error");
    app.add_flag("--json", globals.Json, "Print results as JSON lines, one object per result");
    app.add_flag("-V,--version", version, "Print the program's and the driver's versions");

    LineArgs lines;

    ScanArgs scanArgs;
    auto* scan = app.add_subcommand(
        "scan", "Find the addresses that answer on each line (one status poll per address)");
    AddLineOptions(scan, lines, true);
    scan->add_option("--addresses", scanArgs.Addresses, "Addresses to try, e.g. 1-32 or 1,2,5")
        ->capture_default_str();

    StatusArgs statusArgs;
    auto* status = app.add_subcommand("status", "Show each dispenser's state and figures");
    AddLineOptions(status, lines, false);
    AddAddresses(status, statusArgs.Addresses);
    status
        ->add_option("--polls", statusArgs.Polls,
                     "Polls per dispenser at most (a lifted nozzle shows after about 12)")
        ->capture_default_str()
        ->check(CLI::Range(1U, 100U));

    PriceArgs priceArgs;
    auto* price = app.add_subcommand("price", "Set the price of a grade (grade g = nozzle g)");
    AddLineOptions(price, lines, true);
    AddAddresses(price, priceArgs.Addresses);
    price->add_option("-g,--grade", priceArgs.Grade, "Grade 1..5")->required();
    price->add_option("-p,--price", priceArgs.Price, "Price per litre, 0.00..99.99")->required();

    PresetArgs volumeArgs;
    auto* presetVolume =
        app.add_subcommand("preset-volume", "Preset a volume for a nozzle (then: start)");
    AddLineOptions(presetVolume, lines, true);
    AddAddress(presetVolume, volumeArgs.Address);
    presetVolume->add_option("-n,--nozzle", volumeArgs.Nozzle, "Nozzle 1..5")->required();
    presetVolume->add_option("--litres", volumeArgs.Value, "Litres, 0.00..999.99")->required();

    PresetArgs moneyArgs;
    auto* presetMoney =
        app.add_subcommand("preset-money", "Preset an amount of money for a nozzle (then: start)");
    AddLineOptions(presetMoney, lines, true);
    AddAddress(presetMoney, moneyArgs.Address);
    presetMoney->add_option("-n,--nozzle", moneyArgs.Nozzle, "Nozzle 1..5")->required();
    presetMoney->add_option("--amount", moneyArgs.Value, "Money, 0.00..9999.99")->required();

    StartArgs startArgs;
    auto* start = app.add_subcommand("start", "Authorise a dispenser to deliver");
    AddLineOptions(start, lines, false);
    AddAddress(start, startArgs.Address);
    start->add_option("-n,--nozzle", startArgs.Nozzle, "Nozzle 1..7 (0: all nozzles)")->required();

    StopArgs stopArgs;
    auto* stop = app.add_subcommand("stop", "Stop dispensers (a running delivery ends at once)");
    AddLineOptions(stop, lines, false);
    AddAddresses(stop, stopArgs.Addresses);

    CloseArgs closeArgs;
    auto* close = app.add_subcommand(
        "close", "Close the ended delivery: print its volume and money, confirm the nozzles");
    AddLineOptions(close, lines, false);
    AddAddress(close, closeArgs.Address);

    DeliverArgs deliverArgs;
    auto* deliver = app.add_subcommand(
        "deliver",
        "Run a whole sale: price, wait for the customer's nozzle, preset, start, live "
        "progress, close, totalizer, receipt");
    AddLineOptions(deliver, lines, true);
    AddAddress(deliver, deliverArgs.Address);
    deliver->add_option("-n,--nozzle", deliverArgs.Nozzle,
                        "Nozzle 1..5 (default: whichever the customer lifts)");
    auto* litres = deliver->add_option("--litres", deliverArgs.Litres, "Volume preset, litres");
    auto* amount = deliver->add_option("--amount", deliverArgs.Amount, "Money preset");
    litres->excludes(amount);
    deliver->add_option("-p,--price", deliverArgs.Price, "Price per litre of the nozzle's grade")
        ->required();
    deliver
        ->add_option("--lift-timeout", deliverArgs.LiftTimeoutSeconds,
                     "Seconds to wait for the customer to lift the nozzle")
        ->capture_default_str();

    TotalsArgs totalsArgs;
    auto* totals = app.add_subcommand("totals", "Read the totalizer of nozzles");
    AddLineOptions(totals, lines, false);
    AddAddresses(totals, totalsArgs.Addresses);
    totals->add_option("-n,--nozzle", totalsArgs.Nozzles, "Nozzles: 1..7, or a list such as 1-4")
        ->required();

    CounterArgs counterArgs;
    auto* counter = app.add_subcommand("program-counter", "Program a totalizer counter");
    AddLineOptions(counter, lines, true);
    AddAddress(counter, counterArgs.Address);
    counter->add_option("-c,--counter", counterArgs.Counter, "Counter 1..4 (nozzle 1..4)")
        ->required()
        ->check(CLI::Range(1U, 4U));
    counter
        ->add_option("--value", counterArgs.Value,
                     "Counter value 0..99999999 (hundredths of a litre, as totals prints it)")
        ->required();

    MonitorArgs monitorArgs;
    auto* monitor = app.add_subcommand(
        "monitor",
        "Live table of the dispensers on the lines and of each line's health, until "
        "Ctrl-C");
    AddLineOptions(monitor, lines, false);
    monitor->add_option("--addresses", monitorArgs.Addresses,
                        "Dispensers to show, e.g. 1,2 (default: the addresses that answer)");
    monitor->add_option("--count", monitorArgs.Count, "Stop after this many refreshes (0: never)")
        ->capture_default_str();
    monitor->add_option("--interval-ms", monitorArgs.IntervalMs, "Time between refreshes")
        ->capture_default_str();

    SimArgs simArgs;
    auto* simulate = app.add_subcommand(
        "sim",
        "Run the dispenser simulator on a new pseudo-terminal and print its path; "
        "commands on standard input (help lists them); Ctrl-C or end of input stops it");
    simulate->add_option("--addresses", simArgs.Addresses, "Dispensers to play, e.g. 1,2,5-8")
        ->capture_default_str();
    simulate->add_option("--flow", simArgs.Flow, "Flow in litres per minute")
        ->capture_default_str();
    simulate->add_option("--time-scale", simArgs.TimeScale, "Deliveries run this much faster")
        ->capture_default_str();
    simulate->add_flag("--wire-timing", simArgs.WireTiming,
                       "Time answers as a 2400 baud line does");
    simulate->add_option("--link", simArgs.Link, "Publish the line's path as this symbolic link");
    simulate->add_flag("-q,--quiet", simArgs.Quiet, "Do not print the simulator's events");
    simulate->add_flag("--no-stdin", simArgs.NoStdin,
                       "Ignore standard input; run until Ctrl-C or SIGTERM");

    DemoArgs demoArgs;
    auto* demo = app.add_subcommand(
        "demo", "Two scripted sales (a volume and a money preset) against a built-in simulator");
    demo->add_option("--time-scale", demoArgs.TimeScale, "Deliveries run this much faster")
        ->capture_default_str();
    demo->add_option("--flow", demoArgs.Flow, "Flow in litres per minute")->capture_default_str();
    demo->add_option("--litres", demoArgs.Litres, "Volume preset of the first sale")
        ->capture_default_str();
    demo->add_option("--amount", demoArgs.Amount, "Money preset of the second sale")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : static_cast<int>(ExitCode::Usage);
    }

    Output output(globals.Json);
    try {
        if (version) {
            return RunVersion(globals, output);
        }
        if (*scan) {
            return RunScan(globals, output, lines, scanArgs);
        }
        if (*status) {
            return RunStatus(globals, output, lines, statusArgs);
        }
        if (*price) {
            return RunPrice(globals, output, lines, priceArgs);
        }
        if (*presetVolume) {
            return RunPresetVolume(globals, output, lines, volumeArgs);
        }
        if (*presetMoney) {
            return RunPresetMoney(globals, output, lines, moneyArgs);
        }
        if (*start) {
            return RunStart(globals, output, lines, startArgs);
        }
        if (*stop) {
            return RunStop(globals, output, lines, stopArgs);
        }
        if (*close) {
            return RunClose(globals, output, lines, closeArgs);
        }
        if (*deliver) {
            return RunDeliver(globals, output, lines, deliverArgs);
        }
        if (*totals) {
            return RunTotals(globals, output, lines, totalsArgs);
        }
        if (*counter) {
            return RunProgramCounter(globals, output, lines, counterArgs);
        }
        if (*monitor) {
            return RunMonitor(globals, output, lines, monitorArgs);
        }
        if (*simulate) {
            return RunSim(globals, output, simArgs);
        }
        if (*demo) {
            return RunDemo(globals, output, demoArgs);
        }
        std::cerr << app.help() << "\ntrivex: give a command, e.g. trivex demo\n";
        return static_cast<int>(ExitCode::Usage);
    } catch (const CliError& error) {
        output.JsonOnly(JsonObject()
                            .Add("type", "error")
                            .Add("exit", static_cast<int>(error.Code()))
                            .Add("error", error.what()));
        output.Note(std::string("trivex: ") + error.what());
        return static_cast<int>(error.Code());
    } catch (const trivex::Exception& error) {
        const std::string text = Cp1251ToUtf8(error.Message());
        output.JsonOnly(JsonObject().Add("type", "error").Add("exit", 1).Add("error", text));
        output.Note("trivex: " + text);
        return static_cast<int>(ExitCode::Failure);
    } catch (const std::exception& error) {
        output.JsonOnly(
            JsonObject().Add("type", "error").Add("exit", 1).Add("error", error.what()));
        output.Note(std::string("trivex: unexpected failure: ") + error.what());
        return static_cast<int>(ExitCode::Failure);
    }
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (...) {
        // Only a failure to build the option table can get here.
        (void)std::fputs("trivex: internal error while reading the command line\n", stderr);
        return static_cast<int>(ExitCode::Failure);
    }
}
