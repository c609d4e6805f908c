// What the journal does when its file or disk fails it, and what it keeps about itself: held
// writes on a full disk and their commit once room comes back, a read-only and a damaged
// file, one process per journal, files only the owner reads, the journal's identity and its
// schema's migrations. Real SQLite files; the disks are small tmpfs mounts (root only).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "engine_fixture.h"
#include "small_disk.h"
#include "trivexd/journal.h"

namespace trivex::station::testing {
namespace {

SaleRecord NewSale(const std::string& key) {
    SaleRecord sale;
    sale.Line = 1;
    sale.Address = 1;
    sale.Nozzle = 1;
    sale.Grade = 1;
    sale.Product = "A-95";
    sale.Price = 5250;
    sale.PresetValue = 2000;
    sale.AuthorisedAt = "2026-12-19T03:00:00.000Z";
    sale.IdempotencyKey = key;
    return sale;
}

uint64_t Insert(Journal& journal, SaleRecord& sale) {
    journal.Write([&](JournalWriter& w) { sale.Id = w.InsertSale(sale); });
    return sale.Id;
}

// Keeps the id of every event the journal hands on, in the order it hands them on.
void KeepPublishedIds(Journal& journal, std::vector<uint64_t>& ids) {
    journal.OnCommit([&ids](const std::vector<Event>& events) {
        for (const auto& event : events) {
            ids.push_back(*event.Id);
        }
    });
}

std::string JournalErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const JournalError& error) {
        return error.what();
    }
    return "no error";
}

// A full disk: what a dispenser did is held in memory, in order, while new sales are refused
// naming the cause; once room comes back the held writes are committed, in order, before
// anything else, and their events go out in commit order.
TEST(JournalTrouble, AFullDiskHoldsWritesInOrderAndCommitsThemWhenRoomComesBack) {
    TempDir dir;
    SmallDisk disk(dir.Path() / "disk");
    if (!disk.Mounted()) {
        GTEST_SKIP() << disk.Why();
    }
    Journal journal(disk.Path() / "j.db");
    std::vector<uint64_t> published;
    KeepPublishedIds(journal, published);
    SaleRecord sale = NewSale("k1");
    Insert(journal, sale);
    disk.Fill();
    std::vector<std::string> steps{"delivering", "finished", "flagged"};
    for (const auto& step : steps) {
        if (step == "delivering") {
            sale.Status = SaleStatus::Delivering;
        } else if (step == "finished") {
            sale.Status = SaleStatus::Finished;
            sale.ReportedVolume = 2000;
        } else {
            sale.Flags |= kFlagOutage;
        }
        const auto events = journal.WriteOrHold([&](JournalWriter& w) {
            w.UpdateSale(sale);
            w.AppendEvent("sale", {{"step", step}});
        });
        EXPECT_TRUE(events.empty()) << step << " was committed on a full disk";
    }
    const auto trouble = journal.Trouble();
    ASSERT_TRUE(trouble.has_value());
    EXPECT_EQ(trouble->Cause, JournalCause::DiskFull);
    EXPECT_EQ(trouble->Held, 3U);
    // A new sale is refused, with the cause, and is not held.
    SaleRecord other = NewSale("k2");
    const std::string refusal = JournalErrorOf([&] { Insert(journal, other); });
    EXPECT_NE(refusal.find("full"), std::string::npos) << refusal;
    EXPECT_EQ(journal.SaleById(sale.Id)->Status, SaleStatus::Authorised);
    EXPECT_FALSE(journal.Retry());
    disk.Free();
    EXPECT_TRUE(journal.Retry());
    EXPECT_FALSE(journal.Trouble().has_value());
    const auto kept = journal.SaleById(sale.Id);
    EXPECT_EQ(kept->Status, SaleStatus::Finished);
    EXPECT_EQ(kept->ReportedVolume, 2000);
    EXPECT_EQ(kept->Flags, kFlagOutage);
    const auto events = journal.EventsBetween(0, 100, 100);
    ASSERT_EQ(events.size(), 3U);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(events[i].Data["step"], steps[i]);
    }
    EXPECT_EQ(published, (std::vector<uint64_t>{1, 2, 3}));
    // Room again: new sales go in after what was held.
    EXPECT_GT(Insert(journal, other), sale.Id);
}

