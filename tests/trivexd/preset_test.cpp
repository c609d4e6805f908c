// Sales whose dispenser loses its preset, against simulated dispensers on a real
// pseudo-terminal: the service sends the preset again when it sees the loss before the
// start, and stops and flags a delivery that runs past its preset when it could not see it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "cents.h"
#include "engine_fixture.h"
#include "trivexd/figures.h"

namespace trivex::station::testing {
namespace {

// The most volume (hundredths) a money preset buys at the price, as the dispenser counts.
int64_t VolumeBought(int64_t price, int64_t money) { return (money * 100 + 49) / price; }

struct PresetCase {
    const char* Name;
    sim::PresetFault Fault;
    int Nozzle;
    std::optional<double> Volume;
    std::optional<double> Money;
    int64_t Price;  // of the nozzle's grade, hundredths
};

class LostPreset : public EngineTest, public ::testing::WithParamInterface<PresetCase> {
protected:
    // Lifts the nozzle, authorises the sale and waits until the dispenser has finished or
    // run two litres past the preset's limit; the sale's id.
    uint64_t SellUntilEnded(const PresetCase& c, int64_t limit) {
        EXPECT_EQ(Simulator->SetTotalizer(1, static_cast<unsigned>(c.Nozzle), 500000),
                  sim::Error::None);
        EXPECT_EQ(Simulator->LiftNozzle(1, static_cast<unsigned>(c.Nozzle)), sim::Error::None);
        WaitForDispenser(1, [&](const nlohmann::json& d) {
            return d["state"] == "calling" && d["nozzle"] == c.Nozzle;
        });
        EXPECT_EQ(Simulator->SetPresetFault(1, c.Fault), sim::Error::None);
        AuthoriseRequest request;
        request.Nozzle = c.Nozzle;
        request.Volume = c.Volume;
        request.Money = c.Money;
        request.IdempotencyKey = c.Name;
        const auto made = Station->Authorise(1, 1, request);
        EXPECT_TRUE(made.Created);
        WaitForDispenser(1, [&](const nlohmann::json& d) {
            return d["state"] == "finished" ||
                   (d["litres"].is_number() && Cents(d["litres"]) > limit + 200);
        });
        return made.Sale["id"].get<uint64_t>();
    }
};

// Reset right after acknowledging the preset: the check before the start sees the dispenser
// name its nozzle again and sends the preset once more; the delivery stops at the preset.
class PresetLostBeforeStart : public LostPreset {};

TEST_P(PresetLostBeforeStart, IsSentAgainAndTheDeliveryStopsAtIt) {
    const auto& c = GetParam();
    const int64_t limit = c.Volume ? std::llround(*c.Volume * 100)
                                   : VolumeBought(c.Price, std::llround(*c.Money * 100));
    const uint64_t id = SellUntilEnded(c, limit);
    const auto snapshot = Simulator->Snapshot(1);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->State, sim::DispenserState::AwaitingConfirmation);
    EXPECT_EQ(static_cast<int64_t>(snapshot->Volume), limit);

