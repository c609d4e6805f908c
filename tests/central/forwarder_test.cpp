// The sender against a real PostgreSQL server and a real SQLite journal whose outbox the
// test fills in the engine's documented shape.
#include "central/forwarder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "central/config.h"
#include "central/migrations.h"
#include "central/outbox.h"
#include "central/pg.h"
#include "central/sales.h"
#include "outbox_writer.h"
#include "pg_server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using trivex::central::CentralConfig;
using trivex::central::Forwarder;
using trivex::central::ForwarderOptions;
using trivex::central::PgConnection;
using trivex::central::testing::OutboxWriter;
using trivex::central::testing::PgServer;
using trivex::central::testing::SampleSale;

// Generous upper bounds: a failed wait fails the test, it is never the thing waited on.
constexpr auto kBound = 120s;

class ForwarderTest : public ::testing::Test {
protected:
    void SetUp() override {
        FServer = std::make_unique<PgServer>();
        Journal = FServer->Scratch() / "journal.db";
        Writer = std::make_unique<OutboxWriter>(Journal);
    }

    [[nodiscard]] CentralConfig Config(const std::string& station = "station-1") const {
        CentralConfig config;
        config.File = FServer->Scratch() / "station.toml";
        config.Conninfo = FServer->Conninfo();
        config.StationId = station;
        config.PasswordFile = FServer->PasswordFile();
        config.BatchSize = 4;
        config.Poll = 20ms;
        config.RetryMax = 1s;
        return config;
    }

    [[nodiscard]] ForwarderOptions Options(const std::string& station = "station-1") {
        ForwarderOptions options;
        options.Config = Config(station);
        options.Journal = Journal;
        options.Log = [this](bool /*problem*/, const std::string& line) {
            const std::lock_guard lock(FLogMutex);
            Logged.push_back(line);
        };
        return options;
    }

    [[nodiscard]] std::unique_ptr<PgConnection> Connect() const {
        return std::make_unique<PgConnection>(trivex::central::ConnectionParameters(Config()));
    }

    [[nodiscard]] int64_t Count(const std::string& sql) const {
        return std::stoll(Connect()->Exec(sql).Text(0, 0));
    }

    // Waits for a condition the sender brings about, polling it, at most kBound.
    template <typename Predicate>
    static bool Eventually(Predicate predicate) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::unique_ptr<PgServer> FServer;
    std::filesystem::path Journal;
    std::unique_ptr<OutboxWriter> Writer;
    std::mutex FLogMutex;
    std::vector<std::string> Logged;
};

TEST_F(ForwarderTest, SalesArriveFieldForFieldAndLeaveTheOutbox) {
    std::vector<json> sales;
    for (int64_t id = 1; id <= 9; ++id) {  // three batches of four, the last one short
        sales.push_back(SampleSale(id));
    }
    // Figures nobody knows stay unknown; a field without a column of its own is kept.
    sales[2]["volume"] = nullptr;
    sales[2]["money"] = nullptr;
    sales[2]["reported_volume"] = nullptr;
    sales[2]["totalizer_after"] = nullptr;
    sales[2]["source"] = "totalizer";
    sales[2]["flags"] = {"outage", "disagree"};
    sales[3]["preset"] = nullptr;
    sales[4]["product"] = "Дизель ЕВРО";
    sales[5]["newer_field"] = {{"kept", true}};
    for (const json& sale : sales) {
        Writer->Queue(sale);
    }

    Forwarder forwarder(Options());
    forwarder.Start();
    ASSERT_TRUE(forwarder.WaitDelivered(sales.size(), kBound));
    ASSERT_TRUE(Eventually([&] { return Writer->Waiting() == 0; }));

    auto connection = Connect();
    for (const json& sale : sales) {
        const auto stored = trivex::central::LoadSale(*connection, "station-1", sale["id"]);
        ASSERT_TRUE(stored.has_value()) << sale["id"];
        EXPECT_EQ(*stored, sale) << "journal " << sale.dump() << "\ncentral " << stored->dump();
    }
    EXPECT_EQ(Count("SELECT count(*) FROM sales"), 9);
    // Readings before and after, except the one never read.
    EXPECT_EQ(Count("SELECT count(*) FROM totalizer_readings"), 17);
    EXPECT_EQ(Count("SELECT count(*) FROM totalizer_readings WHERE station_id = 'station-1' AND "
                    "sale_id = 1 AND kind = 'after' AND litres = 1006.37 AND "
                    "sale_time = '2026-12-18T10:01:11.250Z'"),
              1);
    EXPECT_EQ(Count("SELECT count(*) FROM sales WHERE sale_day = '2026-12-18' AND "
                    "closed_at = '2026-12-18T10:01:11.250Z'"),
              9);
    EXPECT_EQ(Count("SELECT count(*) FROM stations WHERE station_id = 'station-1'"), 1);
    const auto figures = forwarder.Figures();
    EXPECT_EQ(figures.Forwarded, 9U);
    EXPECT_EQ(figures.Duplicates, 0U);
    EXPECT_EQ(figures.Batches, 3U);
    EXPECT_EQ(forwarder.Health()["central"]["status"], "ok");
    EXPECT_EQ(forwarder.Health()["central"]["waiting"], 0);
}

