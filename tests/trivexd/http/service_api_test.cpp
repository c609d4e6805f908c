// The API of a real `trivexd --simulate` process through a real HTTP client: whole sales with
// both presets, a stop mid-delivery, every error status with nothing sent, the token on every
// documented route, every answer against the OpenAPI document, and event resume.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/trivexd/http/event_reader.h"
#include "tests/trivexd/http/schema_check.h"

namespace trivex::station::test {
namespace {

using trivex::testing::Child;

class ServiceApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "trivexd-api-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        StartService();
        const auto text = Get("/api/v1/openapi.json");
        ASSERT_TRUE(text);
        ASSERT_EQ(text->status, 200);
        document_ = nlohmann::json::parse(text->body);
    }

    // trivexd --simulate on the test's journal and token file, on a port of its own.
    void StartService() {
        service_ = std::make_unique<Child>(
            TRIVEXD_PROGRAM,
            std::vector<std::string>{"--simulate", "--listen", "127.0.0.1:0", "--database",
                                     (dir_ / "j.db").string(), "--token-file",
                                     (dir_ / "token").string(), "--library", TRIVEX_LIBRARY,
                                     "--sim-time-scale", "10"});
        const auto ready = service_->WaitForLine("trivexd: serving http://127.0.0.1:");
        ASSERT_TRUE(ready.has_value()) << "trivexd did not serve: " << service_->Errors();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(*ready, match, std::regex(":([0-9]+)/ \\(token in ")))
            << *ready;
        port_ = static_cast<uint16_t>(std::stoi(match[1]));
        std::ifstream(dir_ / "token") >> token_;
        ASSERT_GE(token_.size(), 16U);
        EXPECT_EQ(ready->find(token_), std::string::npos) << "the token is printed";
    }

    // Stops the service as a person would (SIGTERM) and starts it again on the same journal.
    void RestartService() {
        service_->Signal(SIGTERM);
        ASSERT_EQ(service_->Wait(), 0) << service_->Errors();
        StartService();
    }

    void TearDown() override {
        if (service_) {
            service_->Signal(SIGTERM);
            EXPECT_EQ(service_->Wait(), 0) << service_->Errors();
        }
        std::filesystem::remove_all(dir_);
    }

    [[nodiscard]] httplib::Client Client(bool token = true) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(std::chrono::seconds(60));
        if (token) {
            client.set_bearer_token_auth(token_);
        }
        return client;
    }
    httplib::Result Get(const std::string& path) { return Client().Get(path); }
    httplib::Result Post(const std::string& path, const std::string& body,
                         const std::string& key = {}) {
        httplib::Headers headers;
        if (!key.empty()) {
            headers.emplace("Idempotency-Key", key);
        }
        return Client().Post(path, headers, body, "application/json");
    }

    // Fails the test when the answer does not fit the document's schema for it.
    void ExpectFits(const std::string& method, const std::string& templ,
                    const httplib::Result& result) {
        ASSERT_TRUE(result) << method << ' ' << templ;
        std::string type = result->get_header_value("Content-Type");
        type = type.substr(0, type.find(';'));
        const auto schema = AnswerSchema(document_, templ, method, result->status, type);
        ASSERT_FALSE(schema.is_null())
            << "no documented " << result->status << ' ' << type << " answer for " << method << ' '
            << templ << ": " << result->body;
        if (type == "application/json" || type == "application/problem+json") {
            const auto errors =
                SchemaErrors(nlohmann::json::parse(result->body), schema, document_);
            EXPECT_TRUE(errors.empty()) << method << ' ' << templ << ' ' << result->status << ": "
                                        << ::testing::PrintToString(errors) << '\n'
                                        << result->body;
        }
    }

    nlohmann::json Json(const std::string& method, const std::string& templ,
                        const std::string& path) {
        const auto result = Get(path);
        ExpectFits(method, templ, result);
        return result ? nlohmann::json::parse(result->body) : nlohmann::json();
    }

    // The service publishes no time to wait on: its state is what is waited for, within a
    // generous bound that fails the test.
    nlohmann::json WaitFor(const std::string& path,
                           const std::function<bool(const nlohmann::json&)>& wanted) {
        nlohmann::json last;
        for (int i = 0; i < 6000; ++i) {
            const auto result = Get(path);
            if (result && result->status == 200) {
                last = nlohmann::json::parse(result->body);
                if (wanted(last)) {
                    return last;
                }
            }
            ::usleep(20'000);
        }
        ADD_FAILURE() << "gave up waiting on " << path << ": " << last.dump();
        return last;
    }

    // What the service would have sent: no sale, the dispenser idle with no preset.
    void ExpectNothingSent(int line, int address) {
        EXPECT_EQ(Json("get", "/api/v1/sales", "/api/v1/sales")["sales"].size(), 0U);
        const auto dispenser =
            Json("get", "/api/v1/dispensers/{line}/{address}",
                 "/api/v1/dispensers/" + std::to_string(line) + "/" + std::to_string(address));
        EXPECT_TRUE(dispenser["preset"].is_null()) << dispenser.dump();
        EXPECT_TRUE(dispenser["sale_id"].is_null()) << dispenser.dump();
    }

    void Sim(const std::string& command) { service_->Send(command); }

    // A whole sale: lift, authorise, deliver to the end, hang up, close.
    nlohmann::json Sale(int line, int address, int nozzle, const std::string& preset,
                        const std::string& key) {
        const std::string base =
            "/api/v1/dispensers/" + std::to_string(line) + "/" + std::to_string(address);
        Sim(std::to_string(line) + " lift " + std::to_string(address) + " " +
            std::to_string(nozzle));
        WaitFor(base, [&](const auto& d) { return d["nozzle"] == nozzle; });
        const std::string body = R"({"nozzle": )" + std::to_string(nozzle) + ", " + preset + "}";
        const auto authorised = Post(base + "/authorise", body, key);
        ExpectFits("post", "/api/v1/dispensers/{line}/{address}/authorise", authorised);
        EXPECT_EQ(authorised->status, 201) << authorised->body;
        const auto sale = nlohmann::json::parse(authorised->body);
        // The same request again: the same sale, nothing authorised twice.
        const auto retried = Post(base + "/authorise", body, key);
        EXPECT_EQ(retried->status, 200) << retried->body;
        EXPECT_EQ(nlohmann::json::parse(retried->body)["id"], sale["id"]);
        // The key with another request (another preset, or another dispenser's path): refused.
        for (const auto& [path, other] :
             {std::pair{base, R"({"nozzle": )" + std::to_string(nozzle) + R"(, "volume": 1.23})"},
              std::pair{"/api/v1/dispensers/" + std::to_string(line) + "/9", body}}) {
            const auto reused = Post(path + "/authorise", other, key);
            EXPECT_EQ(reused->status, 422) << reused->body;
            ExpectFits("post", "/api/v1/dispensers/{line}/{address}/authorise", reused);
        }

        const std::string salePath = "/api/v1/sales/" + std::to_string(sale["id"].get<int>());
        WaitFor(salePath, [](const auto& s) { return s["status"] == "finished"; });
        Sim(std::to_string(line) + " hangup " + std::to_string(address));
        const auto closed = Post(base + "/close", "");
        ExpectFits("post", "/api/v1/dispensers/{line}/{address}/close", closed);
        EXPECT_EQ(closed->status, 200) << closed->body;
        return nlohmann::json::parse(closed->body);
    }

    std::filesystem::path dir_;
    std::unique_ptr<Child> service_;
    uint16_t port_ = 0;
    std::string token_;
    nlohmann::json document_;
};

