// trivexd with a [central] table, on simulated lines, against a real PostgreSQL server:
// whole sales through the station API with a real HTTP client, then each compared with the
// back office's copy.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "central/config.h"
#include "central/pg.h"
#include "central/sales.h"
#include "pg_server.h"
#include "tests/support/process.h"

#ifndef TRIVEXD_PROGRAM
#define TRIVEXD_PROGRAM "trivexd"
#endif
#ifndef TRIVEX_LIBRARY
#define TRIVEX_LIBRARY "libTrivex.so.1"
#endif

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using trivex::central::PgConnection;
using trivex::central::testing::PgServer;
using trivex::testing::Child;

// Upper bounds only: each wait ends on the event it waits for.
constexpr auto kBound = 120s;

// Checks at once and then every 20 ms; the deadline is looked at only after a false answer. An
// exception from the predicate is not caught and ends the wait, so one that may fail for a while
// has to handle that itself, as CentralSales does.
bool Eventually(const std::function<bool()>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One trivexd --simulate process with its own journal, token and station id.
class Station {
public:
    Station(const PgServer& server, const std::filesystem::path& folder, const std::string& id,
            bool killAfterCommit = false)
        : FFolder(folder), FId(id) {
        // The folder must exist before the config is written, and the config must be closed before
        // Start() launches the process that reads it; the unnamed stream is closed at the end of
        // its statement. With batch_size = 2, three waiting sales cannot go out in one batch.
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "station.toml")
            << "totalizer_unit = 0.01\n"
               "[prices]\n1 = 52.50\n2 = 49.90\n"
               "[poll]\nactive_per_idle = 2\noffline_retry_ms = 500\nline_retry_ms = 100\n"
               "[[line]]\nchannel = 1\ndevice = \"simulated\"\n"
               "[[line.dispenser]]\naddress = 1\nnozzles = [\"A-95\", \"A-92\"]\n"
               "[[line.dispenser]]\naddress = 2\nnozzles = [\"A-95\", \"A-92\"]\n"
               "[central]\nconninfo = \""
            << server.Conninfo() << "\"\npassword_file = \"" << server.PasswordFile().string()
            << "\"\nstation_id = \"" << id << "\"\npoll_ms = 50\nbatch_size = 2\n"
            << "retry_max_seconds = 1\n";
        Start(killAfterCommit);
    }

    // Also used to restart a station whose process has died. The folder is the same, so the new
    // process continues with the old config, journal and token file.
    void Start(bool killAfterCommit = false) {
        if (killAfterCommit) {
            ::setenv("TRIVEXD_TEST_KILL_AFTER_CENTRAL_COMMIT", "1",
                     1);  // NOLINT(concurrency-mt-unsafe)
        }
        // The kill switch reaches the child through its environment and is unset right after the
        // launch, so that processes started later do not inherit it. Listening on port 0 lets the
        // system choose a free port, so many stations can run at once.
        FProcess = std::make_unique<Child>(
            TRIVEXD_PROGRAM,
            std::vector<std::string>{"--config", (FFolder / "station.toml").string(), "--simulate",
                                     "--listen", "127.0.0.1:0", "--database", Journal().string(),
                                     "--token-file", (FFolder / "token").string(), "--library",
                                     TRIVEX_LIBRARY, "--sim-time-scale", "20"});
        ::unsetenv("TRIVEXD_TEST_KILL_AFTER_CENTRAL_COMMIT");  // NOLINT(concurrency-mt-unsafe)
        // This line tells that the service is up and on which port, so it has to be read before
        // the client is made. If it does not come in time, the process's own error output explains
        // the exception.
        const auto line = FProcess->WaitForLine("trivexd: serving http://127.0.0.1:", kBound);
        if (!line) {
            throw std::runtime_error("trivexd did not start: " + FProcess->Errors());
        }
        const std::size_t colon = line->find(':', line->find("127.0.0.1"));
        FPort = std::stoi(line->substr(colon + 1));
        std::ifstream token(FFolder / "token");
        std::getline(token, FToken);
        // Made anew at each start, since a restarted process may listen on another port.
        FClient = std::make_unique<httplib::Client>("127.0.0.1", FPort);
        FClient->set_read_timeout(60, 0);
        FClient->set_bearer_token_auth(FToken);
    }

    [[nodiscard]] std::filesystem::path Journal() const { return FFolder / "journal.db"; }
    [[nodiscard]] const std::string& Id() const { return FId; }
    Child& Process() { return *FProcess; }

    // Throws when there is no answer or the status is not 200. Inside Eventually() that ends the
    // wait, so these calls suit only a station that is expected to be up.
    json Get(const std::string& path) {
        const auto result = FClient->Get(path);
        if (!result || result->status != 200) {
            throw std::runtime_error("GET " + path + " failed" +
                                     (result ? ": " + result->body : std::string()));
        }
        return json::parse(result->body);
    }

    // The same as Get() for answers that are not JSON, such as /metrics.
    std::string Text(const std::string& path) {
        const auto result = FClient->Get(path);
        if (!result || result->status != 200) {
            throw std::runtime_error("GET " + path + " failed");
        }
        return result->body;
    }

    // Gives back the raw result instead of throwing, because Sell() has to accept a close that
    // gets no answer. A null body is sent as an empty one, not as the text "null", and an empty
    // key sends no header.
    httplib::Result Post(const std::string& path, const json& body, const std::string& key = {}) {
        httplib::Headers headers;
        if (!key.empty()) {
            headers.emplace("Idempotency-Key", key);
        }
        return FClient->Post(path, headers, body.is_null() ? std::string() : body.dump(),
                             "application/json");
    }

    bool WaitForDispenser(int address, const std::function<bool(const json&)>& predicate) {
        return Eventually(
            [&] { return predicate(Get("/api/v1/dispensers/1/" + std::to_string(address))); });
    }

    // A whole sale on line 1: the customer lifts the nozzle, the sale is authorised, the
    // delivery runs to its preset, the sale is closed, the nozzle hung up. Returns the sale's
    // id (the close's answer may not come when the service is meant to die after it).
    int64_t Sell(int address, int nozzle, const json& preset, const std::string& key,
                 bool expectAnswers = true) {
        const std::string dispenser = "/api/v1/dispensers/1/" + std::to_string(address);
        FProcess->Send("1 lift " + std::to_string(address) + " " + std::to_string(nozzle));
        // The service learns of the lift by polling, so the test waits until the API shows this
        // very nozzle calling before it authorises.
        EXPECT_TRUE(WaitForDispenser(address, [&](const json& d) {
            return d["state"] == "calling" && d["nozzle"] == nozzle;
        }));
        // The preset {"volume": 1.5} becomes {"volume": 1.5, "nozzle": 1}.
        json body = preset;
        body["nozzle"] = nozzle;
        const auto made = Post(dispenser + "/authorise", body, key);
        // The ASSERT macros work only in functions returning void, so the failure is recorded by
        // hand and 0 stands for no sale.
        if (!made || made->status != 201) {
            ADD_FAILURE() << "authorise: " << (made ? made->body : "no answer");
            return 0;
        }
        const int64_t id = json::parse(made->body)["id"].get<int64_t>();
        // Follows the sale by its id and not the dispenser's state, so the wait cannot end on
        // another sale.
        EXPECT_TRUE(Eventually(
            [&] { return Get("/api/v1/sales/" + std::to_string(id))["status"] == "finished"; }));
        const auto closed = Post(dispenser + "/close", nullptr);
        // When the process is meant to die after the close, a hangup and the wait for idle would
        // talk to a service that is gone, and Get() would throw.
        if (expectAnswers) {
            EXPECT_TRUE(closed && closed->status == 200) << (closed ? closed->body : "no answer");
            FProcess->Send("1 hangup " + std::to_string(address));
            EXPECT_TRUE(
                WaitForDispenser(address, [](const json& d) { return d["state"] == "idle"; }));
        }
        return id;
    }

private:
    std::filesystem::path FFolder;
    std::string FId;
    std::unique_ptr<Child> FProcess;
    int FPort = 0;
    std::string FToken;
    std::unique_ptr<httplib::Client> FClient;
};