TEST_F(ForwarderTest, ServerStoppedWhileSalesGoOnEverySaleArrivesOnce) {
    Forwarder forwarder(Options());
    forwarder.Start();
    Writer->QueueMany(1, 6);
    ASSERT_TRUE(forwarder.WaitDelivered(6, kBound));

    FServer->Stop();
    Writer->QueueMany(7, 10);
    ASSERT_TRUE(Eventually([&] { return forwarder.Figures().Failures >= 2; }));
    // While the back office is away the lag shows, and the station's journal keeps the sales.
    const json health = forwarder.Health()["central"];
    EXPECT_EQ(health["status"], "failing");
    EXPECT_EQ(health["waiting"], 10);
    EXPECT_FALSE(health["oldest_age_seconds"].is_null());
    EXPECT_NE(forwarder.Figures().LastError.find("PostgreSQL"), std::string::npos);
    EXPECT_FALSE(health.contains("last_error")) << "/healthz answers without a token";
    const std::string metrics = forwarder.Metrics();
    EXPECT_NE(metrics.find("\ntrivex_central_outbox_rows 10\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ntrivex_central_connected 0\n"), std::string::npos) << metrics;

    FServer->Start();
    Writer->QueueMany(17, 3);
    ASSERT_TRUE(forwarder.WaitDelivered(19, kBound));
    ASSERT_TRUE(Eventually([&] { return Writer->Waiting() == 0; }));
    EXPECT_EQ(Count("SELECT count(*) FROM sales"), 19);
    EXPECT_EQ(Count("SELECT count(DISTINCT sale_id) FROM sales WHERE sale_id BETWEEN 1 AND 19"),
              19);
    EXPECT_EQ(forwarder.Figures().Duplicates, 0U);
    EXPECT_EQ(forwarder.Health()["central"]["status"], "ok");
    const std::lock_guard lock(FLogMutex);
    EXPECT_TRUE(std::any_of(Logged.begin(), Logged.end(), [](const std::string& line) {
        return line.find("forwarding to the back office as station station-1 again after") !=
               std::string::npos;
    }));
}

