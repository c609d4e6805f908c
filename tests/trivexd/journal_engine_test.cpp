// The station's word around its journal: a disk that fills during a delivery neither ends
// the service nor loses the sale; an idempotency key stands for one request; no free fuel.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <barrier>
#include <thread>

#include "cents.h"
#include "engine_fixture.h"
#include "small_disk.h"
#include "trivexd/http/problem.h"

namespace trivex::station::testing {
namespace {

AuthoriseRequest Litres(double volume, const std::string& key) {
    AuthoriseRequest request;
    request.Nozzle = 1;
    request.Volume = volume;
    request.IdempotencyKey = key;
    return request;
}

// The status and detail of the problem the call raises; 0 when it raises none.
std::pair<int, std::string> ProblemOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Problem& problem) {
        return {http::StatusOf(problem.Kind).value_or(500), problem.Detail};
    }
    return {0, {}};
}

class FullDisk : public EngineTest {
protected:
    void SetUp() override {
        Disk = std::make_unique<SmallDisk>(Dir.Path() / "disk", "4m");
        if (!Disk->Mounted()) {
            GTEST_SKIP() << Disk->Why();
        }
        Database = Disk->Path() / "j.db";
        EngineTest::SetUp();
    }
    void TearDown() override {
        EngineTest::TearDown();
        Disk.reset();
    }
    std::unique_ptr<SmallDisk> Disk;
};

// The disk fills while a sale delivers: the service goes on following the dispenser (the stop
// and the end of the delivery are kept in memory), refuses new sales naming the cause, says
// so in its health; once room comes back the sale is in the journal with its true figures.
TEST_F(FullDisk, DuringADeliveryTheSaleIsKeptAndWrittenWhenRoomComesBack) {
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 1; });
    const auto made = Station->Authorise(1, 1, Litres(500.0, "on-a-full-disk"));
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    WaitForSale(id, "delivering");
    Disk->Fill();
    Station->Stop(1, 1);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["state"] == "finished"; });

    // The dispenser shows its end at once; the sale's is held once its write met the disk.
    auto events = Station->Subscribe(std::nullopt);
    auto health = Station->Health();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (health["journal"].value("held_writes", 0) < 1 &&
           std::chrono::steady_clock::now() < deadline) {
        (void)events->Next(std::chrono::milliseconds(100));
        health = Station->Health();
    }
    EXPECT_EQ(health["status"], "degraded") << health.dump();
    EXPECT_EQ(health["journal"]["cause"], "disk full") << health.dump();
    EXPECT_GE(health["journal"]["held_writes"].get<int>(), 1) << health.dump();
    EXPECT_EQ(Station->Sale(id)["status"], "delivering");  // the file has not got it yet
    const auto [status, detail] =
        ProblemOf([&] { Station->Authorise(1, 2, Litres(10.0, "refused-while-full")); });
    EXPECT_EQ(status, 503);
    EXPECT_NE(detail.find("disk full"), std::string::npos) << detail;
    EXPECT_NE(detail.find(Database.string()), std::string::npos) << detail;

    Disk->Free();
    WaitForSale(id, "finished");
    const auto closed = Station->Close(1, 1);
    const auto snapshot = Simulator->Snapshot(1);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(Cents(closed["volume"]), snapshot->Volume);
    EXPECT_EQ(Cents(closed["money"]), snapshot->Money);
    EXPECT_EQ(closed["flags"], nlohmann::json({"stopped", "short"})) << closed.dump();
    EXPECT_EQ(Station->Sale(id), closed);
    EXPECT_EQ(Station->Health()["journal"]["status"], "ok");
}

// A key stands for one request: the same request again answers with its sale, another
// request under it is refused (422), and the same key on two dispensers at once never fails
// the journal (one sale; the other is refused as running, 409, or as another request, 422).
TEST_F(EngineTest, AnIdempotencyKeyStandsForOneRequest) {
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 1; });
    const auto made = Station->Authorise(1, 1, Litres(2.0, "one-request"));
    ASSERT_TRUE(made.Created);
    const auto again = Station->Authorise(1, 1, Litres(2.0, "one-request"));
    EXPECT_FALSE(again.Created);
    EXPECT_EQ(again.Sale["id"], made.Sale["id"]);
    struct Other {
        const char* What = "";
        int Address = 0;
        AuthoriseRequest Request;
    };
    AuthoriseRequest money = Litres(2.0, "one-request");
    money.Volume.reset();
    money.Money = 2.0;
    AuthoriseRequest priced = Litres(2.0, "one-request");
    priced.Price = 60.0;
    for (const auto& other : {Other{"another volume", 1, Litres(3.0, "one-request")},
                              Other{"another dispenser", 2, Litres(2.0, "one-request")},
                              Other{"money", 1, money}, Other{"a price", 1, priced}}) {
        const auto [status, detail] =
            ProblemOf([&] { Station->Authorise(1, other.Address, other.Request); });
        EXPECT_EQ(status, 422) << other.What << ": " << detail;
        EXPECT_NE(detail.find("one-request"), std::string::npos) << detail;
    }

    WaitForSale(made.Sale["id"].get<uint64_t>(), "finished");
    Station->Close(1, 1);
    ASSERT_EQ(Simulator->HangUp(1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["state"] == "idle"; });
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    ASSERT_EQ(Simulator->LiftNozzle(2, 1), sim::Error::None);
    for (const int address : {1, 2}) {
        WaitForDispenser(address, [](const nlohmann::json& d) {
            return d["state"] == "calling" && d["nozzle"] == 1;
        });
    }
    std::barrier start(2);
    std::array<std::pair<int, std::string>, 2> outcomes;
    std::array<std::thread, 2> threads;
    for (int i = 0; i < 2; ++i) {
        threads[static_cast<std::size_t>(i)] = std::thread([&, i] {
            start.arrive_and_wait();
            outcomes[static_cast<std::size_t>(i)] =
                ProblemOf([&] { Station->Authorise(1, i + 1, Litres(1.0, "two-at-once")); });
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const int refused = outcomes[0].first != 0 ? 0 : 1;
    EXPECT_EQ(outcomes[static_cast<std::size_t>(1 - refused)].first, 0);
    const int status = outcomes[static_cast<std::size_t>(refused)].first;
    EXPECT_TRUE(status == 409 || status == 422)
        << status << " " << outcomes[static_cast<std::size_t>(refused)].second;
}

// A price below a hundredth is refused: a dispenser at 0.00 gives fuel away.
TEST_F(EngineTest, APriceBelowAHundredthIsRefused) {
    for (const double price : {0.0, 0.004, -1.0}) {
        const auto [status, detail] = ProblemOf([&] { Station->SetPrice(1, price); });
        EXPECT_EQ(status, 400) << price;
    }
    EXPECT_EQ(Station->SetPrice(1, 0.01)["price"], 0.01);
}

// A journal of an older version that kept 0.00 for a grade: the grade keeps its configured
// price instead; no dispenser is sent 0.00.
TEST_F(EngineTest, AFreePriceKeptByAnOlderVersionIsNotSentAgain) {
    StopEngine();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((Dir.Path() / "j.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "INSERT OR REPLACE INTO prices (grade, price) VALUES (1, 0), (2, 5000)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    StartEngine();
    const auto prices = Station->Prices()["prices"];
    ASSERT_GE(prices.size(), 2U);
    EXPECT_EQ(prices[0]["price"], 56.90) << prices.dump();
    EXPECT_EQ(prices[1]["price"], 50.00) << prices.dump();  // a true price still wins
}

}  // namespace
}  // namespace trivex::station::testing
