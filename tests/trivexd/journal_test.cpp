// The journal on a real SQLite file, and the event stream over it: ids in commit order,
// replay after an id then the live stream with nothing skipped or repeated, and what a
// reopened file still holds.
#include "trivexd/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <map>
#include <thread>

#include "engine_fixture.h"
#include "trivexd/events.h"

namespace trivex::station::testing {
namespace {

std::vector<Event> Append(Journal& journal, int count, const std::string& type) {
    return journal.Write([&](JournalWriter& w) {
        for (int i = 0; i < count; ++i) {
            w.AppendEvent(type, {{"n", i}});
        }
    });
}

std::string Pragma(const std::filesystem::path& file, const char* name) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    std::string value;
    sqlite3_exec(
        db, (std::string("PRAGMA ") + name).c_str(),
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
            return 0;
        },
        &value, nullptr);
    sqlite3_close(db);
    return value;
}

TEST(Journal, IsAWalFileAndKeepsSalesAndKeysAcrossReopening) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    uint64_t id = 0;
    {
        Journal journal(file);
        SaleRecord sale;
        sale.Line = 1;
        sale.Address = 2;
        sale.Nozzle = 3;
        sale.Grade = 3;
        sale.Product = "A-92";
        sale.Price = 4990;
        sale.PresetValue = 2000;
        sale.AuthorisedAt = "2026-12-18T18:00:00.000Z";
        sale.TotalizerBefore = 99'999'990;
        sale.IdempotencyKey = "key-1";
        journal.Write([&](JournalWriter& w) { id = w.InsertSale(sale); });
        // The same key twice is refused by the file itself, and nothing of that write stays.
        EXPECT_THROW(journal.Write([&](JournalWriter& w) {
            w.AppendEvent("sale", {});
            (void)w.InsertSale(sale);
        }),
                     JournalError);
        EXPECT_EQ(journal.LastEventId(), 0U);
    }
    EXPECT_EQ(Pragma(file, "journal_mode"), "wal");
    Journal reopened(file);
    const auto open = reopened.OpenSales();
    ASSERT_EQ(open.size(), 1U);
    EXPECT_EQ(open[0].Id, id);
    EXPECT_EQ(open[0].TotalizerBefore, 99'999'990);
    EXPECT_FALSE(open[0].Volume.has_value());
    ASSERT_TRUE(reopened.SaleByKey("key-1").has_value());
    const auto json = SaleJson(open[0], 0.01);
    EXPECT_TRUE(json["volume"].is_null());
    EXPECT_TRUE(json["totalizer_after"].is_null());
    EXPECT_DOUBLE_EQ(json["totalizer_before"].get<double>(), 999'999.90);
    EXPECT_EQ(reopened.Metrics().Commits, 0U);
}

TEST(EventStream, ReplaysAfterAnIdThenFollowsLiveWithNothingSkippedOrRepeated) {
    TempDir dir;
    Journal journal(dir.Path() / "j.db");
    EventHub hub(journal, journal.LastEventId());
    journal.OnCommit([&](const std::vector<Event>& events) { hub.Publish(events); });
    Append(journal, 5, "old");
    auto stream = hub.Subscribe(2);  // has seen 1 and 2
    // Committed meanwhile by two workers, which hand their events over again in any order:
    // the stream has them from the commits already.
    auto first = Append(journal, 2, "a");   // 6, 7
    auto second = Append(journal, 2, "b");  // 8, 9
    hub.Publish(second);
    hub.PublishLive(Event{std::nullopt, "progress", {}});
    hub.Publish(first);
    std::vector<uint64_t> ids;
    std::size_t live = 0;
    while (auto event = stream->Next(std::chrono::milliseconds(0))) {
        if (event->Id) {
            ids.push_back(*event->Id);
        } else {
            ++live;
        }
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(live, 1U);
    // Without an id: only what comes next.
    auto fresh = hub.Subscribe(std::nullopt);
    EXPECT_FALSE(fresh->Next(std::chrono::milliseconds(0)).has_value());
    Append(journal, 1, "c");
    auto next = fresh->Next(std::chrono::milliseconds(0));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Id, 10U);
    EXPECT_EQ(next->Type, "c");
}

// A row this process never wrote (another program's event in the file, without an id) does
// not hold the stream back: what the journal commits next goes out at once, and the row
// stays out of the stream.
TEST(EventStream, AnIdWrittenByAnotherProgramDoesNotStallTheStream) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    Journal journal(file);
    EventHub hub(journal, journal.LastEventId());
    journal.OnCommit([&](const std::vector<Event>& events) { hub.Publish(events); });
    auto stream = hub.Subscribe(std::nullopt);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO events (type, data, at) VALUES ('x', '{}', 'now')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    Append(journal, 1, "mine");
    const auto event = stream->Next(std::chrono::milliseconds(0));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->Id, 1U);
    EXPECT_EQ(event->Type, "mine");
    EXPECT_EQ(journal.EventsBetween(0, journal.LastEventId(), 10).size(), 1U);
}

