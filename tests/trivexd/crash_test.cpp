// Nothing lost, nothing counted twice: trivexd killed with SIGKILL at each phase of a sale,
// the dispensers (trivex-sim, another process) going on meanwhile; after a restart on the
// same journal every sale ends with what the dispenser delivered, and appears once. A line
// outage in the middle of a sale. A second owner of a line is refused with the holder named.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include "cents.h"
#include "http/event_reader.h"
#include "service_fixture.h"

namespace trivex::station::testing {
namespace {

constexpr int64_t kPreset = 200;  // 2.00 l: three seconds at the simulator's 40 l/min

enum class Phase { PresetSent, Authorised, Delivering, Finished, Closing };

struct Crash {
    const char* Name;
    Phase At;
};

class CrashTable : public ServiceTest, public ::testing::WithParamInterface<Crash> {};

TEST_P(CrashTable, TheSaleEndsOnceWithWhatTheDispenserDelivered) {
    const Phase at = GetParam().At;
    Sim("total 1 2 500000");
    Sim("lift 1 2");
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["nozzle"] == 2; });

    // The authorise runs on a thread of its own: the service may die before it answers.
    std::thread authorise([this] {
        httplib::Client client("127.0.0.1", Port);
        client.set_read_timeout(60, 0);
        (void)client.Post("/api/v1/dispensers/1/1/authorise",
                          {{"Authorization", "Bearer " + Token}, {"Idempotency-Key", "crash"}},
                          R"({"nozzle": 2, "volume": 2.00})", "application/json");
    });
    std::thread closing;
    switch (at) {
        case Phase::PresetSent:
            ASSERT_TRUE(Simulator->WaitForLine("dispenser 1: volume preset"));
            break;
        case Phase::Authorised:
            ASSERT_TRUE(Simulator->WaitForLine("dispenser 1: authorised"));
            break;
        case Phase::Delivering:
            WaitFor("/api/v1/dispensers/1/1", [](const auto& d) {
                return d["litres"].is_number() && d["litres"].template get<double>() >= 0.5;
            });
            break;
        case Phase::Finished:
            WaitFor("/api/v1/sales/1", [](const auto& s) { return s["status"] == "finished"; });
            break;
        case Phase::Closing:
            WaitFor("/api/v1/sales/1", [](const auto& s) { return s["status"] == "finished"; });
            closing = std::thread([this] {
                httplib::Client client("127.0.0.1", Port);
                client.set_read_timeout(60, 0);
                (void)client.Post("/api/v1/dispensers/1/1/close",
                                  {{"Authorization", "Bearer " + Token}}, "", "application/json");
            });
            // The dispenser has taken the confirmation; the journal has not closed the sale.
            ASSERT_TRUE(Simulator->WaitForLine("dispenser 1: delivery confirmed"));
            break;
    }
    KillService();
    authorise.join();
    if (closing.joinable()) {
        closing.join();
    }

    StartService();
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["state"] != "offline"; });
    auto sale = WaitFor("/api/v1/sales/1", [](const auto& s) {
        return s["status"] == "finished" || s["status"] == "closed";
    });
    if (sale["status"] == "finished") {
        auto closed = Post("/api/v1/dispensers/1/1/close", "");
        ASSERT_TRUE(closed);
        ASSERT_EQ(closed->status, 200) << closed->body;
        sale = nlohmann::json::parse(closed->body);
    }
    const Delivered delivered = SimStatus(1);
    const int64_t volume = delivered.Volume < 0 ? 0 : delivered.Volume;
    const int64_t money = delivered.Money < 0 ? 0 : delivered.Money;
    EXPECT_EQ(sale["status"], "closed");
    EXPECT_EQ(Cents(sale["volume"]), volume) << sale.dump();
    EXPECT_EQ(Cents(sale["money"]), money) << sale.dump();
    EXPECT_EQ(Cents(sale["totalizer_before"]), 500000);
    EXPECT_EQ(Cents(sale["totalizer_after"]), 500000 + volume);
    EXPECT_EQ(delivered.Counters[1], 500000 + volume);
    // The restart did not cut the delivery (no init to a dispenser with an open sale), and a
    // sale the dispenser was not started for yet is started after it: the customer still
    // holds the nozzle.
    EXPECT_EQ(volume, kPreset);
    EXPECT_EQ(sale["source"], "report");
    const auto sales = GetJson("/api/v1/sales?limit=100");
    EXPECT_EQ(sales["sales"].size(), 1U) << sales.dump();
    // A retried authorise after the restart is the same sale.
    auto retried =
        Post("/api/v1/dispensers/1/1/authorise", R"({"nozzle": 2, "volume": 2.00})", "crash");
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, 200) << retried->body;
    EXPECT_EQ(nlohmann::json::parse(retried->body)["id"], 1);
}

