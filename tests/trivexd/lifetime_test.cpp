// Sales that meet the ways real dispensers differ, and authorisations that no delivery
// follows, against simulated dispensers on a real pseudo-terminal: a preset's acknowledgement
// given again after the start, a counter that restarts, an authorise on an idle pump held
// until the customer lifts, and an authorisation that expires, with and without a restart.
#include <gtest/gtest.h>

#include <cmath>

#include "cents.h"
#include "engine_fixture.h"
#include "trivexd/figures.h"

namespace trivex::station::testing {
namespace {

// The sale is finished only once the dispenser is, and closes with what it delivered.
nlohmann::json CloseAndCompare(Engine& station, sim::Simulator& simulator, uint64_t id) {
    const auto snapshot = simulator.Snapshot(1);
    EXPECT_EQ(snapshot->State, sim::DispenserState::AwaitingConfirmation)
        << "the sale finished while the dispenser is " << sim::StateName(snapshot->State);
    auto closed = station.Close(1, 1);
    EXPECT_EQ(closed["id"], id);
    EXPECT_EQ(Cents(closed["volume"]), snapshot->Volume) << closed.dump();
    EXPECT_EQ(Cents(closed["money"]), snapshot->Money) << closed.dump();
    return closed;
}

class Quirks : public EngineTest {};

// The dispenser repeats a money preset's frame as its acknowledgement (code 0xF0 + digit, a
// "delivery done" code) and gives it again for the first poll after the start: it is the
// preset's, not a final figure, and the sale follows the delivery to its end.
TEST_F(Quirks, APresetsLateAcknowledgementIsNoFinalFigure) {
    ASSERT_EQ(Simulator->SetQuirk(1, sim::Quirk::LatePresetAck, true), sim::Error::None);
    ASSERT_EQ(Simulator->SetTotalizer(1, 1, 300000), sim::Error::None);
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 1; });
    const auto made = Station->Authorise(1, 1, Request(1, std::nullopt, 60.00, "late-ack"));
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    WaitForSale(id, "finished");
    const auto closed = CloseAndCompare(*Station, *Simulator, id);
    EXPECT_EQ(Cents(closed["volume"]), (6000 * 100 + 49) / 5690);  // 1.05 l for 59.75
    EXPECT_EQ(closed["source"], "report");
    EXPECT_TRUE(closed["flags"].empty()) << closed.dump();
}

// The counter of the nozzle restarts from 0 as the delivery begins: the difference of the
// readings is no volume; the dispenser's own report stands, the counter is flagged, and the
// money is exact.
TEST_F(Quirks, ACounterThatRestartedIsFlaggedAndNeverAVolume) {
    ASSERT_EQ(Simulator->SetQuirk(1, sim::Quirk::CounterRestart, true), sim::Error::None);
    ASSERT_EQ(Simulator->SetTotalizer(1, 2, 99952000), sim::Error::None);
    ASSERT_EQ(Simulator->LiftNozzle(1, 2), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 2; });
    const auto made = Station->Authorise(1, 1, Request(2, 19.02, std::nullopt, "restart"));
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    WaitForSale(id, "finished");
    const auto closed = CloseAndCompare(*Station, *Simulator, id);
    EXPECT_EQ(Cents(closed["volume"]), 1902);
    EXPECT_EQ(Cents(closed["money"]), DeliveryMoney(5250, 1902));
    EXPECT_EQ(closed["source"], "report");
    EXPECT_EQ(closed["flags"], nlohmann::json({"counter_back"})) << closed.dump();
    EXPECT_EQ(Cents(closed["totalizer_after"]), 1902);
}

TEST(Money, IsExactBeyondThirtyTwoBits) {
    // Outside the driver money is whole hundredths in 64 bits: never wrapped.
    EXPECT_EQ(DeliveryMoney(5500, 95408800), 5247484000);
    EXPECT_EQ(DeliveryMoney(214748, 99999), 214745853);
}