// The process dies (SIGKILL, as kill -9) right after PostgreSQL committed a batch and before
// the outbox rows were removed: the next start sends them again and they land once.
TEST_F(ForwarderTest, KilledBetweenCommitAndRemovalNoSaleTwice) {
    Writer->QueueMany(1, 6);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ForwarderOptions options = Options();
        options.AfterCommit = [] { (void)std::raise(SIGKILL); };
        Forwarder forwarder(std::move(options));
        forwarder.Start();
        (void)forwarder.WaitDelivered(1, kBound);
        ::_exit(3);  // never reached when the hook ran
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(Count("SELECT count(*) FROM sales"), 4) << "the first batch was committed";
    EXPECT_EQ(Writer->Waiting(), 6) << "and its rows were never removed";

    Forwarder forwarder(Options());
    forwarder.Start();
    ASSERT_TRUE(forwarder.WaitDelivered(6, kBound));
    ASSERT_TRUE(Eventually([&] { return Writer->Waiting() == 0; }));
    EXPECT_EQ(Count("SELECT count(*) FROM sales"), 6);
    EXPECT_EQ(Count("SELECT count(*) FROM totalizer_readings"), 12);
    EXPECT_EQ(forwarder.Figures().Duplicates, 4U);
    EXPECT_EQ(forwarder.Figures().Forwarded, 2U);
}