TEST(EventStream, AClientThatFallsBehindCatchesUpFromTheJournal) {
    TempDir dir;
    Journal journal(dir.Path() / "j.db");
    EventHub hub(journal, 0);
    journal.OnCommit([&](const std::vector<Event>& events) { hub.Publish(events); });
    auto stream = hub.Subscribe(std::nullopt);
    for (int batch = 0; batch < 10; ++batch) {
        Append(journal, 500, "x");  // more than a client's queue holds
    }
    uint64_t expected = 1;
    while (auto event = stream->Next(std::chrono::milliseconds(0))) {
        ASSERT_EQ(event->Id, expected);
        ++expected;
    }
    EXPECT_EQ(expected, 5001U);
}

// A thousand streams cost one copy of an event: every subscriber is handed the one object
// published, and the text a stream makes of it is made once.
TEST(EventStream, EverySubscriberIsHandedTheOneEventPublished) {
    TempDir dir;
    Journal journal(dir.Path() / "j.db");
    EventHub hub(journal, 0);
    journal.OnCommit([&](const std::vector<Event>& events) { hub.Publish(events); });
    auto first = hub.Subscribe(std::nullopt);
    auto second = hub.Subscribe(std::nullopt);
    Append(journal, 1, "sale");
    hub.PublishLive(Event{std::nullopt, "progress", {{"volume", 1.5}}});
    static int made;
    made = 0;
    const auto make = [](const Event& event) {
        ++made;
        return event.Type + "!";
    };
    for (const char* type : {"sale", "progress"}) {
        const auto a = first->NextPublished(std::chrono::milliseconds(0));
        const auto b = second->NextPublished(std::chrono::milliseconds(0));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a.get(), b.get());
        EXPECT_EQ(a->Value().Type, type);
        EXPECT_EQ(a->Text(make), std::string(type) + "!");
        EXPECT_EQ(&b->Text(make), &a->Text(make));
    }
    EXPECT_EQ(made, 2);
    EXPECT_EQ(first->NextPublished(std::chrono::milliseconds(0)), nullptr);
}

// A stream that reads nothing while more live events come than the hub keeps still gets
// every journaled event once, in order (from the journal), then what comes next.
TEST(EventStream, AStreamPastTheLiveEventsKeptResumesFromTheJournal) {
    TempDir dir;
    Journal journal(dir.Path() / "j.db");
    EventHub hub(journal, 0);
    journal.OnCommit([&](const std::vector<Event>& events) { hub.Publish(events); });
    auto slow = hub.Subscribe(std::nullopt);
    auto fast = hub.Subscribe(std::nullopt);
    for (int i = 0; i < 3000; ++i) {
        hub.PublishLive(Event{std::nullopt, "progress", {{"n", i}}});
        if (i % 1000 == 0) {
            Append(journal, 1, "sale");  // ids 1, 2, 3
        }
        ASSERT_NE(fast->NextPublished(std::chrono::milliseconds(0)), nullptr);
    }
    for (int i = 0; i < 3000; ++i) {
        hub.PublishLive(Event{std::nullopt, "progress", {{"n", i}}});
    }
    Append(journal, 1, "after");  // id 4
    std::vector<uint64_t> ids;
    while (auto event = slow->Next(std::chrono::milliseconds(0))) {
        if (event->Id) {
            ids.push_back(*event->Id);
        }
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4}));
    hub.PublishLive(Event{std::nullopt, "progress", {}});
    const auto next = slow->Next(std::chrono::milliseconds(0));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Type, "progress");
}

// What a dispenser did, written without holding its line (WriteSoon), is committed by the
// journal's thread before any write that comes after it, whichever thread gets there first;
// its event goes out once it is committed.
TEST(Journal, AWriteSoonIsCommittedBeforeAnyLaterWrite) {
    TempDir dir;
    Journal journal(dir.Path() / "j.db");
    EventHub hub(journal, journal.LastEventId());
    journal.OnCommit([&](const std::vector<Event>& events) { hub.Publish(events); });
    auto stream = hub.Subscribe(std::nullopt);
    for (int i = 0; i < 3; ++i) {
        journal.WriteSoon([i](JournalWriter& w) { w.AppendEvent("finished", {{"n", i}}); });
        Append(journal, 1, "closed");
    }
    std::vector<std::string> order;
    while (auto event = stream->Next(std::chrono::milliseconds(0))) {
        order.push_back(event->Type + " " + std::to_string(*event->Id));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"finished 1", "closed 2", "finished 3", "closed 4",
                                               "finished 5", "closed 6"}));
}

