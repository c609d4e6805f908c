// The dispenser model on its own, with an explicit clock, for the arithmetic and the rules
// that the line tests cannot pin down exactly in time.
#include "simulator/dispenser.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace trivex::sim {
namespace {

using std::chrono::milliseconds;

Request Make(RequestKind kind, uint8_t index = 0, uint32_t value = 0, uint8_t mask = 0) {
    Request request;
    request.Kind = kind;
    request.Address = 1;
    request.Index = index;
    request.Value = value;
    request.Mask = mask;
    request.Data = {0x31, 0, 0, 0};
    return request;
}

// Answer data bytes d2 d3 d4.
std::array<uint8_t, 3> Data(const Answer& answer) {
    return {answer.Frame[2], answer.Frame[3], answer.Frame[4]};
}

class DispenserModel : public testing::Test {
protected:
    static constexpr double kFlow = 100.0;  // hundredths of a litre per second

    [[nodiscard]] Clock::time_point T(int ms) const { return FStart + milliseconds(ms); }

    // Polls and commits, as a clean answer on the line does.
    Answer Poll(int ms) {
        Answer answer = FDispenser.Handle(Make(RequestKind::Poll), T(ms));
        FDispenser.Commit(answer);
        return answer;
    }
    void SetPrice(unsigned grade, uint32_t price, int ms = 0) {
        FDispenser.Handle(Make(RequestKind::PricePreface), T(ms));
        FDispenser.Handle(Make(RequestKind::PriceValue, static_cast<uint8_t>(grade), price), T(ms));
    }

    Clock::time_point FStart = Clock::now();
    Dispenser FDispenser{1, kFlow};
};

TEST_F(DispenserModel, FlowsAtTheRateAndStopsExactlyAtTheVolumePreset) {
    FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 250), T(0));
    FDispenser.Handle(Make(RequestKind::Start), T(0));
    ASSERT_TRUE(FDispenser.LiftNozzle(2, T(1000)));
    EXPECT_EQ(Data(Poll(1000)), (std::array<uint8_t, 3>{0xE0, 0x00, 0x00}));
    EXPECT_EQ(Data(Poll(2234)), (std::array<uint8_t, 3>{0xE0, 0x01, 0x23}));  // 1.234 s
    // 2.5 s of flow reach the preset: one running answer with the final figure, then 0xF0.
    EXPECT_EQ(Data(Poll(9000)), (std::array<uint8_t, 3>{0xE0, 0x02, 0x50}));
    EXPECT_EQ(Data(Poll(9100)), (std::array<uint8_t, 3>{0xF0, 0x02, 0x50}));
    EXPECT_EQ(Data(Poll(9200)), (std::array<uint8_t, 3>{0xF0, 0x02, 0x50}));
    const DispenserSnapshot s = FDispenser.Snapshot();
    EXPECT_EQ(s.State, DispenserState::AwaitingConfirmation);
    EXPECT_EQ(s.Volume, 250U);
    EXPECT_EQ(s.Totalizers[1], 250U);
    EXPECT_EQ(s.Preset, PresetKind::None);
}

