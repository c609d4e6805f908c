// What the journal keeps of its events and what it prunes, on real SQLite files: a table of
// events by kind and age, a sale the back office has not taken yet, a restart after pruning
// (ids never given twice, the stream's resume over what is left, pruning going on where it
// stopped), the file shrinking, a journal made before incremental vacuum, and the journal's
// own thread doing the pruning.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <tuple>

#include "central/outbox.h"
#include "engine_fixture.h"
#include "trivexd/events.h"
#include "trivexd/figures.h"
#include "trivexd/journal.h"

namespace trivex::station::testing {
namespace {

using std::chrono::system_clock;

constexpr const char* kOld = "2026-01-10T08:00:00.000Z";  // before the cutoff below
const system_clock::time_point kCutoff = [] {
    std::tm parts{};
    parts.tm_year = 2026 - 1900;
    parts.tm_mon = 1;  // 2026-02-01
    parts.tm_mday = 1;
    return system_clock::from_time_t(::timegm(&parts));
}();

int64_t Number(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    const int64_t value =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// The events' ids still in the file, oldest first.
std::vector<uint64_t> EventIds(const Journal& journal) {
    std::vector<uint64_t> ids;
    for (const auto& event : journal.EventsBetween(0, journal.LastEventId(), 100'000)) {
        ids.push_back(*event.Id);
    }
    return ids;
}

SaleRecord ClosedSale(const std::string& key, int64_t before, int64_t after) {
    SaleRecord sale;
    sale.Line = 1;
    sale.Address = 2;
    sale.Nozzle = 1;
    sale.Grade = 1;
    sale.Product = "A-95";
    sale.Price = 5250;
    sale.PresetValue = 2000;
    sale.Status = SaleStatus::Closed;
    sale.AuthorisedAt = kOld;
    sale.ClosedAt = kOld;
    sale.Volume = after - before;
    sale.Money = DeliveryMoney(sale.Price, after - before);
    sale.TotalizerBefore = before;
    sale.TotalizerAfter = after;
    sale.Source = "report";
    sale.IdempotencyKey = key;
    return sale;
}

struct Kind {
    const char* Name;
    const char* Type;
    const char* Status;  // of a sale event; null for others
    bool Old;
    bool Kept;
};

// Each kind of event, old (before the cutoff) and new, and whether a prune keeps it.
const std::vector<Kind> kKinds{
    {"old dispenser state", "dispenser", nullptr, true, false},
    {"old sale authorised", "sale", "authorised", true, false},
    {"old sale delivering", "sale", "delivering", true, false},
    {"old sale finished", "sale", "finished", true, false},
    {"old sale closed", "sale", "closed", true, true},
    {"old sale expired", "sale", "expired", true, true},
    {"old line down", "line", nullptr, true, true},
    {"old price", "price", nullptr, true, true},
    {"new dispenser state", "dispenser", nullptr, false, true},
    {"new sale authorised", "sale", "authorised", false, true},
    {"new sale finished", "sale", "finished", false, true},
};

// Writes the old kinds three times over, then the new ones three times (the journal writes
// in time order), the old ones dated kOld; returns the ids each kind got.
std::vector<std::vector<uint64_t>> WriteKinds(Journal& journal) {
    std::vector<std::vector<uint64_t>> ids(kKinds.size());
    for (int round = 0; round < 6; ++round) {
        for (std::size_t k = 0; k < kKinds.size(); ++k) {
            if (kKinds[k].Old != (round < 3)) {
                continue;
            }
            nlohmann::json data = {{"round", round}};
            if (kKinds[k].Status != nullptr) {
                data["status"] = kKinds[k].Status;
            }
            const auto events =
                journal.Write([&](JournalWriter& w) { w.AppendEvent(kKinds[k].Type, data); });
            ids[k].push_back(*events.at(0).Id);
        }
    }
    return ids;
}

void Age(const std::filesystem::path& file, const std::vector<std::vector<uint64_t>>& ids) {
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        for (const uint64_t id : ids[k]) {
            if (kKinds[k].Old) {
                RunSql(file, "UPDATE events SET at = '" + std::string(kOld) +
                                 "' WHERE id = " + std::to_string(id));
            }
        }
    }
}

// Small steps (3 events looked at each) until none is left: each kind pruned or kept as the
// table says, and no step looks at more than its batch.
TEST(JournalPruning, PrunesDispenserAndSaleProgressEventsPastTheCutoffAndKeepsTheRest) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    Journal journal(file);
    const auto ids = WriteKinds(journal);
    Age(file, ids);
    std::size_t steps = 0;
    std::size_t deleted = 0;
    PruneStep step;
    do {
        step = journal.PruneEvents(kCutoff, 3);
        EXPECT_LE(step.Examined, 3U);
        deleted += step.Deleted;
        ++steps;
        ASSERT_LT(steps, 100U) << "the prune never ends";
    } while (step.More);
    EXPECT_GT(steps, 3U);
    const auto left = EventIds(journal);
    std::size_t expectDeleted = 0;
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
        for (const uint64_t id : ids[k]) {
            const bool kept = std::find(left.begin(), left.end(), id) != left.end();
            EXPECT_EQ(kept, kKinds[k].Kept) << kKinds[k].Name << ", event " << id;
            expectDeleted += kKinds[k].Kept ? 0 : 1;
        }
    }
    EXPECT_EQ(deleted, expectDeleted);
    EXPECT_EQ(journal.Metrics().PrunedEvents, expectDeleted);
    // Nothing more to do: the events kept are not looked at again.
    EXPECT_EQ(journal.PruneEvents(kCutoff, 3).Examined, 0U);
}

// A sale the back office has not taken keeps its row, figures and totalizer readings, and
// its outbox row reads back unchanged; only its old progress events go.
TEST(JournalPruning, AnUnforwardedSaleIsKeptWhole) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    Journal journal(file);
    SaleRecord sale = ClosedSale("key-unsent", 1'000'000, 1'002'000);
    const std::string payload = SaleJson(sale, 0.01).dump();
    journal.Write([&](JournalWriter& w) {
        sale.Id = w.InsertSale(sale);
        w.AppendEvent("sale", {{"id", sale.Id}, {"status", "finished"}});
        w.AppendEvent("sale", {{"id", sale.Id}, {"status", "closed"}});
        w.QueueOutbox(sale.Id, payload);
    });
    journal.Write([&](JournalWriter& w) { w.AppendEvent("dispenser", {{"state", "idle"}}); });
    RunSql(file, "UPDATE events SET at = '" + std::string(kOld) + "'");
    while (journal.PruneEvents(kCutoff).More) {
    }
    EXPECT_EQ(EventIds(journal), (std::vector<uint64_t>{2, 3}));  // closed, and the newest

