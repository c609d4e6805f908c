// trivex --station against a real trivexd --simulate process, through its HTTP API: the
// customer is played through the service's standard input ("1 lift 1 2"), and what trivex
// prints is held to what the service's journal and totalizers say.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "run_trivex.h"

namespace trivex::cli::testing {
namespace {

using nlohmann::json;

// The JSON objects trivex printed, one a line.
std::vector<json> JsonLines(const std::string& out) {
    // Blank lines are skipped, but json::parse throws on text that is not JSON, so stray plain
    // output under --json fails the calling test instead of going unnoticed.
    std::vector<json> objects;
    for (const auto& line : Lines(out)) {
        if (!line.empty()) {
            objects.push_back(json::parse(line));
        }
    }
    return objects;
}

// Each test gets a service process, port, token and journal of its own, because gtest builds a new
// fixture object per test. Tests act through Trivex() and the simulator's standard input, then
// read the same state back with Api(), so the command's words are checked against a second path
// into the service.
class StationCliTest : public ::testing::Test {
protected:
    // The steps depend on each other: the directory must exist before its paths go to the service,
    // the ready line must arrive before the port is known, and the port and token are both needed
    // before the first Api() call.
    void SetUp() override {
        // mkdtemp replaces the X's in this buffer, so the string must be writable and dir_ can be
        // set from it only after the call.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "trivex-station-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        tokenFile_ = (dir_ / "token").string();
        // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
        // real number is then taken from the ready line.
        service_ = std::make_unique<Child>(
            TRIVEXD_PROGRAM,
            std::vector<std::string>{"--simulate", "--listen", "127.0.0.1:0", "--database",
                                     (dir_ / "journal.db").string(), "--token-file", tokenFile_,
                                     "--library", TRIVEX_LIBRARY, "--sim-time-scale", "10"});
        const auto ready = service_->WaitForLine("trivexd: serving http://127.0.0.1:");
        ASSERT_TRUE(ready.has_value()) << "trivexd did not serve: " << service_->Errors();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(*ready, match, std::regex(":([0-9]+)/")));
        port_ = std::stoi(match[1]);
        url_ = "http://127.0.0.1:" + std::to_string(port_);
        // The test does not write this file itself, so it is read after the ready line. Extraction
        // with >> stops at white space, which keeps a trailing newline out of the bearer token.
        std::ifstream(tokenFile_) >> token_;
        ASSERT_FALSE(token_.empty());
        // The service sets its prices on the dispensers first.
        WaitFor("/api/v1/dispensers", [](const json& all) {
            return std::none_of(all["dispensers"].begin(), all["dispensers"].end(),
                                [](const json& d) { return d["price_pending"] == true; });
        });
    }

    // SetUp may have stopped before the service was started, hence the null check. Ending with
    // code 0 on SIGTERM is itself part of what every test here expects.
    void TearDown() override {
        if (service_) {
            service_->Signal(SIGTERM);
            EXPECT_EQ(service_->Wait(), 0) << service_->Errors();
        }
        // The directory goes after Wait() has returned, so the journal is not deleted under a
        // running service.
        std::filesystem::remove_all(dir_);
    }

    // The connection options go in front of the caller's arguments. Tests that need another token
    // or address call RunTrivex directly.
    ProcessResult Trivex(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"--station", url_, "--token-file", tokenFile_};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return RunTrivex(all);
    }

    // Reads the service's state without going through trivex. A failed connection gives a null
    // value and a recorded failure; a reply with another status is also recorded as a failure, but
    // its body is still parsed.
    json Api(const std::string& path) {
        httplib::Client client("127.0.0.1", port_);
        client.set_bearer_token_auth(token_);
        const auto result = client.Get(path);
        EXPECT_TRUE(result && result->status == 200) << path;
        return result ? json::parse(result->body) : json();
    }

