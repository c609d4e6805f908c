// trivex on a line where sales are running: it checks every argument before the line opens,
// disturbs no dispenser it does not address, never abandons a running sale and never prints
// a figure it has not seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "json_reader.h"
#include "run_trivex.h"
#include "serial/line_lock.h"
#include "sim_line.h"

namespace trivex::cli::testing {
namespace {

using sim::DispenserState;

// Counts matches that do not overlap, as the search resumes after each one: "aa" is found twice in
// "aaaa". The searched text must not be empty, or the position would stop moving.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) {
        ++count;
    }
    return count;
}

// Dispenser 2 delivering with no preset (at 40 l/min, far longer than any test).
void StartDeliveryOn2(SimulatedLine& line) {
    // An ASSERT needs a function that returns void, and its failure leaves only this helper. The
    // callers still go on to their own checks that dispenser 2 is delivering.
    ASSERT_EQ(line->LiftNozzle(2, 1), sim::Error::None);
    const auto started = RunTrivex({"start", "--line", line.Line(), "--address", "2", "-n", "1"});
    ASSERT_EQ(started.ExitCode, 0) << Explain(started);
    ASSERT_EQ(line.Snapshot(2).State, DispenserState::Delivering);
}

// --- 1. arguments first, line second ---------------------------------------------------------

TEST(ArgumentsFirstTest, EveryBadArgumentIsRefusedBeforeAnyFrameAndTheSaleOnTheLineRunsOn) {
    SimulatedLine line({1, 2}, 1.0);
    StartDeliveryOn2(line);
    // Each case pairs a command with a part of the message it must produce. The values probe the
    // edges: 100 is just past 99.99, and 999.994 must be refused for its third decimal, not
    // rounded to an acceptable 999.99. The line option is added in the loop, so that every case
    // names a working line and the argument alone is at fault.
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases{
        {{"price", "-a", "1", "-g", "1", "-p", "100"}, "--price 100 is out of range 0.00 to 99.99"},
        {{"price", "-a", "1", "-g", "1", "-p", ""}, "bad --price ''"},
        {{"price", "-a", "1", "-g", "1", "-p", "0x10"}, "bad --price '0x10'"},
        {{"price", "-a", "1", "-g", "1", "-p", "12.345"}, "at most two decimals"},
        {{"price", "-a", "1", "-g", "1.0", "-p", "12"}, "bad --grade '1.0'"},
        {{"preset-volume", "-n", "1", "--litres", ""}, "bad --litres ''"},
        {{"preset-volume", "-n", "1", "--litres", "999.994"}, "at most two decimals"},
        {{"preset-volume", "-n", "1", "--litres", "1000"}, "out of range 0.00 to 999.99"},
        {{"preset-money", "-n", "1", "--amount", "1e3"}, "bad --amount '1e3'"},
        {{"preset-money", "-n", "6", "--amount", "10"}, "--nozzle 6 is out of range 1 to 5"},
        {{"program-counter", "-c", "1", "--value", "12.5"}, "give a whole number"},
        {{"program-counter", "-c", "1", "--value", "-1"}, "bad --value '-1'"},
        {{"start", "-n", "8"}, "--nozzle 8 is out of range 0 to 7"},
        {{"totals", "-n", "5"}, "1 to 4"},
        {{"status", "--polls", "0"}, "--polls 0 is out of range"},
        {{"status", "--retries", "11"}, "--retries 11 is out of range"},
        {{"deliver", "-p", "50", "--litres", "2000"}, "--litres 2000 is out of range"},
        {{"deliver", "-p", "50", "--litres", "10", "--lift-timeout", "0"}, "bad --lift-timeout"},
        {{"deliver", "-p", "50", "--litres", "10", "-n", "1.5"}, "bad --nozzle '1.5'"},
        {{"close", "-a", "1,3"}, "close works on one dispenser"},
    };
    for (const auto& [args, said] : cases) {
        // The trace is what gives the search for " > " below its meaning: without it, a missing
        // frame in the output would prove nothing.
        std::vector<std::string> command{"--trace"};
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.end(), {"--line", line.Line()});
        const auto result = RunTrivex(command);
        // Exit code 2 marks a usage error; the tests below expect 1 where the line or a dispenser
        // is the trouble.
        EXPECT_EQ(result.ExitCode, 2) << args[0] << "\n" << Explain(result);
        EXPECT_NE(result.Err.find(said), std::string::npos) << said << "\n" << Explain(result);
        EXPECT_EQ(result.Err.find(" > "), std::string::npos) << "a frame went out\n"
                                                             << Explain(result);
    }
    EXPECT_EQ(line.Snapshot(2).State, DispenserState::Delivering);
    // A value-initialized array is all zeros, so this says that no price reached dispenser 1,
    // though several cases addressed it with a grade and a price.
    EXPECT_EQ(line.Snapshot(1).Prices, (std::array<uint32_t, sim::kNozzles>{}));
}