// The journal takes no writes for long: the dispenser states that wait for the group commit
// are kept up to kPendingLimit and the oldest dropped beyond it, from the file only (the
// stream had each as it came), with one warning. Once the disk has room the file holds the
// newest kPendingLimit, with the ids they went out with, and the ids go on above them.
TEST(JournalTrouble, StatusEventsPastThePendingLimitLoseOnlyTheOldestAndOnlyFromTheFile) {
    TempDir dir;
    SmallDisk disk(dir.Path() / "disk", "32m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << disk.Why();
    }
    Journal journal(disk.Path() / "j.db");
    std::vector<uint64_t> published;
    KeepPublishedIds(journal, published);
    SaleRecord sale = NewSale("k1");
    Insert(journal, sale);
    disk.Fill();
    // A sale's change held on the full disk: nothing goes into the file ahead of it.
    sale.Status = SaleStatus::Delivering;
    ASSERT_TRUE(journal.WriteOrHold([&](JournalWriter& w) { w.UpdateSale(sale); }).empty());
    ASSERT_TRUE(journal.Trouble().has_value());

    constexpr std::size_t kOver = 250;
    const std::size_t total = Journal::kPendingLimit + kOver;
    std::vector<uint64_t> given;
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < total; ++i) {
        const Event event = journal.AppendStatusEvent("dispenser", {{"n", i}});
        ASSERT_TRUE(event.Id.has_value()) << "event " << i;
        given.push_back(*event.Id);
    }
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::is_sorted(given.begin(), given.end()));
    EXPECT_EQ(std::adjacent_find(given.begin(), given.end()), given.end());
    // Every state went out, the dropped ones too.
    ASSERT_TRUE(std::is_sorted(published.begin(), published.end()));
    EXPECT_TRUE(std::includes(published.begin(), published.end(), given.begin(), given.end()));
    std::size_t told = 0;
    for (auto at = warnings.find("dropped"); at != std::string::npos;
         at = warnings.find("dropped", at + 1)) {
        ++told;
    }
    EXPECT_EQ(told, 1U) << warnings;

    disk.Free();
    ASSERT_TRUE(journal.Retry());
    ASSERT_TRUE(journal.FlushEvents());
    EXPECT_EQ(journal.SaleById(sale.Id)->Status, SaleStatus::Delivering);
    std::vector<uint64_t> kept;
    std::vector<std::size_t> counts;
    for (const auto& event : journal.EventsBetween(0, given.back(), total + 10)) {
        if (event.Type == "dispenser") {
            kept.push_back(*event.Id);
            counts.push_back(event.Data["n"].get<std::size_t>());
        }
    }
    ASSERT_EQ(kept.size(), Journal::kPendingLimit);
    EXPECT_EQ(kept, std::vector<uint64_t>(given.begin() + kOver, given.end()));
    EXPECT_EQ(counts.front(), kOver);
    EXPECT_EQ(counts.back(), total - 1);
    const Event next = journal.AppendStatusEvent("dispenser", {});
    ASSERT_TRUE(next.Id.has_value());
    EXPECT_GT(*next.Id, given.back());
}

// A journal on a disk mounted read-only opens, says so, and refuses writes, naming the cause.
TEST(JournalTrouble, AReadOnlyJournalOpensInTroubleAndRefusesWrites) {
    TempDir dir;
    SmallDisk disk(dir.Path() / "disk");
    if (!disk.Mounted()) {
        GTEST_SKIP() << disk.Why();
    }
    const auto file = disk.Path() / "j.db";
    {
        Journal journal(file);
        SaleRecord sale = NewSale("k1");
        Insert(journal, sale);
    }
    ASSERT_TRUE(disk.SetReadOnly(true));
    Journal journal(file);
    const auto trouble = journal.Trouble();
    ASSERT_TRUE(trouble.has_value());
    EXPECT_EQ(trouble->Cause, JournalCause::ReadOnly);
    EXPECT_NE(trouble->Detail.find("read-only"), std::string::npos) << trouble->Detail;
    EXPECT_EQ(journal.SalesAfter(0, 10).size(), 1U);  // what it holds is still read
    SaleRecord sale = NewSale("k2");
    EXPECT_NE(JournalErrorOf([&] { Insert(journal, sale); }), "no error");
    EXPECT_EQ(journal.Trouble()->Cause, JournalCause::ReadOnly);
    EXPECT_TRUE(disk.SetReadOnly(false));
}

// A damaged page (the index of the idempotency keys) is found when the journal opens, not at
// the first sale it refuses.
TEST(JournalTrouble, ADamagedPageIsFoundAtOpening) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    {
        Journal journal(file);
        for (int i = 0; i < 50; ++i) {
            SaleRecord sale = NewSale("key-" + std::to_string(i));
            Insert(journal, sale);
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND "
                                 "tbl_name = 'sales' AND sql IS NULL",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const int64_t page = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    {
        std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp((page - 1) * 4096 + 8);
        const std::string garbage(200, '\x5A');
        bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    Journal journal(file);
    const auto trouble = journal.Trouble();
    ASSERT_TRUE(trouble.has_value());
    EXPECT_EQ(trouble->Cause, JournalCause::Damaged);
    EXPECT_NE(trouble->Detail.find("damaged"), std::string::npos) << trouble->Detail;
}

// One process per journal: a second one is refused before it touches the file, naming the
// holder; once the first is gone the journal opens again.
TEST(JournalLock, ASecondOpeningIsRefusedNamingTheHolder) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    auto first = std::make_unique<Journal>(file);
    const std::string refusal = JournalErrorOf([&] { Journal second(file); });
    EXPECT_NE(refusal.find("in use by trivexd (pid " + std::to_string(::getpid())),
              std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find("one service per journal"), std::string::npos) << refusal;
    first.reset();
    EXPECT_NO_THROW(Journal again(file));
}

// The journal's files are the owner's alone whatever the umask.
TEST(JournalFiles, AreOnlyTheOwnersWhateverTheUmask) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    const mode_t before = ::umask(0);
    {
        Journal journal(file);
        SaleRecord sale = NewSale("k1");
        Insert(journal, sale);
        for (const char* suffix : {"", "-wal", "-shm", ".lock"}) {
            struct stat info {};
            const std::string name = file.string() + suffix;
            ASSERT_EQ(::stat(name.c_str(), &info), 0) << name;
            EXPECT_EQ(info.st_mode & 0777U, 0600U) << name;
        }
    }
    ::umask(before);
}