    // The service publishes no time: its state is what is waited for, within a generous
    // bound that fails the test.
    json WaitFor(const std::string& path, const std::function<bool(const json&)>& wanted) {
        json last;
        // 6000 rounds with a 20 ms pause make at least 120 seconds, plus the time of the requests.
        for (int i = 0; i < 6000; ++i) {
            last = Api(path);
            if (wanted(last)) {
                return last;
            }
            ::usleep(20'000);
        }
        // The failure is not fatal: the caller goes on with the last state seen, and that state is
        // printed to show how far the service got.
        ADD_FAILURE() << "gave up waiting on " << path << ": " << last.dump();
        return last;
    }

    // Returns litres, as the API gives them, not the hundredths used in trivex receipts. A missing
    // figure records a failure and returns -1.0.
    double Totalizer(int line, int address, int nozzle) {
        const json all = Api("/api/v1/totalizers");
        for (const auto& total : all["totalizers"]) {
            // The is_number check comes before get<double>(), which throws on null, so a nozzle
            // whose total is not known ends in the failure message below.
            if (total["line"] == line && total["address"] == address && total["nozzle"] == nozzle &&
                total["litres"].is_number()) {
                return total["litres"].get<double>();
            }
        }
        ADD_FAILURE() << "no totalizer for " << line << '/' << address << '/' << nozzle;
        return -1.0;
    }

    std::filesystem::path dir_;
    std::string tokenFile_;
    std::string token_;
    std::string url_;
    // Stays 0 until SetUp has parsed the ready line.
    int port_ = 0;
    std::unique_ptr<Child> service_;
};

TEST_F(StationCliTest, DeliverRunsAWholeSaleWithTheServicesFigures) {
    // Preset, Value and Price are passed on as command-line text, while Volume and Money must
    // appear both on the receipt and in the journal. For the money case 100.00 / 49.90 is about
    // 2.004, cut to 2.00 l, and 2.00 * 49.90 = 99.80.
    struct Case {
        const char* Preset;
        const char* Value;
        int Address;
        int Nozzle;
        const char* Price;
        double Volume;
        double Money;
    };
    // Volume: 5.00 l at 52.50. Money: 100.00 at 49.90 buys 2.00 l for 99.80.
    for (const Case& c : {Case{"--litres", "5", 1, 2, "52.50", 5.00, 262.50},
                          Case{"--amount", "100", 2, 3, "49.90", 2.00, 99.80}}) {
        SCOPED_TRACE(c.Preset);
        const std::string address = std::to_string(c.Address);
        // Trivex() blocks until the command exits, and the command waits for a lift that this
        // thread has to send. std::launch::async is needed: a deferred call would not start before
        // get(). The references it captures stay valid because get() is called in the same
        // iteration.
        auto run = std::async(std::launch::async, [&] {
            return Trivex({"--json", "deliver", "-a", address, c.Preset, c.Value, "--price",
                           c.Price, "--lift-timeout", "120"});
        });
        // trivex waits for the lift, whenever it comes.
        service_->Send("1 lift " + address + " " + std::to_string(c.Nozzle));
        const ProcessResult result = run.get();
        // The nozzle is hung up before the first ASSERT, which could leave the test body early.
        service_->Send("1 hangup " + address);
        ASSERT_EQ(result.ExitCode, 0) << result.Err;
        const auto objects = JsonLines(result.Out);
        ASSERT_FALSE(objects.empty()) << result.Out;
        // The receipt is the last object printed; any objects before it are not examined.
        const json& receipt = objects.back();
        ASSERT_EQ(receipt["type"], "receipt") << result.Out;
        EXPECT_EQ(receipt["nozzle"], c.Nozzle);
        EXPECT_DOUBLE_EQ(receipt["volume"].get<double>(), c.Volume);
        EXPECT_DOUBLE_EQ(receipt["money"].get<double>(), c.Money);
        // Also holds for the money case: 99.80 delivered against 100 asked does not count as
        // short.
        EXPECT_EQ(receipt["short"], false);
        // The figures are the journal's, and the totalizer moved by the volume delivered.
        const auto sales = Api("/api/v1/sales")["sales"];
        ASSERT_FALSE(sales.empty());
        // Relies on the service listing its newest sale last, so the second round looks at the
        // second sale.
        const json& sale = sales.back();
        EXPECT_EQ(sale["status"], "closed");
        EXPECT_DOUBLE_EQ(sale["volume"].get<double>(), c.Volume);
        EXPECT_DOUBLE_EQ(sale["money"].get<double>(), c.Money);
        ASSERT_TRUE(receipt["totalizer"].is_number()) << receipt.dump();
        // Receipt totalizers are whole hundredths of a litre, so 5.00 l must move them by 500 and
        // 2.00 l by 200. llround keeps a product a hair below the whole number from losing one.
        EXPECT_EQ(receipt["totalizer"].get<int64_t>() - receipt["totalizer_before"].get<int64_t>(),
                  std::llround(c.Volume * 100));
        // The API's litres are scaled to hundredths. A tolerance of 0.5 absorbs floating-point
        // error but is too small to hide a difference of one count.
        EXPECT_NEAR(Totalizer(1, c.Address, c.Nozzle) * 100.0, receipt["totalizer"].get<double>(),
                    0.5);
    }
    EXPECT_EQ(Api("/api/v1/sales")["sales"].size(), 2U) << "a sale authorised twice";
}

// The steps share one service and their order matters: the stopped sale is what close finds, and
// the refusals at the end need that sale closed and no delivery running.
TEST_F(StationCliTest, StatusPriceTotalsStopAndClose) {
    // status: the idle dispensers, with no made-up figures.
    auto status = Trivex({"--json", "status", "-a", "1,2"});
    ASSERT_EQ(status.ExitCode, 0) << status.Err;
    const auto states = JsonLines(status.Out);
    ASSERT_EQ(states.size(), 2U) << status.Out;
    for (const auto& state : states) {
        EXPECT_EQ(state["type"], "status");
        EXPECT_EQ(state["state"], "idle");
        EXPECT_TRUE(state["volume"].is_null()) << state.dump();
    }
    service_->Send("1 lift 2 1");
    // The service handles the lift in its own time, so status runs once the API shows the nozzle
    // as lifted.
    WaitFor("/api/v1/dispensers/1/2", [](const json& d) { return d["nozzle"] == 1; });
    status = Trivex({"status", "-a", "2"});
    EXPECT_EQ(status.Out, "line 1 dispenser 2: calling, nozzle 1\n") << status.Err;
    service_->Send("1 hangup 2");

    // price: the station's grade price changes.
    const auto price = Trivex({"--json", "price", "--grade", "1", "--price", "48.75"});
    ASSERT_EQ(price.ExitCode, 0) << price.Err;
    // Without this flag the loop would pass silently if grade 1 were absent from the list.
    bool found = false;
    const json prices = Api("/api/v1/prices");
    for (const auto& p : prices["prices"]) {
        if (p["grade"] == 1) {
            found = true;
            EXPECT_DOUBLE_EQ(p["price"].get<double>(), 48.75);
        }
    }
    EXPECT_TRUE(found);

    // stop mid-delivery, then close: the sale ends short, stopped, with its figures.
    service_->Send("1 lift 1 1");
    WaitFor("/api/v1/dispensers/1/1", [](const json& d) { return d["nozzle"] == 1; });
    httplib::Client client("127.0.0.1", port_);
    client.set_bearer_token_auth(token_);
    // The sale is authorised over HTTP, so no deliver command is waiting on it when stop and close
    // run. A preset of 900 litres leaves plenty still to deliver when the stop comes.
    const auto authorised = client.Post("/api/v1/dispensers/1/1/authorise",
                                        httplib::Headers{{"Idempotency-Key", "stop-test"}},
                                        R"({"nozzle": 1, "volume": 900})", "application/json");
    ASSERT_TRUE(authorised && authorised->status == 201);
    const int id = json::parse(authorised->body)["id"].get<int>();
    // Waiting for a figure above zero makes sure the stop lands in a delivery that has begun; the
    // state alone could be reported before any volume is.
    WaitFor("/api/v1/dispensers/1/1", [](const json& d) {
        return d["state"] == "delivering" && d["litres"].is_number() && d["litres"] > 0.0;
    });
    const auto stop = Trivex({"stop"});
    EXPECT_EQ(stop.ExitCode, 0) << stop.Err;
    EXPECT_EQ(stop.Out, "line 1 dispenser 1: stopped\n");
    const std::string salePath = "/api/v1/sales/" + std::to_string(id);
    // Stopping leaves the sale finished but not closed, so close is run once the journal has
    // reached that state.
    WaitFor(salePath, [](const json& s) { return s["status"] == "finished"; });
    const auto close = Trivex({"--json", "close"});
    ASSERT_EQ(close.ExitCode, 0) << close.Err;
    const auto closed = JsonLines(close.Out);
    ASSERT_EQ(closed.size(), 1U);
    // The totalizer is read after the close.
    const auto sale =
        WaitFor(salePath, [](const json& s) { return s["totalizer_after"].is_number(); });
    EXPECT_EQ(sale["status"], "closed");
    EXPECT_NE(std::find(sale["flags"].begin(), sale["flags"].end(), "stopped"),
              sale["flags"].end());
    EXPECT_DOUBLE_EQ(closed[0]["volume"].get<double>(), sale["volume"].get<double>());
    EXPECT_DOUBLE_EQ(closed[0]["money"].get<double>(), sale["money"].get<double>());
    // A volume below the preset shows that the stop ended the sale, not the preset being reached.
    EXPECT_LT(sale["volume"].get<double>(), 900.0);

    // totals: a nozzle the service never read is unknown, not 0.
    const auto totals = Trivex({"--json", "totals", "-a", "1", "-n", "2"});
    EXPECT_EQ(totals.ExitCode, 1) << totals.Err;
    EXPECT_NE(totals.Err.find("nozzle 2: totalizer unknown"), std::string::npos) << totals.Err;
    // Despite exit code 1 the nozzle still gets its object, with null in place of the figure.
    const auto counters = JsonLines(totals.Out);
    ASSERT_EQ(counters.size(), 1U) << totals.Out;
    EXPECT_TRUE(counters[0]["totalizer"].is_null()) << counters[0].dump();

    // The service's refusals: nothing to close, nothing to stop, no such dispenser.
    struct Refusal {
        std::vector<std::string> Arguments;
        int Exit;
        const char* Says;
    };
    // Exit code 1 goes with a refusal by the service, while scan gets 2, the code for wrong usage,
    // because --station does not run that command.
    for (const Refusal& r :
         {Refusal{{"close"}, 1, "No sale to close"}, Refusal{{"stop"}, 1, "Nothing to stop"},
          Refusal{{"status", "-a", "31"}, 1, "No such dispenser"},
          Refusal{{"scan"}, 2, "--station runs status"}}) {
        const auto result = Trivex(r.Arguments);
        EXPECT_EQ(result.ExitCode, r.Exit) << r.Arguments[0] << ": " << result.Err;
        EXPECT_NE(result.Err.find(r.Says), std::string::npos) << result.Err;
    }
}

TEST_F(StationCliTest, MonitorShowsTheStationsDispensers) {
    service_->Send("2 lift 1 3");
    WaitFor("/api/v1/dispensers/2/1", [](const json& d) { return d["nozzle"] == 3; });
    const auto monitor = Trivex({"--json", "monitor", "--count", "2", "--interval-ms", "0"});
    ASSERT_EQ(monitor.ExitCode, 0) << monitor.Err;
    const auto rows = JsonLines(monitor.Out);
    // Two refreshes of the station's three dispensers.
    ASSERT_EQ(rows.size(), 6U) << monitor.Out;
    for (const auto& row : rows) {
        EXPECT_EQ(row["type"], "monitor");
        const bool lifted = row["line"] == 2 && row["address"] == 1;
        EXPECT_EQ(row["state"], lifted ? "calling" : "idle") << row.dump();
        EXPECT_EQ(row["nozzle"], lifted ? 3 : 0) << row.dump();
    }
    const auto one = Trivex({"monitor", "--line", "2", "--count", "1"});
    ASSERT_EQ(one.ExitCode, 0) << one.Err;
    const auto lines = Lines(one.Out);
    ASSERT_EQ(lines.size(), 2U) << one.Out;
    EXPECT_NE(lines[1].find("calling"), std::string::npos) << one.Out;
}

TEST_F(StationCliTest, TokenRefusedOrMissing) {
    const std::string wrong = (dir_ / "wrong").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // trivex opens it.
    std::ofstream(wrong) << "not-the-token\n";
    // RunTrivex is called directly because Trivex() would pass the valid token file.
    auto result = RunTrivex({"--station", url_, "--token-file", wrong, "status"});
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Err.find("refused the token from the token file " + wrong), std::string::npos)
        << result.Err;