TEST(ArgumentsFirstTest, DemoRefusesItsPresetBeforeTheCustomerLifts) {
    const auto result = RunTrivex({"demo", "--litres", "2000"});
    EXPECT_EQ(result.ExitCode, 2) << Explain(result);
    EXPECT_NE(result.Err.find("--litres 2000 is out of range 0.00 to 999.99"), std::string::npos)
        << result.Err;
    // The demo tells its story on standard output, so the absence of "lifts" shows that it was
    // refused before the customer's first step.
    EXPECT_EQ(result.Out.find("lifts"), std::string::npos) << result.Out;
}

// --- 2. no command disturbs a dispenser it does not address ---------------------------------

TEST(NoDisturbanceTest, CommandsForDispenser1LeaveTheDeliveryOn2Running) {
    SimulatedLine line({1, 2}, 1.0);
    StartDeliveryOn2(line);
    // Commands that write, read, search and stop, each limited to dispenser 1. The delivery on 2
    // is started once and must survive them all in turn, so the state is checked after each
    // command and the message names the one that broke it.
    const std::vector<std::vector<std::string>> commands{
        {"price", "-a", "1", "-g", "1", "-p", "50"},
        {"status", "-a", "1", "--polls", "2"},
        {"totals", "-a", "1", "-n", "1"},
        {"preset-volume", "-a", "1", "-n", "1", "--litres", "5"},
        {"program-counter", "-a", "1", "-c", "2", "--value", "7"},
        {"scan", "--address", "1"},
        {"stop", "-a", "1"},
    };
    for (const auto& args : commands) {
        std::vector<std::string> command{"--trace"};
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.end(), {"--line", line.Line()});
        const auto result = RunTrivex(command);
        EXPECT_EQ(result.ExitCode, 0) << Explain(result);
        // Two separate proofs from the trace: no init went out, and no frame was addressed to
        // dispenser 2. The state check that follows covers the effect on the sale itself.
        EXPECT_EQ(result.Err.find("> 1A"), std::string::npos) << "init sent\n" << Explain(result);
        EXPECT_EQ(result.Err.find("> 1F 32"), std::string::npos) << "dispenser 2 addressed\n"
                                                                 << Explain(result);
        EXPECT_EQ(line.Snapshot(2).State, DispenserState::Delivering) << args[0];
    }
    // Asked for, the init goes out to dispensers 1 and 2 and ends the delivery on 2.
    const auto init = RunTrivex({"--trace", "status", "--init", "--line", line.Line()});
    EXPECT_EQ(init.ExitCode, 0) << Explain(init);
    // The same search text that had to be absent in the loop is found here, which shows that those
    // checks were able to match.
    EXPECT_EQ(Count(init.Err, "> 1A"), 2U) << init.Err;
    EXPECT_NE(line.Snapshot(2).State, DispenserState::Delivering);
}

// --- 3. deliver never abandons a running sale ------------------------------------------------

struct SaleRun {
    ProcessResult Result;
    std::vector<JsonValue> Receipts;
};

