// The trivex command run as a process against the simulator on a pseudo-terminal, as a
// person or a script would run it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <thread>

#include "json_reader.h"
#include "run_trivex.h"
#include "sim_line.h"
#include "simulator/simulator.h"

namespace trivex::cli::testing {
namespace {

using namespace std::chrono_literals;
using sim::DispenserState;

// Reads one counter through a separate run of the totals command, so the figure comes by way of
// the command and not from the simulator's memory. The value is in hundredths of a litre: 4000750
// is 40007.50 l. It checks with EXPECT because gtest's ASSERT macros need a function that returns
// void.
uint64_t TotalOf(const SimulatedLine& line, const std::string& address, const std::string& nozzle) {
    const auto result = RunTrivex(
        {"--json", "totals", "--line", line.Line(), "--address", address, "--nozzle", nozzle});
    EXPECT_EQ(result.ExitCode, 0) << Explain(result);
    const auto totals = OfType(JsonOf(result), "totals");
    EXPECT_EQ(totals.size(), 1U) << Explain(result);
    // With no totals object the size check above has already recorded the failure; returning 0
    // avoids indexing an empty vector.
    return totals.empty() ? 0 : static_cast<uint64_t>(totals[0]["totalizer"].Number());
}

// --- demo --------------------------------------------------------------------------------

TEST(DemoTest, RunsTwoSalesAndPrintsTwoReceipts) {
    const auto result = RunTrivex({"demo"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    std::size_t receipts = 0;
    // Counts each occurrence of the word: the ++at steps past the start of the last match,
    // otherwise find would return the same position forever. The text output must therefore use
    // "receipt" exactly once per sale, headings and hints included.
    for (std::size_t at = 0; (at = result.Out.find("receipt", at)) != std::string::npos; ++at) {
        ++receipts;
    }
    EXPECT_EQ(receipts, 2U) << result.Out;
    EXPECT_NE(result.Out.find("volume preset 25.00 l"), std::string::npos) << result.Out;
    EXPECT_NE(result.Out.find("money preset 600.00"), std::string::npos) << result.Out;
    // Not a terminal: plain lines, no cursor movement.
    EXPECT_EQ(result.Out.find('\x1b'), std::string::npos);
    // A carriage return would mean that a progress line is redrawn in place, which only makes
    // sense on a terminal.
    EXPECT_EQ(result.Out.find('\r'), std::string::npos);
}

TEST(DemoTest, JsonReceiptsCarryTheDeliveredFigures) {
    // One option for each sale: --litres sets the volume preset, --amount the money preset.
    const auto result = RunTrivex({"--json", "demo", "--litres", "12.5", "--amount", "300"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto receipts = OfType(JsonOf(result), "receipt");
    ASSERT_EQ(receipts.size(), 2U) << result.Out;

    const auto& volume = receipts[0];
    EXPECT_EQ(volume["preset"].String(), "volume");
    // Comparing the number's text pins the two decimals; compared as doubles, 12.5 and 12.50 would
    // be equal.
    EXPECT_EQ(volume["volume"].NumberText, "12.50");
    EXPECT_EQ(volume["price"].NumberText, "52.50");
    EXPECT_EQ(volume["money"].NumberText, "656.25");  // 52.50 x 12.50
    // Counters run in hundredths of a litre, so 12.50 l adds 1250 to the starting 12345678 and
    // gives 12346928.
    EXPECT_EQ(volume["totalizer"].Number(), 12345678 + 1250);

    const auto& money = receipts[1];
    EXPECT_EQ(money["preset"].String(), "money");
    // In hundredths: stops at the last hundredth of a litre whose money does not exceed the
    // 300.00 prepaid; one more would.
    const auto price = static_cast<uint64_t>(std::llround(money["price"].Number() * 100.0));
    // Rounding rather than casting matters here: a decimal times 100 can land just under the whole
    // number, and a cast would then lose a hundredth.
    const auto litres = static_cast<uint64_t>(std::llround(money["volume"].Number() * 100.0));
    const auto paid = static_cast<uint64_t>(std::llround(money["money"].Number() * 100.0));
    // Price times litres is in ten-thousandths; adding 50 before the division rounds half up to
    // hundredths. At a price of 52.50, for instance, 5.71 l gives 5250 x 571 = 2997750, and
    // (2997750 + 50) / 100 = 29978, that is 299.78.
    EXPECT_EQ(paid, (price * litres + 50U) / 100U);
    EXPECT_LE(paid, 30000U);
    // The upper bound alone would also accept a sale that stopped far too early. In the example at
    // 52.50, one hundredth more gives 5250 x 572 = 3003000, so 300.30, which is over the prepaid
    // amount.
    EXPECT_GT((price * (litres + 1U) + 50U) / 100U, 30000U);
    // The second sale runs on a counter with its own starting value, so the first sale's litres
    // must not show up in it.
    EXPECT_EQ(money["totalizer"].Number(), 8765432.0 + static_cast<double>(litres));
}

// --- scan ----------------------------------------------------------------------------------

TEST(ScanTest, FindsTheAddressesThatAnswer) {
    // Silent addresses lie both between and after the answering ones, so a scan that gave up at
    // the first silence would miss address 3.
    SimulatedLine line({1, 3});
    const auto result = RunTrivex({"--json", "scan", "--line", line.Line(), "--addresses", "1-4"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto objects = JsonOf(result);
    const auto scans = OfType(objects, "scan");
    ASSERT_EQ(scans.size(), 4U) << result.Out;
    for (const auto& scan : scans) {
        const auto address = static_cast<unsigned>(scan["address"].Number());
        // The expected answer is worked out from the address in the object itself, so this loop
        // does not depend on the order of the scan objects. The found list further down is checked
        // in ascending order.
        EXPECT_EQ(scan["answers"].Bool(), address == 1 || address == 3) << address;
        EXPECT_EQ(scan["line"].Number(), 1.0);
    }
    const auto summary = OfType(objects, "scan_summary");
    ASSERT_EQ(summary.size(), 1U);
    const auto& found = summary[0]["found"].Array();
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].Number(), 1.0);
    EXPECT_EQ(found[1].Number(), 3.0);
}

// Every answer comes from another address (a dispenser set to the wrong one): the frames are
// well-formed, so the diagnosis names the addresses, not the line speed or noise.
TEST(ScanTest, OnlyAnotherAddressAnsweringIsNoLineFault) {
    SimulatedLine line({1});
    ASSERT_EQ(line->SetFault(sim::FaultKind::OtherAddress, 1.0), sim::Error::None);
    const auto result = RunTrivex({"scan", "--line", line.Line(), "--addresses", "1"});
    // Frames did come back, but none from the requested address, so the scan still counts as
    // having found nobody and exits with 1.
    EXPECT_EQ(result.ExitCode, 1) << Explain(result);
    EXPECT_NE(result.Err.find("only other addresses answered"), std::string::npos)
        << Explain(result);
    EXPECT_EQ(result.Err.find("failed their check"), std::string::npos) << Explain(result);
    EXPECT_EQ(result.Err.find("line speed"), std::string::npos) << Explain(result);
}

TEST(ScanTest, SeveralLinesAtOnceInText) {
    SimulatedLine first({2});
    SimulatedLine second({5, 6});
    // The number before the = is what the output calls the line, so the second simulator is given
    // 2 here to tell it from the first.
    const std::string secondLine = "2=" + second->DevicePath();
    const auto result =
        RunTrivex({"scan", "--line", first.Line(), "--line", secondLine, "--addresses", "1-6"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    // The two simulators share no address, so an answer credited to the wrong line would change
    // both the count and the list.
    EXPECT_NE(result.Out.find("line 1 (" + first->DevicePath() + "): 1 of 6 addresses answer: 2"),
              std::string::npos)
        << result.Out;
    EXPECT_NE(
        result.Out.find("line 2 (" + second->DevicePath() + "): 2 of 6 addresses answer: 5, 6"),
        std::string::npos)
        << result.Out;
}

// --- a whole sale ---------------------------------------------------------------------------

TEST(DeliverTest, WholeSaleWithTheCustomerLiftingTheNozzle) {
    SimulatedLine line({1, 2});
    // A known starting counter lets the end value be checked exactly: 4000000 + 750 = 4000750.
    ASSERT_EQ(line->SetTotalizer(2, 3, 4000000), sim::Error::None);
    EXPECT_EQ(TotalOf(line, "2", "3"), 4000000U);

    // The customer thread only records its outcomes here, and the test body checks them after the
    // join. An ASSERT inside the thread would leave the lambda, not the test.
    std::atomic<bool> lifted{false};
    std::atomic<bool> hungUp{false};
    // RunTrivex returns only when the command has ended, so whatever the customer does during the
    // sale has to happen in a second thread.
    std::thread customer([&] {
        // The price reaches the dispenser before the command waits for the nozzle.
        if (!WaitFor([&] { return line.Snapshot(2).Prices[2] == 4990; })) {
            // Prices are held in hundredths and indexed from zero, so grade 3 at 49.90 is
            // Prices[2] == 4990. If it never arrives, lifted stays false and the check after the
            // join fails the test.
            return;
        }
        // Gives the command time to go on from setting the price to waiting, so that the lift is
        // seen as a customer arriving and not as a nozzle already up.
        std::this_thread::sleep_for(200ms);
        lifted = line->LiftNozzle(2, 3) == sim::Error::None;
        // The nozzle goes back only after the delivery is complete; hanging up earlier could cut
        // the sale short of 7.50 l.
        if (WaitFor([&] { return line.Snapshot(2).Deliveries == 1; })) {
            hungUp = line->HangUp(2) == sim::Error::None;
        }
    });
    const auto result =
        RunTrivex({"--json", "deliver", "--line", line.Line(), "--address", "2", "--nozzle", "3",
                   "--litres", "7.5", "--price", "49.90", "--lift-timeout", "60"});
    // The join has to come before any ASSERT: a failing one returns from the test, and destroying
    // a thread that is still joinable ends the whole process through std::terminate.
    customer.join();
    ASSERT_TRUE(lifted);
    EXPECT_TRUE(hungUp);
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto objects = JsonOf(result);
    EXPECT_FALSE(OfType(objects, "progress").empty()) << result.Out;
    const auto receipts = OfType(objects, "receipt");
    ASSERT_EQ(receipts.size(), 1U) << result.Out;
    const auto& receipt = receipts[0];
    EXPECT_EQ(receipt["nozzle"].Number(), 3.0);
    EXPECT_EQ(receipt["volume"].NumberText, "7.50");
    EXPECT_EQ(receipt["money"].NumberText, "374.25");  // 49.90 x 7.50
    EXPECT_FALSE(receipt["stopped"].Bool());
    EXPECT_EQ(receipt["totalizer"].Number(), 4000750.0);

    const auto dispenser = line.Snapshot(2);
    EXPECT_EQ(dispenser.Volume, 750U);
    // Nozzles count from 1 and the array from 0, so index 2 is nozzle 3, the one whose counter was
    // set at the start.
    EXPECT_EQ(dispenser.Totalizers[2], 4000750U);
    EXPECT_NE(dispenser.State, DispenserState::AwaitingConfirmation);  // closed
    // The totalizer grew by what was delivered, as a separate run reads it.
    EXPECT_EQ(TotalOf(line, "2", "3"), 4000750U);
}

TEST(DeliverTest, InterruptStopsTheDeliveryAndClosesWhatWasDelivered) {
    SimulatedLine line({1}, 1.0);  // 40 l/min: the 30 litres take 45 s, far longer than the test
    // The nozzle is already up, so the command has no customer to wait for and the delivery can
    // begin at once.
    ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
    // RunTrivex fills this in while the command is running, which is how the other thread learns
    // which process to signal.
    std::atomic<pid_t> pid{0};
    std::atomic<bool> signalled{false};
    std::thread cashier([&] {
        if (WaitFor([&] {
                const auto d = line.Snapshot(1);
                // Waiting for at least 0.50 l makes sure that the interrupt falls in the middle of
                // a delivery and that there is a volume to close.
                return d.State == DispenserState::Delivering && d.Volume >= 50;
            })) {
            // The test for a positive pid is essential: kill with pid 0 signals the caller's whole
            // process group, and that would interrupt the test run itself.
            signalled = pid.load() > 0 && ::kill(pid.load(), SIGINT) == 0;
        }
    });
    const auto result = RunTrivex({"--json", "deliver", "--line", line.Line(), "--nozzle", "1",
                                   "--litres", "30", "--price", "50"},
                                  120s, &pid);
    cashier.join();
    ASSERT_TRUE(signalled);
    // An interrupt that ends in a closed sale counts as success, so the exit code is 0 and not a
    // signal's.
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    EXPECT_NE(result.Err.find("interrupted: stopping dispenser 1"), std::string::npos)
        << result.Err;
    const auto receipts = OfType(JsonOf(result), "receipt");
    ASSERT_EQ(receipts.size(), 1U) << result.Out;
    EXPECT_TRUE(receipts[0]["stopped"].Bool());
    const auto dispenser = line.Snapshot(1);
    // Less than the 30.00 l preset proves that the delivery was cut short and did not simply
    // finish.
    EXPECT_LT(dispenser.Volume, 3000U);
    // The receipt must agree with the volume the dispenser holds, however much that was when the
    // stop took effect. Dividing by 100.0 keeps the hundredths; integer division would turn 123
    // into 1.
    EXPECT_EQ(receipts[0]["volume"].Number(), dispenser.Volume / 100.0);
    EXPECT_NE(dispenser.State, DispenserState::AwaitingConfirmation);  // closed
}

TEST(DeliverTest, NoCustomerMeansNoPreset) {
    SimulatedLine line({1});
    // Nobody lifts the nozzle in this test, so the short timeout is what ends the run.
    const auto result = RunTrivex({"deliver", "--line", line.Line(), "--nozzle", "1", "--litres",
                                   "5", "--price", "50", "--lift-timeout", "1.5"});
    EXPECT_EQ(result.ExitCode, 1) << Explain(result);
    EXPECT_NE(result.Err.find("no customer lifted nozzle 1"), std::string::npos) << result.Err;
    // The preset must wait for the lift. Sent earlier, it would stay in the dispenser after the
    // command had given up, ready for whoever came next.
    EXPECT_EQ(line.Snapshot(1).Preset, sim::PresetKind::None);
}

// A sale in separate runs: preset, start, and close once the dispenser has finished.
TEST(SingleCommandsTest, PresetStartAndCloseInSeparateRuns) {
    // The opening init goes to dispensers 1 and 2, so both are simulated even though the sale uses
    // only the first.
    SimulatedLine line({1, 2});
    // Takes the arguments by value because it appends --line to them. The exit code is checked
    // with EXPECT since the lambda returns the result.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--line", line.Line()});
        auto result = RunTrivex(args);
        EXPECT_EQ(result.ExitCode, 0) << Explain(result);
        return result;
    };
    // The first run opens the line as a host does (with the init); the later ones continue.
    (void)run({"preset-volume", "--nozzle", "1", "--litres", "3.25"});
    EXPECT_EQ(line.Snapshot(1).Preset, sim::PresetKind::Volume);
    // Preset volumes are held in hundredths of a litre: 3.25 l is 325.
    EXPECT_EQ(line.Snapshot(1).PresetValue, 325U);
    // The order is that of a real sale: preset, lift, start. With the nozzle already up, the start
    // leads to a delivery that can finish by itself.
    ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
    (void)run({"start", "--nozzle", "1"});
    // The start command returns without waiting for the delivery to end, so the test waits for the
    // dispenser to finish before it runs the close.
    ASSERT_TRUE(
        WaitFor([&] { return line.Snapshot(1).State == DispenserState::AwaitingConfirmation; }));
    const auto closed = run({"close", "--json"});
    const auto objects = OfType(JsonOf(closed), "close");
    ASSERT_EQ(objects.size(), 1U) << closed.Out;
    // The closing run was never told the 3.25 litres on its command line; the figure has to match
    // what the earlier runs set up.
    EXPECT_EQ(objects[0]["volume"].NumberText, "3.25");
    EXPECT_NE(line.Snapshot(1).State, DispenserState::AwaitingConfirmation);
}

// Each command's effect as the dispenser sees it.
TEST(SingleCommandsTest, EachCommandReachesTheDispenser) {
    // Args starts with the command name, Reached judges the dispenser's state after the run, and
    // Printed is a piece of text that must appear on stdout.
    struct Case {
        std::vector<std::string> Args;
        std::function<bool(const sim::DispenserSnapshot&)> Reached;
        const char* Printed;
    };
    // The cases all address dispenser 2, so a command that ignored --address and fell back to
    // dispenser 1 would fail. Prices are in hundredths and indexed from zero: grade 4 at 45.67 is
    // Prices[3] == 4567. The counter value is passed on unscaled.
    const std::vector<Case> cases{
        {{"price", "--address", "2", "--grade", "4", "--price", "45.67"},
         [](const auto& d) { return d.Address == 2 && d.Prices[3] == 4567; },
         "price of grade 4 set to 45.67"},
        {{"preset-money", "--address", "2", "--nozzle", "2", "--amount", "1234.56"},
         [](const auto& d) {
             // Money presets are in hundredths too: 1234.56 becomes 123456.
             return d.Address == 2 && d.Preset == sim::PresetKind::Money && d.PresetValue == 123456;
         },
         "money preset 1234.56 on nozzle 2"},
        {{"program-counter", "--address", "2", "--counter", "3", "--value", "4567890"},
         [](const auto& d) { return d.Address == 2 && d.Totalizers[2] == 4567890; },
         "counter 3 set to 4567890"},
        {{"start", "--address", "2", "--nozzle", "1"},
         [](const auto& d) { return d.Address == 2 && d.State == DispenserState::Authorised; },
         "started"},
    };
    for (const auto& c : cases) {
        // A new simulator for each case keeps one command's effect, such as a preset, from
        // deciding the result of the next.
        SimulatedLine line({1, 2});
        auto args = c.Args;
        // Goes in right behind the command name, so Args[0] stays the command and the case's own
        // options follow.
        args.insert(args.begin() + 1, {"--line", line.Line()});
        const auto result = RunTrivex(args);
        EXPECT_EQ(result.ExitCode, 0) << c.Args[0] << "\n" << Explain(result);
        EXPECT_TRUE(c.Reached(line.Snapshot(2))) << c.Args[0];
        EXPECT_NE(result.Out.find(c.Printed), std::string::npos) << result.Out;
    }
}

TEST(SingleCommandsTest, StopEndsARunningDelivery) {
    SimulatedLine line({1}, 0.05);  // slow: the delivery is still running when stopped
    // With the nozzle up, the start leads straight to Delivering; with it down the dispenser would
    // only be Authorised, and there would be no delivery to stop.
    ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
    auto result = RunTrivex({"start", "--line", line.Line(), "--nozzle", "1"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    ASSERT_EQ(line.Snapshot(1).State, DispenserState::Delivering);
    result = RunTrivex({"stop", "--line", line.Line()});
    EXPECT_EQ(result.ExitCode, 0) << Explain(result);
    // Stopping does not close the sale: the dispenser keeps waiting for confirmation until a close
    // is sent.
    EXPECT_EQ(line.Snapshot(1).State, DispenserState::AwaitingConfirmation);
}

// --- status and JSON -----------------------------------------------------------------------

TEST(StatusTest, JsonStatesOfSeveralDispensers) {
    SimulatedLine line({1, 2});
    // Only dispenser 2 has a lifted nozzle, so the two status objects must differ in state, status
    // and nozzle.
    ASSERT_EQ(line->LiftNozzle(2, 3), sim::Error::None);
    const auto result = RunTrivex({"--json", "status", "--line", line.Line(), "--address", "1,2"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto objects = JsonOf(result);
    const auto states = OfType(objects, "status");
    ASSERT_EQ(states.size(), 2U) << result.Out;
    EXPECT_EQ(objects.size(), states.size()) << result.Out;  // nothing else on stdout
    EXPECT_EQ(states[0]["address"].Number(), 1.0);
    EXPECT_EQ(states[0]["state"].String(), "idle");
    EXPECT_EQ(states[0]["status"].Number(), 0xC0);
    EXPECT_EQ(states[0]["nozzle"].Number(), 0.0);
    EXPECT_EQ(states[1]["address"].Number(), 2.0);
    EXPECT_EQ(states[1]["state"].String(), "calling");
    EXPECT_EQ(states[1]["status"].Number(), 0xE3);
    EXPECT_EQ(states[1]["nozzle"].Number(), 3.0);
    // No delivery reported in this run: its volume is unknown, not 0.00.
    EXPECT_TRUE(states[1]["volume"].IsNull());
}

TEST(StatusTest, TraceShowsEveryFrameWithItsMeaning) {
    SimulatedLine line({1, 2});
    // Without --init the status only polls; with it the line opens with the driver's inits.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{}, {"> 1F 31 00 00 00 0D"}},
        {{"--init"}, {"> 1A 31 00 00 00 0D", "> 1A 32 00 00 00 0D", "> 1F 31 00 00 00 0D"}},
    };
    for (const auto& [extra, frames] : cases) {
        // A single poll makes the list of frames exact: one status request, preceded by the two
        // inits when --init is given.
        std::vector<std::string> args{"--trace", "status", "--line", line.Line(), "--polls", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto result = RunTrivex(args);
        ASSERT_EQ(result.ExitCode, 0) << Explain(result);
        EXPECT_NE(result.Out.find("dispenser 1: idle"), std::string::npos) << result.Out;
        std::vector<std::string> sent;
        std::size_t answers = 0;
        for (const auto& text : Lines(result.Err)) {
            // The echo probe (a frame no dispenser takes) is not one of the command's.
            const auto out =
                text.find(" probe ") == std::string::npos ? text.find(" > ") : std::string::npos;
            if (out != std::string::npos) {
                // Skips the leading space and takes 19 characters: "> " plus six two-digit bytes
                // with five spaces between them, 2 + 12 + 5. The explanation that follows on the
                // line is left out.
                sent.push_back(text.substr(out + 1, 19));
            }
            answers += text.find(" < 1F 3") != std::string::npos ? 1 : 0;
        }
        // Compares whole lists, so an extra frame, a missing one or a wrong order fails, not just
        // an unexpected byte.
        EXPECT_EQ(sent, frames) << result.Err;
        // Each frame sent, inits included, must get exactly one answer.
        EXPECT_EQ(answers, frames.size()) << result.Err;
        EXPECT_NE(result.Err.find("address 1: poll"), std::string::npos) << result.Err;
        EXPECT_NE(result.Err.find("address 1: idle"), std::string::npos) << result.Err;
    }
}

TEST(MonitorTest, PlainTablesWhenNotATerminal) {
    SimulatedLine line({1, 2});
    const auto result = RunTrivex({"monitor", "--line", line.Line(), "--addresses", "1,2",
                                   "--count", "2", "--interval-ms", "50"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    // The newline is part of the search so that "refresh 1" cannot be matched by a later number
    // such as 10.
    EXPECT_NE(result.Out.find("refresh 1\n"), std::string::npos) << result.Out;
    EXPECT_NE(result.Out.find("refresh 2\n"), std::string::npos) << result.Out;
    EXPECT_EQ(result.Out.find("refresh 3"), std::string::npos) << result.Out;
    EXPECT_EQ(result.Out.find('\x1b'), std::string::npos);
}

TEST(MonitorTest, JsonRowsPerDispenserAndLine) {
    SimulatedLine line({1, 2});
    ASSERT_EQ(line->LiftNozzle(1, 2), sim::Error::None);
    // Address 4 is not simulated, so each refresh also carries a dispenser that stays silent. With
    // an interval of 0 the 14 refreshes run without pauses.
    const auto result = RunTrivex({"--json", "monitor", "--line", line.Line(), "--addresses",
                                   "1,2,4", "--count", "14", "--interval-ms", "0"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto objects = JsonOf(result);
    const auto rows = OfType(objects, "monitor");
    const auto health = OfType(objects, "line_health");
    // Silent dispensers get a row as well: 14 refreshes of 3 addresses make 42 rows, against one
    // line_health object per refresh.
    ASSERT_EQ(rows.size(), 14U * 3U) << result.Out;
    ASSERT_EQ(health.size(), 14U) << result.Out;
    const auto& last = rows.back();
    EXPECT_EQ(last["address"].Number(), 4.0);
    EXPECT_FALSE(last["answers"].Bool());
    EXPECT_EQ(last["state"].String(), "no answer");
    // After a dozen polls the lifted nozzle shows.
    const auto& first = rows[rows.size() - 3];
    // Rows follow the order of --addresses, so the last three of the 42 belong to the final
    // refresh and index 39 is dispenser 1.
    EXPECT_EQ(first["address"].Number(), 1.0);
    EXPECT_EQ(first["state"].String(), "calling");
    EXPECT_EQ(first["nozzle"].Number(), 2.0);
    // The silence of address 4 is what produces these timeouts.
    EXPECT_GT(health.back()["timeouts"].Number(), 0.0);
    // The health figures add up over the run, so the last refresh must show more answers than the
    // first.
    EXPECT_GT(health.back()["answered"].Number(), health.front()["answered"].Number());
}

TEST(VersionTest, ProgramAndDriverVersions) {
    const auto text = RunTrivex({"--version"});
    ASSERT_EQ(text.ExitCode, 0) << Explain(text);
    // rfind with position 0 can match only at the very beginning, so this is a starts-with test
    // that does not search the rest of the text.
    EXPECT_EQ(text.Out.rfind("trivex 1.0.0.17 (commit ", 0), 0U) << text.Out;
    EXPECT_NE(text.Out.find("v2.50#Протокол Trivex"), std::string::npos) << text.Out;
    const auto json = RunTrivex({"--json", "--version"});
    ASSERT_EQ(json.ExitCode, 0) << Explain(json);
    const auto objects = OfType(JsonOf(json), "version");
    ASSERT_EQ(objects.size(), 1U);
    EXPECT_EQ(objects[0]["version"].String(), "1.0.0.17");
    // The Cyrillic text must come through the JSON output and its parsing unchanged, byte for byte
    // as in the plain text.
    EXPECT_EQ(objects[0]["driver"].String(), "v2.50#Протокол Trivex");
}

// --- failures --------------------------------------------------------------------------------

TEST(FailureTest, EachKindHasItsExitCodeAndSaysWhatToTry) {
    struct Case {
        const char* Name;
        std::vector<unsigned> Simulated;  // empty: no simulator
        std::vector<std::string> Args;    // "@LINE" stands for the simulator's --line value
        // In this table 1 means that the command was tried and failed, on the device or for want
        // of an answer, and 2 means that the command line itself was refused.
        int Exit;
        std::vector<const char*> Said;
    };
    // Values out of range are tried on a live simulator, so that the check at the end of the loop
    // can show that they had no effect. Mistakes in the form of the command line need none, and
    // their paths are only placeholders.
    const std::vector<Case> cases{
        {"wrong device path",
         {},
         {"status", "--line", "1=/dev/ttyUSB-trivex-test-missing"},
         1,
         {"cannot open /dev/ttyUSB-trivex-test-missing: No such file or directory",
          "check --line and that the adapter is plugged in"}},
        {"line that does not answer",
         {5},
         {"status", "--line", "@LINE", "--address", "1"},
         1,
         {"does not answer", "Невозможно выполнить запрос состояния ТРК", "trivex scan"}},
        {"line that does not answer the init either",
         {5},
         {"price", "--line", "@LINE", "--init", "--address", "1", "--grade", "1", "--price", "10"},
         1,
         {"does not answer", "the init of dispensers 1 and 2 was not answered",
          "Невозможно выполнить"}},
        {"address that does not answer on a live line",
         {1, 2},
         {"totals", "--line", "@LINE", "--init", "--address", "7", "--nozzle", "1"},
         1,
         {"dispenser 7", "Невозможно выполнить запрос счетчиков ТРК", "no answer"}},
        {"price out of range",
         {1, 2},
         {"price", "--line", "@LINE", "--grade", "1", "--price", "120"},
         2,
         {"--price 120 is out of range 0.00 to 99.99", "nothing was sent"}},
        {"grade out of range",
         {1, 2},
         {"price", "--line", "@LINE", "--grade", "6", "--price", "10"},
         2,
         {"grade 6 is out of range"}},
        {"volume preset out of range",
         {1, 2},
         {"preset-volume", "--line", "@LINE", "--nozzle", "1", "--litres", "1000"},
         2,
         {"out of range"}},
        {"deliver preset out of range, before waiting for the customer",
         {1, 2},
         {"deliver", "--line", "@LINE", "--nozzle", "1", "--litres", "1000", "--price", "50"},
         2,
         {"--litres 1000 is out of range 0.00 to 999.99"}},
        {"counter the frames cannot name",
         {1, 2},
         {"program-counter", "--line", "@LINE", "--counter", "5", "--value", "3"},
         2,
         {"--counter", "1 to 4"}},
        {"missing required option",
         {},
         {"price", "--line", "1=/dev/null", "--grade", "1"},
         2,
         {"--price"}},
        {"bad --line syntax", {}, {"status", "--line", "/dev/ttyUSB0"}, 2, {"bad --line"}},
        {"several lines for one dispenser",
         {},
         {"start", "--line", "1=/dev/a", "--line", "2=/dev/b", "--nozzle", "1"},
         2,
         {"give one --line"}},
        {"unknown command", {}, {"refuel"}, 2, {"trivex: unknown command 'refuel'", "--help"}},
        {"a command mistyped",
         {},
         {"--line", "1=/dev/null", "scna"},
         2,
         {"trivex: unknown command 'scna'; did you mean 'scan'?"}},
        {"a command mistyped after the program's options",
         {},
         {"--library", "/nonexistent", "--json", "stauts"},
         2,
         {"unknown command 'stauts'; did you mean 'status'?"}},
        {"no command", {}, {}, 2, {"give a command"}},
    };
    for (const auto& c : cases) {
        // Declared outside the if so that the simulator outlives the run and its state can still
        // be read afterwards; it stays null for cases without one.
        std::unique_ptr<SimulatedLine> line;
        auto args = c.Args;
        if (!c.Simulated.empty()) {
            line = std::make_unique<SimulatedLine>(c.Simulated);
            for (auto& arg : args) {
                if (arg == "@LINE") {
                    arg = line->Line();
                }
            }
        }
        const auto result = RunTrivex(args);
        EXPECT_EQ(result.ExitCode, c.Exit) << c.Name << "\n" << Explain(result);
        // The messages are looked for on stderr, each fragment separately, so their order and the
        // words between them may change.
        for (const char* text : c.Said) {
            EXPECT_NE(result.Err.find(text), std::string::npos)
                << c.Name << ": missing '" << text << "'\n"
                << Explain(result);
        }
        // Reading dispenser 1 relies on the case simulating it, which holds for the table's cases
        // that exit with 2 and have a simulator. A new case of that kind has to include address 1.
        if (line && c.Exit == 2) {
            // Refused before any command frame: the dispenser's tables are untouched.
            const auto d = line->Snapshot(1);
            // The value-initialised array is all zeros, so a single price that got through would
            // show.
            EXPECT_EQ(d.Prices, (std::array<uint32_t, sim::kNozzles>{})) << c.Name;
            EXPECT_EQ(d.Preset, sim::PresetKind::None) << c.Name;
        }
    }
}

TEST(HelpTest, EveryCommandsHelpNamesItsNumbersAndTheProgramsOptions) {
    // The list is kept by hand: a new command is covered only once its name is added here.
    for (const char* command :
         {"scan", "status", "price", "preset-volume", "preset-money", "start", "stop", "close",
          "totals", "program-counter", "deliver", "monitor", "sniff", "sim", "demo"}) {
        const auto result = RunTrivex({command, "--help"});
        EXPECT_EQ(result.ExitCode, 0) << command << "\n" << Explain(result);
        // Option values should be described by their kind, as in --grade NUMBER or --library PATH,
        // and not by the bare placeholder TEXT.
        EXPECT_EQ(result.Out.find(" TEXT"), std::string::npos) << command << ":\n" << result.Out;
        for (const char* global : {"--library PATH", "--json", "--station URL", "Exit codes"}) {
            EXPECT_NE(result.Out.find(global), std::string::npos)
                << command << " lacks " << global << ":\n"
                << result.Out;
        }
        // Only the commands that open a line take --init.
        if (result.Out.find("  --init ") == std::string::npos) {
            // The search above, with its surrounding spaces, finds the option's own entry. Where
            // there is none, a mention anywhere else in the help would send the user to an option
            // the command does not accept.
            EXPECT_EQ(result.Out.find("--init"), std::string::npos)
                << command << " mentions --init, which it does not take:\n"
                << result.Out;
        }
    }
    EXPECT_NE(RunTrivex({"price", "--help"}).Out.find("--grade NUMBER"), std::string::npos);
}

TEST(FailureTest, JsonErrorObject) {
    const auto result =
        RunTrivex({"--json", "status", "--line", "1=/dev/ttyUSB-trivex-test-missing"});
    EXPECT_EQ(result.ExitCode, 1);
    // With --json the failure is reported as an object on stdout, so a script can read it from the
    // same stream as the results.
    const auto errors = OfType(JsonOf(result), "error");
    ASSERT_EQ(errors.size(), 1U) << result.Out;
    // The object repeats the exit code of the process, so the two must agree.
    EXPECT_EQ(errors[0]["exit"].Number(), 1.0);
    EXPECT_NE(errors[0]["error"].String().find("cannot open"), std::string::npos);
}

TEST(FailureTest, LibraryThatCannotBeLoaded) {
    // --version is enough to force the load, because its output includes the driver's own version.
    const auto result =
        RunProcess(TRIVEX_PROGRAM, {"--library", "/nonexistent/libTrivex.so.1", "--version"});
    EXPECT_EQ(result.ExitCode, 1) << Explain(result);
    EXPECT_NE(result.Err.find("cannot load the driver library"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("/nonexistent/libTrivex.so.1"), std::string::npos) << result.Err;
    // Besides the path that failed, the message has to name the option that corrects it.
    EXPECT_NE(result.Err.find("--library"), std::string::npos) << result.Err;
}

TEST(LibrarySearchTest, FindsTheLibraryInTheBuildTreeWithoutLibraryOption) {
    // No --library is passed, so the program has to find the library by its own search.
    const auto result = RunProcess(TRIVEX_PROGRAM, {"--version"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    // The two literals are joined at compile time, so the macro must expand to a quoted string.
    // Only the directory is checked; the file name after it is left open.
    EXPECT_NE(result.Out.find("library " TRIVEX_LIBRARY_DIR), std::string::npos) << result.Out;
}

}  // namespace
}  // namespace trivex::cli::testing