// A dispenser's state goes out at once, between the events of transactions, in the order of
// the ids; a replay has it whether the group commit has written it yet or not, and a clean
// close keeps the ids going on from the last one.
TEST(EventIds, AStatusEventGoesOutAtOnceAndIsReplayedBeforeAndAfterItIsWritten) {
    TempDir dir;
    const auto file = dir.Path() / "j.db";
    std::vector<std::pair<uint64_t, std::string>> given;
    {
        Journal journal(file);
        EventHub hub(journal, journal.LastEventId());
        journal.OnCommit([&](const std::vector<Event>& events) { hub.Publish(events); });
        auto stream = hub.Subscribe(std::nullopt);
        Append(journal, 1, "sale");
        const Event status = journal.AppendStatusEvent("dispenser", {{"state", "calling"}});
        Append(journal, 1, "sale");
        ASSERT_TRUE(status.Id.has_value());
        while (auto event = stream->Next(std::chrono::milliseconds(0))) {
            given.emplace_back(*event->Id, event->Type);
        }
        const std::vector<std::pair<uint64_t, std::string>> expected{
            {1, "sale"}, {2, "dispenser"}, {3, "sale"}};
        ASSERT_EQ(given, expected);
        const auto replayed = [&] {
            std::vector<std::pair<uint64_t, std::string>> ids;
            for (const auto& event : journal.EventsBetween(0, journal.LastEventId(), 10)) {
                ids.emplace_back(*event.Id, event.Type);
            }
            return ids;
        };
        EXPECT_EQ(replayed(), expected);  // the group commit may not have run yet
        ASSERT_TRUE(journal.FlushEvents());
        EXPECT_EQ(replayed(), expected);
        // A replay from the middle, resumed by id: nothing skipped or repeated.
        auto resumed = hub.Subscribe(1);
        const auto next = resumed->Next(std::chrono::milliseconds(0));
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->Id, 2U);
        EXPECT_EQ(next->Data["state"], "calling");
    }
    Journal reopened(file);
    const auto events = reopened.EventsBetween(0, 100, 10);
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[1].Data["state"], "calling");
    EXPECT_EQ(reopened.AppendStatusEvent("dispenser", {}).Id, 4U);
}

// A crash: the files as a kill leaves them while events wait for the group commit. The
// journal that opens them gives no id again with other content: each event it holds has the
// id and the content it went out with, or (a transaction's event whose id was not written)
// a new id above every id given before; the sales' events are all there, and the next id
// is above every id given.
TEST(EventIds, AfterACrashNoIdGivenComesBackWithOtherContent) {
    TempDir dir;
    TempDir crashed;
    const auto file = dir.Path() / "j.db";
    std::map<uint64_t, std::string> given;  // id -> type and data
    const auto text = [](const Event& event) { return event.Type + " " + event.Data.dump(); };
    uint64_t last = 0;
    {
        Journal journal(file);
        for (int round = 0; round < 3; ++round) {
            for (const auto& event : Append(journal, 1, "sale")) {
                given[*event.Id] = text(event);
            }
            for (int i = 0; i < 4; ++i) {
                const Event event = journal.AppendStatusEvent("dispenser", {{"n", round * 4 + i}});
                ASSERT_TRUE(event.Id.has_value());
                given[*event.Id] = text(event);
            }
        }
        last = journal.LastEventId();
        for (const char* suffix : {"", "-wal"}) {
            std::filesystem::copy_file(file.string() + suffix,
                                       crashed.Path() / (std::string("j.db") + suffix));
        }
    }
    ASSERT_EQ(last, 15U);
    Journal journal(crashed.Path() / "j.db");
    std::size_t sales = 0;
    for (const auto& event : journal.EventsBetween(0, std::numeric_limits<uint64_t>::max(), 100)) {
        const auto before = given.find(*event.Id);
        if (before != given.end()) {
            EXPECT_EQ(text(event), before->second) << "id " << *event.Id;
        } else {
            EXPECT_GT(*event.Id, last) << text(event);
        }
        sales += event.Type == "sale" ? 1U : 0U;
    }
    EXPECT_EQ(sales, 3U);
    const Event next = journal.AppendStatusEvent("dispenser", {});
    ASSERT_TRUE(next.Id.has_value());
    EXPECT_GT(*next.Id, last);
}

}  // namespace
}  // namespace trivex::station::testing