// One PostgreSQL server per test. Stations are local to the test bodies and so end before the
// fixture takes the server down.
class StationTest : public ::testing::Test {
protected:
    void SetUp() override { Server = std::make_unique<PgServer>(); }

    // Opens a new connection at each call, because one kept from before Server->Stop() would be
    // dead after the restart. The id "test" must not appear as a station:
    // TenStationsIntoOneServerAtOnce counts the rows of that table.
    [[nodiscard]] std::unique_ptr<PgConnection> Connect() const {
        trivex::central::CentralConfig config;
        config.File = Server->Scratch() / "test.toml";
        config.Conninfo = Server->Conninfo();
        config.StationId = "test";
        config.PasswordFile = Server->PasswordFile();
        return std::make_unique<PgConnection>(trivex::central::ConnectionParameters(config));
    }

    // Sales of the station in the back office; 0 while its schema is not there yet.
    [[nodiscard]] int64_t CentralSales(const std::string& station) const {
        // No test here creates the tables; they come with the stations, so an early query can
        // fail. Every PgError counts as 0, which lets Eventually() go on asking.
        try {
            return std::stoll(
                Connect()
                    ->Exec("SELECT count(*) FROM sales WHERE station_id = $1", {station})
                    .Text(0, 0));
        } catch (const trivex::central::PgError&) {
            return 0;
        }
    }