// The money preset stops at the last volume whose money does not exceed the preset, so the
// customer never pays more than prepaid; the check searches that volume by brute force
// rather than by the model's formula. Price 0 never reaches any amount: the display limit.
TEST_F(DispenserModel, MoneyPresetStopsAtTheLastVolumeNotAboveIt) {
    struct Case {
        uint32_t Price;
        uint32_t Money;
    };
    const auto cases = std::to_array<Case>({{5690, 60000},
                                            {4550, 1000},
                                            {100, 1},
                                            {100, 12345},
                                            {9999, 1},
                                            {1, 100},
                                            {4999, 2500},
                                            {3333, 9999},
                                            {7, 70},
                                            {5690, 0},
                                            {10, 0},
                                            {100, 999999},
                                            {0, 1000}});
    auto moneyOf = [](uint32_t price, uint32_t volume) {
        return static_cast<uint32_t>((uint64_t{price} * volume + 50U) / 100U);
    };
    for (const Case& c : cases) {
        Dispenser dispenser(1, 1e9);  // fast enough to hit any limit at once
        dispenser.Handle(Make(RequestKind::PricePreface), T(0));
        dispenser.Handle(Make(RequestKind::PriceValue, 3, c.Price), T(0));
        dispenser.Handle(Make(RequestKind::MoneyPreset, 0, c.Money % 100000U), T(0));
        dispenser.Handle(Make(RequestKind::MoneyWhole, 0, c.Money / 100U), T(0));
        dispenser.Handle(Make(RequestKind::Start), T(0));
        dispenser.LiftNozzle(3, T(0));
        dispenser.Advance(T(10));
        const DispenserSnapshot s = dispenser.Snapshot();
        uint32_t expected = 0;
        while (expected < kMaxVolume && moneyOf(c.Price, expected + 1U) <= c.Money) {
            ++expected;
        }
        SCOPED_TRACE("price " + std::to_string(c.Price) + " money " + std::to_string(c.Money));
        EXPECT_EQ(s.State, DispenserState::AwaitingConfirmation);
        EXPECT_EQ(s.Volume, expected);
        EXPECT_EQ(s.Money, moneyOf(c.Price, expected));
        EXPECT_LE(s.Money, c.Money);
        EXPECT_EQ(s.DeliveryPrice, c.Price);
    }
}

// The prepaid 600.00 at 56.90 a litre: 10.55 l would cost 600.30, so 10.54 l for 599.73.
TEST_F(DispenserModel, PrepaidAmountIsNeverExceeded) {
    SetPrice(1, 5690);
    FDispenser.Handle(Make(RequestKind::MoneyPreset, 0, 0), T(0));
    FDispenser.Handle(Make(RequestKind::MoneyWhole, 0, 600), T(0));
    FDispenser.Handle(Make(RequestKind::Start), T(0));
    ASSERT_TRUE(FDispenser.LiftNozzle(1, T(0)));
    // 10.54 l at 1 l per second.
    EXPECT_EQ(Data(Poll(10000)), (std::array<uint8_t, 3>{0xE0, 0x10, 0x00}));
    EXPECT_EQ(Data(Poll(20000)), (std::array<uint8_t, 3>{0xE0, 0x10, 0x54}));
    EXPECT_EQ(Data(Poll(20100)), (std::array<uint8_t, 3>{0xF0, 0x10, 0x54}));
    const DispenserSnapshot s = FDispenser.Snapshot();
    EXPECT_EQ(s.Volume, 1054U);
    EXPECT_EQ(s.Money, 59973U);
}

// Money presets come in two frames: 5 digits of hundredths, then whole units.
TEST_F(DispenserModel, MoneyPresetFramesCombine) {
    struct Case {
        uint32_t First{};
        std::optional<uint32_t> Whole;
        uint32_t Preset{};
    };
    const auto cases = std::to_array<Case>({{1234, std::nullopt, 1234},
                                            {1234, 12, 1234},
                                            {23456, 1234, 123456},
                                            {99, 9999, 999999},
                                            {0, 5, 500}});
    for (const Case& c : cases) {
        Dispenser dispenser(1, kFlow);
        dispenser.Handle(Make(RequestKind::MoneyPreset, 0, c.First), T(0));
        if (c.Whole) {
            dispenser.Handle(Make(RequestKind::MoneyWhole, 0, *c.Whole), T(0));
        }
        const DispenserSnapshot s = dispenser.Snapshot();
        EXPECT_EQ(s.Preset, PresetKind::Money);
        EXPECT_EQ(s.PresetValue, c.Preset) << c.First;
    }
}