TEST_F(ServiceApiTest, WholeSalesWithBothPresets) {
    // Nozzle 2 of dispenser 1 on line 1 is grade 2, 52.50.
    const auto volume = Sale(1, 1, 2, R"("volume": 5.00)", "volume-sale");
    EXPECT_EQ(volume["status"], "closed");
    EXPECT_EQ(volume["preset"], (nlohmann::json{{"kind", "volume"}, {"value", 5.0}}));
    EXPECT_DOUBLE_EQ(volume["volume"].get<double>(), 5.00);
    EXPECT_DOUBLE_EQ(volume["money"].get<double>(), 262.50);
    EXPECT_DOUBLE_EQ(volume["price"].get<double>(), 52.50);

    // Nozzle 3 of dispenser 2 is grade 3, 49.90: 100.00 buys 2.00 l for 99.80.
    const auto money = Sale(1, 2, 3, R"("money": 100.00)", "money-sale");
    EXPECT_EQ(money["status"], "closed");
    EXPECT_EQ(money["preset"]["kind"], "money");
    EXPECT_DOUBLE_EQ(money["volume"].get<double>(), 2.00);
    EXPECT_DOUBLE_EQ(money["money"].get<double>(), 99.80);

    const auto sales = Json("get", "/api/v1/sales", "/api/v1/sales?limit=1");
    ASSERT_EQ(sales["sales"].size(), 1U);
    const auto rest =
        Json("get", "/api/v1/sales", "/api/v1/sales?after=" + sales["next"].dump() + "&limit=10");
    ASSERT_EQ(rest["sales"].size(), 1U);
    EXPECT_TRUE(rest["next"].is_null());
    EXPECT_EQ(rest["sales"][0]["id"], money["id"]);
}