    // Every sale of the station's journal equals, field for field, its back-office copy.
    void ExpectSameSales(Station& station, std::size_t expected) const {
        const json sales = station.Get("/api/v1/sales?limit=100")["sales"];
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(sales.size(), expected);
        auto connection = Connect();
        for (const json& sale : sales) {
            EXPECT_EQ(sale["status"], "closed");
            const auto stored =
                trivex::central::LoadSale(*connection, station.Id(), sale["id"].get<int64_t>());
            ASSERT_TRUE(stored.has_value()) << sale.dump();
            // Compares the whole objects, so a field that is missing or added on either side fails
            // as well as a changed value.
            EXPECT_EQ(*stored, sale) << "journal " << sale.dump() << "\ncentral " << stored->dump();
        }
        // The loop looks up only sales known to the journal; this count finds any further rows the
        // back office holds for the station.
        EXPECT_EQ(CentralSales(station.Id()), static_cast<int64_t>(expected));
    }

    std::unique_ptr<PgServer> Server;
};

TEST_F(StationTest, SalesArriveEqualFieldForFieldToTheJournal) {
    Station station(*Server, Server->Scratch() / "one", "station-one");
    station.Sell(1, 1, {{"volume", 1.5}}, "sale-a");
    station.Sell(2, 2, {{"money", 60}}, "sale-b");
    station.Sell(1, 2, {{"volume", 0.75}}, "sale-c");
    // ExpectSameSales() does not wait, so the test first waits until all three sales have arrived.
    ASSERT_TRUE(Eventually([&] { return CentralSales("station-one") == 3; }));
    ExpectSameSales(station, 3);
    // A separate wait, because outbox rows are removed only after the back office has committed:
    // its count can be 3 while a sale still shows as waiting.
    ASSERT_TRUE(Eventually([&] { return station.Get("/healthz")["central"]["waiting"] == 0; }));
    EXPECT_EQ(station.Get("/healthz")["central"]["status"], "ok");
}

TEST_F(StationTest, ServerStoppedWhileSalesGoOnThenStartedEverySaleArrivesOnce) {
    Station station(*Server, Server->Scratch() / "one", "station-one");
    station.Sell(1, 1, {{"volume", 1}}, "before");
    // One sale must get through before the server stops, which proves that the link worked and the
    // tables exist.
    ASSERT_TRUE(Eventually([&] { return CentralSales("station-one") == 1; }));

    Server->Stop();
    station.Sell(1, 2, {{"volume", 1}}, "during-1");
    station.Sell(2, 1, {{"money", 50}}, "during-2");
    // The station sells on; the sales wait in its outbox and the lag shows.
    ASSERT_TRUE(Eventually([&] {
        // Both values come from one answer, so they hold at the same moment. The two waiting sales
        // are those made while the server was down.
        const json central = station.Get("/healthz")["central"];
        return central["status"] == "failing" && central["waiting"] == 2;
    }));

    // The server returns with the same folder, port and data, so the running station's config
    // still fits and it needs no restart.
    Server->Start();
    ASSERT_TRUE(Eventually([&] { return CentralSales("station-one") == 3; }));
    ASSERT_TRUE(Eventually([&] { return station.Get("/healthz")["central"]["waiting"] == 0; }));
    ExpectSameSales(station, 3);
}