TEST_F(ForwarderTest, PayloadThatIsNoSaleIsKeptWholeAndDoesNotBlockTheOthers) {
    Writer->Queue(SampleSale(1));
    Writer->Queue(2, "{not json");
    Writer->Queue(3, SampleSale(4).dump());  // the id of another sale
    json wrongKind = SampleSale(5);
    wrongKind["volume"] = "twenty";
    Writer->Queue(wrongKind);
    Writer->Queue(6, std::string("bad \xff\x00 bytes", 12));
    Writer->Queue(SampleSale(7));

    Forwarder forwarder(Options());
    forwarder.Start();
    ASSERT_TRUE(forwarder.WaitDelivered(6, kBound));
    ASSERT_TRUE(Eventually([&] { return Writer->Waiting() == 0; }));
    EXPECT_EQ(Count("SELECT count(*) FROM sales"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM rejected_sales"), 4);
    auto connection = Connect();
    const auto rows =
        connection->Exec("SELECT sale_id, payload, reason FROM rejected_sales ORDER BY sale_id");
    ASSERT_EQ(rows.Rows(), 4);
    EXPECT_EQ(rows.Text(0, 1), "{not json");
    EXPECT_NE(rows.Text(1, 2).find("not the outbox row's sale 3"), std::string::npos);
    EXPECT_NE(rows.Text(2, 2).find("volume"), std::string::npos);
    EXPECT_EQ(rows.Text(3, 1), "bad \\xff\\x00 bytes");
    EXPECT_EQ(forwarder.Figures().Rejected, 4U);
}

// Sales are keyed on station and journal: a station installed again under its old id, with a
// new journal whose ids start at 1 again, keeps its new sales beside the old ones. A sale id
// of one journal that arrives again with other figures (a journal restored from an old copy)
// is never a silent duplicate: it is kept in rejected_sales with the reason, counted, and the
// health is degraded. Sent again unchanged, a sale is a duplicate as before.
TEST_F(ForwarderTest, SalesAreKeyedOnTheJournalAndASaleIdWithOtherFiguresIsRejected) {
    Writer->SetJournalId("journal-a");
    Writer->Queue(SampleSale(1));
    Writer->Queue(SampleSale(2));
    {
        Forwarder forwarder(Options());
        forwarder.Start();
        ASSERT_TRUE(forwarder.WaitDelivered(2, kBound));
    }
    // The new installation: the same ids, other sales.
    Writer->SetJournalId("journal-b");
    json renewed = SampleSale(3);
    renewed["id"] = 1;
    Writer->Queue(renewed);
    Forwarder forwarder(Options());
    forwarder.Start();
    ASSERT_TRUE(forwarder.WaitDelivered(1, kBound));
    EXPECT_EQ(forwarder.Figures().Forwarded, 1U);
    EXPECT_EQ(Count("SELECT count(*) FROM sales WHERE sale_id = 1"), 2);
    auto connection = Connect();
    EXPECT_EQ(*trivex::central::LoadSale(*connection, "station-1", 1, "journal-b"), renewed);
    EXPECT_EQ(*trivex::central::LoadSale(*connection, "station-1", 1, "journal-a"), SampleSale(1));
    EXPECT_EQ(forwarder.Health()["central"]["conflicts"], 0);

    // journal-a restored from an old copy: sale 2 again with other figures, sale 1 unchanged.
    Writer->SetJournalId("journal-a");
    json other = SampleSale(2);
    other["volume"] = 99.99;
    Writer->Queue(other);
    Writer->Queue(SampleSale(1));
    ASSERT_TRUE(forwarder.WaitDelivered(3, kBound));
    const auto figures = forwarder.Figures();
    EXPECT_EQ(figures.Conflicts, 1U);
    EXPECT_EQ(figures.Rejected, 1U);
    EXPECT_EQ(figures.Duplicates, 1U);
    const auto rows = connection->Exec(
        "SELECT journal_id, sale_id, payload, reason FROM rejected_sales ORDER BY sale_id");
    ASSERT_EQ(rows.Rows(), 1);
    EXPECT_EQ(rows.Text(0, 0), "journal-a");
    EXPECT_EQ(rows.Text(0, 1), "2");
    EXPECT_EQ(json::parse(rows.Text(0, 2)), other);
    EXPECT_NE(rows.Text(0, 3).find("other figures"), std::string::npos) << rows.Text(0, 3);
    EXPECT_EQ(*trivex::central::LoadSale(*connection, "station-1", 2, "journal-a"), SampleSale(2));
    const auto health = forwarder.Health();
    EXPECT_EQ(health["status"], "degraded") << health.dump();
    EXPECT_EQ(health["central"]["conflicts"], 1);
    EXPECT_NE(forwarder.Metrics().find("trivex_central_conflicts_total 1"), std::string::npos);
}

TEST_F(ForwarderTest, WrongPasswordIsRetriedAndNeverLogged) {
    ForwarderOptions options = Options();
    const std::filesystem::path wrong = FServer->Scratch() / "wrong.password";
    { std::ofstream(wrong) << "not-the-password\n"; }
    std::filesystem::permissions(
        wrong, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    options.Config.PasswordFile = wrong;
    Writer->QueueMany(1, 2);
    Forwarder forwarder(std::move(options));
    forwarder.Start();
    ASSERT_TRUE(Eventually([&] { return forwarder.Figures().Failures >= 2; }));
    const json health = forwarder.Health()["central"];
    EXPECT_NE(forwarder.Figures().LastError.find("password authentication failed"),
              std::string::npos)
        << forwarder.Figures().LastError;
    EXPECT_EQ(health["waiting"], 2);
    forwarder.Stop();
    const std::lock_guard lock(FLogMutex);
    ASSERT_FALSE(Logged.empty());
    for (const std::string& line : Logged) {
        EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
        EXPECT_EQ(line.find(FServer->Password()), std::string::npos) << line;
    }
}

// A sender stuck in the server (here behind a table lock) does not hold up the service's
// shutdown: Stop ends the statement, its transaction is rolled back, the rows stay queued.
TEST_F(ForwarderTest, StopEndsAStatementStuckInTheServer) {
    {
        Forwarder first(Options());  // the schema, then the lock on it
        first.Start();
        ASSERT_TRUE(Eventually([&] { return first.Figures().LastSuccess.has_value(); }));
    }
    auto locker = Connect();
    locker->Exec("BEGIN");
    locker->Exec("LOCK TABLE sales IN ACCESS EXCLUSIVE MODE");
    Writer->QueueMany(1, 3);
    Forwarder forwarder(Options());
    forwarder.Start();
    ASSERT_TRUE(Eventually([&] {
        return Count(
                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                   "application_name = 'trivexd station-1'") == 1;
    }));
    forwarder.Stop();
    locker->Exec("COMMIT");
    EXPECT_EQ(Writer->Waiting(), 3);
    EXPECT_EQ(Count("SELECT count(*) FROM sales"), 0);
    EXPECT_EQ(forwarder.Figures().Forwarded, 0U);
}

// The back office's tables dropped under a running station (a database dropped and made
// again): the next connection applies the migrations again and the sales land; the log says
// the link went down once and came back once, not once per retry.
TEST_F(ForwarderTest, ASchemaThatWentIsMadeAgainAndTheLinkIsLoggedOncePerChange) {
    Writer->QueueMany(1, 2);
    Forwarder forwarder(Options());
    forwarder.Start();
    ASSERT_TRUE(forwarder.WaitDelivered(2, kBound));
    {
        auto connection = Connect();
        const auto tables =
            connection->Exec("SELECT tablename FROM pg_tables WHERE schemaname = 'public'");
        ASSERT_GT(tables.Rows(), 0);
        for (int row = 0; row < tables.Rows(); ++row) {
            connection->Exec("DROP TABLE IF EXISTS \"" + tables.Text(row, 0) + "\" CASCADE");
        }
    }
    Writer->QueueMany(3, 4);
    ASSERT_TRUE(forwarder.WaitDelivered(6, kBound));
    ASSERT_TRUE(Eventually([&] { return Writer->Waiting() == 0; }));
    EXPECT_EQ(Count("SELECT count(*) FROM sales"), 4) << "the sales after the schema came back";
    EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"),
              static_cast<int64_t>(trivex::central::Migrations().size()));
    forwarder.Stop();
    const std::lock_guard lock(FLogMutex);
    std::size_t up = 0;
    std::size_t migrated = 0;
    for (const std::string& line : Logged) {
        up += line.find("central: forwarding to the back office as station station-1") !=
                      std::string::npos
                  ? 1
                  : 0;
        migrated += line.find("schema migrations applied") != std::string::npos ? 1 : 0;
        EXPECT_EQ(line.find(FServer->Password()), std::string::npos) << line;
    }
    EXPECT_EQ(up, 2U) << ::testing::PrintToString(Logged);
    EXPECT_EQ(migrated, 2U) << ::testing::PrintToString(Logged);
    EXPECT_GE(forwarder.Figures().Failures, 1U);
}

TEST_F(ForwarderTest, TenStationsMigratingAtOnceApplyEachMigrationOnce) {
    std::vector<std::vector<int>> applied(10);
    std::vector<std::string> errors(10);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < applied.size(); ++i) {
        threads.emplace_back([&, i] {
            try {
                auto connection = Connect();
                applied[i] = trivex::central::Migrate(*connection);
            } catch (const std::exception& error) {
                errors[i] = error.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::size_t applying = 0;
    for (std::size_t i = 0; i < applied.size(); ++i) {
        EXPECT_EQ(errors[i], "");
        if (!applied[i].empty()) {
            ++applying;
            EXPECT_EQ(applied[i].size(), trivex::central::Migrations().size());
        }
    }
    EXPECT_EQ(applying, 1U);
    EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"),
              static_cast<int64_t>(trivex::central::Migrations().size()));
    EXPECT_TRUE(trivex::central::Migrate(*Connect()).empty());
}

}  // namespace

namespace {

// The engine queues a sale again (a new payload, same id) after the sender read it: the
// sender's removal leaves the new row for the next batch.
TEST(Outbox, RemovesOnlyTheRowsAsTheyWereRead) {
    std::string folder = (std::filesystem::temp_directory_path() / "outbox-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::filesystem::path journal = std::filesystem::path(folder) / "journal.db";
    {
        OutboxWriter writer(journal);
        writer.Queue(SampleSale(1));
        writer.Queue(SampleSale(2));
        trivex::central::Outbox outbox(journal);
        const auto rows = outbox.Next(10);
        ASSERT_EQ(rows.size(), 2U);
        json again = SampleSale(2);
        again["flags"] = {"disagree"};
        writer.Queue(again);
        outbox.Remove(rows);
        const auto left = outbox.Next(10);
        ASSERT_EQ(left.size(), 1U);
        EXPECT_EQ(json::parse(left[0].Payload), again);
        EXPECT_EQ(outbox.Lag().Waiting, 1);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
