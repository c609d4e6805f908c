// A journaled sale restored into the sale module's record: the phase the journal kept, or
// for a sale journaled before phases were kept, the state its status allows; and the record
// journaled back with the times it already had.
#include "trivexd/sale_record.h"

#include <gtest/gtest.h>

namespace trivex::station::testing {
namespace {

struct PhaseCase {
    const char* Name;
    std::string Phase;
    SaleStatus Status;
    sale::State Restored;
};

class RestoredPhase : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(RestoredPhase, IsTheJournaledOneOrTheStatussOwn) {
    const PhaseCase& row = GetParam();
    SaleRecord journaled;
    journaled.Address = 2;
    journaled.Nozzle = 3;
    journaled.Price = 5250;
    journaled.MoneyPreset = true;
    journaled.PresetValue = 60000;
    journaled.Status = row.Status;
    journaled.Phase = row.Phase;
    journaled.AuthorisedAt = "2026-12-19T09:18:32.465Z";
    journaled.TotalizerBefore = 500000;
    const sale::Record record = RestoredRecord(journaled);
    EXPECT_EQ(sale::StateName(record.Status), std::string(sale::StateName(row.Restored)));
    EXPECT_EQ(record.Of.Address, 2U);
    EXPECT_EQ(record.Of.Nozzle, 3U);
    EXPECT_EQ(record.Of.Kind, sale::PresetKind::Money);
    EXPECT_EQ(record.Of.Preset, 60000);
    EXPECT_EQ(record.Seen.TotalBefore, 500000);
    // The lifetime counts from the journaled authorisation, to the millisecond.
    EXPECT_EQ(record.AuthorisedAt.count(), 1797671912465);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, RestoredPhase,
    ::testing::Values(
        PhaseCase{"Prepaid", "prepaid", SaleStatus::Authorised, sale::State::Prepaid},
        PhaseCase{"Starting", "starting", SaleStatus::Authorised, sale::State::Starting},
        PhaseCase{"Started", "authorised", SaleStatus::Authorised, sale::State::Authorised},
        PhaseCase{"Delivering", "delivering", SaleStatus::Delivering, sale::State::Delivering},
        // Journaled before the phase was kept (migration 4 leaves it null).
        PhaseCase{"OldAuthorised", "", SaleStatus::Authorised, sale::State::Authorised},
        PhaseCase{"OldFinished", "", SaleStatus::Finished, sale::State::Finished},
        // A phase that does not go with the status is not believed.
        PhaseCase{"PhaseAgainstStatus", "prepaid", SaleStatus::Finished, sale::State::Finished}),
    [](const auto& row) { return std::string(row.param.Name); });

TEST(JournaledSale, KeepsItsTimesAndTakesTheSettlementOnceOver) {
    SaleRecord journaled;
    journaled.Id = 7;
    journaled.Address = 1;
    journaled.Nozzle = 1;
    journaled.PresetValue = 2000;
    journaled.Price = 5000;
    journaled.AuthorisedAt = "2026-12-19T09:00:00.000Z";
    journaled.DeliveringAt = "2026-12-19T09:00:05.000Z";
    journaled.Status = SaleStatus::Delivering;
    journaled.Phase = "delivering";
    journaled.TotalizerBefore = 10000;
    journaled.ReportedVolume = 2000;
    sale::Actions actions;
    sale::Sale machine =
        sale::Sale::Restore(RestoredRecord(journaled), sale::Policy{}, sale::Time{0}, actions);
    sale::LineEvent final;
    final.Kind = sale::Reading::Final;
    final.Address = 1;
    final.Volume = 2000;
    (void)machine.On(sale::Event::Of(final), sale::Time{0});
    (void)machine.On(sale::Event::Close(std::nullopt), sale::Time{0});
    (void)machine.On(sale::Event::Total(12000), sale::Time{0});
    const SaleRecord closed = Journaled(journaled, machine, "2026-12-19T09:01:00.000Z");
    EXPECT_EQ(closed.Id, 7U);
    EXPECT_EQ(closed.Status, SaleStatus::Closed);
    EXPECT_EQ(closed.Phase, "closed");
    EXPECT_EQ(closed.DeliveringAt, journaled.DeliveringAt);  // kept, not made anew
    EXPECT_EQ(closed.FinishedAt, "2026-12-19T09:01:00.000Z");
    EXPECT_EQ(closed.ClosedAt, "2026-12-19T09:01:00.000Z");
    EXPECT_EQ(closed.Volume, 2000);
    EXPECT_EQ(closed.Money, 100000);
    EXPECT_EQ(closed.Source, "report");
    EXPECT_EQ(closed.TotalizerAfter, 12000);
    EXPECT_EQ(sale::FlagNames(closed.Flags), std::vector<std::string>{"restarted"});
}

}  // namespace
}  // namespace trivex::station::testing