// The list's ETag: sent back in If-None-Match it gives 304 and no body while no dispenser
// changed, and a new list with a new tag once one did.
TEST_F(ServiceApiTest, TheListsTagAnswersIfNoneMatchUntilADispenserChanges) {
    auto client = Client();
    const auto get = [&client](const std::string& ifNoneMatch) {
        httplib::Headers headers;
        if (!ifNoneMatch.empty()) {
            headers.emplace("If-None-Match", ifNoneMatch);
        }
        return client.Get("/api/v1/dispensers", headers);
    };
    struct Case {
        std::string IfNoneMatch;
        int Status;
    };
    struct Seen {
        int Status = 0;
        std::string ETag, CacheControl;
        bool EmptyBody = false;
    };
    // A dispenser may still change while the cases run (an offline one asked again, a line's
    // first answers): the table is read again until it ran on one unchanged list.
    std::string tag;
    std::vector<Case> cases;
    std::vector<Seen> seen;
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Every dispenser polled and settled: the tag just received is still the list's.
        tag.clear();
        for (int i = 0; i < 6000; ++i) {
            const auto result = get(tag);
            ASSERT_TRUE(result);
            if (result->status == 304) {
                EXPECT_TRUE(result->body.empty());
                EXPECT_EQ(result->get_header_value("ETag"), tag);
                break;
            }
            ASSERT_EQ(result->status, 200) << result->body;
            ExpectFits("get", "/api/v1/dispensers", result);
            ASSERT_NE(result->get_header_value("ETag"), tag) << "the same list again";
            tag = result->get_header_value("ETag");
            ASSERT_GT(tag.size(), 2U);
            ::usleep(20'000);
        }
        ASSERT_FALSE(tag.empty());
        cases = {
            {tag, 304},
            {"W/" + tag, 304},
            {R"("elsewhere", )" + tag, 304},
            {R"("elsewhere",)" + tag + R"(,"more")", 304},
            {"*", 304},
            {R"("elsewhere")", 200},
            {tag.substr(1, tag.size() - 2), 200},  // without its quotes
            {tag + "x", 200},
        };
        seen.clear();
        bool unchanged = true;
        for (const auto& c : cases) {
            const auto result = get(c.IfNoneMatch);
            ASSERT_TRUE(result);
            seen.push_back({result->status, result->get_header_value("ETag"),
                            result->get_header_value("Cache-Control"), result->body.empty()});
            unchanged = unchanged && seen.back().ETag == tag;
        }
        if (unchanged) {
            break;
        }
    }
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].IfNoneMatch);
        EXPECT_EQ(seen[i].Status, cases[i].Status);
        EXPECT_EQ(seen[i].ETag, tag);
        EXPECT_EQ(seen[i].EmptyBody, cases[i].Status == 304);
        EXPECT_EQ(seen[i].CacheControl, "no-store");
    }

    Sim("1 lift 1 1");
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["nozzle"] == 1; });
    const auto changed = get(tag);
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->status, 200);
    ExpectFits("get", "/api/v1/dispensers", changed);
    EXPECT_NE(changed->get_header_value("ETag"), tag);
    const auto list = nlohmann::json::parse(changed->body)["dispensers"];
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["line"], 1);
    EXPECT_EQ(list[0]["address"], 1);
    EXPECT_EQ(list[0]["nozzle"], 1);
}

