// Whole sales through the Station interface, against simulated dispensers on a real
// pseudo-terminal: figures, journal, idempotency, stop.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "cents.h"
#include "engine_fixture.h"
#include "status/money.h"
#include "trivexd/figures.h"

namespace trivex::station::testing {
namespace {

struct SaleCase {
    const char* Name;
    int Address;
    int Nozzle;
    std::optional<double> Volume;
    std::optional<double> Money;
};

class WholeSale : public EngineTest, public ::testing::WithParamInterface<SaleCase> {};

TEST_P(WholeSale, EndsInTheJournalWithTheDispensersFigures) {
    const auto& c = GetParam();
    ASSERT_EQ(Simulator->SetTotalizer(static_cast<unsigned>(c.Address),
                                      static_cast<unsigned>(c.Nozzle), 123456),
              sim::Error::None);
    ASSERT_EQ(
        Simulator->LiftNozzle(static_cast<unsigned>(c.Address), static_cast<unsigned>(c.Nozzle)),
        sim::Error::None);
    WaitForDispenser(c.Address, [&](const nlohmann::json& d) {
        return d["state"] == "calling" && d["nozzle"] == c.Nozzle;
    });
    const auto made =
        Station->Authorise(1, c.Address, Request(c.Nozzle, c.Volume, c.Money, c.Name));
    ASSERT_TRUE(made.Created);
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    EXPECT_EQ(made.Sale["status"], "authorised");
    EXPECT_DOUBLE_EQ(made.Sale["totalizer_before"].get<double>(), 1234.56);

    // A retry with the same key makes no second sale.
    const auto again =
        Station->Authorise(1, c.Address, Request(c.Nozzle, c.Volume, c.Money, c.Name));
    EXPECT_FALSE(again.Created);
    EXPECT_EQ(again.Sale["id"], id);

    WaitForSale(id, "finished");
    const auto closed = Station->Close(1, c.Address);
    const auto snapshot = Simulator->Snapshot(static_cast<unsigned>(c.Address));
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(closed["status"], "closed");
    EXPECT_EQ(Cents(closed["volume"]), snapshot->Volume);
    EXPECT_EQ(Cents(closed["money"]), snapshot->Money);
    EXPECT_EQ(Cents(closed["totalizer_after"]) - Cents(closed["totalizer_before"]),
              snapshot->Volume);
    EXPECT_EQ(closed["source"], "report");
    EXPECT_TRUE(closed["flags"].empty()) << closed.dump();
    EXPECT_EQ(Station->Sale(id), closed);
    if (c.Volume) {
        EXPECT_EQ(Cents(closed["volume"]), std::llround(*c.Volume * 100));
    } else {
        EXPECT_LE(Cents(closed["money"]), std::llround(*c.Money * 100));
    }
    const auto after = WaitForDispenser(c.Address, [](const nlohmann::json& d) {
        return d["sale_id"].is_null() && d["state"] != "finished";
    });
    EXPECT_TRUE(after["litres"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Presets, WholeSale,
                         ::testing::Values(SaleCase{"volume", 1, 2, 1.50, std::nullopt},
                                           SaleCase{"money", 2, 3, std::nullopt, 60.00}),
                         [](const auto& each) { return std::string(each.param.Name); });

TEST_F(EngineTest, StopMidDeliveryEndsTheSaleShortAndFlagged) {
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 1; });
    const auto made = Station->Authorise(1, 1, Request(1, 500.0, std::nullopt, "stop-me"));
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    WaitForDispenser(1, [](const nlohmann::json& d) {
        return d["state"] == "delivering" && d["litres"].is_number() &&
               d["litres"].get<double>() > 0.5;
    });
    const auto stopped = Station->Stop(1, 1);
    EXPECT_EQ(stopped["sale_id"], id);
    WaitForSale(id, "finished");
    const auto closed = Station->Close(1, 1);
    const auto snapshot = Simulator->Snapshot(1);
    EXPECT_EQ(Cents(closed["volume"]), snapshot->Volume);
    EXPECT_LT(Cents(closed["volume"]), 50000);
    EXPECT_EQ(closed["flags"], nlohmann::json({"stopped", "short"}));
}

// The event stream alone tells a client what the dispenser shows: the stopped delivery
// finished, then the close taking the sale off the dispenser the customer hung up (the
// close's own confirmation makes it idle in the same command that closes the sale).
TEST_F(EngineTest, TheEventStreamShowsAStoppedSaleFinishedAndItsCloseAtOnce) {
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 1; });
    const auto made = Station->Authorise(1, 1, Request(1, 500.0, std::nullopt, "stop-close"));
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    WaitForDispenser(1, [](const nlohmann::json& d) {
        return d["state"] == "delivering" && d["litres"].is_number() &&
               d["litres"].get<double>() > 0.3;
    });
    auto events = Station->Subscribe(std::nullopt);
    // The last dispenser event for address 1 once the wanted one came; fails after a bound.
    auto follow = [&](const std::function<bool(const nlohmann::json&)>& wanted, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto event = events->Next(std::chrono::milliseconds(500));
            if (event && event->Type == "dispenser" && event->Data["address"] == 1 &&
                wanted(event->Data)) {
                return;
            }
        }
        ADD_FAILURE() << "no dispenser event showed " << what
                      << "; the view: " << Station->Dispenser(1, 1).dump();
    };
    (void)Station->Stop(1, 1);
    follow([](const nlohmann::json& d) { return d["state"] == "finished"; }, "it finished");
    // The dispenser's state goes out at once; the sale's end once it is journaled.
    EXPECT_EQ(WaitForSale(id, "finished")["status"], "finished");
    ASSERT_EQ(Simulator->HangUp(1), sim::Error::None);
    (void)Station->Close(1, 1);
    follow([](const nlohmann::json& d) { return d["state"] == "idle" && d["sale_id"].is_null(); },
           "it idle with no sale");
}