    const auto kept = journal.SaleById(sale.Id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(SaleJson(*kept, 0.01), SaleJson(sale, 0.01));
    const auto totalizers = journal.LastTotalizers();
    ASSERT_EQ(totalizers.size(), 1U);
    EXPECT_EQ(totalizers[0].Counts, 1'002'000);
    central::Outbox outbox(file);
    const auto rows = outbox.Next(10);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].SaleId, static_cast<int64_t>(sale.Id));
    EXPECT_EQ(rows[0].Payload, payload);
}

// After pruning and a restart: new events take ids after every id ever given, a client
// resuming from before the cutoff gets what is left then the new event, pruning goes on
// from where it stopped, and the freed pages went back to the file system.
TEST(JournalPruning, ARestartAfterPruningGivesNoIdTwiceAndResumesOverWhatIsLeft) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    std::vector<uint64_t> left;
    uint64_t newest = 0;
    {
        Journal journal(file);
        // Enough dispenser states to fill pages, then a line event and the newest one.
        const std::string padding(400, 'x');
        journal.Write([&](JournalWriter& w) {
            for (int i = 0; i < 2000; ++i) {
                w.AppendEvent("dispenser", {{"state", "idle"}, {"padding", padding}});
            }
            w.AppendEvent("line", {{"channel", 1}, {"up", false}});
            w.AppendEvent("dispenser", {{"state", "offline"}});
        });
        newest = journal.LastEventId();
    }
    RunSql(file, "UPDATE events SET at = '" + std::string(kOld) + "'");
    const int64_t pagesBefore = Number(file, "PRAGMA page_count");
    {
        Journal journal(file);
        while (journal.PruneEvents(kCutoff).More) {
        }
        left = EventIds(journal);
    }
    EXPECT_EQ(left, (std::vector<uint64_t>{newest - 1, newest}));
    EXPECT_EQ(Number(file, "PRAGMA auto_vacuum"), 2);  // incremental, from its creation
    EXPECT_LT(Number(file, "PRAGMA page_count"), pagesBefore / 4);

    Journal journal(file);
    EXPECT_EQ(journal.PruneEvents(kCutoff).Examined, 0U);  // its place in the file is kept
    EXPECT_EQ(journal.LastEventId(), newest);
    EventHub hub(journal, journal.LastEventId());
    journal.OnCommit([&](const std::vector<Event>& events) { hub.Publish(events); });
    auto stream = hub.Subscribe(5);  // saw events 1 to 5 a month ago
    const auto added = journal.Write([&](JournalWriter& w) {
        w.AppendEvent("dispenser", {{"state", "idle"}});
    });
    EXPECT_EQ(added.at(0).Id, newest + 1);
    std::vector<uint64_t> resumed;
    while (auto event = stream->Next(std::chrono::milliseconds(0))) {
        resumed.push_back(*event->Id);
    }
    EXPECT_EQ(resumed, (std::vector<uint64_t>{newest - 1, newest, newest + 1}));
}