// An authorise on an idle pump is accepted and held: nothing goes to the dispenser until the
// customer lifts the sale's nozzle, then the sale starts and runs to its preset.
TEST_F(EngineTest, APrepayIsHeldUntilTheCustomerLifts) {
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["state"] == "idle"; });
    const auto made = Station->Authorise(1, 1, Request(2, 1.50, std::nullopt, "prepay"));
    EXPECT_TRUE(made.Created);
    EXPECT_EQ(made.Sale["status"], "authorised");
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    EXPECT_EQ(Station->Dispenser(1, 1)["sale_id"], id);
    EXPECT_EQ(Simulator->Snapshot(1)->Preset, sim::PresetKind::None);
    EXPECT_EQ(Simulator->Snapshot(1)->State, sim::DispenserState::Idle);
    // The dispenser holds one sale at a time: a second is refused, naming the first.
    try {
        (void)Station->Authorise(1, 1, Request(1, 1.00, std::nullopt, "second"));
        ADD_FAILURE() << "a second sale was authorised";
    } catch (const Problem& problem) {
        EXPECT_EQ(problem.Kind, ErrorKind::WrongState);
        EXPECT_NE(problem.Detail.find("sale " + std::to_string(id)), std::string::npos)
            << problem.Detail;
    }
    // Another nozzle lifted does not start it.
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["state"] == "calling"; });
    EXPECT_EQ(Simulator->Snapshot(1)->State, sim::DispenserState::NozzleLifted);
    ASSERT_EQ(Simulator->HangUp(1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["state"] == "idle"; });
    ASSERT_EQ(Simulator->LiftNozzle(1, 2), sim::Error::None);
    WaitForSale(id, "finished");
    const auto closed = CloseAndCompare(*Station, *Simulator, id);
    EXPECT_EQ(Cents(closed["volume"]), 150);
    EXPECT_TRUE(closed["flags"].empty()) << closed.dump();
}

struct Expiry {
    const char* Name;
    bool Restart;  // the service restarts while the authorisation waits
};

class Expiring : public EngineTest, public ::testing::WithParamInterface<Expiry> {
protected:
    void SetUp() override {
        HeadConfig = "authorisation_timeout_s = 2\n";
        EngineTest::SetUp();
    }
};

// No delivery follows: the sale ends as expired, billing nothing, and the dispenser is left
// without the authorisation; a restart in between does not reset the time.
TEST_P(Expiring, AnAuthorisationNoDeliveryFollowsExpires) {
    ASSERT_EQ(Simulator->SetTotalizer(1, 1, 1000), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["state"] == "idle"; });
    const auto made = Station->Authorise(1, 1, Request(1, 2.00, std::nullopt, "expiring"));
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    if (GetParam().Restart) {
        StopEngine();
        StartEngine();
        EXPECT_EQ(Station->Sale(id)["status"], "authorised");
    }
    const auto expired = WaitForSale(id, "expired");
    EXPECT_EQ(Cents(expired["volume"]), 0);
    EXPECT_EQ(Cents(expired["money"]), 0);
    // Its end and its time are one change: the last of its states is the expiry, with its time.
    const auto& states = expired.at("states");
    ASSERT_FALSE(states.empty()) << expired.dump();
    EXPECT_EQ(states.back().at("state"), "expired") << expired.dump();
    EXPECT_FALSE(states.back().at("at").get<std::string>().empty()) << expired.dump();
    EXPECT_TRUE(Station->Dispenser(1, 1)["sale_id"].is_null());
    // The customer lifting now gets nothing started.
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["state"] == "calling"; });
    EXPECT_EQ(Simulator->Snapshot(1)->State, sim::DispenserState::NozzleLifted);
    EXPECT_EQ(Simulator->Snapshot(1)->Deliveries, 0U);
}

INSTANTIATE_TEST_SUITE_P(Authorisations, Expiring,
                         ::testing::Values(Expiry{"waiting", false}, Expiry{"restarted", true}),
                         [](const auto& each) { return std::string(each.param.Name); });

}  // namespace
}  // namespace trivex::station::testing