INSTANTIATE_TEST_SUITE_P(Phases, CrashTable,
                         ::testing::Values(Crash{"preset_sent", Phase::PresetSent},
                                           Crash{"authorised", Phase::Authorised},
                                           Crash{"delivering", Phase::Delivering},
                                           Crash{"finished", Phase::Finished},
                                           Crash{"closing", Phase::Closing}),
                         [](const auto& each) { return std::string(each.param.Name); });

// Clients resume by event id. After a kill -9 the restarted service holds under each id a
// client saw either nothing (a dispenser's state the kill lost) or that very event, and what
// it gives next goes on above every id given before the kill: never an id seen with one
// content and replayed with another.
TEST_F(ServiceTest, AfterAKillNoEventIdSeenComesBackWithOtherContent) {
    std::map<uint64_t, std::pair<std::string, nlohmann::json>> seen;
    uint64_t last = 0;
    {
        test::EventReader before("127.0.0.1", static_cast<uint16_t>(Port), Token, 0);
        Sim("lift 1 2");
        ASSERT_TRUE(before.WaitForText("\"calling\""));
        const std::size_t calling = before.Events().size();
        Sim("hangup 1");
        ASSERT_TRUE(before.WaitForEvents(calling + 1));  // idle again
        // At once: the last states may still wait for the journal's group commit.
        KillService();
        for (const auto& event : before.Events()) {
            if (event.Id) {
                seen[*event.Id] = {event.Type, nlohmann::json::parse(event.Data)};
                last = std::max(last, *event.Id);
            }
        }
    }
    ASSERT_FALSE(seen.empty());
    StartService();
    test::EventReader after("127.0.0.1", static_cast<uint16_t>(Port), Token, 0);
    Sim("lift 1 1");
    ASSERT_TRUE(after.WaitForText(R"("nozzle":1,"nozzles")"));  // its own nozzle, not the list
    std::size_t newer = 0;
    for (const auto& event : after.Events()) {
        if (!event.Id) {
            continue;
        }
        const auto before = seen.find(*event.Id);
        if (before == seen.end()) {
            EXPECT_GT(*event.Id, last) << event.Type << " " << event.Data;
            ++newer;
            continue;
        }
        EXPECT_EQ(event.Type, before->second.first) << "id " << *event.Id;
        EXPECT_EQ(nlohmann::json::parse(event.Data), before->second.second) << "id " << *event.Id;
    }
    EXPECT_GT(newer, 0U);  // the states after the restart
}

TEST_F(ServiceTest, ALineOutageDuringASaleIsRiddenOut) {
    Sim("lift 1 1");
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["nozzle"] == 1; });
    auto made =
        Post("/api/v1/dispensers/1/1/authorise", R"({"nozzle": 1, "volume": 2.00})", "outage");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 201) << made->body;
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["state"] == "delivering"; });
    Sim("disconnect");
    const auto down =
        WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["state"] == "offline"; });
    EXPECT_TRUE(down["offline_reason"].is_string());
    EXPECT_EQ(down["sale_id"], 1);
    const auto lines = GetJson("/api/v1/lines");
    EXPECT_EQ(lines["lines"][0]["up"], false);
    Sim("reconnect");
    WaitFor("/api/v1/sales/1", [](const auto& s) { return s["status"] == "finished"; });
    auto closed = Post("/api/v1/dispensers/1/1/close", "");
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->status, 200) << closed->body;
    const auto sale = nlohmann::json::parse(closed->body);
    const Delivered delivered = SimStatus(1);
    EXPECT_EQ(Cents(sale["volume"]), delivered.Volume);
    EXPECT_EQ(Cents(sale["volume"]), kPreset);
    EXPECT_EQ(Cents(sale["money"]), delivered.Money);
    EXPECT_EQ(sale["flags"], nlohmann::json({"outage"}));
    EXPECT_EQ(GetJson("/api/v1/lines")["lines"][0]["up"], true);
}

TEST_F(ServiceTest, ASecondOwnerOfTheLineIsRefusedWithTheHolderNamed) {
    const std::string holder = std::to_string(Service->Pid());
    TempDir other;
    std::ofstream(other.Path() / "station.toml")
        << "database = \"" << (other.Path() / "j.db").string() << "\"\n"
        << "token_file = \"" << (other.Path() / "token").string() << "\"\n"
        << "listen = \"127.0.0.1:0\"\n[prices]\n1 = 50.00\n"
        << "[[line]]\nchannel = 1\ndevice = \"" << Device << "\"\n"
        << "[[line.dispenser]]\naddress = 1\nnozzles = [\"A-95\"]\n";
    Child second(TRIVEXD_PROGRAM, {"--config", (other.Path() / "station.toml").string(),
                                   "--library", TRIVEX_LIBRARY});
    EXPECT_EQ(second.Wait(), 1);
    const std::string refused = second.Errors();
    EXPECT_NE(refused.find("busy"), std::string::npos) << refused;
    EXPECT_NE(refused.find(holder), std::string::npos) << refused;
    EXPECT_NE(refused.find("trivexd"), std::string::npos) << refused;

    Child cli(TRIVEX_PROGRAM,
              {"--library", TRIVEX_LIBRARY, "status", "--line", "1=" + Device, "--address", "1"});
    EXPECT_EQ(cli.Wait(), 1);
    const std::string cliRefused = cli.Errors();
    EXPECT_NE(cliRefused.find("busy"), std::string::npos) << cliRefused;
    EXPECT_NE(cliRefused.find(holder), std::string::npos) << cliRefused;
    // The owner goes on serving.
    EXPECT_EQ(GetJson("/api/v1/lines")["lines"][0]["up"], true);
}

}  // namespace
}  // namespace trivex::station::testing