// A journal made before incremental vacuum: rebuilt when it opens if it is small enough,
// else left as it is (pruning then frees pages for reuse); either way nothing is lost.
TEST(JournalPruning, AJournalMadeBeforeIncrementalVacuumIsConvertedWhenSmall) {
    struct Case {
        const char* Name;
        int64_t ConvertAtOpenBytes;
        int64_t AutoVacuum;
    };
    for (const Case& c : {Case{"small enough", int64_t{64} << 20U, 2}, Case{"too big", 0, 0}}) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const auto file = dir.Path() / "j.db";
        {
            Journal journal(file);
            SaleRecord sale = ClosedSale("key-1", 10, 20);
            journal.Write([&](JournalWriter& w) { sale.Id = w.InsertSale(sale); });
            journal.Write([&](JournalWriter& w) {
                for (int i = 0; i < 50; ++i) {
                    w.AppendEvent("dispenser", {{"state", "idle"}});
                }
            });
        }
        RunSql(file, "PRAGMA auto_vacuum=NONE; VACUUM; UPDATE events SET at = '" +
                         std::string(kOld) + "'");
        ASSERT_EQ(Number(file, "PRAGMA auto_vacuum"), 0);
        JournalOptions options;
        options.ConvertAtOpenBytes = c.ConvertAtOpenBytes;
        Journal journal(file, options);
        EXPECT_EQ(Number(file, "PRAGMA auto_vacuum"), c.AutoVacuum);
        while (journal.PruneEvents(kCutoff).More) {
        }
        EXPECT_EQ(EventIds(journal).size(), 1U);
        ASSERT_TRUE(journal.SaleByKey("key-1").has_value());
        EXPECT_EQ(journal.SaleByKey("key-1")->TotalizerAfter, 20);
    }
}

// Each nozzle's latest reading, found from nozzle to nozzle by the index: the last sale of
// the nozzle that has one (its reading after the close, else before the start); a nozzle
// whose sales read nothing has none.
TEST(JournalTotalizers, AreEachNozzlesLastReading) {
    struct Sale {
        int Line, Address, Nozzle;
        std::optional<int64_t> Before, After;
    };
    const std::vector<Sale> sales{
        {1, 1, 1, 100, 150},
        {1, 1, 1, 150, 175},
        {1, 1, 2, 10, 20},
        {1, 1, 2, 20, std::nullopt},
        {1, 1, 2, std::nullopt, std::nullopt},
        {1, 3, 1, std::nullopt, std::nullopt},
        {2, 1, 1, 5, 6},
        {1, 2, 4, 7, 9},
    };
    TempDir dir;
    Journal journal(dir.Path() / "j.db");
    int n = 0;
    for (const Sale& s : sales) {
        SaleRecord sale = ClosedSale("key-" + std::to_string(n++), 0, 0);
        sale.Line = s.Line;
        sale.Address = s.Address;
        sale.Nozzle = s.Nozzle;
        sale.TotalizerBefore = s.Before;
        sale.TotalizerAfter = s.After;
        journal.Write([&](JournalWriter& w) { (void)w.InsertSale(sale); });
    }
    std::vector<std::tuple<int, int, int, int64_t>> got;
    for (const auto& reading : journal.LastTotalizers()) {
        got.emplace_back(reading.Line, reading.Address, reading.Nozzle, reading.Counts);
    }
    EXPECT_EQ(got, (std::vector<std::tuple<int, int, int, int64_t>>{
                       {1, 1, 1, 175}, {1, 1, 2, 20}, {1, 2, 4, 9}, {2, 1, 1, 6}}));
}

// The journal's own thread prunes what is older than the retention, by itself.
TEST(JournalPruning, TheJournalsThreadPrunesPastTheRetention) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    {
        Journal journal(file);
        journal.Write([&](JournalWriter& w) {
            for (int i = 0; i < 600; ++i) {
                w.AppendEvent("dispenser", {{"state", "idle"}});
            }
        });
    }
    RunSql(file, "UPDATE events SET at = '" + std::string(kOld) + "'");
    Journal journal(file);
    journal.Write([&](JournalWriter& w) { w.AppendEvent("dispenser", {{"state", "calling"}}); });
    std::mutex mutex;
    std::condition_variable done;
    std::optional<PruneStep> round;
    journal.OnPruned([&](const PruneStep& pruned) {
        const std::lock_guard lock(mutex);
        round = pruned;
        done.notify_all();
    });
    journal.KeepEventsFor(kDefaultEventRetention);
    journal.RetryEvery(std::chrono::milliseconds(10));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return round.has_value(); }));
    EXPECT_EQ(round->Deleted, 600U);
    EXPECT_EQ(EventIds(journal), (std::vector<uint64_t>{601}));
}

}  // namespace
}  // namespace trivex::station::testing