// A volume sale of 'litres' on dispenser 1 nozzle 1 (lifted beforehand), with 'during' run
// once the delivery has passed half a litre.
SaleRun Sale(SimulatedLine& line, const std::string& litres,
             const std::function<void(pid_t)>& during, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--json", "deliver",  "--line", line.Line(), "-n",
                                  "1",      "--litres", litres,   "-p",        "50"};
    // Extra options go last, after the fixed ones, so a test can add to the command without
    // repeating it.
    args.insert(args.end(), extra.begin(), extra.end());
    // Shared by two threads: RunTrivex is given its address to fill in, while the actor reads it.
    std::atomic<pid_t> pid{0};
    // Started before the program because RunTrivex returns only when the sale is over, and the
    // event has to happen in the middle of it.
    std::thread actor([&] {
        if (WaitFor([&] {
                const auto d = line.Snapshot(1);
                // Volume counts hundredths of a litre, so 50 is half a litre. If this point is not
                // reached, the event is skipped and the test's own checks have to show it.
                return d.State == DispenserState::Delivering && d.Volume >= 50;
            })) {
            during(pid.load());
        }
    });
    SaleRun run;
    run.Result = RunTrivex(args, 120s, &pid);
    // The actor uses this function's locals by reference, and destroying a std::thread that has
    // not been joined ends the whole program, so the join comes before the return.
    actor.join();
    run.Receipts = OfType(JsonOf(run.Result), "receipt");
    return run;
}

TEST(DeliverOutageTest, AShortOutageDoesNotEndTheSale) {
    SimulatedLine line({1}, 20.0);
    // A known starting figure other than zero lets the receipt's two totalizer readings be checked
    // exactly.
    ASSERT_EQ(line->SetTotalizer(1, 1, 1000), sim::Error::None);
    ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
    // The ASSERTs in the lambda run on the actor thread and leave only the lambda, so a failed
    // reconnect shows up as a test failure while Sale still finishes.
    const auto run = Sale(line, "5", [&](pid_t) {
        ASSERT_EQ(line->Disconnect(), sim::Error::None);
        std::this_thread::sleep_for(200ms);  // the outage itself, not a wait for an event
        ASSERT_EQ(line->Reconnect(), sim::Error::None);
    });
    ASSERT_EQ(run.Result.ExitCode, 0) << Explain(run.Result);
    ASSERT_EQ(run.Receipts.size(), 1U) << run.Result.Out;
    const auto& receipt = run.Receipts[0];
    // Compares the text as written: Number() would accept 5 or 5.0 just as well, while the receipt
    // has to show two decimals.
    EXPECT_EQ(receipt["volume"].NumberText, "5.00");
    EXPECT_EQ(receipt["ended"].String(), "preset");
    EXPECT_FALSE(receipt["short"].Bool());
    EXPECT_EQ(receipt["totalizer_before"].Number(), 1000.0);
    // The totalizer counts hundredths too: 1000 before the sale plus 500 for 5.00 litres gives
    // 1500.
    EXPECT_EQ(receipt["totalizer"].Number(), 1500.0);
    EXPECT_TRUE(receipt["volume_agrees"].Bool());
    EXPECT_NE(line.Snapshot(1).State, DispenserState::AwaitingConfirmation);  // closed
}

TEST(DeliverOutageTest, AnOutagePastTheLimitEndsWithALastStopAndSaysSo) {
    SimulatedLine line({1}, 1.0);
    ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
    // The line is cut and not brought back, so the run can only end by its own limit, here one
    // second. The 30 litres leave plenty of sale still to run when the cut comes.
    const auto run =
        Sale(line, "30", [&](pid_t) { ASSERT_EQ(line->Disconnect(), sim::Error::None); },
             {"--outage-limit", "1"});
    // Exit code 1, unlike the sales that end short in the next test: here the program cannot tell
    // how the delivery ended. Its messages must say that it kept polling, that the last stop got
    // no answer, and which command closes the sale later.
    EXPECT_EQ(run.Result.ExitCode, 1) << Explain(run.Result);
    EXPECT_NE(run.Result.Err.find("polling on for up to 1 s"), std::string::npos) << run.Result.Err;
    EXPECT_NE(run.Result.Err.find("a last stop was sent and not answered"), std::string::npos)
        << run.Result.Err;
    EXPECT_NE(run.Result.Err.find("trivex close"), std::string::npos) << run.Result.Err;
}