// The list served as text is the list of the dispensers' objects, byte for byte, with a
// dispenser calling (a nozzle, a product) beside an idle one (nulls).
TEST_F(EngineTest, TheDispensersTextIsTheDispensersList) {
    ASSERT_EQ(Simulator->LiftNozzle(1, 2), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 2; });
    WaitForDispenser(2, [](const nlohmann::json& d) { return d["state"] == "idle"; });
    const nlohmann::json list = Station->Dispensers();
    ASSERT_EQ(list["dispensers"].size(), 2U);
    EXPECT_EQ(list["dispensers"][0]["product"], "A-95");
    EXPECT_EQ(Station->DispensersText(), list.dump());
}

// The list is built once per change and shared: while no dispenser changes every request gets
// the same text under the same tag; a change gives a new tag and a text that has it.
TEST_F(EngineTest, TheSharedListChangesWithItsDispensersAndOnlyThen) {
    const auto settled = [](const nlohmann::json& d) {
        return d["state"] == "idle" && !d["price_pending"].get<bool>();
    };
    WaitForDispenser(1, settled);
    WaitForDispenser(2, settled);
    // Two lists in a row with one tag: nothing changed between them (a dispenser that went
    // offline for a moment on a busy machine changes the tag, and the pair is taken again).
    Station::SharedText first;
    Station::SharedText second;
    for (int i = 0; i < 1000 && (first.Tag.empty() || first.Tag != second.Tag); ++i) {
        first = Station->DispensersDocument();
        second = Station->DispensersDocument();
    }
    ASSERT_EQ(first.Tag, second.Tag);
    ASSERT_FALSE(first.Tag.empty());
    EXPECT_EQ(first.Tag.front(), '"');
    EXPECT_EQ(first.Tag.back(), '"');
    EXPECT_EQ(first.Text.get(), second.Text.get()) << "the list was built again unchanged";
    EXPECT_EQ(*first.Text, Station->Dispensers().dump());

    ASSERT_EQ(Simulator->LiftNozzle(1, 2), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 2; });
    const auto changed = Station->DispensersDocument();
    EXPECT_NE(changed.Tag, first.Tag);
    const auto list = nlohmann::json::parse(*changed.Text);
    EXPECT_EQ(list["dispensers"][0]["nozzle"], 2);
    EXPECT_EQ(list["dispensers"][0]["product"], "A-95");
    // The text held by an earlier answer stays as it was sent.
    EXPECT_TRUE(nlohmann::json::parse(*first.Text)["dispensers"][0]["nozzle"].is_null());
}

