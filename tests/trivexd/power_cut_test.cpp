// Power loss, not only a kill: a kill leaves the page cache to the kernel, a power cut takes
// every write not synced (or tears it). The journal writes of whole sales, as the station
// makes them, run on a VFS that cuts the power at each write or sync in turn; after the
// restart every sale the station acknowledged (its authorisation, its close) is in the
// journal with its figures, and the file is whole.
//
// POWER_CUTS sets the number of cut points (default: each write and sync of the sequence
// once lost and once torn).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "engine_fixture.h"
#include "power_cut_vfs.h"
#include "trivexd/figures.h"
#include "trivexd/journal.h"

namespace trivex::station::testing {
namespace {

constexpr int kSales = 3;

struct Acknowledged {
    uint64_t Id = 0;
    std::string Key;
    bool Closed = false;
    int64_t Volume = 0;
    int64_t Money = 0;
};

// The station's journal writes of kSales sales: authorise (acknowledged), delivering and
// finished (what the dispenser did, held when they cannot be written), close (acknowledged,
// with its figures and the back office's outbox row). Stops at the first refusal: the
// power is gone.
void SellUntilTheCut(Journal& journal, std::vector<Acknowledged>& acknowledged) {
    try {
        for (int i = 0; i < kSales; ++i) {
            SaleRecord sale;
            sale.Line = 1;
            sale.Address = 1 + i % 2;
            sale.Nozzle = 1;
            sale.Grade = 1;
            sale.Product = "A-95";
            sale.Price = 5250 + i;
            sale.PresetValue = 2000 + 100 * i;
            sale.AuthorisedAt = NowText();
            sale.TotalizerBefore = 100000 + 5000 * i;
            sale.IdempotencyKey = "sale-" + std::to_string(i);
            sale.Fingerprint = "dispensers/1/1 nozzle=1";
            journal.Write([&](JournalWriter& w) {
                sale.Id = w.InsertSale(sale);
                w.AppendEvent("sale", SaleJson(sale, 0.01));
            });
            acknowledged.push_back({sale.Id, sale.IdempotencyKey});
            sale.Status = SaleStatus::Delivering;
            sale.DeliveringAt = NowText();
            journal.WriteOrHold([&](JournalWriter& w) {
                w.AppendEvent("dispenser", {{"state", "delivering"}});
                w.UpdateSale(sale);
                w.AppendEvent("sale", SaleJson(sale, 0.01));
            });
            sale.Status = SaleStatus::Finished;
            sale.FinishedAt = NowText();
            sale.ReportedVolume = sale.PresetValue - 3;
            journal.WriteOrHold([&](JournalWriter& w) {
                w.UpdateSale(sale);
                w.AppendEvent("sale", SaleJson(sale, 0.01));
            });
            sale.Status = SaleStatus::Closed;
            sale.ClosedAt = NowText();
            sale.Volume = sale.ReportedVolume;
            sale.Money = DeliveryMoney(sale.Price, *sale.Volume);
            sale.TotalizerAfter = *sale.TotalizerBefore + *sale.Volume;
            sale.Source = "report";
            sale.Flags = kFlagShort;
            const auto closed = SaleJson(sale, 0.01);
            journal.Write([&](JournalWriter& w) {
                w.UpdateSale(sale);
                w.AppendEvent("sale", closed);
                w.QueueOutbox(sale.Id, closed.dump());
            });
            acknowledged.back().Closed = true;
            acknowledged.back().Volume = *sale.Volume;
            acknowledged.back().Money = *sale.Money;
        }
    } catch (const JournalError&) {  // NOLINT(bugprone-empty-catch): the power is gone
    }
}

std::string OneText(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_exec(
            db, sql.c_str(),
            [](void* out, int, char** values, char**) {
                *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
                return 0;
            },
            &value, nullptr);
    }
    sqlite3_close(db);
    return value;
}

TEST(PowerCut, EverySaleAcknowledgedIsInTheJournalAfterACutAtAnyWriteOrSync) {
    PowerCutVfs vfs;
    // The quiet of a dead machine: the journal's own complaints at the cut are not the test's.
    std::ostringstream silenced;
    auto* const logs = std::cerr.rdbuf(silenced.rdbuf());
    uint64_t events = 0;
    {
        TempDir dir;
        vfs.Arm(std::nullopt, CutKind::Lost, 0);
        Journal journal(dir.Path() / "j.db");
        std::vector<Acknowledged> all;
        SellUntilTheCut(journal, all);
        events = vfs.Events();
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kSales));
    }
    const char* asked = std::getenv("POWER_CUTS");  // NOLINT(concurrency-mt-unsafe)
    const uint64_t cuts = asked != nullptr ? std::strtoull(asked, nullptr, 10) : 2 * events;
    uint64_t acknowledgedSales = 0;
    uint64_t foundSales = 0;
    uint64_t acknowledgedCloses = 0;
    for (uint64_t run = 0; run < cuts; ++run) {
        const uint64_t at = 1 + run % events;
        const CutKind kind = (run / events) % 2 == 0 ? CutKind::Lost : CutKind::Torn;
        TempDir dir;
        const auto file = dir.Path() / "j.db";
        std::vector<Acknowledged> acknowledged;
        vfs.Arm(at, kind, run);
        try {
            Journal journal(file);
            SellUntilTheCut(journal, acknowledged);
        } catch (const JournalError&) {  // NOLINT(bugprone-empty-catch): cut while it opened
        }
        ASSERT_TRUE(vfs.Cut()) << "no cut at " << at;
        vfs.Arm(std::nullopt, kind, run);  // the power is back
        std::filesystem::remove(file.string() + "-shm");
        const std::string where = "cut at " + std::to_string(at) + " of " + std::to_string(events) +
                                  (kind == CutKind::Torn ? " (torn)" : " (lost)");
        Journal journal(file);
        ASSERT_FALSE(journal.Trouble().has_value()) << where << ": " << journal.Trouble()->Detail;
        ASSERT_EQ(OneText(file, "PRAGMA integrity_check"), "ok") << where;
        for (const auto& sale : acknowledged) {
            ++acknowledgedSales;
            acknowledgedCloses += sale.Closed ? 1 : 0;
            const auto kept = journal.SaleById(sale.Id);
            ASSERT_TRUE(kept.has_value()) << where << ": sale " << sale.Id << " is gone";
            EXPECT_EQ(kept->IdempotencyKey, sale.Key) << where;
            if (sale.Closed) {
                EXPECT_EQ(kept->Status, SaleStatus::Closed) << where << ": sale " << sale.Id;
                EXPECT_EQ(kept->Volume, sale.Volume) << where;
                EXPECT_EQ(kept->Money, sale.Money) << where;
                const auto payload = nlohmann::json::parse(
                    OneText(file, "SELECT payload FROM outbox WHERE sale_id = " +
                                      std::to_string(sale.Id)),
                    nullptr, false);
                ASSERT_FALSE(payload.is_discarded()) << where << ": no outbox row";
                EXPECT_EQ(payload["money"], Hundredths(sale.Money)) << where;
            }
            ++foundSales;
        }
    }
    std::cerr.rdbuf(logs);
    std::cout << "power cuts: " << cuts << " cut points over " << events
              << " writes and syncs, lost and torn; " << acknowledgedSales
              << " sales acknowledged (" << acknowledgedCloses << " closed), " << foundSales
              << " found with their figures\n";
    RecordProperty("cut_points", static_cast<int>(cuts));
    RecordProperty("sales_acknowledged", static_cast<int>(acknowledgedSales));
    RecordProperty("sales_found", static_cast<int>(foundSales));
    EXPECT_EQ(foundSales, acknowledgedSales);
    EXPECT_GT(acknowledgedCloses, 0U);
}

}  // namespace
}  // namespace trivex::station::testing