TEST(DeliverEndTest, SignalsStopTheSaleAndEachShortEndIsNamed) {
    // One way for a sale to end early. Ended is the exact word expected in the receipt, and Name
    // only labels failures.
    struct Case {
        const char* Name;
        std::function<void(SimulatedLine&, pid_t)> During;
        const char* Ended;
    };
    const std::vector<Case> cases{
        {"SIGTERM", [](SimulatedLine&, pid_t pid) { ::kill(pid, SIGTERM); }, "operator"},
        {"SIGHUP", [](SimulatedLine&, pid_t pid) { ::kill(pid, SIGHUP); }, "operator"},
        {"customer hangs up", [](SimulatedLine& line, pid_t) { (void)line->HangUp(1); },
         "customer"},
        // With --init, the line coming back brings the init, which ends the delivery.
        {"init when the line came back",
         [](SimulatedLine& line, pid_t) {
             (void)line->Disconnect();
             (void)line->Reconnect();
         },
         "init"},
    };
    for (const auto& c : cases) {
        // A new line for each case, so that no sale, lifted nozzle or cut connection carries over
        // to the next one.
        SimulatedLine line({1}, 1.0);
        ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
        // The expected ending also selects the option: only the init case runs with --init, which
        // the other three must do without.
        const bool init = std::string(c.Ended) == "init";
        const auto run = Sale(
            line, "30", [&](pid_t pid) { c.During(line, pid); },
            init ? std::vector<std::string>{"--init"} : std::vector<std::string>{});
        // A sale that ends short is still a success for the exit code; the receipt's "short" and
        // "ended" members carry the difference.
        ASSERT_EQ(run.Result.ExitCode, 0) << c.Name << "\n" << Explain(run.Result);
        ASSERT_EQ(run.Receipts.size(), 1U) << c.Name << "\n" << run.Result.Out;
        EXPECT_EQ(run.Receipts[0]["ended"].String(), c.Ended) << c.Name;
        EXPECT_TRUE(run.Receipts[0]["short"].Bool()) << c.Name;
        // Exact equality of doubles holds here: for 312 hundredths, 312 / 100.0 and the parsed
        // text 3.12 both round to the same nearest double. The receipt must match the dispenser's
        // final volume, including what flowed after the signal.
        EXPECT_EQ(run.Receipts[0]["volume"].Number(), line.Snapshot(1).Volume / 100.0) << c.Name;
        EXPECT_NE(line.Snapshot(1).State, DispenserState::AwaitingConfirmation) << c.Name;
        // 3000 hundredths are the 30 litres of the preset, so this confirms that the sale really
        // was cut short.
        EXPECT_LT(line.Snapshot(1).Volume, 3000U) << c.Name;
    }
}

// --- 6. no made-up figures ---------------------------------------------------------------

TEST(UnknownFiguresTest, CloseConfirmsOnlyFiguresThisRunHasSeen) {
    SimulatedLine line({1});
    // Nothing reported: no figure to close with, so nothing is confirmed without --force.
    const auto refused = RunTrivex({"--json", "close", "--line", line.Line()});
    // The refusal has to be complete: a failing exit code, the reason, the option that overrides
    // it, and no "close" object that a reader of the JSON could take for a closed sale.
    EXPECT_EQ(refused.ExitCode, 1) << Explain(refused);
    EXPECT_NE(refused.Err.find("has not seen the delivery's figures"), std::string::npos)
        << refused.Err;
    EXPECT_NE(refused.Err.find("--force"), std::string::npos) << refused.Err;
    EXPECT_TRUE(OfType(JsonOf(refused), "close").empty()) << refused.Out;

    const auto forced = RunTrivex({"--json", "--trace", "close", "--force", "--line", line.Line()});
    ASSERT_EQ(forced.ExitCode, 0) << Explain(forced);
    const auto closed = OfType(JsonOf(forced), "close");
    ASSERT_EQ(closed.size(), 1U) << forced.Out;
    // Null and not 0: a zero would be a figure, and a forced close has none to report.
    EXPECT_TRUE(closed[0]["volume"].IsNull());
    EXPECT_TRUE(closed[0]["money"].IsNull());
    EXPECT_TRUE(closed[0]["forced"].Bool());
    EXPECT_NE(forced.Err.find("confirm all nozzles"), std::string::npos) << forced.Err;

    // A delivery the dispenser reports as done: its figure, from the dispenser's report.
    ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
    // Each RunTrivex call is a process of its own, so the preset, the start and the later close
    // are tied together only by the state of the dispenser.
    ASSERT_EQ(
        RunTrivex({"preset-volume", "--line", line.Line(), "-n", "1", "--litres", "2"}).ExitCode,
        0);
    ASSERT_EQ(RunTrivex({"start", "--line", line.Line(), "-n", "1"}).ExitCode, 0);
    // The preset ends the delivery by itself. Closing before the dispenser awaits confirmation
    // would test a running sale instead of a finished one.
    ASSERT_TRUE(
        WaitFor([&] { return line.Snapshot(1).State == DispenserState::AwaitingConfirmation; }));
    ASSERT_EQ(RunTrivex({"status", "--line", line.Line(), "--polls", "3"}).ExitCode, 0);
    const auto done = RunTrivex({"close", "--line", line.Line()});
    ASSERT_EQ(done.ExitCode, 0) << Explain(done);
    // The two figures are judged separately: the volume was reported and is printed, while the
    // money was not and is called unknown instead of being shown as zero.
    EXPECT_NE(done.Out.find("delivery closed: volume 2.00 l, money unknown"), std::string::npos)
        << done.Out;
    EXPECT_NE(line.Snapshot(1).State, DispenserState::AwaitingConfirmation);
}