TEST_F(ServiceApiTest, StopMidDelivery) {
    Sim("2 lift 1 1");
    WaitFor("/api/v1/dispensers/2/1", [](const auto& d) { return d["nozzle"] == 1; });
    const auto authorised =
        Post("/api/v1/dispensers/2/1/authorise", R"({"nozzle": 1, "volume": 500})", "stop-me");
    ASSERT_EQ(authorised->status, 201) << authorised->body;
    WaitFor("/api/v1/dispensers/2/1", [](const auto& d) {
        return d["state"] == "delivering" && d["litres"].is_number() &&
               d["litres"].template get<double>() > 0.1;
    });
    const auto stopped = Post("/api/v1/dispensers/2/1/stop", "");
    ExpectFits("post", "/api/v1/dispensers/{line}/{address}/stop", stopped);
    ASSERT_EQ(stopped->status, 200) << stopped->body;
    const auto id = nlohmann::json::parse(authorised->body)["id"].get<int>();
    WaitFor("/api/v1/sales/" + std::to_string(id),
            [](const auto& s) { return s["status"] == "finished"; });
    Sim("2 hangup 1");
    const auto closed = Post("/api/v1/dispensers/2/1/close", "");
    ASSERT_EQ(closed->status, 200) << closed->body;
    const auto sale = nlohmann::json::parse(closed->body);
    EXPECT_LT(sale["volume"].get<double>(), 500.0);
    EXPECT_GT(sale["volume"].get<double>(), 0.0);
    const auto& flags = sale["flags"];
    EXPECT_NE(std::find(flags.begin(), flags.end(), "stopped"), flags.end()) << sale.dump();
}