    // No token at all: a usage error, nothing asked of the service.
    ::unsetenv("TRIVEX_TOKEN");
    // The variable is cleared first, since a token left in the environment of the test run would
    // let this command through.
    result = RunTrivex({"--station", url_, "status"});
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_NE(result.Err.find("--token-file"), std::string::npos) << result.Err;

    // The environment's token is taken when no file is given.
    ::setenv("TRIVEX_TOKEN", token_.c_str(), 1);
    result = RunTrivex({"--station", url_, "status"});
    ::unsetenv("TRIVEX_TOKEN");
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(result.Out, "line 1 dispenser 1: idle\n");
}

// Needs no service, so it does not use the fixture and its costly start.
TEST(StationCliUnreachable, SaysWhatFailedAndWhatToDo) {
    // A port nobody listens on: bound, never listened to, closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zero initialisation leaves sin_port at 0, which makes bind choose a free port; getsockname
    // then writes the chosen one back into this structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ::setenv("TRIVEX_TOKEN", "some-token", 1);
    // The socket stays open during both runs, so no other process can be given the port, and
    // connecting to a bound port without a listener is refused. TRIVEX_TOKEN is set so that a
    // missing token is not the error reported.
    const auto result = RunTrivex({"--station", url, "--json", "status"});
    const auto bad = RunTrivex({"--station", "https://127.0.0.1:1", "status"});
    ::unsetenv("TRIVEX_TOKEN");
    ::close(fd);
    EXPECT_EQ(result.ExitCode, 1);
    // With --json the error itself is looked for on standard output and the advice on standard
    // error.
    EXPECT_NE(result.Out.find("cannot reach the station service at " + url), std::string::npos)
        << result.Out;
    EXPECT_NE(result.Err.find("check that trivexd runs there"), std::string::npos) << result.Err;
    EXPECT_EQ(bad.ExitCode, 2);
    EXPECT_NE(bad.Err.find("only http://"), std::string::npos) << bad.Err;
}

}  // namespace
}  // namespace trivex::cli::testing