TEST(UnknownFiguresTest, ANozzleNotIdentifiedInThisRunIsNotNozzle1) {
    SimulatedLine line({1});
    // Nozzle 3, so that a fallback to nozzle 1 cannot pass for the right answer.
    ASSERT_EQ(line->LiftNozzle(1, 3), sim::Error::None);
    // The first run sees the identification; a later one does not.
    const auto first = RunTrivex({"--json", "status", "--line", line.Line()});
    ASSERT_EQ(first.ExitCode, 0) << Explain(first);
    // at(0) raises when there is no status object, where [0] on an empty vector would be
    // undefined.
    EXPECT_EQ(OfType(JsonOf(first), "status").at(0)["nozzle"].Number(), 3.0) << first.Out;
    const auto later = RunTrivex({"--json", "status", "--line", line.Line()});
    ASSERT_EQ(later.ExitCode, 0) << Explain(later);
    // A copy, not a reference: the vector from OfType is a temporary and is gone at the end of
    // this statement.
    const auto state = OfType(JsonOf(later), "status").at(0);
    EXPECT_EQ(state["state"].String(), "calling") << later.Out;
    // The later run knows that a nozzle is lifted, as its state is "calling", but not which one,
    // so the member is null. The text output below must make the same distinction.
    EXPECT_TRUE(state["nozzle"].IsNull()) << later.Out;
    const auto text = RunTrivex({"status", "--line", line.Line()});
    EXPECT_NE(text.Out.find("calling, nozzle not identified by this run"), std::string::npos)
        << text.Out;
    EXPECT_EQ(text.Out.find("nozzle 1"), std::string::npos) << text.Out;
    // A few polls: the driver still says idle, the answers say lifted.
    const auto few = RunTrivex({"status", "--line", line.Line(), "--polls", "3"});
    // With only three polls the output must still mention the lifted nozzle, and not just the
    // driver's idle state.
    EXPECT_NE(few.Out.find("nozzle lifted"), std::string::npos) << few.Out;
}

// --- 5. totalizers ----------------------------------------------------------------------

TEST(TotalsTest, OneFailingDispenserDoesNotEndTheRunForTheOthers) {
    // Address 2 is left empty on purpose and is asked for between two that answer, so the run has
    // to get past the failure to reach 3.
    SimulatedLine line({1, 3});
    ASSERT_EQ(line->SetTotalizer(3, 4, 4444), sim::Error::None);
    const auto result = RunTrivex(
        {"--json", "totals", "--line", line.Line(), "-a", "1,2,3", "-n", "4", "--retries", "0"});
    // One failure is enough for exit code 1, even though two of the three totals were read.
    EXPECT_EQ(result.ExitCode, 1) << Explain(result);
    const auto totals = OfType(JsonOf(result), "totals");
    ASSERT_EQ(totals.size(), 3U) << result.Out;
    // Dispenser 1 really reports 0, whereas the missing dispenser 2 gives null and an error text.
    // A reader of the JSON can tell an unused nozzle from an unread one.
    EXPECT_EQ(totals[0]["totalizer"].Number(), 0.0);
    EXPECT_TRUE(totals[1]["totalizer"].IsNull());
    EXPECT_NE(totals[1]["error"].String().find("dispenser 2"), std::string::npos);
    EXPECT_EQ(totals[2]["totalizer"].Number(), 4444.0);
}