TEST_F(ServiceApiTest, EveryErrorStatusIsAProblemAndNothingIsSent) {
    Sim("1 lift 1 1");
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["nozzle"] == 1; });
    struct Case {
        std::string Method, Path, Body, Key, Template;
        int Status;
    };
    const std::string authorise = "/api/v1/dispensers/{line}/{address}/authorise";
    const std::vector<Case> cases{
        {"POST", "/api/v1/dispensers/1/1/authorise", "{\"nozzle\": 1,", "k1", authorise, 400},
        {"POST", "/api/v1/dispensers/1/1/authorise", "[]", "k2", authorise, 400},
        {"POST", "/api/v1/dispensers/1/1/authorise", R"({"nozzle": 1, "volume": 1000})", "k3",
         authorise, 400},
        {"POST", "/api/v1/dispensers/1/1/authorise", R"({"nozzle": 1, "money": 10000})", "k4",
         authorise, 400},
        {"POST", "/api/v1/dispensers/1/1/authorise", R"({"nozzle": 1, "volume": 5, "price": 100})",
         "k5", authorise, 400},
        {"POST", "/api/v1/dispensers/1/1/authorise", R"({"nozzle": 1, "volume": 5, "x": 1})", "k6",
         authorise, 400},
        {"POST", "/api/v1/dispensers/1/1/authorise", R"({"nozzle": 1, "volume": 5})", "", authorise,
         400},
        {"POST", "/api/v1/dispensers/1/1/authorise", R"({"nozzle": 9, "volume": 5})", "k7",
         authorise, 400},
        {"POST", "/api/v1/dispensers/1/9/authorise", R"({"nozzle": 1, "volume": 5})", "k8",
         authorise, 404},
        {"POST", "/api/v1/dispensers/1/1/authorise",
         R"({"nozzle": 1, "volume": 5})" + std::string(std::size_t{70} * 1024, ' '), "k9",
         authorise, 413},
        {"POST", "/api/v1/dispensers/1/1/close", "", "",
         "/api/v1/dispensers/{line}/{address}/close", 409},
        {"POST", "/api/v1/dispensers/1/1/stop", "", "", "/api/v1/dispensers/{line}/{address}/stop",
         409},
        {"GET", "/api/v1/dispensers/1/1/authorise", "", "", authorise, 405},
        {"GET", "/api/v1/no-such-route", "", "", "", 404},
        {"PUT", "/api/v1/prices/9", R"({"price": 50})", "", "/api/v1/prices/{grade}", 400},
        {"PUT", "/api/v1/prices/1", R"({"price": "50"})", "", "/api/v1/prices/{grade}", 400},
        {"PUT", "/api/v1/prices/1", R"({"price": 0})", "", "/api/v1/prices/{grade}", 400},
        {"PUT", "/api/v1/prices/1", R"({"price": 0.004})", "", "/api/v1/prices/{grade}", 400},
        {"GET", "/api/v1/sales/999", "", "", "/api/v1/sales/{id}", 404},
        {"GET", "/api/v1/sales?limit=0", "", "", "/api/v1/sales", 400},
    };
    for (const auto& c : cases) {
        auto client = Client();
        httplib::Headers headers;
        if (!c.Key.empty()) {
            headers.emplace("Idempotency-Key", c.Key);
        }
        const auto result = c.Method == "GET" ? client.Get(c.Path, headers)
                            : c.Method == "PUT"
                                ? client.Put(c.Path, headers, c.Body, "application/json")
                                : client.Post(c.Path, headers, c.Body, "application/json");
        ASSERT_TRUE(result) << c.Path;
        EXPECT_EQ(result->status, c.Status) << c.Method << ' ' << c.Path << ": " << result->body;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/problem+json");
        const auto problem = nlohmann::json::parse(result->body);
        EXPECT_EQ(problem["status"], result->status);
        EXPECT_FALSE(problem["detail"].get<std::string>().empty());
        if (result->status == 400) {
            EXPECT_FALSE(problem.value("field", "").empty()) << result->body;
            EXPECT_FALSE(problem.value("accepted", "").empty()) << result->body;
        }
        if (!c.Template.empty() && c.Status != 405) {
            ExpectFits(c.Method == "GET"   ? "get"
                       : c.Method == "PUT" ? "put"
                                           : "post",
                       c.Template, result);
        }
    }
    ExpectNothingSent(1, 1);
    EXPECT_EQ(Json("get", "/api/v1/prices", "/api/v1/prices")["prices"][0]["price"], 56.90);

    // A figure that is no number and one out of range break the same rule: one text says what
    // it accepts, whichever layer refuses it.
    for (const char* field : {"volume", "money"}) {
        std::set<std::string> accepted;
        for (const std::string value : {"0", "\"x\"", "-1"}) {
            const auto refused =
                Post("/api/v1/dispensers/1/1/authorise",
                     std::string(R"({"nozzle": 1, ")") + field + "\": " + value + "}",
                     std::string("rule-") + field + value);
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 400) << refused->body;
            const auto problem = nlohmann::json::parse(refused->body);
            EXPECT_EQ(problem["field"], field) << refused->body;
            accepted.insert(problem.value("accepted", ""));
        }
        EXPECT_EQ(accepted.size(), 1U) << field;
    }

    // The line down: 503, and still nothing authorised.
    Sim("2 disconnect");
    WaitFor("/api/v1/lines", [](const auto& l) {
        for (const auto& line : l["lines"]) {
            if (line["channel"] == 2) {
                return !line["up"].template get<bool>();
            }
        }
        return false;
    });
    const auto down =
        Post("/api/v1/dispensers/2/1/authorise", R"({"nozzle": 1, "volume": 5})", "down");
    ExpectFits("post", authorise, down);
    EXPECT_EQ(down->status, 503) << down->body;
    const auto health = Client(false).Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    Sim("2 reconnect");
    ExpectNothingSent(2, 1);
}

