// trivex demo (two scripted sales against an in-process simulator) and trivex sim (the
// simulator on a new pseudo-terminal for other programs to talk to).
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "cli/command_table.h"
#include "cli/numbers.h"
#include "cli/sale.h"
#include "cli/text.h"
#include "link/protocol.h"
#include "simulator/console.h"
#include "simulator/simulator.h"

namespace trivex::cli {
namespace {

// Runs the dispenser simulator in two ways. RunDemo starts it in the process, opens a driver
// session on its device path and puts two sales through RunSale, with hooks that play the
// customer. RunSim opens no session: it starts the simulator, prints the path and stays in the
// console loop until a signal or the end of input. Both parse their options before the simulator
// starts and stop it before they return normally.
std::string SimulatorFailure(const sim::Simulator& simulator, sim::Error error) {
    std::string text = "the simulator did not start: " + std::string(sim::ErrorMessage(error));
    const std::string system = simulator.LastSystemError();
    // Without a system cause the message would otherwise end in an empty pair of brackets.
    if (!system.empty()) {
        text += " (" + system + ")";
    }
    return text;
}

struct DemoArgs {
    std::string TimeScale = "20";
    std::string Flow = "40";
    std::string Litres = "25";
    std::string Amount = "600";
};

struct SimArgs {
    // One entry holds a whole list; ParseAddresses turns the entries into single numbers.
    std::vector<std::string> Addresses{"1,2"};
    std::string Flow = "40";
    std::string TimeScale = "1";
    bool WireTiming = false;
    std::string Link;
    bool Quiet = false;
    bool NoStdin = false;
};

// One row of the demo's script. Nozzle also picks the price, as prices[Nozzle - 1], so it must lie
// between 1 and the number of prices.
struct DemoSale {
    uint32_t Address;
    unsigned Nozzle;
    PresetKind Kind;
    double Preset;
};

int RunDemo(const Globals& globals, Output& output, const DemoArgs& args) {
    // Every argument is checked before the simulator starts and the customer lifts a nozzle.
    const double timeScale = ParsePositive(args.TimeScale, "--time-scale");
    const double flow = ParsePositive(args.Flow, "--flow");
    const double litres = ParseHundredths(args.Litres, "--litres", protocol::kMaxVolumeHundredths);
    const double amount = ParseHundredths(args.Amount, "--amount", protocol::kMaxMoneyHundredths);
    sim::Options options;
    // The totalizers, the price loop and the table of sales below name these two addresses
    // outright, so a change here has to reach them too.
    options.Addresses = {1, 2};
    options.TimeScale = timeScale;
    options.FlowLitresPerMinute = flow;
    sim::Simulator simulator(options);
    if (const sim::Error error = simulator.Start(); error != sim::Error::None) {
        Fail(SimulatorFailure(simulator, error));
    }
    // Counters as a forecourt that has been selling for a while.
    (void)simulator.SetTotalizer(1, 1, 12345678);
    (void)simulator.SetTotalizer(2, 2, 8765432);

    // From here on a first Ctrl-C only sets the flag, which lets the demo leave its loop and stop
    // the simulator in order.
    CatchInterrupt();
    Session session(SessionOptions{globals.Library, globals.Trace});
    // The path is read only after Start has succeeded, since the simulator provides the device.
    const LineSpec line{1, simulator.DevicePath()};
    output.Text("trivex demo: two dispensers (addresses 1 and 2) simulated on " + line.Device);
    output.Text("  flow " + Fixed2(flow) + " l/min; the dispensers' clock runs " +
                Fixed2(timeScale) + " times faster than real time");
    output.Text("driver " + DriverInfo(session.Driver()) + " from " + session.Library().Path());
    LineSettings settings;
    settings.Init = true;  // the demo's own simulator: open the line as a host does
    (void)session.OpenLine(line, settings, false);
    output.Text("line 1 open: 2400 baud 8N1, dispensers 1 and 2 initialised");

    const std::array<double, 3> prices{52.50, 56.90, 61.20};
    for (const uint32_t address : {1U, 2U}) {
        // Grades count from 1 and the array from 0, so grade 2 gets prices[1], 56.90.
        for (unsigned grade = 1; grade <= prices.size(); ++grade) {
            session.Call(line.Channel, address, "price setting", [&] {
                session.Driver().SetPrice(line.Channel, address, grade, 0, 0, prices[grade - 1]);
            });
        }
    }
    output.Text("prices set on both dispensers: grade 1 " + Fixed2(prices[0]) + ", grade 2 " +
                Fixed2(prices[1]) + ", grade 3 " + Fixed2(prices[2]));

    // The second sale turns money into fuel: 600 at 56.90 is about 10.54 litres, nearly 16 seconds
    // at 40 litres a minute, or 0.8 real seconds at 20 times speed.
    const std::array<DemoSale, 2> sales{
        DemoSale{1, 1, PresetKind::Volume, litres},
        DemoSale{2, 2, PresetKind::Money, amount},
    };
    // The flag is looked at before each sale, so a Ctrl-C during the first one keeps the second
    // from starting.
    for (std::size_t i = 0; i < sales.size() && !Interrupted().load(); ++i) {
        const DemoSale& demo = sales[i];
        SaleOptions sale;
        sale.Channel = line.Channel;
        sale.Address = demo.Address;
        sale.Nozzle = demo.Nozzle;
        sale.Kind = demo.Kind;
        sale.Preset = demo.Preset;
        sale.Price = prices[demo.Nozzle - 1];
        // The loop above has already set this price on both dispensers.
        sale.SendPrice = false;
        sale.LiftTimeout = std::chrono::seconds(30);
        // Has to equal the simulator's TimeScale, because the dispensers' clock runs that much
        // faster than the real one.
        sale.ClockScale = timeScale;
        output.Text("");
        output.Text("sale " + std::to_string(i + 1) + ": dispenser " +
                    std::to_string(demo.Address) + ", nozzle " + std::to_string(demo.Nozzle) +
                    ", " + (demo.Kind == PresetKind::Volume ? "volume" : "money") + " preset " +
                    PresetText(demo.Kind, demo.Preset));
        // RunSale blocks this thread, so the customer's moves have to happen inside its callbacks.
        // They capture this round's variables by reference and must not be called after the round
        // ends.
        SaleHooks hooks;
        hooks.WaitingForLift = [&] {
            // A pause in real time; the time scale does not shorten it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            output.Text("  the customer lifts nozzle " + std::to_string(demo.Nozzle));
            // A failed lift ends the demo at once. Otherwise the sale would go on waiting for a
            // nozzle that never comes up, until its 30-second limit.
            if (const auto error = simulator.LiftNozzle(demo.Address, demo.Nozzle);
                error != sim::Error::None) {
                Fail("the scripted customer could not lift the nozzle: " +
                     std::string(sim::ErrorMessage(error)));
            }
        };
        hooks.DeliveryEnded = [&] {
            output.Text("  the customer hangs the nozzle up");
            (void)simulator.HangUp(demo.Address);
        };
        const SaleResult result = RunSale(session, output, sale, hooks, Interrupted());
        PrintReceipt(output, sale, result);
    }
    simulator.Stop();
    // Checked again after the loop because a Ctrl-C during the last sale leaves no further round
    // to notice it. The failure code lets a calling script tell a broken-off demo from a finished
    // one.
    if (Interrupted().load()) {
        output.Note("trivex: demo interrupted");
        return static_cast<int>(ExitCode::Failure);
    }
    output.Text("");
    output.Text("demo done");
    return 0;
}

// Loads no driver, so the globals go unused. Ctrl-C is an ordinary way to stop here, so it leads
// to 0, unlike in RunDemo.
int RunSim(const Globals& /*globals*/, Output& output, const SimArgs& args) {
    sim::Options options;
    // Drops any addresses a new Options may start with, so that only the requested dispensers are
    // played.
    options.Addresses.clear();
    for (const uint32_t address : ParseAddresses(args.Addresses)) {
        options.Addresses.push_back(address);
    }
    // Zero flow is accepted only as the exact text 0; any other spelling goes through
    // ParsePositive.
    options.FlowLitresPerMinute = args.Flow == "0" ? 0.0 : ParsePositive(args.Flow, "--flow");
    options.TimeScale = ParsePositive(args.TimeScale, "--time-scale");
    options.WireTiming = args.WireTiming;
    options.LinkPath = args.Link;
    // Keeps events from the simulator's thread from mixing with output printed here. It is
    // declared before the simulator and so destroyed after it, which keeps it valid for as long as
    // events can arrive.
    std::mutex printing;
    if (!args.Quiet) {
        options.OnEvent = [&printing, &output](std::string_view event) {
            const std::lock_guard lock(printing);
            output.Result(std::string(event),
                          JsonObject().Add("type", "sim_event").Add("event", event));
        };
    }
    // Ctrl-C and SIGTERM arrive through a descriptor: block them before the simulator's
    // thread starts so that it inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A signal descriptor delivers only signals that are blocked; left unblocked, SIGINT would
    // take its default action and end the process. This call returns its error instead of setting
    // errno, so the message quotes no system text.
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        Fail("could not block SIGINT and SIGTERM for the simulator");
    }
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        Fail(std::string("could not create a signal descriptor: ") + std::strerror(errno));
    }
    // Built only now, after the mask is set and with its event callback already in the options.
    sim::Simulator simulator(options);
    if (const sim::Error error = simulator.Start(); error != sim::Error::None) {
        ::close(signalFd);
        // The descriptor is closed first because Fail leaves the function and nothing else would
        // release it.
        Fail(SimulatorFailure(simulator, error));
    }
    {
        // The simulator is already running and may report events, so these two messages take the
        // lock as well. The enclosing block ends before the console starts: its callback locks the
        // same mutex, which is not recursive, and would otherwise deadlock.
        const std::lock_guard lock(printing);
        // The path goes out as a result, which a program can pick up, while the hint for people is
        // a note.
        output.Result(simulator.DevicePath(),
                      JsonObject().Add("type", "sim").Add("path", simulator.DevicePath()));
        output.Note(
            "trivex: simulator running; talk to it with --line 1=" + simulator.DevicePath() +
            " (type help for commands; Ctrl-C or end of input "
            "stops it)");
    }
    // Blocks until the console ends. The option says what to leave out and the parameter what to
    // read, hence the negation.
    sim::RunConsole(simulator, signalFd, !args.NoStdin, [&](const sim::ConsoleReply& reply) {
        // A command without a reply text prints nothing, not even an empty line or JSON object.
        if (reply.Text.empty()) {
            return;
        }
        const std::lock_guard lock(printing);
        // Only successful replies become results; a refused command is reported as a note, so it
        // does not enter the result output.
        if (reply.Ok) {
            output.Result(
                reply.Text,
                JsonObject().Add("type", "sim_reply").Add("ok", true).Add("text", reply.Text));
        } else {
            output.Note(reply.Text);
        }
    });
    // Stopped while the mutex and the output that its event callback refers to still exist.
    simulator.Stop();
    ::close(signalFd);
    return 0;
}

}  // namespace