// kill -9 right after the back office committed a batch and before the outbox rows were
// removed: after the restart the batch is sent again and lands once.
TEST_F(StationTest, KilledBetweenSendingAndRecordingNoSaleTwice) {
    // The flag applies to this first process only; the later Start() launches one without it.
    Station station(*Server, Server->Scratch() / "one", "station-one", /*killAfterCommit=*/true);
    station.Sell(1, 1, {{"volume", 1.25}}, "the-sale", /*expectAnswers=*/false);
    // Death by signal 9 shows as 137. It proves that the process was really killed at the chosen
    // point and did not end in some other way.
    ASSERT_EQ(station.Process().Wait(), 128 + SIGKILL);
    EXPECT_EQ(CentralSales("station-one"), 1);
    {
        sqlite3* db = nullptr;
        // Opened read-only, so a missing journal is an error instead of being created empty. The
        // connection is closed again before the station restarts on the file.
        ASSERT_EQ(sqlite3_open_v2(station.Journal().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM outbox", -1, &statement, nullptr);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int64(statement, 0), 1) << "sent, not yet recorded as sent";
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }

    station.Start();
    // An empty outbox means the second sending is over, so the counters below are final.
    ASSERT_TRUE(Eventually([&] { return station.Get("/healthz")["central"]["waiting"] == 0; }));
    ExpectSameSales(station, 1);
    // It was sent again, and the back office kept the copy it had.
    const auto metrics = station.Text("/metrics");
    // The line breaks on both sides tie the match to a whole line, so a value of 10 does not pass
    // for 1. The counters cover the new process alone: it sent the sale once, as a duplicate, and
    // forwarded none that was new.
    EXPECT_NE(metrics.find("\ntrivex_central_duplicates_total 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\ntrivex_central_forwarded_total 0\n"), std::string::npos) << metrics;
}

TEST_F(StationTest, TenStationsIntoOneServerAtOnce) {
    constexpr int kStations = 10;
    std::vector<std::unique_ptr<Station>> stations;
    stations.reserve(kStations);
    // The stations are started one after another on the main thread, because Start() changes the
    // environment, which all threads share.
    for (int i = 0; i < kStations; ++i) {
        stations.push_back(std::make_unique<Station>(*Server,
                                                     Server->Scratch() / ("s" + std::to_string(i)),
                                                     "station-" + std::to_string(i)));
    }
    std::vector<std::thread> threads;
    threads.reserve(stations.size());
    // Each thread works with one station and its own HTTP client. The reference points into the
    // vector, which must not grow while the threads run.
    for (auto& station : stations) {
        threads.emplace_back([&station] {
            station->Sell(1, 1, {{"volume", 1}}, "a");
            station->Sell(2, 2, {{"money", 40}}, "b");
        });
    }
    // All sales are made before anything is compared, so the journals no longer change under the
    // checks.
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto& station : stations) {
        // Adds the station's id to any failure reported in this round of the loop.
        SCOPED_TRACE(station->Id());
        ASSERT_TRUE(Eventually([&] { return CentralSales(station->Id()) == 2; }));
        ExpectSameSales(*station, 2);
    }
    // The totals over all stations show what the checks per station cannot: no row under an
    // unexpected station id, and 2 * 10 = 20 sales in all.
    EXPECT_EQ(std::stoll(Connect()->Exec("SELECT count(*) FROM stations").Text(0, 0)), kStations);
    EXPECT_EQ(std::stoll(Connect()->Exec("SELECT count(*) FROM sales").Text(0, 0)), 2 * kStations);
}

}  // namespace
