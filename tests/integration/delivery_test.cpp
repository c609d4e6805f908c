// Whole deliveries as a host runs them, through the real line: prices, presets, the customer
// at the nozzle, start, polling until the dispenser reports the end, readout, confirmation.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/integration/wired_driver.h"

namespace trivex::integration {
namespace {

using namespace std::chrono_literals;

constexpr Milliseconds kDeliveryLimit = 30s;

struct Figures {
    uint32_t Volume = 0;  // hundredths
    uint32_t Money = 0;
};

sim::DispenserSnapshot SnapshotOf(WiredDriver& wired, uint32_t address) {
    const auto snapshot = wired.Sim().Snapshot(address);
    EXPECT_TRUE(snapshot.has_value());
    return snapshot.value_or(sim::DispenserSnapshot{});
}

Figures DriverFigures(WiredDriver& wired, uint32_t address) {
    double money = -1.0;
    const double volume = wired.Driver().GetDelivery(kChannel, address, money);
    return {Hundredths(volume), Hundredths(money)};
}

// Polls until the driver reports the dispenser idle; returns the volumes the driver held
// after each poll.
std::vector<uint32_t> PollUntilIdle(WiredDriver& wired, uint32_t address) {
    std::vector<uint32_t> volumes;
    const Clock::time_point until = Clock::now() + kDeliveryLimit;
    while (Clock::now() < until) {
        const uint16_t state = wired.Driver().PollStatus(kChannel, address);
        volumes.push_back(DriverFigures(wired, address).Volume);
        if (state == stIdle) {
            return volumes;
        }
        EXPECT_EQ(state & 0xF8U, stBusy) << "state byte " << state << " during the delivery";
    }
    ADD_FAILURE() << "the dispenser did not finish within " << kDeliveryLimit.count() << " ms";
    return volumes;
}

// As PollUntilIdle, on a line that loses answers now and then: a failed poll (ESerialIO) is
// polled again, as a host does.
void PollUntilIdleThroughFailures(WiredDriver& wired, uint32_t address) {
    const Clock::time_point until = Clock::now() + kDeliveryLimit;
    while (Clock::now() < until) {
        try {
            if (wired.Driver().PollStatus(kChannel, address) == stIdle) {
                return;
            }
        } catch (const ESerialIO&) {
        }
    }
    ADD_FAILURE() << "the dispenser did not finish within " << kDeliveryLimit.count() << " ms";
}

// Polls until the driver sees the dispenser calling with the nozzle.
void PollUntilCalling(WiredDriver& wired, uint32_t address, uint32_t nozzle) {
    const auto calling = static_cast<uint16_t>(stCalling + nozzle);
    for (int poll = 0; poll < 40; ++poll) {
        if (wired.Driver().PollStatus(kChannel, address) == calling) {
            return;
        }
    }
    ADD_FAILURE() << "the dispenser did not turn calling with nozzle " << nozzle;
}

// The ended delivery as the driver and the dispenser show it: the driver's figures equal the
// dispenser's, CloseDelivery hands over the same and confirms, the customer hangs up.
Figures ConfirmAndHangUp(WiredDriver& wired, uint32_t address) {
    const sim::DispenserSnapshot ended = SnapshotOf(wired, address);
    EXPECT_EQ(ended.State, sim::DispenserState::AwaitingConfirmation);
    const Figures figures = DriverFigures(wired, address);
    EXPECT_EQ(figures.Volume, ended.Volume);
    EXPECT_EQ(figures.Money, ended.Money);
    const auto reported = wired.Sim().ReportedVolumes(address);
    EXPECT_FALSE(reported.empty());
    if (!reported.empty()) {
        EXPECT_EQ(reported.back(), (sim::ReportedVolume{ended.Volume, true}));
    }

    double volume = -1.0;
    double money = -1.0;
    wired.Driver().CloseDelivery(kChannel, address, volume, money);
    EXPECT_EQ(Hundredths(volume), ended.Volume);
    EXPECT_EQ(Hundredths(money), ended.Money);
    EXPECT_EQ(wired.Driver().PollStatus(kChannel, address), stIdle);  // cleared
    EXPECT_EQ(SnapshotOf(wired, address).State, sim::DispenserState::NozzleLifted);

    EXPECT_EQ(wired.Sim().HangUp(address), sim::Error::None);
    EXPECT_EQ(wired.Driver().PollStatus(kChannel, address), stIdle);
    EXPECT_EQ(SnapshotOf(wired, address).State, sim::DispenserState::Idle);
    return figures;
}

// A volume-preset delivery on the nozzle; the price of its grade must be set already.
Figures DeliverVolume(WiredDriver& wired, uint32_t address, uint32_t nozzle, double litres) {
    TDZ47& driver = wired.Driver();
    driver.PresetVolume(kChannel, address, nozzle, 0, litres);
    EXPECT_EQ(driver.GetLinkMode(kChannel), 1U);
    const sim::DispenserSnapshot preset = SnapshotOf(wired, address);
    EXPECT_EQ(preset.Preset, sim::PresetKind::Volume);
    EXPECT_EQ(preset.PresetValue, Hundredths(litres));

    EXPECT_EQ(wired.Sim().LiftNozzle(address, nozzle), sim::Error::None);
    driver.StartDispenser(kChannel, address, static_cast<int32_t>(nozzle), 0);
    const std::vector<uint32_t> volumes = PollUntilIdle(wired, address);
    EXPECT_TRUE(std::is_sorted(volumes.begin(), volumes.end()));
    EXPECT_EQ(SnapshotOf(wired, address).Volume, Hundredths(litres));
    return ConfirmAndHangUp(wired, address);
}

TEST(Delivery, VolumePresetRunsToThePresetAndIsPricedAtTheNozzlesGrade) {
    WiredDriver wired;
    TDZ47& driver = wired.Driver();
    driver.SetPrice(kChannel, kAddress, 1, 0, 0, 11.11);
    driver.SetPrice(kChannel, kAddress, 2, 0, 0, 52.37);
    const sim::DispenserSnapshot priced = SnapshotOf(wired, kAddress);
    EXPECT_EQ(priced.Prices[0], 1111U);
    EXPECT_EQ(priced.Prices[1], 5237U);

    const Figures figures = DeliverVolume(wired, kAddress, 2, 4.56);
    EXPECT_EQ(figures.Volume, 456U);
    EXPECT_EQ(figures.Money, (5237U * 456U + 50U) / 100U);
    const sim::DispenserSnapshot after = SnapshotOf(wired, kAddress);
    EXPECT_EQ(after.DeliveryNozzle, 2U);
    EXPECT_EQ(after.DeliveryPrice, 5237U);
    EXPECT_EQ(after.Deliveries, 1U);
    // The other dispenser on the line saw nothing but its init.
    EXPECT_EQ(wired.Sim().Stats().Requests[2], 1U);
}

TEST(Delivery, MoneyPresetStopsAtTheLastVolumeNotAboveTheAmount) {
    WiredDriver wired;
    TDZ47& driver = wired.Driver();
    constexpr uint32_t kNozzle = 3;
    // The customer lifts the nozzle first; the host sees the dispenser calling.
    ASSERT_EQ(wired.Sim().LiftNozzle(kAddress, kNozzle), sim::Error::None);
    PollUntilCalling(wired, kAddress, kNozzle);

    driver.SetPrice(kChannel, kAddress, kNozzle, 0, 0, 48.90);
    driver.PresetMoney(kChannel, kAddress, kNozzle, 0, 123.45);
    const sim::DispenserSnapshot preset = SnapshotOf(wired, kAddress);
    EXPECT_EQ(preset.Preset, sim::PresetKind::Money);
    EXPECT_EQ(preset.PresetValue, 12345U);  // both frames together
    EXPECT_EQ(preset.Prices[kNozzle - 1], 4890U);

    driver.StartDispenser(kChannel, kAddress, static_cast<int32_t>(kNozzle), 0);
    PollUntilIdle(wired, kAddress);
    const Figures figures = ConfirmAndHangUp(wired, kAddress);
    // The customer never pays more than the preset: one more hundredth would.
    EXPECT_LE(figures.Money, 12345U);
    EXPECT_GT((4890U * (figures.Volume + 1U) + 50U) / 100U, 12345U);
}

TEST(Delivery, StopMidDeliveryEndsAtTheDispensersFigure) {
    WiredDriver wired;
    TDZ47& driver = wired.Driver();
    constexpr uint32_t kNozzle = 1;
    driver.SetPrice(kChannel, kAddress, kNozzle, 0, 0, 9.99);
    ASSERT_EQ(wired.Sim().LiftNozzle(kAddress, kNozzle), sim::Error::None);
    driver.StartDispenser(kChannel, kAddress, static_cast<int32_t>(kNozzle), 0);  // no preset

    // Wait until the driver has seen the volume grow twice.
    std::vector<uint32_t> growing;
    const Clock::time_point until = Clock::now() + kDeliveryLimit;
    while (growing.size() < 3 && Clock::now() < until) {
        EXPECT_EQ(driver.PollStatus(kChannel, kAddress), stBusy + kNozzle);
        const uint32_t volume = DriverFigures(wired, kAddress).Volume;
        if (growing.empty() || volume > growing.back()) {
            growing.push_back(volume);
        }
    }
    ASSERT_EQ(growing.size(), 3U) << "the volume did not grow";

    EXPECT_EQ(driver.StopDispenser(kChannel, kAddress, 0), 0U);
    const sim::DispenserSnapshot stopped = SnapshotOf(wired, kAddress);
    EXPECT_EQ(stopped.State, sim::DispenserState::AwaitingConfirmation);
    EXPECT_GE(stopped.Volume, growing.back());
    EXPECT_LT(stopped.Volume, sim::kMaxVolume);

    PollUntilIdle(wired, kAddress);
    const Figures figures = ConfirmAndHangUp(wired, kAddress);
    EXPECT_EQ(figures.Volume, stopped.Volume);
    EXPECT_EQ(figures.Money, (999U * stopped.Volume + 50U) / 100U);
}

TEST(Delivery, OnANoisyLineTheDriverStillEndsWithTheDispensersFigures) {
    WiredDriver wired;
    TDZ47& driver = wired.Driver();
    constexpr uint32_t kNozzle = 5;
    driver.SetPrice(kChannel, kAddress, kNozzle, 0, 0, 33.33);
    driver.PresetVolume(kChannel, kAddress, kNozzle, 0, 17.89);
    ASSERT_EQ(wired.Sim().LiftNozzle(kAddress, kNozzle), sim::Error::None);
    driver.StartDispenser(kChannel, kAddress, static_cast<int32_t>(kNozzle), 0);

    // While it flows, answers are lost, corrupted or cut short; the final volume, which the
    // dispenser reports once, is among the answers that may be hit.
    for (const sim::FaultKind kind :
         {sim::FaultKind::NoAnswer, sim::FaultKind::BadCrc, sim::FaultKind::Short}) {
        ASSERT_EQ(wired.Sim().SetFault(kind, 0.1), sim::Error::None);
    }
    wired.Sim().InjectOnce(sim::FaultKind::BadCrc);
    PollUntilIdleThroughFailures(wired, kAddress);
    for (const sim::FaultKind kind :
         {sim::FaultKind::NoAnswer, sim::FaultKind::BadCrc, sim::FaultKind::Short}) {
        ASSERT_EQ(wired.Sim().SetFault(kind, 0.0), sim::Error::None);
    }
    EXPECT_GE(wired.Health().RecoveredByRetry, 1U);

    const Figures figures = ConfirmAndHangUp(wired, kAddress);
    EXPECT_EQ(figures.Volume, 1789U);
    EXPECT_EQ(figures.Money, (3333U * 1789U + 50U) / 100U);
}

TEST(Delivery, TotalsGrowByWhatWasDeliveredOnTheirNozzleOnly) {
    WiredDriver wired;
    TDZ47& driver = wired.Driver();
    constexpr uint32_t kNozzle = 4;
    ASSERT_EQ(wired.Sim().SetTotalizer(kAddress, kNozzle, 12'345'678U), sim::Error::None);
    ASSERT_EQ(wired.Sim().SetTotalizer(kAddress, 2, 777U), sim::Error::None);

    auto readTotals = [&driver](uint32_t nozzle) {
        double total = -1.0;
        double money = -1.0;
        driver.ReadTotals(kChannel, kAddress, nozzle, total, money, 0, 0);
        EXPECT_EQ(money, 0.0);
        return total;
    };
    // The totalizer is handed over as the dispenser counts it, in hundredths of a litre.
    EXPECT_EQ(readTotals(kNozzle), 12'345'678.0);
    EXPECT_EQ(readTotals(2), 777.0);

    driver.SetPrice(kChannel, kAddress, kNozzle, 0, 0, 1.00);
    const Figures first = DeliverVolume(wired, kAddress, kNozzle, 3.00);
    const Figures second = DeliverVolume(wired, kAddress, kNozzle, 2.50);
    ASSERT_EQ(first.Volume + second.Volume, 550U);

    EXPECT_EQ(readTotals(kNozzle), 12'345'678.0 + 550.0);
    EXPECT_EQ(readTotals(2), 777.0);
    EXPECT_EQ(SnapshotOf(wired, kAddress).Totalizers[kNozzle - 1], 12'345'678U + 550U);
}

}  // namespace
}  // namespace trivex::integration