// Each command gets its own block, so both can use the names args and command. The handlers hold a
// share of their args, which the parser fills only after this function has returned.
void RegisterSimulatorCommands(CommandTable& table) {
    {
        auto args = std::make_shared<SimArgs>();
        auto command = table.Add(
            "sim",
            "Run the dispenser simulator on a new pseudo-terminal and print its path; commands "
            "on standard input (help lists them); Ctrl-C or end of input stops it",
            [args](const Globals& g, Output& o) { return RunSim(g, o, *args); });
        CommandTable::AddAddresses(command, args->Addresses,
                                   "Dispensers to play, e.g. 1,2,5-8 (default 1,2)");
        command.Add("--flow", args->Flow, "Flow in litres per minute (default 40)");
        command.Add("--time-scale", args->TimeScale, "Deliveries run this much faster (default 1)");
        command.Flag("--wire-timing", args->WireTiming, "Time answers as a 2400 baud line does");
        command.Add("--link", args->Link, "Publish the line's path as this symbolic link")
            .TypeName("PATH");
        command.Flag("-q,--quiet", args->Quiet, "Do not print the simulator's events");
        command.Flag("--no-stdin", args->NoStdin,
                     "Ignore standard input; run until Ctrl-C or SIGTERM");
    }
    {
        auto args = std::make_shared<DemoArgs>();
        auto command = table.Add(
            "demo", "Two scripted sales (a volume and a money preset) against a built-in simulator",
            [args](const Globals& g, Output& o) { return RunDemo(g, o, *args); });
        command.Add("--time-scale", args->TimeScale,
                    "Deliveries run this much faster (default 20)");
        command.Add("--flow", args->Flow, "Flow in litres per minute (default 40)");
        // The limits are whole hundredths. Dividing by 100.0 keeps the fraction, so 12345 would
        // read 123.45, where integer division would give 123.
        command.Add("--litres", args->Litres,
                    "Volume preset of the first sale (default 25, at most " +
                        Fixed2(protocol::kMaxVolumeHundredths / 100.0) + ")");
        command.Add("--amount", args->Amount,
                    "Money preset of the second sale (default 600, at most " +
                        Fixed2(protocol::kMaxMoneyHundredths / 100.0) + ")");
    }
}

}  // namespace trivex::cli