// --- 7. one program per line -----------------------------------------------------------------

TEST(LineLockTest, ASecondProgramOnTheLineIsRefusedAndNamesTheHolder) {
    SimulatedLine line({1});
    // Started without a count, so the monitor keeps the line until it gets the signal at the end
    // of the test.
    Child monitor(TRIVEX_PROGRAM, TrivexArguments({"monitor", "--line", line.Line(), "--address",
                                                   "1", "--interval-ms", "100"}));
    // The child needs time to start and take the lock; without this wait the second program could
    // get the line first. The PID is compared so that only this monitor counts as the holder.
    ASSERT_TRUE(WaitFor([&] {
        const auto holder = serial::FindLineHolder(line->DevicePath());
        return holder && holder->Pid == monitor.Pid();
    }));
    const auto second = RunTrivex({"status", "--line", line.Line()});
    EXPECT_EQ(second.ExitCode, 1) << Explain(second);
    EXPECT_NE(
        second.Err.find("is busy: held by PID " + std::to_string(monitor.Pid()) + " (trivex)"),
        std::string::npos)
        << second.Err;
    // An interrupt is the normal way to end a monitor, so it must finish with exit code 0.
    monitor.Signal(SIGINT);
    const auto ended = monitor.Finish();
    EXPECT_EQ(ended.ExitCode, 0) << Explain(ended);
}

// --- 8. small frictions ------------------------------------------------------------------

TEST(FrictionTest, OneAddressSpellingAndOptionsBeforeTheCommand) {
    SimulatedLine line({1, 2});
    // The same request spelled in different ways: three names for the address option, and options
    // before as well as after the command.
    const std::vector<std::vector<std::string>> forms{
        {"--line", line.Line(), "status", "--addresses", "2"},
        {"--json", "--line", line.Line(), "--address", "2", "status"},
        {"scan", "--line", line.Line(), "--address", "2"},
        {"status", "--line", line.Line(), "-a", "2", "--json"},
    };
    for (const auto& form : forms) {
        const auto result = RunTrivex(form);
        EXPECT_EQ(result.ExitCode, 0) << Explain(result);
        // The form itself decides which output to expect. The JSON search text has no space after
        // the colon, so it relies on compact output.
        const bool json = std::find(form.begin(), form.end(), "--json") != form.end();
        EXPECT_NE(result.Out.find(json ? "\"address\":2" : "dispenser 2"), std::string::npos)
            << Explain(result);
        // Dispenser 1 is on the line and would answer, so its absence shows that the address
        // option was obeyed.
        EXPECT_EQ(result.Out.find(json ? "\"address\":1" : "dispenser 1"), std::string::npos)
            << Explain(result);
    }
}

TEST(FrictionTest, HelpSaysTheInitIsOffAndUsageErrorsComeAsJson) {
    const auto help = RunTrivex({"status", "--help"});
    EXPECT_EQ(help.ExitCode, 0) << Explain(help);
    EXPECT_NE(help.Out.find("--init"), std::string::npos);
    EXPECT_NE(help.Out.find("Off by default"), std::string::npos) << help.Out;
    EXPECT_EQ(help.Out.find("{false}"), std::string::npos) << help.Out;
    EXPECT_NE(help.Out.find("--address and --addresses are the same option"), std::string::npos);

    // A missing option, an unknown command and a bad value. In the last one --json follows the bad
    // price, so the error must come as JSON wherever the option stands.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "price", "--line", "1=/dev/null"},
          std::vector<std::string>{"--json", "refuel"},
          std::vector<std::string>{"price", "--line", "1=/dev/null", "-g", "1", "-p", "",
                                   "--json"}}) {
        const auto result = RunTrivex(args);
        EXPECT_EQ(result.ExitCode, 2) << Explain(result);
        const auto errors = OfType(JsonOf(result), "error");
        ASSERT_EQ(errors.size(), 1U) << Explain(result);
        // The JSON repeats the exit code, so a program that reads only the output still learns it.
        EXPECT_EQ(errors[0]["exit"].Number(), 2.0);
    }
}