    WaitForSale(id, "finished");
    const auto closed = Station->Close(1, 1);
    EXPECT_EQ(Cents(closed["volume"]), limit);
    EXPECT_EQ(Cents(closed["money"]), DeliveryMoney(c.Price, limit));
    EXPECT_EQ(Cents(closed["totalizer_after"]) - Cents(closed["totalizer_before"]), limit);
    EXPECT_TRUE(closed["flags"].empty()) << closed.dump();
}

INSTANTIATE_TEST_SUITE_P(Presets, PresetLostBeforeStart,
                         ::testing::Values(PresetCase{"volume", sim::PresetFault::ResetAfterPreset,
                                                      1, 1.50, std::nullopt, 5690},
                                           PresetCase{"money", sim::PresetFault::ResetAfterPreset,
                                                      2, std::nullopt, 60.00, 5250}),
                         [](const auto& each) { return std::string(each.param.Name); });

// The dispenser drops the preset when it starts, which nothing before the start can see:
// the delivery runs past the preset, the service stops it at once and flags the sale, and
// the sale keeps what was truly delivered.
class PresetLostAtStart : public LostPreset {};

TEST_P(PresetLostAtStart, IsStoppedAndFlaggedWithTheTrueFigures) {
    const auto& c = GetParam();
    const int64_t limit = c.Volume ? std::llround(*c.Volume * 100)
                                   : VolumeBought(c.Price, std::llround(*c.Money * 100));
    const uint64_t id = SellUntilEnded(c, limit);
    // The dispenser's view shows the overrun before the sale's flag is in the journal.
    const auto flagged = WaitForSale(id, [](const nlohmann::json& sale) {
        const auto flags = sale.value("flags", nlohmann::json::array());
        return std::find(flags.begin(), flags.end(), "overran_preset") != flags.end();
    });
    EXPECT_NE(flagged["status"], "closed") << "flagged while it runs: " << flagged.dump();

    WaitForSale(id, "finished");
    const auto snapshot = Simulator->Snapshot(1);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->State, sim::DispenserState::AwaitingConfirmation);
    // Stopped by the service, far from the display limit an unlimited delivery runs to.
    EXPECT_GT(static_cast<int64_t>(snapshot->Volume), limit);
    EXPECT_LT(static_cast<int64_t>(snapshot->Volume), limit + 3000);

    const auto closed = Station->Close(1, 1);
    EXPECT_EQ(Cents(closed["volume"]), snapshot->Volume);
    EXPECT_EQ(Cents(closed["money"]), snapshot->Money);
    EXPECT_EQ(Cents(closed["totalizer_after"]) - Cents(closed["totalizer_before"]),
              snapshot->Volume);
    // The report stands; the counter moved further than a preset lets flow, so it is taken
    // for no volume and flagged, even where it agrees with the report.
    EXPECT_EQ(closed["source"], "report");
    EXPECT_EQ(closed["flags"], nlohmann::json({"overran_preset", "counter_jump"})) << closed.dump();
    EXPECT_EQ(Station->Sale(id), closed);
}

INSTANTIATE_TEST_SUITE_P(Presets, PresetLostAtStart,
                         ::testing::Values(PresetCase{"volume", sim::PresetFault::ForgetAtStart, 1,
                                                      1.50, std::nullopt, 5690},
                                           PresetCase{"money", sim::PresetFault::ForgetAtStart, 2,
                                                      std::nullopt, 60.00, 5250}),
                         [](const auto& each) { return std::string(each.param.Name); });

// Answers from another address carry figures of no dispenser here: a sale that ended at its
// preset is not taken to have run past it by them.
TEST_F(EngineTest, FiguresFromAnotherAddressDoNotCountAgainstThePreset) {
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 1; });
    AuthoriseRequest request;
    request.Nozzle = 1;
    request.Volume = 0.05;
    request.IdempotencyKey = "foreign";
    const uint64_t id = Station->Authorise(1, 1, request).Sale["id"].get<uint64_t>();
    WaitForSale(id, "finished");
    constexpr uint64_t kForeign = 8;  // answers to the polls of either dispenser
    for (uint64_t k = 0; k < kForeign; ++k) {
        Simulator->InjectOnce(sim::FaultKind::OtherAddress);
    }
    const auto index = static_cast<std::size_t>(sim::FaultKind::OtherAddress);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Simulator->Stats().Faults[index] < kForeign &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // between two looks
    }
    ASSERT_EQ(Simulator->Stats().Faults[index], kForeign);
    // Polls that met only another address's frames may have taken the dispenser for offline:
    // two more of its polls taken, then its view answering again.
    const uint64_t polled = Simulator->Stats().Requests[1];
    while (Simulator->Stats().Requests[1] < polled + 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // between two looks
    }
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["state"] == "finished"; });
    const auto closed = Station->Close(1, 1);
    EXPECT_EQ(Cents(closed["volume"]), 5);
    EXPECT_TRUE(closed["flags"].empty()) << closed.dump();
}

}  // namespace
}  // namespace trivex::station::testing