TEST_F(ServiceApiTest, NoTokenOrAWrongTokenOnEveryDocumentedRoute) {
    int checked = 0;
    for (const auto& [templ, item] : document_["paths"].items()) {
        std::string path = std::regex_replace(templ, std::regex("\\{[a-z]+\\}"), "1");
        for (const auto& [method, operation] : item.items()) {
            if (method == "parameters") {
                continue;
            }
            const bool open = operation.contains("security") && operation["security"].empty();
            for (const std::string& authorization :
                 {std::string(), std::string("Bearer not-the-token-0123456789"),
                  "Bearer " + token_.substr(0, token_.size() - 1)}) {
                httplib::Client client("127.0.0.1", port_);
                httplib::Headers headers{{"Idempotency-Key", "no-token"}};
                if (!authorization.empty()) {
                    headers.emplace("Authorization", authorization);
                }
                const std::string body = R"({"nozzle": 1, "volume": 5, "price": 50})";
                const auto result = method == "get" ? client.Get(path, headers)
                                    : method == "put"
                                        ? client.Put(path, headers, body, "application/json")
                                        : client.Post(path, headers, body, "application/json");
                ASSERT_TRUE(result) << method << ' ' << path;
                if (open) {
                    EXPECT_NE(result->status, 401) << path;
                    continue;
                }
                ++checked;
                EXPECT_EQ(result->status, 401) << method << ' ' << path;
                EXPECT_EQ(result->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0U);
                ExpectFits(method, templ, result);
            }
        }
    }
    EXPECT_GE(checked, 14 * 3);
    ExpectNothingSent(1, 1);
}

TEST_F(ServiceApiTest, EveryReadAnswerFitsTheDocument) {
    Sale(1, 1, 1, R"("volume": 1.00)", "one");
    Json("get", "/api/v1/dispensers", "/api/v1/dispensers");
    Json("get", "/api/v1/dispensers/{line}/{address}", "/api/v1/dispensers/2/1");
    Json("get", "/api/v1/prices", "/api/v1/prices");
    Json("get", "/api/v1/sales", "/api/v1/sales");
    Json("get", "/api/v1/sales/{id}", "/api/v1/sales/1");
    Json("get", "/api/v1/totalizers", "/api/v1/totalizers");
    Json("get", "/api/v1/lines", "/api/v1/lines");
    Json("get", "/api/v1/station", "/api/v1/station");
    EXPECT_EQ(nlohmann::json::parse(Get("/api/v1/station")->body)["currency"], "RUB");
    auto client = Client();
    const auto price = client.Put("/api/v1/prices/4", R"({"price": 60.10})", "application/json");
    ExpectFits("put", "/api/v1/prices/{grade}", price);
    EXPECT_EQ(price->status, 200) << price->body;
    const auto metrics = Get("/metrics");
    ExpectFits("get", "/metrics", metrics);
    EXPECT_NE(metrics->body.find("trivex_http_requests_total{route=\"/api/v1/sales/{id}\""),
              std::string::npos);
    const auto health = Client(false).Get("/healthz");
    ExpectFits("get", "/healthz", health);
}