// A one-shot report is given again until an answer carrying it is committed.
TEST_F(DispenserModel, OneShotReportsRepeatUntilCommitted) {
    ASSERT_TRUE(FDispenser.LiftNozzle(4, T(0)));
    for (int i = 0; i < 3; ++i) {
        const Answer faulted = FDispenser.Handle(Make(RequestKind::Poll), T(0));
        EXPECT_EQ(Data(faulted), (std::array<uint8_t, 3>{0xDD, 0x00, '4'}));
    }
    EXPECT_EQ(Data(Poll(0)), (std::array<uint8_t, 3>{0xDD, 0x00, '4'}));
    EXPECT_EQ(Data(Poll(0)), (std::array<uint8_t, 3>{0x07, 0x00, 0x00}));

    // The cleared report and the totals halves behave the same way.
    FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 5), T(0));
    FDispenser.Handle(Make(RequestKind::Start), T(0));
    Poll(1000);  // final running answer
    FDispenser.Handle(Make(RequestKind::Confirm, 0, 0, 0x0F), T(1000));
    EXPECT_EQ(FDispenser.Handle(Make(RequestKind::Poll), T(1000)).Frame[2], 0x7C);
    EXPECT_EQ(Poll(1000).Frame[2], 0x7C);
    EXPECT_EQ(Poll(1000).Frame[2], 0x07);

    FDispenser.SetTotalizer(4, 12345678);
    FDispenser.Handle(Make(RequestKind::Totals, 4), T(1000));
    EXPECT_EQ(Data(FDispenser.Handle(Make(RequestKind::Poll), T(1000))),
              (std::array<uint8_t, 3>{0xB7, 0x12, 0x34}));
    EXPECT_EQ(Data(Poll(1000)), (std::array<uint8_t, 3>{0xB7, 0x12, 0x34}));
    EXPECT_EQ(Data(FDispenser.Handle(Make(RequestKind::Poll), T(1000))),
              (std::array<uint8_t, 3>{0xB8, 0x56, 0x78}));
    EXPECT_EQ(Data(Poll(1000)), (std::array<uint8_t, 3>{0xB8, 0x56, 0x78}));
    EXPECT_EQ(Poll(1000).Frame[2], 0x07);
}

// An answer made before the state moved on does not consume the newer report.
TEST_F(DispenserModel, StaleCommitDoesNotConsumeANewerReport) {
    ASSERT_TRUE(FDispenser.LiftNozzle(1, T(0)));
    const Answer old = FDispenser.Handle(Make(RequestKind::Poll), T(0));
    ASSERT_TRUE(FDispenser.HangUp(T(0)));
    ASSERT_TRUE(FDispenser.LiftNozzle(2, T(0)));
    FDispenser.Commit(old);
    EXPECT_EQ(Data(Poll(0)), (std::array<uint8_t, 3>{0xDD, 0x00, '6'}));
}

TEST_F(DispenserModel, ConfirmationMasksCoverTheDeliveryNozzle) {
    struct Case {
        unsigned Nozzle;
        uint8_t Mask;
        bool Confirms;
    };
    const auto cases = std::to_array<Case>({{1, 0x0F, true},
                                            {1, 0x01, true},
                                            {1, 0x02, false},
                                            {3, 0x04, true},
                                            {3, 0x0B, false},
                                            {5, 0x0F, true},
                                            {5, 0x10, true},
                                            {5, 0x08, false},
                                            {2, 0x00, false}});
    for (const Case& c : cases) {
        Dispenser dispenser(1, kFlow);
        dispenser.Handle(Make(RequestKind::VolumePreset, 0, 1), T(0));
        dispenser.Handle(Make(RequestKind::Start), T(0));
        dispenser.LiftNozzle(c.Nozzle, T(0));
        dispenser.Advance(T(1000));
        dispenser.Handle(Make(RequestKind::Confirm, 0, 0, c.Mask), T(1000));
        EXPECT_EQ(dispenser.Snapshot().State,
                  c.Confirms ? DispenserState::NozzleLifted : DispenserState::AwaitingConfirmation)
            << "nozzle " << c.Nozzle << " mask " << int{c.Mask};
    }
}

TEST_F(DispenserModel, PriceNeedsItsPreface) {
    FDispenser.Handle(Make(RequestKind::PriceValue, 2, 4550), T(0));
    EXPECT_EQ(FDispenser.Snapshot().Prices[1], 0U);
    FDispenser.Handle(Make(RequestKind::PricePreface), T(0));
    FDispenser.Handle(Make(RequestKind::Poll), T(0));  // anything in between breaks the pair
    FDispenser.Handle(Make(RequestKind::PriceValue, 2, 4550), T(0));
    EXPECT_EQ(FDispenser.Snapshot().Prices[1], 0U);
    SetPrice(2, 4550);
    SetPrice(5, 9999);
    EXPECT_EQ(FDispenser.Snapshot().Prices, (std::array<uint32_t, kNozzles>{0, 4550, 0, 0, 9999}));
}