namespace trivex::station::testing {
namespace {

// A nozzle lifted while the service was away has named itself already (address 3 gets no
// channel init, which would make it name itself again): the service shows it as lifted with
// the nozzle unknown, and refuses to guess which one to authorise.
TEST_F(ServiceTest, ANozzleLiftedBeforeTheStartIsShownUnknownNotGuessed) {
    Sim("lift 3 3");
    WaitFor("/api/v1/dispensers/1/3", [](const auto& d) { return d["nozzle"] == 3; });
    KillService();
    StartService();
    const auto calling =
        WaitFor("/api/v1/dispensers/1/3", [](const auto& d) { return d["state"] == "calling"; });
    EXPECT_TRUE(calling["nozzle"].is_null()) << calling.dump();
    EXPECT_TRUE(calling["product"].is_null()) << calling.dump();
    EXPECT_TRUE(calling["litres"].is_null()) << calling.dump();
    auto refused =
        Post("/api/v1/dispensers/1/3/authorise", R"({"nozzle": 3, "volume": 1.00})", "guess");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409) << refused->body;
    EXPECT_TRUE(GetJson("/api/v1/sales")["sales"].empty());
    Sim("hangup 3");
    Sim("lift 3 3");
    WaitFor("/api/v1/dispensers/1/3", [](const auto& d) { return d["nozzle"] == 3; });
    auto made =
        Post("/api/v1/dispensers/1/3/authorise", R"({"nozzle": 3, "volume": 1.00})", "named");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 201) << made->body;
}

}  // namespace
}  // namespace trivex::station::testing

namespace trivex::station::testing {
namespace {

struct Arming {
    const char* Name;
    bool OnConfirmation;  // the dispenser arms on the nozzle confirmation, not on the start
};

class RestartBeforeTheStart : public ServiceTest, public ::testing::WithParamInterface<Arming> {};

// The service dies after the nozzle confirmation and before its start reached the dispenser
// (the dispenser does not hear starts until then). After the restart the sale is started
// again and runs to its preset, whether the dispenser armed on the confirmation (it answers
// "authorised") or waits for the start (it answers "lifted").
TEST_P(RestartBeforeTheStart, TheSaleIsStartedAgainAndEndsWithItsDelivery) {
    if (GetParam().OnConfirmation) {
        Sim("quirk 1 arm-on-confirm on");
    }
    Sim("quirk 1 deaf-start on");
    Sim("total 1 1 700000");
    Sim("lift 1 1");
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["nozzle"] == 1; });
    std::thread authorise([this] {
        httplib::Client client("127.0.0.1", Port);
        client.set_read_timeout(60, 0);
        (void)client.Post("/api/v1/dispensers/1/1/authorise",
                          {{"Authorization", "Bearer " + Token}, {"Idempotency-Key", "armed"}},
                          R"({"nozzle": 1, "volume": 2.00})", "application/json");
    });
    const bool unheard = Simulator->WaitForLine("dispenser 1: start not heard").has_value();
    KillService();
    authorise.join();
    ASSERT_TRUE(unheard) << Simulator->Output();
    Sim("quirk 1 deaf-start off");

    StartService();
    WaitFor("/api/v1/sales/1", [](const auto& s) { return s["status"] == "finished"; });
    auto closed = Post("/api/v1/dispensers/1/1/close", "");
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->status, 200) << closed->body;
    const auto sale = nlohmann::json::parse(closed->body);
    const Delivered delivered = SimStatus(1);
    EXPECT_EQ(delivered.Volume, kPreset);
    EXPECT_EQ(Cents(sale["volume"]), kPreset) << sale.dump();
    EXPECT_EQ(Cents(sale["money"]), delivered.Money) << sale.dump();
    EXPECT_EQ(Cents(sale["totalizer_after"]) - Cents(sale["totalizer_before"]), kPreset);
    EXPECT_EQ(sale["source"], "report");
}

INSTANTIATE_TEST_SUITE_P(Dispensers, RestartBeforeTheStart,
                         ::testing::Values(Arming{"arms_on_confirmation", true},
                                           Arming{"arms_on_start", false}),
                         [](const auto& each) { return std::string(each.param.Name); });

}  // namespace
}  // namespace trivex::station::testing