// Every nozzle keeps its last reading, with its time, until a newer one: through sales on other
// dispensers and lines and through a restart of the service. A nozzle never read is unknown.
TEST_F(ServiceApiTest, TotalizersKeepTheirLastReading) {
    const auto reading = [this](int line, int address, int nozzle) {
        const auto list = Json("get", "/api/v1/totalizers", "/api/v1/totalizers");
        for (const auto& item : list["totalizers"]) {
            if (item["line"] == line && item["address"] == address && item["nozzle"] == nozzle) {
                return item;
            }
        }
        ADD_FAILURE() << "no totalizer for nozzle " << nozzle << " of " << line << '/' << address
                      << ": " << list.dump();
        return nlohmann::json();
    };
    const auto closedAt = [](const nlohmann::json& sale) {
        for (const auto& state : sale["states"]) {
            if (state["state"] == "closed") {
                return state["at"];
            }
        }
        return nlohmann::json();
    };
    const auto unknown = [&](int line, int address, int nozzle) {
        const auto item = reading(line, address, nozzle);
        EXPECT_TRUE(item["litres"].is_null()) << item.dump();
        EXPECT_TRUE(item["read_at"].is_null()) << item.dump();
    };

    unknown(1, 1, 2);
    const auto first = Sale(1, 1, 2, R"("volume": 3.00)", "first");
    ASSERT_TRUE(first["totalizer_after"].is_number()) << first.dump();
    const auto kept = reading(1, 1, 2);
    EXPECT_EQ(kept["litres"], first["totalizer_after"]);
    ASSERT_TRUE(kept["read_at"].is_string()) << kept.dump();

    const auto elsewhere = Sale(1, 2, 3, R"("money": 100.00)", "same-line");
    Sale(2, 1, 1, R"("volume": 1.00)", "other-line");
    EXPECT_EQ(reading(1, 1, 2), kept);
    EXPECT_EQ(reading(1, 2, 3)["litres"], elsewhere["totalizer_after"]);
    unknown(1, 1, 1);

    RestartService();
    // From the journal: the reading the last sale of each nozzle took at its close.
    const auto restored = reading(1, 1, 2);
    EXPECT_EQ(restored["litres"], first["totalizer_after"]);
    EXPECT_EQ(restored["read_at"], closedAt(first)) << restored.dump();
    const auto other = reading(1, 2, 3);
    EXPECT_EQ(other["litres"], elsewhere["totalizer_after"]);
    EXPECT_EQ(other["read_at"], closedAt(elsewhere));
    unknown(1, 1, 1);
    unknown(1, 2, 4);

    // A sale after the restart replaces only its own nozzle's reading.
    const auto later = Sale(1, 2, 1, R"("volume": 1.00)", "after-restart");
    EXPECT_EQ(reading(1, 2, 1)["litres"], later["totalizer_after"]);
    EXPECT_EQ(reading(1, 1, 2), restored);
    EXPECT_EQ(reading(1, 2, 3), other);
}