TEST(FrictionTest, ADeadLineGetsOneDiagnosis) {
    SimulatedLine line({5});  // nothing answers at 1..4
    const auto result = RunTrivex({"status", "--line", line.Line(), "-a", "1-4"});
    EXPECT_EQ(result.ExitCode, 1) << Explain(result);
    // Messages start with "trivex: ", so one match means one diagnosis for the whole line and not
    // one for each silent address.
    EXPECT_EQ(Count(result.Err, "trivex: "), 1U) << result.Err;
    EXPECT_NE(result.Err.find("none of the 4 addresses asked for answers"), std::string::npos)
        << result.Err;
    // The details stay on standard output, one line for each of the addresses 1 to 4.
    EXPECT_EQ(Count(result.Out, ": no answer"), 4U) << result.Out;
}

TEST(FrictionTest, AnEchoingLineGetsTheEchoHintAndNothingIsFoundOnIt) {
    SimulatedLine line({1});
    // From here on the program hears its own frames come back, and without --echo it must not take
    // them for answers.
    line->SetEchoLine(true);
    const auto status = RunTrivex({"status", "--line", line.Line()});
    EXPECT_EQ(status.ExitCode, 1) << Explain(status);
    EXPECT_NE(status.Err.find("run again with --echo"), std::string::npos) << status.Err;
    // An echo has a cause with a known remedy, so calling it noise would send the operator the
    // wrong way.
    EXPECT_EQ(status.Err.find("noise"), std::string::npos) << status.Err;
    const auto scan = RunTrivex({"scan", "--line", line.Line(), "-a", "1-2"});
    EXPECT_EQ(scan.ExitCode, 1) << Explain(scan);
    // Dispenser 1 exists, yet the count must be 0: a scan that counted echoes would report both
    // addresses as found.
    EXPECT_NE(scan.Out.find("0 of 2 addresses answer"), std::string::npos) << scan.Out;
    EXPECT_NE(scan.Err.find("run again with --echo"), std::string::npos) << scan.Err;
    // The same line, still echoing, works once the option is given, which proves that the hint is
    // right.
    const auto echo = RunTrivex({"status", "--echo", "--line", line.Line()});
    EXPECT_EQ(echo.ExitCode, 0) << Explain(echo);
    EXPECT_NE(echo.Out.find("dispenser 1: idle"), std::string::npos) << echo.Out;
}

TEST(FrictionTest, TheSimulatorSaysWhereTheLineCameBack) {
    // The simulator takes its commands from standard input. The closing quit lets it end by itself
    // with exit code 0.
    const auto result = RunProcess(TRIVEX_PROGRAM, TrivexArguments({"sim", "--quiet"}), 60s,
                                   "disconnect\nreconnect\nquit\n");
    EXPECT_EQ(result.ExitCode, 0) << Explain(result);
    // Only the start of the path is checked, as the number of the pseudo-terminal is not known
    // beforehand.
    EXPECT_NE(result.Out.find("line up on /dev/pts/"), std::string::npos) << result.Out;
}

// --- 9. monitor does not wait on its slowest line --------------------------------------------

TEST(MonitorLinesTest, AHealthyLineIsNotSlowedByADeadOne) {
    SimulatedLine healthy({1});
    SimulatedLine dead({9});  // nothing answers at address 1 there
    // The prefix "2=" gives the dead line its number, which the health reports carry. With no
    // interval between polls, the pace of each line is set by how fast its dispensers answer.
    const auto result = RunTrivex({"--json", "monitor", "--line", healthy.Line(), "--line",
                                   "2=" + dead->DevicePath(), "--address", "1", "--count", "30",
                                   "--interval-ms", "0"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto health = OfType(JsonOf(result), "line_health");
    // Guards the index below: with fewer than two reports, size() - 2 would wrap around to a huge
    // number.
    ASSERT_GE(health.size(), 2U) << result.Out;
    const auto& lastHealthy = health[health.size() - 2];
    const auto& lastDead = health.back();
    ASSERT_EQ(lastHealthy["line"].Number(), 1.0);
    // A dead line's poll waits out its response timeout; the healthy line's loop goes on.
    EXPECT_GT(lastHealthy["passes"].Number(), 2.0 * lastDead["passes"].Number())
        << lastHealthy["passes"].Number() << " vs " << lastDead["passes"].Number();
}

}  // namespace
}  // namespace trivex::cli::testing
