// The sale's rules row by row: the settlement of figures, and whole sales driven by
// sequences of events, without a line, a clock or a journal.
#include "sale/sale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sale_host.h"

namespace trivex::sale {
namespace {

using namespace std::chrono_literals;
using testing::HostScript;
using testing::ScriptedHost;

std::string Flags(unsigned flags) {
    std::string text;
    for (const auto& name : FlagNames(flags)) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

// --- Money ---------------------------------------------------------------------------------

TEST(MoneyTest, DriverRoundingInSixtyFourBits) {
    EXPECT_EQ(MoneyOf(2850, 12345), 351833);  // 28.50 x 123.45 = 3518.3250
    EXPECT_EQ(MoneyOf(1, 50), 1);             // halves go up
    EXPECT_EQ(MoneyOf(1, 149), 1);
    EXPECT_EQ(MoneyOf(1, 150), 2);
    // Past 32 bits: 52.50 x 999,520.96 l is 52,474,850.40, not what a 32-bit product gives.
    EXPECT_EQ(MoneyOf(5250, 99'952'096), 5'247'485'040);
}

TEST(MoneyTest, MoneyPresetLimitIsTheLastVolumeItPays) {
    const Terms terms{1, 1, PresetKind::Money, 60000, 5690};
    EXPECT_EQ(VolumeLimit(terms), 1054);  // 10.54 l for 599.73; 10.55 l would cost 600.30
    EXPECT_LE(MoneyOf(5690, 1054), 60000);
    EXPECT_GT(MoneyOf(5690, 1055), 60000);
    EXPECT_EQ(VolumeLimit(Terms{1, 1, PresetKind::Money, 60000, 0}), 99999);
    EXPECT_EQ(VolumeLimit(Terms{1, 1, PresetKind::Volume, 2000, 5000}), 2000);
    // Past the preset: beyond the last volume it pays by more than the overshoot (5).
    EXPECT_FALSE(PastPreset(terms, Policy{}, 1054 + 5));
    EXPECT_TRUE(PastPreset(terms, Policy{}, 1054 + 6));
}

// --- Settlement ----------------------------------------------------------------------------

struct SettleCase {
    const char* Name;
    Figures Seen;
    std::optional<Hundredths> Volume;
    Source From;
    unsigned Flags;
};

class SettleTable : public ::testing::TestWithParam<SettleCase> {};

TEST_P(SettleTable, WhichFigureStandsAndWhatIsFlagged) {
    const SettleCase& row = GetParam();
    const Terms terms{1, 1, PresetKind::Volume, 2000, 5000};  // 20.00 l at 50.00
    const Settlement settled = Settle(terms, Policy{}, row.Seen);
    EXPECT_EQ(settled.Volume, row.Volume);
    EXPECT_EQ(SourceName(settled.From), std::string(SourceName(row.From)));
    EXPECT_EQ(Flags(settled.Flags), Flags(row.Flags));
    if (settled.Volume) {
        EXPECT_EQ(settled.Money, MoneyOf(5000, *settled.Volume));
    } else {
        EXPECT_FALSE(settled.Money.has_value());
    }
}

Figures Seen(std::optional<Hundredths> reported, std::optional<Hundredths> running,
             std::optional<int64_t> before, std::optional<int64_t> after, bool delivered = true,
             bool missed = false, std::optional<Hundredths> atClose = std::nullopt) {
    Figures figures;
    figures.Reported = reported;
    figures.Running = running;
    figures.AtClose = atClose;
    figures.TotalBefore = before;
    figures.TotalAfter = after;
    figures.Delivered = delivered;
    figures.MayHaveMissed = missed;
    return figures;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettleTable,
    ::testing::Values(
        SettleCase{"ReportMatchingTheCounter", Seen(2000, 2000, 5000, 7000), 2000, Source::Report,
                   0},
        SettleCase{"ReportWithoutCounter", Seen(2000, 1990, {}, {}), 2000, Source::Report, 0},
        // The counter restarted: its difference is never a volume (was 999,520.96 l).
        SettleCase{"CounterWentBackReportStands", Seen(1902, 1902, 99'999'000, 47'096), 1902,
                   Source::Report, kFlagCounterBack | kFlagShort},
        SettleCase{"CounterJumpedReportStands", Seen(2000, 2000, 1000, 900'000), 2000,
                   Source::Report, kFlagCounterJump},
        SettleCase{"CounterJumpPastTheOvershoot", Seen({}, 1500, 1000, 1000 + 2006), 1500,
                   Source::Close, kFlagCounterJump | kFlagShort | kFlagUnconfirmed},
        SettleCase{"CounterWithinTheOvershoot", Seen({}, 2005, 1000, 1000 + 2005), 2005,
                   Source::Close, 0},
        SettleCase{"LostReportCounterFillsIn", Seen({}, 1500, 1000, 3000), 2000, Source::Totalizer,
                   kFlagDisagree},
        SettleCase{"ReportAgainstCounter", Seen(1800, 1800, 1000, 3000), 2000, Source::Totalizer,
                   kFlagDisagree},
        SettleCase{"RunningPastTheReport", Seen(1800, 1900, {}, {}), 1800, Source::Report,
                   kFlagDisagree | kFlagShort},
        SettleCase{"DriverFigurePastTheReport", Seen(1800, 1800, {}, {}, true, false, 1850), 1800,
                   Source::Report, kFlagDisagree | kFlagShort},
        SettleCase{"DriverFigureDiffersFromTheRunning", Seen({}, 1800, {}, {}, true, false, 1700),
                   1800, Source::Close, kFlagDisagree | kFlagShort | kFlagUnconfirmed},
        SettleCase{"NothingSeenCounterStill", Seen({}, {}, 1000, 1000, false), 0, Source::Nothing,
                   0},
        SettleCase{"NothingSeenNothingMissed", Seen({}, {}, {}, {}, false), 0, Source::Nothing, 0},
        SettleCase{"NothingSeenButTheCounterMoved", Seen({}, {}, 1000, 1500, false), 500,
                   Source::Totalizer, kFlagDisagree | kFlagShort},
        SettleCase{"NothingSeenAndMaybeMissed", Seen({}, {}, {}, {}, false, true), std::nullopt,
                   Source::None, kFlagNoFigure},
        // Found by the property test: a counter in hundredths agrees exactly or not at all.
        SettleCase{"CounterOneHundredthPastTheRunning", Seen({}, 0, 500, 501), 1, Source::Totalizer,
                   kFlagDisagree | kFlagShort},
        SettleCase{"ReportPastThePreset", Seen(2100, 2100, {}, {}), 2100, Source::Report,
                   kFlagOverran},
        // The counter that confirms an overrun moved past the preset and the overshoot: by
        // the rule it is no volume, and says so; the report stands.
        SettleCase{"ReportPastThePresetCounterAgrees", Seen(2100, 2100, 1000, 3100), 2100,
                   Source::Report, kFlagOverran | kFlagCounterJump},
        SettleCase{"RunningPastThePresetCounterAgrees", Seen({}, 2100, 1000, 3100), 2100,
                   Source::Close, kFlagOverran | kFlagCounterJump | kFlagUnconfirmed}),
    [](const auto& row) { return std::string(row.param.Name); });

// --- Whether the dispenser still holds the sale ---------------------------------------------

struct HoldCase {
    const char* Name;
    std::vector<Reading> Answers;
    std::vector<bool> Ended;  // after each answer
};

class HoldTable : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HoldTable, EndsAfterTheLimitOfAnswersHoldingNothing) {
    const HoldCase& row = GetParam();
    HoldWatch watch{Policy{}};
    std::vector<bool> ended;
    for (const Reading answer : row.Answers) {
        ended.push_back(watch.Ended(answer));
    }
    EXPECT_EQ(ended, row.Ended);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HoldTable,
    ::testing::Values(
        HoldCase{"ThreeInARowOfAnyKind",
                 {Reading::Idle, Reading::Lifted, Reading::NozzleId, Reading::Cleared},
                 {false, false, true, false}},
        // An answer that shows it holding starts the count again.
        HoldCase{"AHoldingAnswerBetweenCountsAgain",
                 {Reading::Idle, Reading::Idle, Reading::Authorised, Reading::Idle, Reading::Idle,
                  Reading::Volume, Reading::Idle, Reading::Idle, Reading::Final, Reading::Idle},
                 {false, false, false, false, false, false, false, false, false, false}},
        // A totalizer half or an unknown code says nothing of it, nor do readings that are not
        // the dispenser's state.
        HoldCase{"AnswersOfNoStateLeaveTheCount",
                 {Reading::Idle, Reading::TotalHigh, Reading::OtherCode, Reading::Acknowledged,
                  Reading::Garbled, Reading::Idle, Reading::TotalLow, Reading::Idle},
                 {false, false, false, false, false, false, false, true}}),
    [](const auto& row) { return std::string(row.param.Name); });

// --- Whole sales ---------------------------------------------------------------------------

enum class Do : uint8_t { Line, Tick, Stop, Close, LineLost };

struct Step {
    Do What = Do::Line;
    Reading Kind = Reading::Idle;
    int64_t Volume = 0;
    unsigned Nozzle = 0;
    Time After{100};
    std::optional<Hundredths> CloseFigure;
    unsigned Address = 0;  // 0: the sale's
};

Step Make(Do what, Reading kind = Reading::Idle, int64_t volume = 0) {
    Step step;
    step.What = what;
    step.Kind = kind;
    step.Volume = volume;
    return step;
}
Step See(Reading kind, int64_t volume = 0) { return Make(Do::Line, kind, volume); }
Step Nozzle(unsigned nozzle) {
    Step step = Make(Do::Line, Reading::NozzleId);
    step.Nozzle = nozzle;
    return step;
}
Step Wait(Time after) {
    Step step = Make(Do::Tick);
    step.After = after;
    return step;
}
Step Close(std::optional<Hundredths> figure) {
    Step step = Make(Do::Close);
    step.CloseFigure = figure;
    return step;
}
Step Foreign(unsigned address, Reading kind, int64_t volume) {
    Step step = Make(Do::Line, kind, volume);
    step.Address = address;
    return step;
}
Step StopAsked() { return Make(Do::Stop); }
Step Later(Step step, Time after) {
    step.After = after;
    return step;
}
Step Lost() { return Make(Do::LineLost); }

struct SaleCase {
    const char* Name;
    Terms Of;
    bool Calling;  // the customer's nozzle is up at the authorisation
    HostScript Script;
    std::vector<Step> Steps;
    State Expected;
    std::optional<Hundredths> Volume;
    unsigned Flags;
    std::size_t Starts;                                 // starts the host sent
    std::size_t Stops;                                  // stops the host sent
    std::optional<State> RestoredFrom = std::nullopt;   // the host restarted in this state
    std::optional<std::size_t> Presets = std::nullopt;  // presets the host sent, when it matters
};

class SaleTable : public ::testing::TestWithParam<SaleCase> {};

TEST_P(SaleTable, EndsWithItsFiguresAndFlags) {
    const SaleCase& row = GetParam();
    const Policy policy;
    std::optional<Sale> sale;
    Actions first;
    const Time start{1'000'000};
    if (row.RestoredFrom) {
        // The record as the host journaled it before its restart: the preset and the start
        // may or may not have gone out.
        Record record;
        record.Of = row.Of;
        record.Status = *row.RestoredFrom;
        record.AuthorisedAt = start;
        record.Seen.TotalBefore = row.Script.TotalBefore;
        sale = Sale::Restore(record, policy, start, first);
    } else {
        sale.emplace(row.Of, policy);
        first = sale->Begin(row.Calling, start);
    }
    ScriptedHost host(*sale, row.Script);
    host.Now = start;
    host.Perform(first);
    for (const Step& step : row.Steps) {
        host.Now += step.After;
        switch (step.What) {
            case Do::Line:
                host.Line(step.Kind, step.Volume, step.Nozzle, step.Address);
                break;
            case Do::Tick:
                host.Perform(sale->On(Event::Simple(EventKind::Tick), host.Now));
                break;
            case Do::Stop:
                host.Perform(sale->On(Event::Simple(EventKind::StopAsked), host.Now));
                break;
            case Do::Close:
                host.Perform(sale->On(Event::Close(step.CloseFigure), host.Now));
                break;
            case Do::LineLost:
                host.Perform(sale->On(Event::Simple(EventKind::LineLost), host.Now));
                break;
        }
    }
    EXPECT_EQ(StateName(sale->Status()), std::string(StateName(row.Expected)))
        << sale->Snapshot().Note;
    EXPECT_EQ(sale->Volume(), row.Volume);
    if (row.Volume) {
        EXPECT_EQ(sale->Money(), MoneyOf(row.Of.Price, *row.Volume));
    }
    EXPECT_EQ(Flags(sale->Flags()), Flags(row.Flags));
    EXPECT_EQ(host.Count(ActionKind::SendStart), row.Starts);
    EXPECT_EQ(host.Count(ActionKind::SendStop), row.Stops);
    if (row.Presets) {
        EXPECT_EQ(host.Count(ActionKind::SendPreset), *row.Presets);
    }
}

constexpr Terms kVolume20{1, 1, PresetKind::Volume, 2000, 5000};  // 20.00 l at 50.00
constexpr Terms kMoney3750{1, 1, PresetKind::Money, 3750, 5000};  // 37.50 at 50.00: 0.75 l
const HostScript kCounted{true, 10'000, 12'000};                  // the counter moves 20.00 l
const HostScript kStill{true, 10'000, 10'000};
const HostScript kUnread{true, std::nullopt, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Rows, SaleTable,
    ::testing::Values(
        SaleCase{"DeliveredToThePreset",
                 kVolume20,
                 true,
                 kCounted,
                 {See(Reading::Authorised), See(Reading::Volume, 500), See(Reading::Volume, 2000),
                  See(Reading::Final, 2000), Close(2000)},
                 State::Closed,
                 2000,
                 0,
                 1,
                 0},
        // Another dispenser's frames are nobody's figure here.
        SaleCase{"AnotherDispensersFiguresIgnored",
                 kVolume20,
                 true,
                 HostScript{true, 10'000, 10'200},
                 {Foreign(2, Reading::Final, 7777), See(Reading::Volume, 100),
                  Foreign(2, Reading::Volume, 7777), See(Reading::Final, 200), Close(200)},
                 State::Closed,
                 200,
                 kFlagShort,
                 1,
                 0},
        SaleCase{"FinishedBeforeTheFirstRunningFigure",
                 kVolume20,
                 true,
                 kCounted,
                 {See(Reading::Final, 2000), Close(std::nullopt)},
                 State::Closed,
                 2000,
                 0,
                 1,
                 0},
        // A dispenser that still shows the authorisation, or answers a totalizer half, holds
        // the delivery: only answers holding nothing, in a row, end it.
        SaleCase{"AnswersHoldingTheSaleKeepTheDeliveryOpen",
                 kVolume20,
                 true,
                 kCounted,
                 {See(Reading::Volume, 500), See(Reading::Idle), See(Reading::Idle),
                  See(Reading::Authorised), See(Reading::Idle), See(Reading::TotalHigh),
                  See(Reading::Idle), See(Reading::Volume, 2000), Close(2000)},
                 State::Delivering,
                 2000,
                 0,
                 1,
                 0},
        SaleCase{"ALowerCopyDoesNotMoveTheFigureBack",
                 kVolume20,
                 true,
                 kUnread,
                 {See(Reading::Volume, 500), See(Reading::Volume, 300), See(Reading::Idle),
                  See(Reading::Idle), See(Reading::Idle), Close(500)},
                 State::Closed,
                 500,
                 kFlagShort | kFlagUnconfirmed,
                 1,
                 0},
        SaleCase{"LostReportTheCounterTells",
                 kVolume20,
                 true,
                 kCounted,
                 {See(Reading::Volume, 1500), See(Reading::Idle), See(Reading::Idle),
                  See(Reading::Idle), Close(1500)},
                 State::Closed,
                 2000,
                 kFlagDisagree,
                 1,
                 0},
        // The counter moved with the overrun, past the preset and the overshoot: it is no
        // volume (counter_jump), and the report stands.
        SaleCase{"PastThePresetIsStoppedAndFlagged",
                 Terms{1, 1, PresetKind::Volume, 1000, 5000},
                 true,
                 HostScript{true, 10'000, 11'100},
                 {See(Reading::Volume, 900), See(Reading::Volume, 1100), See(Reading::Final, 1100),
                  Close(1100)},
                 State::Closed,
                 1100,
                 kFlagOverran | kFlagCounterJump,
                 1,
                 1},
        SaleCase{"PastThePresetCounterUnread",
                 Terms{1, 1, PresetKind::Volume, 1000, 5000},
                 true,
                 kUnread,
                 {See(Reading::Volume, 900), See(Reading::Volume, 1100), See(Reading::Final, 1100),
                  Close(1100)},
                 State::Closed,
                 1100,
                 kFlagOverran,
                 1,
                 1},
        SaleCase{"StoppedByTheOperator",
                 kVolume20,
                 true,
                 HostScript{true, 10'000, 10'300},
                 {See(Reading::Volume, 200), StopAsked(), See(Reading::Final, 300), Close(300)},
                 State::Closed,
                 300,
                 kFlagStopped | kFlagShort,
                 1,
                 1},
        SaleCase{"OutageMeanwhileIsFlagged",
                 kVolume20,
                 true,
                 kUnread,
                 {See(Reading::Volume, 100), Lost(), See(Reading::Final, 700), Close(700)},
                 State::Closed,
                 700,
                 kFlagOutage | kFlagShort,
                 1,
                 0},
        // Authorised, the customer never lifts: ended after the lifetime, billing nothing,
        // the authorisation the dispenser holds cancelled.
        SaleCase{"ExpiresWhenNoDeliveryFollows",
                 kVolume20,
                 true,
                 kStill,
                 {See(Reading::Authorised), Wait(100s), See(Reading::Authorised), Wait(79s),
                  See(Reading::Authorised), Wait(2s), See(Reading::Idle)},
                 State::Expired,
                 0,
                 0,
                 1,
                 1},
        // The money preset, the customer hanging up as the start arrives (nothing flows).
        SaleCase{"CustomerHangsUpAsTheStartArrives",
                 kMoney3750,
                 true,
                 kStill,
                 {See(Reading::Idle), See(Reading::Idle), See(Reading::Idle), Wait(181s),
                  See(Reading::Idle)},
                 State::Expired,
                 0,
                 0,
                 1,
                 1},
        SaleCase{
            "CustomerHangsUpAndLiftsAgain",
            kMoney3750,
            true,
            HostScript{true, 10'000, 10'075},
            {See(Reading::Idle), See(Reading::Idle), See(Reading::Idle), Nozzle(1),
             See(Reading::Lifted), See(Reading::Volume, 40), See(Reading::Final, 75), Close(75)},
            State::Closed,
            75,
            0,
            2,
            0},
        SaleCase{
            "PrepayHeldUntilTheCustomerLifts",
            kVolume20,
            false,
            kCounted,
            {See(Reading::Idle), Wait(60s), See(Reading::Idle), Nozzle(1), See(Reading::Lifted),
             See(Reading::Volume, 1000), See(Reading::Final, 2000), Close(2000)},
            State::Closed,
            2000,
            0,
            1,
            0},
        // The customer holds another nozzle: nothing is started.
        SaleCase{"PrepayAnotherNozzleIsNotStarted",
                 kVolume20,
                 false,
                 kStill,
                 {Nozzle(3), See(Reading::Lifted), See(Reading::Lifted), Wait(100s)},
                 State::Prepaid,
                 std::nullopt,
                 0,
                 0,
                 0},
        SaleCase{"PrepayExpiresBillingNothing",
                 kVolume20,
                 false,
                 kStill,
                 {Nozzle(3), See(Reading::Lifted), Wait(181s)},
                 State::Expired,
                 0,
                 0,
                 0,
                 0},
        SaleCase{"PrepayStoppedBeforeTheLift",
                 kVolume20,
                 false,
                 kStill,
                 {See(Reading::Idle), StopAsked()},
                 State::Expired,
                 0,
                 kFlagStopped,
                 0,
                 0},
        SaleCase{"PresetNeverRepeatedBackIsNotStarted",
                 kVolume20,
                 true,
                 HostScript{false, 10'000, 10'000},
                 {},
                 State::Expired,
                 0,
                 0,
                 0,
                 1},
        // Repeated back, then reset: the status poll after the preset shows the nozzle named
        // again, so the preset goes once more before the start, which is sent once.
        SaleCase{"PresetLostToAResetIsSentAgainBeforeTheStart",
                 kVolume20,
                 true,
                 HostScript{true, 10'000, 12'000, {Reading::NozzleId}},
                 {See(Reading::Volume, 2000), See(Reading::Final, 2000), Close(2000)},
                 State::Closed,
                 2000,
                 0,
                 1,
                 0,
                 std::nullopt,
                 2},
        // The dispenser never shows itself waiting after the preset: never started, ended at
        // once billing nothing (whoever authorised it may authorise again).
        SaleCase{"PresetNeverHeldIsNotStarted",
                 kVolume20,
                 true,
                 HostScript{true,
                            10'000,
                            10'000,
                            {Reading::NozzleId, Reading::Authorised, Reading::OtherCode,
                             Reading::NozzleId, Reading::Authorised}},
                 {},
                 State::Expired,
                 0,
                 0,
                 0,
                 1,
                 std::nullopt,
                 5},
        // Hung up after the preset: held as a prepaid sale, started at the next lift with
        // its preset sent again.
        SaleCase{"HungUpAfterThePresetStartsAtTheNextLift",
                 kVolume20,
                 true,
                 HostScript{true, 10'000, 10'150, {Reading::Idle}},
                 {See(Reading::Idle), Nozzle(1), See(Reading::Volume, 150),
                  See(Reading::Final, 150), Close(150)},
                 State::Closed,
                 150,
                 kFlagShort,
                 1,
                 0,
                 std::nullopt,
                 2},
        // ... or, never lifted again, expires after its lifetime billing nothing.
        SaleCase{"HungUpAfterThePresetExpires",
                 kVolume20,
                 true,
                 HostScript{true, 10'000, 10'000, {Reading::Idle}},
                 {See(Reading::Idle), Wait(181s), See(Reading::Idle)},
                 State::Expired,
                 0,
                 0,
                 0,
                 1,
                 std::nullopt,
                 1},
        // The dispenser waits with the nozzle up: the start did not take, so it goes again
        // (after its preset), a few times at most.
        SaleCase{"StartAgainWhileTheDispenserWaits",
                 kVolume20,
                 true,
                 kCounted,
                 {See(Reading::Lifted), Wait(4s), See(Reading::Lifted), See(Reading::Volume, 500),
                  See(Reading::Final, 2000), Close(2000)},
                 State::Closed,
                 2000,
                 0,
                 2,
                 0},
        SaleCase{"StartsUsedUpTheSaleExpires",
                 kVolume20,
                 true,
                 kStill,
                 {Wait(4s), See(Reading::Lifted), Wait(4s), See(Reading::Lifted), Wait(4s),
                  See(Reading::Lifted), Wait(4s), See(Reading::Lifted), Wait(4s),
                  See(Reading::Lifted), See(Reading::Lifted)},
                 State::Expired,
                 0,
                 0,
                 5,
                 1},
        // Found by the property test: a delivery began and ended between two polls, its
        // report lost with the dispenser's power, and the counter could not be read. Nothing
        // tells what flowed: not "nothing delivered", but a flagged sale.
        SaleCase{"DeliveryBetweenTwoPollsWithItsReportLost",
                 Terms{1, 1, PresetKind::Volume, 50, 5000},
                 false,
                 kUnread,
                 {Nozzle(1), See(Reading::Idle), See(Reading::Idle), See(Reading::Idle), Wait(181s),
                  See(Reading::Idle)},
                 State::Closed,
                 std::nullopt,
                 kFlagNoFigure,
                 1,
                 1},
        // Found by the property test: a report lost in a reset, the counter unread: the last
        // running figure stands, unconfirmed.
        SaleCase{"ReportLostCounterUnread",
                 kVolume20,
                 true,
                 kUnread,
                 {See(Reading::Volume, 0), See(Reading::Idle), See(Reading::Idle),
                  See(Reading::Idle), Close(0)},
                 State::Closed,
                 0,
                 kFlagShort | kFlagUnconfirmed,
                 1,
                 0},
        // Found by the property test: the dispenser names the nozzle again with it still up
        // (a reset), then waits: started again, and what it delivered before may be gone.
        SaleCase{"ResetDuringTheSaleThenStartedAgain",
                 kVolume20,
                 true,
                 kUnread,
                 {Nozzle(1), Wait(4s), See(Reading::Lifted), See(Reading::Volume, 0),
                  See(Reading::Final, 0), Close(0)},
                 State::Closed,
                 0,
                 kFlagOutage | kFlagShort | kFlagUnconfirmed,
                 2,
                 0},
        // Found by the property test: a late acknowledgement took an answer's place, then the
        // dispenser waits and is started again.
        SaleCase{"LateAckThenStartedAgain",
                 kVolume20,
                 true,
                 kUnread,
                 {See(Reading::LateAck), Wait(4s), See(Reading::Lifted), See(Reading::Final, 0),
                  Close(0)},
                 State::Closed,
                 0,
                 kFlagShort | kFlagUnconfirmed,
                 2,
                 0},
        // Found by the property test: the customer hung up after the start, lifted again, and
        // the counter cannot say whether a first delivery ran.
        SaleCase{"HungUpAfterTheStartLiftedAgainCounterUnread",
                 kVolume20,
                 true,
                 kUnread,
                 {See(Reading::Idle), Nozzle(1), Wait(4s), See(Reading::Lifted),
                  See(Reading::Final, 0), Close(0)},
                 State::Closed,
                 0,
                 kFlagShort | kFlagUnconfirmed,
                 2,
                 0},
        // Found by the property test: a prepaid sale started late in its lifetime lives from
        // its start, not from its authorisation.
        SaleCase{"PrepayStartedLateLivesFromItsStart",
                 kVolume20,
                 false,
                 kUnread,
                 {Wait(170s), Nozzle(1), Wait(20s), See(Reading::Volume, 10)},
                 State::Delivering,
                 10,
                 0,
                 1,
                 0},
        // A restart between the confirmation and the start: the dispenser waits, nozzle up.
        SaleCase{"RestartBeforeTheStartThenTheDispenserWaits",
                 kVolume20,
                 true,
                 kCounted,
                 {See(Reading::Lifted), See(Reading::Volume, 900), See(Reading::Final, 2000),
                  Close(std::nullopt)},
                 State::Closed,
                 2000,
                 kFlagRestarted,
                 1,
                 0,
                 State::Starting},
        // ... or holds the authorisation (0x7B): armed by the confirmation, its start may never
        // have come, so it is preset and started again (the check takes "authorised" as held)
        // and runs to its report.
        SaleCase{"RestartArmedByTheConfirmationIsStartedAgain",
                 kVolume20,
                 true,
                 HostScript{true, 10'000, 12'000, {Reading::Authorised}},
                 {See(Reading::Authorised), See(Reading::Volume, 900), See(Reading::Final, 2000),
                  Close(std::nullopt)},
                 State::Closed,
                 2000,
                 kFlagRestarted,
                 1,
                 0,
                 State::Starting},
        // ... and when nobody delivers after that start, it expires all the same.
        SaleCase{"RestartHeldAuthorisationExpires",
                 kVolume20,
                 true,
                 HostScript{true, 10'000, 10'000, {Reading::Authorised}},
                 {See(Reading::Authorised), Wait(90s), See(Reading::Authorised), Wait(91s),
                  See(Reading::Idle)},
                 State::Expired,
                 0,
                 kFlagRestarted,
                 1,
                 1,
                 State::Authorised},
        // A delivery that runs on past its preset after the stop is stopped again, once the
        // stop had its time, not at every figure.
        SaleCase{"RunningOnPastThePresetIsStoppedAgain",
                 kVolume20,
                 true,
                 kUnread,
                 {See(Reading::Volume, 2100), See(Reading::Volume, 2150),
                  Later(See(Reading::Volume, 2200), 1s), See(Reading::Final, 2250), Close(2250)},
                 State::Closed,
                 2250,
                 kFlagOverran,
                 1,
                 2},
        // Stopped after the start, before any figure: the dispenser holds nothing, and the
        // counter says whether a delivery ran unseen between two polls.
        SaleCase{"StoppedBeforeAnyDeliveryNothingFlowed",
                 kVolume20,
                 true,
                 kStill,
                 {StopAsked(), See(Reading::Idle), See(Reading::Idle), See(Reading::Idle)},
                 State::Expired,
                 0,
                 kFlagStopped,
                 1,
                 1},
        SaleCase{"StoppedBeforeAnyDeliveryTheCounterMoved",
                 kVolume20,
                 true,
                 HostScript{true, 10'000, 10'050},
                 {StopAsked(), See(Reading::Idle), See(Reading::Idle), See(Reading::Idle)},
                 State::Closed,
                 50,
                 kFlagStopped | kFlagDisagree | kFlagShort,
                 1,
                 1},
        // A stop while the sale is held after a hang-up: nothing starts again, the counter
        // says nothing flowed, and it ends expired, billing nothing.
        SaleCase{"StoppedWhileHeldAfterAHangUpStartsNothing",
                 kVolume20,
                 true,
                 kStill,
                 {See(Reading::Idle), See(Reading::Idle), See(Reading::Idle), StopAsked(),
                  See(Reading::Idle), Nozzle(1), See(Reading::Lifted)},
                 State::Expired,
                 0,
                 kFlagStopped,
                 1,
                 1}),
    [](const auto& row) { return std::string(row.param.Name); });

}  // namespace
}  // namespace trivex::sale