TEST_F(EngineTest, RefusalsNameWhatIsWrongAndSendNothing) {
    struct Refusal {
        int Line, Address;
        AuthoriseRequest Request;
        ErrorKind Kind;
        std::string Field;
    };
    const std::vector<Refusal> refusals = {
        {1, 1, Request(1, 1.0, std::nullopt, ""), ErrorKind::BadField, "Idempotency-Key"},
        {1, 1, Request(3, 1.0, std::nullopt, "k1"), ErrorKind::BadField, "nozzle"},
        {1, 1, Request(1, 1.0, 5.0, "k2"), ErrorKind::BadField, "money"},
        {1, 1, Request(1, 1000.0, std::nullopt, "k3"), ErrorKind::BadField, "volume"},
        {1, 1, Request(1, std::nullopt, 10000.0, "k4"), ErrorKind::BadField, "money"},
        {2, 1, Request(1, 1.0, std::nullopt, "k5"), ErrorKind::NotFound, ""},
        {1, 9, Request(1, 1.0, std::nullopt, "k6"), ErrorKind::NotFound, ""},
    };
    for (const auto& r : refusals) {
        try {
            (void)Station->Authorise(r.Line, r.Address, r.Request);
            ADD_FAILURE() << "accepted: " << r.Field;
        } catch (const Problem& problem) {
            EXPECT_EQ(problem.Kind, r.Kind) << problem.Detail;
            EXPECT_EQ(problem.Field, r.Field) << problem.Detail;
        }
    }
    EXPECT_EQ(Station->Sales(std::nullopt, 10)["sales"].size(), 0U);
    // Only polls reached the dispenser: no preset, no start.
    const auto snapshot = Simulator->Snapshot(1);
    EXPECT_EQ(snapshot->Preset, sim::PresetKind::None);
    EXPECT_EQ(snapshot->State, sim::DispenserState::Idle);
}

}  // namespace
}  // namespace trivex::station::testing

namespace trivex::station::testing {
namespace {

// The dispenser's final report lost (here: its totalizer moved by more than the delivery,
// as a lost report leaves them apart): the sale takes the totalizer's difference and its
// money at the sale's price, is flagged, and keeps the dispenser's own figure.
TEST_F(EngineTest, FiguresThatDisagreeWithTheTotalizerGiveWayToIt) {
    ASSERT_EQ(Simulator->SetTotalizer(2, 1, 1000), sim::Error::None);
    ASSERT_EQ(Simulator->LiftNozzle(2, 1), sim::Error::None);
    WaitForDispenser(2, [](const nlohmann::json& d) { return d["nozzle"] == 1; });
    auto request = Request(1, 1.00, std::nullopt, "disagree");
    request.Price = 45.67;
    const auto made = Station->Authorise(1, 2, request);
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    EXPECT_DOUBLE_EQ(made.Sale["price"].get<double>(), 45.67);
    WaitForSale(id, "finished");
    // 1.00 l delivered; the counter now says 1.03 l more than before it.
    ASSERT_EQ(Simulator->SetTotalizer(2, 1, 1000 + 103), sim::Error::None);
    const auto closed = Station->Close(1, 2);
    EXPECT_EQ(Cents(closed["reported_volume"]), 100);
    EXPECT_EQ(Cents(closed["volume"]), 103);
    EXPECT_EQ(Cents(closed["money"]), (4567 * 103 + 50) / 100);  // 47.04
    EXPECT_EQ(closed["source"], "totalizer");
    EXPECT_EQ(closed["flags"], nlohmann::json({"disagree"}));
    // The dispenser was priced with the sale's price for that grade.
    EXPECT_EQ(Simulator->Snapshot(2)->DeliveryPrice, 4567U);
}

TEST_F(EngineTest, APriceChangeWaitsUntilTheDispenserIsIdle) {
    ASSERT_EQ(Simulator->LiftNozzle(1, 1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 1; });
    const auto made = Station->Authorise(1, 1, Request(1, 2.00, std::nullopt, "pending"));
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    WaitForSale(id, "finished");
    const auto price = Station->SetPrice(1, 60.10);
    EXPECT_DOUBLE_EQ(price["price"].get<double>(), 60.10);
    EXPECT_NE(std::find(price["pending"].begin(), price["pending"].end(),
                        nlohmann::json({{"line", 1}, {"address", 1}})),
              price["pending"].end())
        << price.dump();
    EXPECT_TRUE(Station->Dispenser(1, 1)["price_pending"].get<bool>());
    // The finished delivery is not confirmed away by the price command.
    EXPECT_EQ(Simulator->Snapshot(1)->State, sim::DispenserState::AwaitingConfirmation);
    EXPECT_EQ(Simulator->Snapshot(1)->Prices[0], 5690U);
    const auto closed = Station->Close(1, 1);
    EXPECT_EQ(Cents(closed["volume"]), 200);
    ASSERT_EQ(Simulator->HangUp(1), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return !d["price_pending"].get<bool>(); });
    EXPECT_EQ(Simulator->Snapshot(1)->Prices[0], 6010U);
    EXPECT_TRUE(Station->Prices()["prices"][0]["pending"].empty());
    EXPECT_THROW(Station->SetPrice(6, 1.0), Problem);
    EXPECT_THROW(Station->SetPrice(1, 100.0), Problem);
}

// With a back office configured, the transaction that closes a sale also queues it in the
// outbox, as the API shows it.
TEST_F(EngineTest, AClosedSaleIsQueuedForTheBackOfficeInItsClosingTransaction) {
    StopEngine();
    ExtraConfig = "[central]\nanything = \"for the forwarder\"\n";
    StartEngine();
    ASSERT_EQ(Simulator->LiftNozzle(1, 2), sim::Error::None);
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["nozzle"] == 2; });
    const auto made = Station->Authorise(1, 1, Request(2, 0.50, std::nullopt, "outbox"));
    const uint64_t id = made.Sale["id"].get<uint64_t>();
    WaitForSale(id, "finished");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((Dir.Path() / "j.db").c_str(), &db), SQLITE_OK);
    auto rows = [db] {
        std::vector<std::pair<int64_t, std::string>> found;
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT sale_id, payload FROM outbox", -1, &select, nullptr);
        while (sqlite3_step(select) == SQLITE_ROW) {
            found.emplace_back(sqlite3_column_int64(select, 0),
                               reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
        }
        sqlite3_finalize(select);
        return found;
    };
    EXPECT_TRUE(rows().empty());  // nothing before the sale is closed
    const auto closed = Station->Close(1, 1);
    const auto queued = rows();
    sqlite3_close(db);
    ASSERT_EQ(queued.size(), 1U);
    EXPECT_EQ(queued[0].first, static_cast<int64_t>(id));
    EXPECT_EQ(nlohmann::json::parse(queued[0].second), closed);
}

