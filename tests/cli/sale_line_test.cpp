// trivex on lines that misbehave as real ones do: a preset's acknowledgement that comes again
// for a later poll, the customer hanging up as the start arrives, another dispenser's frame
// ahead of the answer. Each figure trivex prints must be one the simulated dispenser
// delivered (or say it is unknown).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "json_reader.h"
#include "link/protocol.h"
#include "run_trivex.h"
#include "sim_line.h"
#include "simulator/simulator.h"

namespace trivex::cli::testing {
namespace {

using namespace std::chrono_literals;
using sim::DispenserState;

std::string Hundredths(uint32_t value) {
    const std::string cents = std::to_string(100U + value % 100U).substr(1);
    return std::to_string(value / 100U) + "." + cents;
}

// The dispenser repeats a money preset (0xF0 + digit: the code of "delivery done") and
// repeats it again for the first poll after the start; the customer hangs the nozzle up as
// the start arrives. Before, the repeat was taken for a final report: "volume 37.50 l,
// amount 1875.00" with nothing delivered.
TEST(SaleLineTest, MoneyPresetCustomerHangsUpAsTheStartArrives) {
    SimulatedLine line({1});
    ASSERT_EQ(line->SetQuirk(1, sim::Quirk::LatePresetAck, true), sim::Error::None);
    ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
    std::atomic<bool> hungUp{false};
    std::thread customer([&] {
        if (WaitFor([&] { return line.Snapshot(1).Preset == sim::PresetKind::Money; })) {
            hungUp = line->HangUp(1) == sim::Error::None;
        }
    });
    const auto result = RunTrivex({"--json", "deliver", "--line", line.Line(), "--nozzle", "1",
                                   "--amount", "37.50", "--price", "50", "--expire-after", "2"});
    customer.join();
    ASSERT_TRUE(hungUp);
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto receipts = OfType(JsonOf(result), "receipt");
    ASSERT_EQ(receipts.size(), 1U) << result.Out;
    const auto& receipt = receipts[0];
    const auto dispenser = line.Snapshot(1);
    // Whatever flowed, and nothing else (the hang-up may come just after the start).
    const uint32_t delivered = dispenser.Deliveries > 0 ? dispenser.Volume : 0U;
    EXPECT_EQ(receipt["volume"].NumberText, Hundredths(delivered)) << result.Out;
    EXPECT_EQ(receipt["money"].NumberText, Hundredths((5000U * delivered + 50U) / 100U));
    EXPECT_EQ(receipt["totalizer"].Number(), receipt["totalizer_before"].Number() + delivered);
    if (delivered == 0) {
        EXPECT_EQ(receipt["state"].String(), "expired") << result.Out;
        EXPECT_EQ(receipt["ended"].String(), "expired");
        // The authorisation it held was cancelled: a later lift delivers nothing.
        EXPECT_EQ(dispenser.State, DispenserState::Idle);
    }
}

// The acknowledgement comes again for the first poll after the start while the delivery
// runs. Before, trivex printed a 60.00 l receipt and exited during the delivery.
TEST(SaleLineTest, AcknowledgementForTheFirstPollAfterTheStartIsNotTheEnd) {
    SimulatedLine line({1}, 1.0);  // 40 l/min: the 1.20 l take 1.8 s
    ASSERT_EQ(line->SetQuirk(1, sim::Quirk::LatePresetAck, true), sim::Error::None);
    ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
    const auto result = RunTrivex({"--json", "deliver", "--line", line.Line(), "--nozzle", "1",
                                   "--amount", "60", "--price", "50"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto dispenser = line.Snapshot(1);
    // trivex returned after the delivery ended and was confirmed.
    EXPECT_EQ(dispenser.Deliveries, 1U);
    EXPECT_NE(dispenser.State, DispenserState::Delivering);
    EXPECT_NE(dispenser.State, DispenserState::AwaitingConfirmation);
    EXPECT_EQ(dispenser.Volume, 120U);
    const auto receipts = OfType(JsonOf(result), "receipt");
    ASSERT_EQ(receipts.size(), 1U) << result.Out;
    EXPECT_EQ(receipts[0]["volume"].NumberText, "1.20") << result.Out;
    EXPECT_EQ(receipts[0]["money"].NumberText, "60.00");
    EXPECT_EQ(receipts[0]["state"].String(), "closed");
    EXPECT_EQ(receipts[0]["flags"].Array().size(), 0U) << result.Out;
}

struct QuirkCase {
    const char* Name;
    sim::Quirk Quirk;
    std::vector<std::string> Flags;  // the receipt's
};

class DispenserQuirk : public ::testing::TestWithParam<QuirkCase> {};

// Dispensers that differ from the plain one: a counter that restarts from 0 as the delivery
// begins (before, its difference taken modulo 10^8 gave 999,520.96 l and money wrapped at 32
// bits), one armed by the nozzle confirmation rather than the start. The receipt is the
// dispenser's own report, with exact money, and a counter that went back is flagged.
TEST_P(DispenserQuirk, TheReceiptIsWhatWasDelivered) {
    SimulatedLine line({1});
    ASSERT_EQ(line->SetQuirk(1, GetParam().Quirk, true), sim::Error::None);
    ASSERT_EQ(line->SetTotalizer(1, 2, 99952000), sim::Error::None);
    ASSERT_EQ(line->LiftNozzle(1, 2), sim::Error::None);
    const auto result = RunTrivex({"--json", "deliver", "--line", line.Line(), "--nozzle", "2",
                                   "--litres", "19.02", "--price", "52.50"});
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto dispenser = line.Snapshot(1);
    EXPECT_EQ(dispenser.Deliveries, 1U);
    EXPECT_EQ(dispenser.Volume, 1902U);
    const auto receipts = OfType(JsonOf(result), "receipt");
    ASSERT_EQ(receipts.size(), 1U) << result.Out;
    EXPECT_EQ(receipts[0]["volume"].NumberText, "19.02") << result.Out;
    EXPECT_EQ(receipts[0]["money"].NumberText, "998.55") << result.Out;
    EXPECT_EQ(receipts[0]["source"].String(), "report") << result.Out;
    std::vector<std::string> flags;
    for (const auto& flag : receipts[0]["flags"].Array()) {
        flags.push_back(flag.String());
    }
    EXPECT_EQ(flags, GetParam().Flags) << result.Out;
}

INSTANTIATE_TEST_SUITE_P(
    Quirks, DispenserQuirk,
    ::testing::Values(QuirkCase{"CounterRestarts", sim::Quirk::CounterRestart, {"counter_back"}},
                      QuirkCase{"ArmedByTheConfirmation", sim::Quirk::ArmsOnConfirmation, {}}),
    [](const auto& each) { return std::string(each.param.Name); });

// Another dispenser's frame naming nozzle 3 comes ahead of an answer while the customer
// holds nozzle 1, and another's "delivery done" of 77.77 l during the delivery. Before,
// deliver without --nozzle set the price of grade 3, preset and started nozzle 3.
TEST(SaleLineTest, AnotherDispensersNozzleIsNotTheCustomers) {
    SimulatedLine line({1}, 1.0);  // 40 l/min: the 2.00 l take 3 s
    ASSERT_EQ(line->LiftNozzle(1, 1), sim::Error::None);
    std::thread other([&] {
        // After the dispenser has named its nozzle to the first poll.
        if (WaitFor([&] { return line->Stats().Requests[1] >= 1; })) {
            line->InjectForeign({protocol::ansNozzleId, 0, protocol::kNozzleCharacters[2]});
        }
        if (WaitFor([&] { return line.Snapshot(1).State == DispenserState::Delivering; })) {
            line->InjectForeign({protocol::ansDone, 0x77, 0x77});
        }
    });
    const auto result =
        RunTrivex({"--json", "deliver", "--line", line.Line(), "--litres", "2", "--price", "50"});
    other.join();
    ASSERT_EQ(result.ExitCode, 0) << Explain(result);
    const auto receipts = OfType(JsonOf(result), "receipt");
    ASSERT_EQ(receipts.size(), 1U) << result.Out;
    EXPECT_EQ(receipts[0]["nozzle"].Number(), 1.0);
    EXPECT_EQ(receipts[0]["volume"].NumberText, "2.00");
    EXPECT_EQ(result.Out.find("77.77"), std::string::npos) << result.Out;
    const auto dispenser = line.Snapshot(1);
    EXPECT_EQ(dispenser.DeliveryNozzle, 1U);
    EXPECT_EQ(dispenser.Prices[2], 0U) << "grade 3's price was set";
    EXPECT_EQ(dispenser.Prices[0], 5000U);
}

// Another dispenser's "delivery done" ahead of an idle dispenser's answer. Before, close
// printed its 77.77 l and sent the confirmation.
TEST(SaleLineTest, CloseOnAnIdleDispenserIgnoresAnotherDispensersReport) {
    SimulatedLine line({1, 2});
    line->InjectForeign({protocol::ansDone, 0x77, 0x77});
    const auto result = RunTrivex({"--json", "close", "--line", line.Line(), "--address", "1"});
    EXPECT_EQ(result.ExitCode, 1) << Explain(result);
    EXPECT_EQ(result.Out.find("77.77"), std::string::npos) << result.Out;
    EXPECT_NE(result.Err.find("has not seen the delivery's figures"), std::string::npos)
        << result.Err;
    EXPECT_GE(line->Stats().Faults[static_cast<std::size_t>(sim::FaultKind::OtherAddress)], 1U);
}

// Dispenser 2's running figure ahead of idle dispenser 1's answer, in status and monitor.
// Before, both showed dispenser 2's 12.34 l on dispenser 1.
TEST(SaleLineTest, StatusAndMonitorShowNoDispensersFigureOnAnother) {
    SimulatedLine line({1, 2});
    const std::array<uint8_t, 3> running{static_cast<uint8_t>(protocol::ansVolume + 0), 0x12, 0x34};
    line->InjectForeign(running);
    const auto status = RunTrivex(
        {"--json", "status", "--line", line.Line(), "--addresses", "1,2", "--polls", "2"});
    ASSERT_EQ(status.ExitCode, 0) << Explain(status);
    const auto states = OfType(JsonOf(status), "status");
    ASSERT_EQ(states.size(), 2U) << status.Out;
    for (const auto& state : states) {
        EXPECT_TRUE(state["volume"].IsNull()) << status.Out;
        EXPECT_EQ(state["state"].String(), "idle");
    }

    line->InjectForeign(running);
    const auto monitor = RunTrivex({"--json", "monitor", "--line", line.Line(), "--addresses",
                                    "1,2", "--count", "3", "--interval-ms", "0"});
    ASSERT_EQ(monitor.ExitCode, 0) << Explain(monitor);
    const auto rows = OfType(JsonOf(monitor), "monitor");
    ASSERT_EQ(rows.size(), 6U) << monitor.Out;
    for (const auto& row : rows) {
        EXPECT_TRUE(row["volume"].IsNull()) << monitor.Out;
    }
    EXPECT_GE(line->Stats().Faults[static_cast<std::size_t>(sim::FaultKind::OtherAddress)], 2U);
}

}  // namespace
}  // namespace trivex::cli::testing