// A journal has an identity, kept across openings; a journal gone missing or emptied where
// one was kept is refused unless a new one is asked for.
TEST(JournalIdentity, IsKeptAndAMissingJournalIsRefusedUnlessANewOneIsAsked) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    std::string id;
    {
        Journal journal(file);
        id = journal.Id();
    }
    EXPECT_EQ(id.size(), 36U);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(Journal(file).Id(), id);
    for (const bool empty : {false, true}) {
        std::filesystem::remove(file);
        std::filesystem::remove(file.string() + "-wal");
        std::filesystem::remove(file.string() + "-shm");
        if (empty) {
            std::ofstream(file).flush();
        }
        const std::string refusal = JournalErrorOf([&] { Journal journal(file); });
        EXPECT_NE(refusal.find(empty ? "is empty" : "is missing"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(id), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("--new-journal"), std::string::npos) << refusal;
        JournalOptions options;
        options.NewJournal = true;
        Journal fresh(file, options);
        EXPECT_NE(fresh.Id(), id);
        id = fresh.Id();
    }
}

// A journal of the schema before versions (user_version 0) is brought to this version, its
// sales kept, and given an identity.
TEST(JournalSchema, AJournalOfTheFirstSchemaIsUpgradedKeepingItsSales) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    RunSql(file, R"(PRAGMA journal_mode=WAL;
CREATE TABLE sales (
  id INTEGER PRIMARY KEY,
  line INTEGER NOT NULL, address INTEGER NOT NULL, nozzle INTEGER NOT NULL,
  grade INTEGER NOT NULL, product TEXT NOT NULL, price INTEGER NOT NULL,
  preset_kind TEXT NOT NULL, preset_value INTEGER NOT NULL, status TEXT NOT NULL,
  authorised_at TEXT, delivering_at TEXT, finished_at TEXT, closed_at TEXT,
  volume INTEGER, money INTEGER, reported_volume INTEGER,
  totalizer_before INTEGER, totalizer_after INTEGER,
  source TEXT, flags INTEGER NOT NULL DEFAULT 0,
  idempotency_key TEXT NOT NULL UNIQUE);
CREATE INDEX sales_open ON sales(status) WHERE status <> 'closed';
CREATE TABLE events (id INTEGER PRIMARY KEY, type TEXT NOT NULL, data TEXT NOT NULL, at TEXT NOT NULL);
CREATE TABLE outbox (sale_id INTEGER PRIMARY KEY, payload TEXT NOT NULL, queued_at TEXT NOT NULL);
CREATE TABLE prices (grade INTEGER PRIMARY KEY, price INTEGER NOT NULL);
CREATE TABLE notes (id INTEGER PRIMARY KEY, at TEXT NOT NULL, text TEXT NOT NULL);
INSERT INTO sales (line, address, nozzle, grade, product, price, preset_kind, preset_value,
  status, authorised_at, closed_at, volume, money, idempotency_key)
  VALUES (1, 2, 1, 1, 'A-95', 5250, 'volume', 2000, 'closed', 'a', 'c', 2000, 10500, 'old-key');
INSERT INTO events (type, data, at) VALUES ('sale', '{}', 'a');)");
    Journal journal(file);
    EXPECT_EQ(journal.Id().size(), 36U);
    const auto old = journal.SaleByKey("old-key");
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->Money, 10500);
    EXPECT_TRUE(old->Fingerprint.empty());
    EXPECT_TRUE(old->Phase.empty());  // journaled before the phase was kept
    EXPECT_EQ(journal.LastEventId(), 1U);
    SaleRecord sale = NewSale("new-key");
    sale.Fingerprint = "dispensers/1/1 nozzle=1";
    sale.Phase = "prepaid";
    EXPECT_EQ(Insert(journal, sale), 2U);
    EXPECT_EQ(journal.SaleByKey("new-key")->Fingerprint, sale.Fingerprint);
    EXPECT_EQ(journal.SaleByKey("new-key")->Phase, "prepaid");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), Journal::SchemaVersion());
    sqlite3_finalize(statement);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'notes'", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 0) << "the unused notes table is gone";
    sqlite3_finalize(statement);
    sqlite3_close(db);
    EXPECT_GE(Journal::SchemaVersion(), 5);
}

}  // namespace
}  // namespace trivex::station::testing