TEST_F(DispenserModel, CounterProgrammingAndWrap) {
    FDispenser.Handle(Make(RequestKind::CounterHigh, 3, 9999), T(0));
    FDispenser.Handle(Make(RequestKind::CounterLow, 3, 9900), T(0));
    EXPECT_EQ(FDispenser.Snapshot().Totalizers[2], 99999900U);
    // A low half alone keeps the counter's high digits.
    FDispenser.Handle(Make(RequestKind::CounterLow, 3, 9800), T(0));
    EXPECT_EQ(FDispenser.Snapshot().Totalizers[2], 99999800U);
    // 5.00 litres on nozzle 3 wrap the counter past 99 999 999.
    FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 500), T(0));
    FDispenser.Handle(Make(RequestKind::Start), T(0));
    FDispenser.LiftNozzle(3, T(0));
    FDispenser.Advance(T(10000));
    EXPECT_EQ(FDispenser.Snapshot().Totalizers[2], 300U);
    // Nozzle 5 has no counter: its deliveries leave every counter alone.
    Dispenser other(2, kFlow);
    other.Handle(Make(RequestKind::VolumePreset, 0, 100), T(0));
    other.Handle(Make(RequestKind::Start), T(0));
    other.LiftNozzle(5, T(0));
    other.Advance(T(10000));
    EXPECT_EQ(other.Snapshot().Volume, 100U);
    EXPECT_EQ(other.Snapshot().Totalizers, (std::array<uint32_t, kCounters>{}));
}

// Init (and power cycle) forget the host's transient orders, keep prices, counters and an
// unconfirmed delivery's figure.
TEST_F(DispenserModel, InitForgetsOrdersAndKeepsFigures) {
    SetPrice(1, 1000);
    FDispenser.SetTotalizer(1, 700);
    FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 1000), T(0));
    FDispenser.Handle(Make(RequestKind::Start), T(0));
    FDispenser.LiftNozzle(1, T(0));
    EXPECT_EQ(Data(Poll(1500)), (std::array<uint8_t, 3>{0xE0, 0x01, 0x50}));
    FDispenser.Handle(Make(RequestKind::Init), T(1500));
    DispenserSnapshot s = FDispenser.Snapshot();
    EXPECT_EQ(s.State, DispenserState::AwaitingConfirmation);
    EXPECT_EQ(s.Volume, 150U);
    EXPECT_EQ(s.Money, 1500U);  // 1.50 l at 10.00
    EXPECT_EQ(s.Totalizers[0], 850U);
    EXPECT_EQ(s.Prices[0], 1000U);
    EXPECT_EQ(Data(Poll(1600)), (std::array<uint8_t, 3>{0xE0, 0x01, 0x50}));
    EXPECT_EQ(Data(Poll(1700)), (std::array<uint8_t, 3>{0xF0, 0x01, 0x50}));

    // A new preset and start after init; init again before the nozzle is lifted.
    FDispenser.Handle(Make(RequestKind::Confirm, 0, 0, 0x0F), T(1800));
    FDispenser.HangUp(T(1800));
    FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 300), T(1800));
    FDispenser.Handle(Make(RequestKind::Start), T(1800));
    FDispenser.Handle(Make(RequestKind::Totals, 1), T(1800));
    FDispenser.Handle(Make(RequestKind::CounterHigh, 1, 42), T(1800));
    FDispenser.Handle(Make(RequestKind::Init), T(1800));
    s = FDispenser.Snapshot();
    EXPECT_EQ(s.State, DispenserState::Idle);
    EXPECT_EQ(s.Preset, PresetKind::None);
    EXPECT_EQ(Poll(1900).Frame[2], 0x00);  // neither 0x7C, nor totals, nor 0x7B
    FDispenser.Handle(Make(RequestKind::CounterLow, 1, 5), T(1900));
    EXPECT_EQ(FDispenser.Snapshot().Totalizers[0], 5U);  // the held high half is gone
    // A lifted nozzle identifies itself again after a power cycle.
    FDispenser.LiftNozzle(2, T(2000));
    Poll(2000);
    FDispenser.PowerCycle(T(2000));
    EXPECT_EQ(Data(Poll(2100)), (std::array<uint8_t, 3>{0xDD, 0x00, '6'}));
}