// The simulated lines exchange all the time: their counters come on the stream by themselves,
// live (no id: nothing to replay), with the time they were read, and never go backwards.
TEST_F(ServiceApiTest, LineCountersComeLiveOnTheStreamWithTheirTime) {
    EventReader reader("127.0.0.1", port_, token_);
    std::vector<nlohmann::json> seen;
    const auto healthOfLine1 = [&] {
        seen.clear();
        for (const auto& event : reader.Events()) {
            if (event.Type == "health") {
                EXPECT_FALSE(event.Id.has_value()) << event.Data;
                const auto data = nlohmann::json::parse(event.Data);
                if (data["channel"] == 1) {
                    seen.push_back(data);
                }
            }
        }
        return seen.size();
    };
    while (healthOfLine1() < 2) {
        ASSERT_TRUE(reader.WaitForEvents(reader.Events().size() + 1)) << reader.Text();
    }
    const auto& first = seen[0];
    const auto& second = seen[1];
    EXPECT_GT(second["health"]["exchanges"], first["health"]["exchanges"]);
    EXPECT_TRUE(std::regex_match(second["at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << second.dump();
    for (const char* counter :
         {"exchanges", "successes", "retries", "timeouts", "rejected", "io_errors", "reopenings"}) {
        EXPECT_TRUE(second["health"][counter].is_number_unsigned()) << counter;
    }
}

TEST_F(ServiceApiTest, EventsResumeAfterADroppedConnectionWithNothingLostOrRepeated) {
    auto first = std::make_unique<EventReader>("127.0.0.1", port_, token_, 0);
    Sim("1 lift 1 2");
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["nozzle"] == 2; });
    ASSERT_EQ(
        Post("/api/v1/dispensers/1/1/authorise", R"({"nozzle": 2, "volume": 2})", "e1")->status,
        201);
    ASSERT_TRUE(first->WaitForText("event: sale"));
    first->Drop();
    ASSERT_TRUE(first->WaitForEnd());
    std::vector<ReceivedEvent> seen;
    for (const auto& event : first->Events()) {
        if (event.Id) {
            seen.push_back(event);
        }
    }
    ASSERT_FALSE(seen.empty());

    // While no client listens: the delivery ends and the sale is closed.
    WaitFor("/api/v1/sales/1", [](const auto& s) { return s["status"] == "finished"; });
    Sim("1 hangup 1");
    ASSERT_EQ(Post("/api/v1/dispensers/1/1/close", "")->status, 200);
    const uint64_t last = seen.back().Id.value();

    EventReader second("127.0.0.1", port_, token_, last);
    ASSERT_TRUE(second.WaitForText("\"status\":\"closed\""));
    for (const auto& event : second.Events()) {
        if (event.Id) {
            seen.push_back(event);
        }
    }
    // Everything the journal holds, from the start, for comparison.
    EventReader whole("127.0.0.1", port_, token_, 0);
    ASSERT_TRUE(whole.WaitForText("\"status\":\"closed\""));
    // Up to the last event the second stream has (it may have come after the closed sale,
    // in the same write).
    const uint64_t newest = seen.back().Id.value();
    const auto reached = [&] {
        const auto events = whole.Events();
        return std::any_of(events.begin(), events.end(),
                           [&](const auto& event) { return event.Id && *event.Id >= newest; });
    };
    for (std::size_t count = whole.Events().size(); !reached(); ++count) {
        ASSERT_TRUE(whole.WaitForEvents(count + 1)) << "the whole stream never reached " << newest;
    }
    std::vector<ReceivedEvent> journal;
    for (const auto& event : whole.Events()) {
        if (event.Id && *event.Id <= seen.back().Id.value()) {
            journal.push_back(event);
        }
    }
    ASSERT_EQ(seen.size(), journal.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].Id, journal[i].Id);
        EXPECT_EQ(seen[i].Type, journal[i].Type);
        EXPECT_EQ(seen[i].Data, journal[i].Data) << "event " << *seen[i].Id;
        if (i > 0) {
            EXPECT_GT(*seen[i].Id, *seen[i - 1].Id);
        }
    }
}

TEST_F(ServiceApiTest, DashboardPageAndHeaders) {
    httplib::Client client("127.0.0.1", port_);
    const auto api = Get("/api/v1/lines");
    EXPECT_EQ(api->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(api->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(api->get_header_value("Referrer-Policy"), "no-referrer");
    const auto escape = client.Get("/../../../etc/passwd");
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->status, 404);
    EXPECT_EQ(escape->body.find("root:"), std::string::npos);
}

}  // namespace
}  // namespace trivex::station::test