TEST(Money, RoundsAsTheDriverDoes) {
    struct Case {
        int64_t Price, Volume, Money;
    };
    // Halves go up; the product is taken in 32 bits as the driver takes it.
    for (const auto& c : std::vector<Case>{{1, 50, 1},
                                           {1, 149, 1},
                                           {1, 150, 2},
                                           {2850, 12345, 351833},
                                           {5690, 1054, 59973},
                                           {9999, 99999, 9998900},
                                           {0, 500, 0}}) {
        EXPECT_EQ(DeliveryMoney(c.Price, c.Volume), c.Money) << c.Price << " x " << c.Volume;
        EXPECT_EQ(
            DeliveryMoney(c.Price, c.Volume),
            driver::DeliveryMoney(static_cast<int32_t>(c.Price), static_cast<int32_t>(c.Volume)));
    }
    for (int64_t price = 0; price <= 9999; price += 97) {
        for (int64_t volume = 0; volume <= 99999; volume += 331) {
            ASSERT_EQ(
                DeliveryMoney(price, volume),
                driver::DeliveryMoney(static_cast<int32_t>(price), static_cast<int32_t>(volume)));
        }
    }
}

}  // namespace
}  // namespace trivex::station::testing

namespace trivex::station::testing {
namespace {

// Stray bytes ahead of an answer and another address's frame are counted in the line's
// health, where a technician looks for them.
TEST_F(EngineTest, LineHealthCountsNoiseAndOtherAddressesFrames) {
    WaitForDispenser(1, [](const nlohmann::json& d) { return d["state"] == "idle"; });
    Simulator->InjectOnce(sim::FaultKind::Noise);
    Simulator->InjectOnce(sim::FaultKind::OtherAddress);
    auto events = Station->Subscribe(std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    nlohmann::json health;
    while (std::chrono::steady_clock::now() < deadline) {
        health = Station->Lines()["lines"][0]["health"];
        if (health["noise_bytes"].get<uint64_t>() > 0 && health["foreign"].get<uint64_t>() > 0) {
            break;
        }
        (void)events->Next(std::chrono::milliseconds(200));
    }
    EXPECT_GT(health["noise_bytes"].get<uint64_t>(), 0U) << health.dump();
    EXPECT_EQ(health["foreign"].get<uint64_t>(), 1U) << health.dump();
}

}  // namespace
}  // namespace trivex::station::testing