TEST_F(DispenserModel, StartWithoutPresetRunsToTheDisplayLimit) {
    FDispenser.Handle(Make(RequestKind::Start), T(0));
    EXPECT_EQ(Poll(0).Frame[2], 0x7B);
    FDispenser.LiftNozzle(1, T(0));
    FDispenser.Advance(T(999000));  // 999 s at 1 l/s
    EXPECT_EQ(FDispenser.Snapshot().State, DispenserState::Delivering);
    FDispenser.Advance(T(1001000));
    EXPECT_EQ(FDispenser.Snapshot().Volume, kMaxVolume);
    EXPECT_EQ(FDispenser.Snapshot().State, DispenserState::AwaitingConfirmation);
}

// Reset after the preset: once, after the preset's last frame (a money preset's second), as
// a power cycle (the lifted nozzle names itself again). Forget at start: every start.
TEST_F(DispenserModel, PresetFaultsLoseThePreset) {
    FDispenser.LiftNozzle(1, T(0));
    Poll(0);
    FDispenser.SetPresetFault(PresetFault::ResetAfterPreset);
    FDispenser.Handle(Make(RequestKind::MoneyPreset, 0, 1234), T(0));
    EXPECT_EQ(FDispenser.Snapshot().Preset, PresetKind::Money);  // the first frame is kept
    FDispenser.Handle(Make(RequestKind::MoneyWhole, 0, 12), T(0));
    EXPECT_EQ(FDispenser.Snapshot().Preset, PresetKind::None);
    EXPECT_EQ(Data(Poll(0)), (std::array<uint8_t, 3>{0xDD, 0x00, '2'}));
    FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 250), T(0));  // the fault is spent
    EXPECT_EQ(FDispenser.Snapshot().PresetValue, 250U);

    FDispenser.SetPresetFault(PresetFault::ForgetAtStart);
    for (int k = 0; k < 2; ++k) {
        const int at = k * 2000000;
        FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 250), T(at));
        FDispenser.Handle(Make(RequestKind::Start), T(at));
        FDispenser.Advance(T(at + 1000000));  // far past 2.50 l: up to the display limit
        EXPECT_EQ(FDispenser.Snapshot().Volume, kMaxVolume);
        FDispenser.Handle(Make(RequestKind::Confirm, 0, 0, kAllNozzlesMask), T(at + 1000000));
        Poll(at + 1000000);
    }
    FDispenser.SetPresetFault(PresetFault::None);
    FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 250), T(5000000));
    FDispenser.Handle(Make(RequestKind::Start), T(5000000));
    FDispenser.Advance(T(6000000));
    EXPECT_EQ(FDispenser.Snapshot().Volume, 250U);
}

TEST_F(DispenserModel, StartIsRefusedWhileADeliveryAwaitsConfirmation) {
    FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 10), T(0));
    FDispenser.Handle(Make(RequestKind::Start), T(0));
    FDispenser.LiftNozzle(1, T(0));
    FDispenser.Advance(T(1000));
    FDispenser.Handle(Make(RequestKind::VolumePreset, 0, 20), T(1000));  // kept for later
    FDispenser.Handle(Make(RequestKind::Start), T(1000));
    EXPECT_EQ(FDispenser.Snapshot().State, DispenserState::AwaitingConfirmation);
    FDispenser.Handle(Make(RequestKind::Confirm, 0, 0, 0x01), T(1000));
    FDispenser.Handle(Make(RequestKind::Start), T(1000));
    FDispenser.Advance(T(5000));
    EXPECT_EQ(FDispenser.Snapshot().Volume, 20U);
    EXPECT_EQ(FDispenser.Snapshot().Deliveries, 2U);
}

}  // namespace
}  // namespace trivex::sim
