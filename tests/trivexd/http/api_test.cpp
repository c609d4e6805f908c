// The API's routes, validation and problem answers through Api::Handle, every answer checked
// against the OpenAPI document.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/trivexd/http/api_fixture.h"

namespace trivex::station::test {
namespace {

using http::FindHeader;
using http::HeaderList;

// Tests can share this key because each one gets a fixture with a MemoryStation of its own.
const HeaderList kKey{{"Idempotency-Key", "sale-1"}};

// A documented operation in the form Call can send.
struct Operation {
    std::string Method;  // upper case
    std::string Path;    // with example numbers in place of the parameters
};

// Every operation of the document, parameters filled with a dispenser that exists.
std::vector<Operation> DocumentedOperations(const nlohmann::json& document) {
    std::vector<Operation> operations;
    for (const auto& [path, item] : document.at("paths").items()) {
        for (const auto& [method, operation] : item.items()) {
            // OpenAPI lets a path item hold a "parameters" list beside its methods, and that is
            // not an operation.
            if (method == "parameters") {
                continue;
            }
            std::string filled = path;
            // "/api/v1/dispensers/{line}/{address}/stop" becomes "/api/v1/dispensers/1/2/stop". A
            // placeholder missing from this list stays in the path as it is, so a new parameter
            // name in the document needs an entry here.
            for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                     {"{line}", "1"}, {"{address}", "2"}, {"{grade}", "1"}, {"{id}", "1"}}) {
                if (const auto at = filled.find(name); at != std::string::npos) {
                    filled.replace(at, name.size(), value);
                }
            }
            std::string upper = method;
            for (char& c : upper) {
                c = static_cast<char>(c - 'a' + 'A');
            }
            operations.push_back({upper, filled});
        }
    }
    return operations;
}

// Sends one request for each documented operation and checks that it reaches a route. A 400 or 409
// passes, since all POST routes get the same body whether it suits them or not; 404, 405 and
// server errors fail.
TEST_F(ApiTest, EveryDocumentedOperationIsRoutedAndEveryRouteDocumented) {
    const auto operations = DocumentedOperations(document_);
    // Keeps the loop below from passing on a document that is empty or nearly so.
    ASSERT_GE(operations.size(), 15U);
    // Make sale 1 exist so that its route answers 200.
    ASSERT_EQ(
        Call("POST", "/api/v1/dispensers/1/1/authorise", R"({"nozzle": 1, "volume": 5})", kKey)
            .Status,
        201);
    for (const auto& op : operations) {
        if (op.Path == "/api/v1/events") {
            continue;  // a stream: the server test reads it
        }
        const std::string body = op.Method == "PUT"    ? R"({"price": 50.00})"
                                 : op.Method == "POST" ? R"({"nozzle": 1, "money": 100})"
                                                       : "";
        // The key contains the path, so no request here is taken as a retry of another one's sale.
        // Sale 1 was opened on dispenser 1/1, while these requests go to 1/2.
        const auto response = Call(op.Method, op.Path, body, {{"Idempotency-Key", "k-" + op.Path}});
        EXPECT_NE(response.Status, 404) << op.Method << ' ' << op.Path << ": " << response.Body;
        EXPECT_NE(response.Status, 405) << op.Method << ' ' << op.Path;
        EXPECT_LT(response.Status, 500) << op.Method << ' ' << op.Path << ": " << response.Body;
    }
    const auto events = Call("GET", "/api/v1/events");
    EXPECT_EQ(events.Status, 200);
    // The event route answers with a stream object in Events, not with a finished body.
    EXPECT_NE(events.Events, nullptr);
    EXPECT_EQ(FindHeader(events.Headers, "Content-Type").value_or(""), "text/event-stream");
}

TEST_F(ApiTest, EveryRouteTheApiAnswersIsInTheDocument) {
    const auto routes = http::Routes();
    ASSERT_FALSE(routes.empty());
    std::size_t documented = 0;
    for (const auto& [method, pattern] : routes) {
        std::string lower(method);
        for (char& c : lower) {
            c = static_cast<char>(c - 'A' + 'a');
        }
        const std::string path(pattern);
        // contains comes first because operator[] on a non-const json object would insert the
        // missing path as null.
        EXPECT_TRUE(document_["paths"].contains(path) && document_["paths"][path].contains(lower))
            << method << ' ' << pattern << " is routed but not in the OpenAPI document";
        ++documented;
    }
    // And the other way: the document has no operation the API does not route.
    std::size_t operations = 0;
    for (const auto& [path, item] : document_["paths"].items()) {
        for (const auto& [method, operation] : item.items()) {
            operations += method == "parameters" ? 0 : 1;
        }
    }
    // Each route was found in the document above, so equal counts mean the document holds no
    // further operation.
    EXPECT_EQ(operations, documented);
    // Paths that are neither routes nor files: a 404 problem each, never a page.
    for (const char* path : {"/", "/index.html", "/api/v1/debug", "/metrics.json", "/admin"}) {
        const auto response = Call("GET", path);
        EXPECT_EQ(response.Status, 404) << path << ": " << response.Body;
    }
}

// Tries each wrong credential on each documented operation. Call is told not to add the token, so
// the header under test is the one the API sees.
TEST_F(ApiTest, NoTokenOrAWrongTokenIsRefusedOnEveryProtectedOperation) {
    // The kind "none" means that no Authorization header is sent at all. The others are near
    // misses: one character more, one fewer, the right token under another scheme, two spaces, and
    // an empty token.
    const std::vector<std::pair<std::string, std::string>> wrong{
        {"", "none"},
        {"Bearer wrong-token-0123456789abcdef", "invalid_token"},
        {std::string("Bearer ") + kToken + "x", "invalid_token"},
        {std::string("Bearer ") + std::string(kToken).substr(1), "invalid_token"},
        {std::string("Basic ") + kToken, "invalid_token"},
        {std::string("Bearer  ") + kToken, "invalid_token"},
        {"Bearer ", "invalid_token"},
    };
    for (const auto& op : DocumentedOperations(document_)) {
        // An operation with a "security" entry of its own is taken as open, whatever the entry
        // says. Giving a protected operation such an entry would turn round what this test expects
        // of it.
        const bool open =
            document_["paths"][DocumentPath(document_, op.Path)][op.Method == "GET"   ? "get"
                                                                 : op.Method == "PUT" ? "put"
                                                                                      : "post"]
                .contains("security");
        for (const auto& [authorization, kind] : wrong) {
            HeaderList headers{{"Idempotency-Key", "k"}};
            if (kind != "none") {
                headers.emplace_back("Authorization", authorization);
            }
            // The body is one that authorise accepts, so a refusal there comes from the credential
            // and not from the content.
            const std::string body = op.Method == "GET" ? "" : R"({"nozzle": 1, "volume": 5})";
            const auto response = Call(op.Method, op.Path, body, headers, false);
            if (open) {
                EXPECT_NE(response.Status, 401) << op.Path;
                continue;
            }
            EXPECT_EQ(response.Status, 401)
                << op.Method << ' ' << op.Path << " with '" << authorization << "'";
            const std::string challenge(
                FindHeader(response.Headers, "WWW-Authenticate").value_or(""));
            // rfind with position 0 tests for a prefix.
            EXPECT_EQ(challenge.rfind("Bearer", 0), 0U) << challenge;
            // The challenge names invalid_token when a credential was sent and leaves it out when
            // there was none, so a client can tell the two cases apart.
            EXPECT_EQ(challenge.find("invalid_token") != std::string::npos, kind != "none")
                << challenge;
        }
    }
    // Two Authorization headers, the first right: refused.
    const auto twice = Call(
        "GET", "/api/v1/dispensers", "",
        {{"Authorization", std::string("Bearer ") + kToken}, {"Authorization", "Bearer other"}},
        false);
    EXPECT_EQ(twice.Status, 401);
    // An unknown API route tells nothing without the token.
    EXPECT_EQ(Call("GET", "/api/v2/secret", "", {}, false).Status, 401);
    // Some of the bodies above would have opened a sale, so a count of zero shows that the token
    // is checked before the station is asked.
    EXPECT_EQ(station_.Commands(), 0);
}

// Call adds the token here, so the answers are 404 or 405 and not the 401 an unknown API route
// gives without it.
TEST_F(ApiTest, UnknownRoutesAndMethods) {
    struct Case {
        std::string Method, Path;
        int Status;
        std::string Allow;
    };
    // A trailing slash or a missing address makes an unknown path, hence 404. A known path with a
    // method it does not serve gives 405 and lists the right one in Allow. HEAD is not treated as
    // GET.
    const std::vector<Case> cases{
        {"GET", "/api/v1/nothing", 404, ""},
        {"GET", "/api/v1/dispensers/", 404, ""},
        {"GET", "/api/v1/dispensers/1", 404, ""},
        {"GET", "/api/v1/dispensers/1/1/pump", 404, ""},
        {"GET", "/api", 404, ""},
        {"GET", "/api/v1", 404, ""},
        {"GET", "/metrics/x", 404, ""},
        {"DELETE", "/api/v1/dispensers", 405, "GET"},
        {"POST", "/api/v1/dispensers/1/1", 405, "GET"},
        {"GET", "/api/v1/dispensers/1/1/authorise", 405, "POST"},
        {"PATCH", "/api/v1/prices/1", 405, "PUT"},
        {"HEAD", "/api/v1/sales", 405, "GET"},
        {"POST", "/healthz", 405, "GET"},
        {"BREW", "/api/v1/lines", 405, "GET"},
        {"GET", "/no-page-here", 404, ""},
    };
    for (const auto& c : cases) {
        const auto response = Call(c.Method, c.Path, "", kKey);
        EXPECT_EQ(response.Status, c.Status) << c.Method << ' ' << c.Path;
        EXPECT_EQ(FindHeader(response.Headers, "Content-Type").value_or(""),
                  "application/problem+json");
        // For a 404 the expected Allow is empty, which a missing header also yields through
        // value_or.
        EXPECT_EQ(std::string(FindHeader(response.Headers, "Allow").value_or("")), c.Allow)
            << c.Method << ' ' << c.Path;
        EXPECT_EQ(Json(response)["status"], c.Status);
    }
    EXPECT_EQ(station_.Commands(), 0);
}

// Each refusal has to name the field at fault, so that a client can point to it, and has to come
// before the station does anything.
TEST_F(ApiTest, BadAuthoriseBodiesNameTheFieldAndSendNothing) {
    struct Case {
        std::string Body;
        std::string Field;
    };
    // "body" is expected when the text is not a readable JSON object. That covers valid JSON of
    // another kind, such as an array or null, and 1e999, which is too large for a double and so
    // fails in parsing. With neither preset the missing "volume" is named; with both, "money".
    const std::vector<Case> cases{
        {"", "body"},
        {"   ", "body"},
        {"not json", "body"},
        {R"({"nozzle": 1, "volume": 20)", "body"},
        {"[1, 2]", "body"},
        {"\"text\"", "body"},
        {"null", "body"},
        {std::string(40, '[') + std::string(40, ']'), "body"},
        {R"({"volume": 20})", "nozzle"},
        {R"({"nozzle": "1", "volume": 20})", "nozzle"},
        {R"({"nozzle": 1.5, "volume": 20})", "nozzle"},
        {R"({"nozzle": true, "volume": 20})", "nozzle"},
        {R"({"nozzle": null, "volume": 20})", "nozzle"},
        {R"({"nozzle": 99999999999, "volume": 20})", "nozzle"},
        {R"({"nozzle": 9, "volume": 20})", "nozzle"},
        {R"({"nozzle": 0, "volume": 20})", "nozzle"},
        {R"({"nozzle": 1})", "volume"},
        {R"({"nozzle": 1, "volume": 20, "money": 500})", "money"},
        {R"({"nozzle": 1, "volume": "20"})", "volume"},
        {R"({"nozzle": 1, "volume": null})", "volume"},
        {R"({"nozzle": 1, "volume": 1000})", "volume"},
        {R"({"nozzle": 1, "volume": -1})", "volume"},
        {R"({"nozzle": 1, "money": 10000})", "money"},
        {R"({"nozzle": 1, "money": [500]})", "money"},
        {R"({"nozzle": 1, "volume": 20, "price": "cheap"})", "price"},
        {R"({"nozzle": 1, "volume": 20, "price": 100})", "price"},
        {R"({"nozzle": 1, "volume": 20, "litres": 20})", "litres"},
        {R"({"nozzle": 1, "volume": 1e999})", "body"},
    };
    for (const auto& c : cases) {
        const auto response = Call("POST", "/api/v1/dispensers/1/1/authorise", c.Body, kKey);
        // Stops at the first wrong status, since the lines below read members that only a problem
        // body has.
        ASSERT_EQ(response.Status, 400) << c.Body << ": " << response.Body;
        const auto problem = Json(response);
        EXPECT_EQ(problem["field"], c.Field) << c.Body << ": " << response.Body;
        // A missing "accepted" reads as an empty string here and fails the same way as an empty
        // one.
        EXPECT_FALSE(problem.value("accepted", "").empty()) << c.Body;
        EXPECT_FALSE(problem["detail"].get<std::string>().empty());
    }
    EXPECT_EQ(station_.Commands(), 0);
    // Event clients must not hear of a refused request either.
    EXPECT_EQ(station_.LastEventId(), 0U);
}

TEST_F(ApiTest, IdempotencyKeyIsRequiredAndARetryGetsTheSameSale) {
    const std::string body = R"({"nozzle": 2, "money": 500})";
    const std::string path = "/api/v1/dispensers/1/2/authorise";
    // In turn: no key, an empty one, 201 characters, a control character, letters outside ASCII,
    // and two headers whose names differ only in case.
    const std::vector<HeaderList> bad{
        {},
        {{"Idempotency-Key", ""}},
        {{"Idempotency-Key", std::string(201, 'k')}},
        {{"Idempotency-Key", "tab\there"}},
        {{"Idempotency-Key", "caf\xc3\xa9"}},
        {{"Idempotency-Key", "one"}, {"idempotency-key", "two"}},
    };
    for (const auto& headers : bad) {
        const auto response = Call("POST", path, body, headers);
        EXPECT_EQ(response.Status, 400);
        EXPECT_EQ(Json(response)["field"], "Idempotency-Key");
    }
    EXPECT_EQ(station_.Commands(), 0);

    // 200 characters is the longest key accepted, one below the refused 201. The lower-case header
    // name shows that case does not matter.
    const HeaderList key{{"idempotency-key", std::string(200, 'k')}};
    const auto first = Call("POST", path, body, key);
    ASSERT_EQ(first.Status, 201) << first.Body;
    const auto sale = Json(first);
    EXPECT_EQ(std::string(FindHeader(first.Headers, "Location").value_or("")),
              "/api/v1/sales/" + std::to_string(sale["id"].get<uint64_t>()));
    // The same key and body again give the sale already made: 200 instead of 201, the same id and
    // no Location. The command count stays at 1, so the dispenser is not authorised twice.
    const auto retry = Call("POST", path, body, key);
    EXPECT_EQ(retry.Status, 200);
    EXPECT_EQ(Json(retry)["id"], sale["id"]);
    EXPECT_FALSE(FindHeader(retry.Headers, "Location").has_value());
    EXPECT_EQ(station_.Commands(), 1);
}

// A number in the path has to be plain digits within its range, and the problem tells both the
// parameter's name and what it accepts.
TEST_F(ApiTest, BadPathNumbersAreRefusedWithTheirRange) {
    struct Case {
        std::string Method, Path, Field, Accepted;
    };
    // Signs, a space and a decimal point are refused even where the value would be in range.
    // 18446744073709551616 is 2 to the power 64, one more than a 64-bit id can hold, so it must be
    // refused and not wrapped round to 0.
    const std::vector<Case> cases{
        {"GET", "/api/v1/dispensers/0/1", "line", "a whole number from 1 to 32"},
        {"GET", "/api/v1/dispensers/33/1", "line", "a whole number from 1 to 32"},
        {"GET", "/api/v1/dispensers/x/1", "line", "a whole number from 1 to 32"},
        {"GET", "/api/v1/dispensers/-1/1", "line", "a whole number from 1 to 32"},
        {"GET", "/api/v1/dispensers/+1/1", "line", "a whole number from 1 to 32"},
        {"GET", "/api/v1/dispensers/1.0/1", "line", "a whole number from 1 to 32"},
        {"GET", "/api/v1/dispensers/1/99999999999999999999999", "address",
         "a whole number from 1 to 32"},
        {"POST", "/api/v1/dispensers/1/ 1/stop", "address", "a whole number from 1 to 32"},
        {"PUT", "/api/v1/prices/0", "grade", "a whole number from 1 to 5"},
        {"PUT", "/api/v1/prices/6", "grade", "a whole number from 1 to 5"},
        {"GET", "/api/v1/sales/0", "id", "a whole number from 1"},
        {"GET", "/api/v1/sales/abc", "id", "a whole number from 1"},
        {"GET", "/api/v1/sales/18446744073709551616", "id", "a whole number from 1"},
    };
    for (const auto& c : cases) {
        // The body is a valid price, so in the PUT cases the path number is the one thing wrong.
        const auto response = Call(c.Method, c.Path, R"({"price": 50})");
        ASSERT_EQ(response.Status, 400) << c.Path << ": " << response.Body;
        EXPECT_EQ(Json(response)["field"], c.Field) << c.Path;
        EXPECT_EQ(Json(response)["accepted"], c.Accepted) << c.Path;
    }
    // In range but not configured: the station's 404.
    EXPECT_EQ(Call("GET", "/api/v1/dispensers/3/1").Status, 404);
    EXPECT_EQ(Call("GET", "/api/v1/sales/77").Status, 404);
    EXPECT_EQ(Call("PUT", "/api/v1/prices/5", R"({"price": 50})").Status, 404);
    EXPECT_EQ(station_.Commands(), 0);
}

TEST_F(ApiTest, BadQueriesAreRefused) {
    struct Case {
        std::string Path, Field;
    };
    // A limit of 0 or 501 is outside the range, and a repeated parameter is refused instead of one
    // value being picked. An unknown name is an error too, so a misspelt filter cannot pass
    // unnoticed.
    const std::vector<Case> cases{
        {"/api/v1/sales?limit=0", "limit"},   {"/api/v1/sales?limit=501", "limit"},
        {"/api/v1/sales?limit=ten", "limit"}, {"/api/v1/sales?limit=", "limit"},
        {"/api/v1/sales?after=-1", "after"},  {"/api/v1/sales?after=1&after=2", "after"},
        {"/api/v1/sales?page=2", "page"},     {"/api/v1/dispensers?verbose=1", "verbose"},
    };
    for (const auto& c : cases) {
        const auto response = Call("GET", c.Path);
        ASSERT_EQ(response.Status, 400) << c.Path;
        EXPECT_EQ(Json(response)["field"], c.Field) << c.Path;
    }
}

TEST_F(ApiTest, SalesArePagedWithTheAfterCursor) {
    for (int address = 1; address <= 2; ++address) {
        for (int round = 0; round < 2; ++round) {
            const std::string base = "/api/v1/dispensers/2/" + std::to_string(address);
            // The keys are k10, k11, k20 and k21. A repeated key would return the earlier sale
            // with 200 and fail the 201 below.
            const auto key = "k" + std::to_string(address) + std::to_string(round);
            ASSERT_EQ(Call("POST", base + "/authorise", R"({"nozzle": 1, "volume": 2})",
                           {{"Idempotency-Key", key}})
                          .Status,
                      201);
            // Each sale is delivered and closed before the next round, which authorises the same
            // dispenser again.
            station_.Deliver(2, address);
            ASSERT_EQ(Call("POST", base + "/close").Status, 200);
        }
    }
    std::vector<uint64_t> ids;
    std::string path = "/api/v1/sales?limit=3";
    // The first page holds sales 1 to 3 and the next one starts at 4. Five rounds are more than
    // enough, and the bound ends the loop even if "next" never turns null.
    for (int page = 0; page < 5; ++page) {
        const auto answer = Json(Call("GET", path));
        for (const auto& sale : answer["sales"]) {
            ids.push_back(sale["id"].get<uint64_t>());
        }
        if (answer["next"].is_null()) {
            break;
        }
        path = "/api/v1/sales?limit=3&after=" + std::to_string(answer["next"].get<uint64_t>());
    }
    // The exact list shows that no sale is lost or repeated where one page ends and the next
    // begins.
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4}));
    // The cursor is exclusive: after=4 leaves out sale 4 itself.
    EXPECT_EQ(Json(Call("GET", "/api/v1/sales?after=4"))["sales"].size(), 0U);
}

// Follows one sale with a volume preset to its full delivery, then one with a money preset that is
// stopped early.
TEST_F(ApiTest, WholeSalesWithBothPresetsAndAStop) {
    const auto volume = Call("POST", "/api/v1/dispensers/1/1/authorise",
                             R"({"nozzle": 2, "volume": 20.00})", {{"Idempotency-Key", "v"}});
    ASSERT_EQ(volume.Status, 201);
    EXPECT_EQ(Json(volume)["preset"], (nlohmann::json{{"kind", "volume"}, {"value", 20.0}}));
    EXPECT_EQ(Json(Call("GET", "/api/v1/dispensers/1/1"))["state"], "authorised");
    // Not finished yet: nothing to close.
    const auto early = Call("POST", "/api/v1/dispensers/1/1/close");
    EXPECT_EQ(early.Status, 409);
    station_.Deliver(1, 1);
    const auto closed = Json(Call("POST", "/api/v1/dispensers/1/1/close", "{}"));
    EXPECT_EQ(closed["status"], "closed");
    EXPECT_EQ(closed["volume"], 20.0);
    // 20 litres at 49.90 make 998.00.
    EXPECT_EQ(closed["money"], 998.0);

    ASSERT_EQ(Call("POST", "/api/v1/dispensers/1/2/authorise",
                   R"({"nozzle": 1, "money": 500, "price": 50})", {{"Idempotency-Key", "m"}})
                  .Status,
              201);
    // Nothing was delivered before this stop. The dispenser still goes to "finished" and the sale
    // has to be closed like any other, with the "stopped" flag left on it.
    const auto stopped = Call("POST", "/api/v1/dispensers/1/2/stop");
    ASSERT_EQ(stopped.Status, 200);
    EXPECT_EQ(Json(stopped)["state"], "finished");
    const auto sale = Json(Call("POST", "/api/v1/dispensers/1/2/close"));
    EXPECT_EQ(sale["flags"], nlohmann::json::array({"stopped"}));
    // Stopping an idle dispenser is a conflict; a body on stop is refused.
    EXPECT_EQ(Call("POST", "/api/v1/dispensers/1/2/stop").Status, 409);
    // The dispenser is idle, so a stop without a body would give 409. The 400 shows that the body
    // is checked first.
    const auto withBody = Call("POST", "/api/v1/dispensers/1/2/stop", R"({"now": true})");
    EXPECT_EQ(withBody.Status, 400);
    EXPECT_EQ(Json(withBody)["field"], "now");
}

// A body is JSON when it says so or says nothing of its type; one sent as another type (curl -d
// without a header sends a form) is refused with 415 before anything reaches a dispenser.
TEST_F(ApiTest, BodiesOfAnotherTypeAreRefusedWithWhatToSend) {
    struct Case {
        std::string Method, Path, Type, Body;
        int Status;
    };
    const std::string authorise = "/api/v1/dispensers/1/1/authorise";
    const std::string volume = R"({"nozzle": 1, "volume": 5})";
    // The JSON in the 415 cases is valid, so the declared type alone causes the refusal. An empty
    // body passes the type check when sent as a URL-encoded form but not as multipart, which is
    // why the empty cases expect different answers.
    const std::vector<Case> refused{
        {"POST", authorise, "application/x-www-form-urlencoded", volume, 415},
        {"POST", authorise, "text/plain;charset=UTF-8", volume, 415},
        {"POST", authorise, "multipart/form-data; boundary=x", "", 415},
        {"PUT", "/api/v1/prices/1", "application/x-www-form-urlencoded", R"({"price": 50})", 415},
        {"POST", "/api/v1/dispensers/1/1/close", "application/x-www-form-urlencoded", "{}", 415},
        // No body at all (curl -X POST -d ''): nothing to misread, the route answers.
        {"POST", "/api/v1/dispensers/1/1/stop", "application/x-www-form-urlencoded", "", 409},
        {"POST", authorise, "application/x-www-form-urlencoded", "", 400},
    };
    for (const auto& c : refused) {
        // The idempotency key is sent along, so its absence cannot be the reason for a refusal.
        HeaderList headers = kKey;
        headers.emplace_back("Content-Type", c.Type);
        const auto response = Call(c.Method, c.Path, c.Body, headers);
        ASSERT_EQ(response.Status, c.Status) << c.Type << ' ' << c.Path << ": " << response.Body;
        // The other two cases get past the type check: the idle dispenser answers the stop with
        // 409, and authorise misses its body with 400.
        if (c.Status == 415) {
            const auto problem = Json(response);
            EXPECT_EQ(problem["field"], "Content-Type");
            EXPECT_EQ(problem["accepted"], "application/json");
            EXPECT_NE(problem["detail"].get<std::string>().find("Content-Type: application/json"),
                      std::string::npos)
                << response.Body;
        }
    }
    EXPECT_EQ(station_.Commands(), 0);
    EXPECT_EQ(station_.LastEventId(), 0U);

    // JSON in any spelling, or no type at all: read as JSON.
    const std::vector<std::pair<std::string, HeaderList>> accepted{
        {"1/1", {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Idempotency-Key", "a"}}},
        {"1/2", {{"Content-Type", "application/merge-patch+json"}, {"Idempotency-Key", "b"}}},
        {"2/1", {{"Idempotency-Key", "c"}}},
    };
    // Each case has a dispenser and a key of its own, so all three open a new sale and the command
    // count below is 3.
    for (const auto& [dispenser, headers] : accepted) {
        const auto response =
            Call("POST", "/api/v1/dispensers/" + dispenser + "/authorise", volume, headers);
        EXPECT_EQ(response.Status, 201) << dispenser << ": " << response.Body;
    }
    EXPECT_EQ(station_.Commands(), 3);
}

TEST_F(ApiTest, PriceBodies) {
    // The grade comes from the path, so one in the body is refused as an extra field even when
    // both agree. A price in quotes is not converted to a number.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"{}", "price"},
        {R"({"price": "52.50"})", "price"},
        {R"({"price": 52.5, "grade": 2})", "grade"},
        {R"({"price": 100})", "price"},
        {"52.5", "body"},
    };
    for (const auto& [body, field] : bad) {
        const auto response = Call("PUT", "/api/v1/prices/2", body);
        ASSERT_EQ(response.Status, 400) << body;
        EXPECT_EQ(Json(response)["field"], field) << body;
    }
    EXPECT_EQ(station_.Commands(), 0);
    const auto set = Call("PUT", "/api/v1/prices/2", R"({"price": 51.20})");
    ASSERT_EQ(set.Status, 200);
    EXPECT_EQ(Json(set)["price"], 51.2);
}

TEST_F(ApiTest, StationProblemsKeepTheirStatus) {
    // The request itself is right and the line is down, so the answer is 503 and its problem names
    // no field.
    station_.SetLineUp(2, false);
    const auto down =
        Call("POST", "/api/v1/dispensers/2/1/authorise", R"({"nozzle": 1, "volume": 5})", kKey);
    EXPECT_EQ(down.Status, 503);
    EXPECT_NE(Json(down)["detail"].get<std::string>().find("down"), std::string::npos);
    EXPECT_FALSE(Json(down).contains("field"));

    // Fails in two ways that are not proper station problems: an ordinary exception, and a Problem
    // whose kind is outside the enum. Both must come out of Handle as a 500 problem instead of
    // escaping to the caller.
    class Failing : public MemoryStation {
    public:
        [[nodiscard]] nlohmann::json Totalizers() const override {
            throw std::runtime_error("disk on fire");
        }
        [[nodiscard]] nlohmann::json Lines() const override {
            throw Problem(static_cast<ErrorKind>(200), "odd", "a kind that is no ErrorKind");
        }
    };
    Failing failing;
    // The fixture's own Api is bound to station_, so the failing station needs another. These
    // calls go straight to Handle, which is why the token is added by hand and the answers are not
    // checked against the document.
    http::Api api(failing, options_);
    for (const std::string path : {"/api/v1/totalizers", "/api/v1/lines"}) {
        const auto response =
            api.Handle({"GET", path, {}, {{"Authorization", std::string("Bearer ") + kToken}}, {}});
        EXPECT_EQ(response.Status, 500) << path;
        EXPECT_EQ(nlohmann::json::parse(response.Body)["status"], 500);
    }
}

TEST_F(ApiTest, BodiesOverTheLimitAreRefused) {
    // One byte over the limit. A body of spaces read as JSON would give 400, so 413 shows that the
    // size is checked before parsing.
    const std::string big(options_.BodyLimit + 1, ' ');
    const auto response = Call("POST", "/api/v1/dispensers/1/1/authorise", big, kKey);
    EXPECT_EQ(response.Status, 413);
    EXPECT_EQ(Json(response)["field"], "body");
    // The JSON text is 26 characters long, so the padding brings the body to exactly the limit,
    // which is still accepted. Spaces after the closing brace are valid JSON.
    const std::string fits =
        R"({"nozzle": 1, "volume": 5})" + std::string(options_.BodyLimit - 26, ' ');
    // Catches a change to the JSON text that leaves the 26 above wrong.
    ASSERT_EQ(fits.size(), options_.BodyLimit);
    EXPECT_EQ(Call("POST", "/api/v1/dispensers/1/1/authorise", fits, kKey).Status, 201);
}

TEST_F(ApiTest, LastEventIdMustBeAnEventId) {
    // The last value has twenty digits and is larger than a 64-bit number can hold.
    for (const std::string bad : {"abc", "-1", "1 2", "99999999999999999999"}) {
        const auto response = Call("GET", "/api/v1/events", "", {{"Last-Event-ID", bad}});
        EXPECT_EQ(response.Status, 400) << bad;
        EXPECT_EQ(Json(response)["field"], "Last-Event-ID");
    }
    // An empty header is accepted, and so is 0, although 0 is refused as a sale id.
    EXPECT_EQ(Call("GET", "/api/v1/events", "", {{"Last-Event-ID", ""}}).Status, 200);
    EXPECT_EQ(Call("GET", "/api/v1/events", "", {{"Last-Event-ID", "0"}}).Status, 200);
}

TEST_F(ApiTest, EveryAnswerCarriesTheSecurityHeaders) {
    // The answers are chosen to differ: a success, an unknown route, the open health route, a
    // refusal for want of a token, and a path outside the API. Headers set only on the success
    // path would fail here.
    for (const auto& response :
         {Call("GET", "/api/v1/dispensers"), Call("GET", "/api/v1/nothing"),
          Call("GET", "/healthz", "", {}, false), Call("GET", "/metrics", "", {}, false),
          Call("GET", "/", "", {}, false)}) {
        EXPECT_EQ(FindHeader(response.Headers, "X-Content-Type-Options").value_or(""), "nosniff");
        EXPECT_EQ(FindHeader(response.Headers, "Referrer-Policy").value_or(""), "no-referrer");
        const std::string policy(
            FindHeader(response.Headers, "Content-Security-Policy").value_or(""));
        // Checks just the start of the policy, so further directives can be added without touching
        // this test.
        EXPECT_EQ(policy.rfind("default-src 'self'", 0), 0U) << policy;
    }
    EXPECT_EQ(FindHeader(Call("GET", "/api/v1/lines").Headers, "Cache-Control").value_or(""),
              "no-store");
}

TEST_F(ApiTest, HealthNeedsNoTokenAndSaysDegraded) {
    auto health = Call("GET", "/healthz", "", {}, false);
    EXPECT_EQ(health.Status, 200);
    EXPECT_EQ(Json(health)["status"], "ok");
    station_.SetLineUp(1, false);
    health = Call("GET", "/healthz", "", {}, false);
    EXPECT_EQ(health.Status, 503);
    EXPECT_EQ(Json(health)["status"], "degraded");
    // The line is brought up again so that the "degraded" below can come from ExtraHealth alone.
    station_.SetLineUp(1, true);

    http::ServerOptions options = options_;
    // The extra part both worsens the status and adds a member of its own. A station that is
    // otherwise well must then answer 503, with "central" carried into the body.
    options.ExtraHealth = [] {
        return nlohmann::json{{"status", "degraded"}, {"central", {{"lag", 12}}}};
    };
    http::Api api(station_, options);
    const auto merged = api.Handle({"GET", "/healthz", {}, {}, {}});
    EXPECT_EQ(merged.Status, 503);
    const auto body = nlohmann::json::parse(merged.Body);
    EXPECT_EQ(body["status"], "degraded");
    EXPECT_EQ(body["central"]["lag"], 12);
}

// Reads the metrics of two Api objects: a new one with an extra text source, and the fixture's own
// after a few failed requests.
TEST_F(ApiTest, MetricsJoinTheStationsTheRequestsAndTheExtra) {
    Call("GET", "/api/v1/dispensers");
    // Dispenser 9/9 is well formed but not configured, which gives 404, while "x" is no number and
    // gives 400. Both are counted under the same route template at the end of the test and differ
    // only in status.
    Call("GET", "/api/v1/dispensers/9/9");
    Call("GET", "/api/v1/dispensers/x/9");
    // The refused request is counted too, under status 401.
    EXPECT_EQ(Call("GET", "/metrics", "", {}, false).Status, 401);

    http::ServerOptions options = options_;
    options.ExtraMetrics = [] { return std::string("trivex_central_lag_seconds 3\n"); };
    http::Api api(station_, options);
    // Sale 5 does not exist. The 404 is counted under "/api/v1/sales/{id}" and not under the path
    // as sent, so the number of labels does not grow with the ids requested.
    api.Handle(
        {"GET", "/api/v1/sales/5", {}, {{"Authorization", std::string("Bearer ") + kToken}}, {}});
    const auto metrics = api.Handle(
        {"GET", "/metrics", {}, {{"Authorization", std::string("Bearer ") + kToken}}, {}});
    ASSERT_EQ(metrics.Status, 200);
    EXPECT_EQ(FindHeader(metrics.Headers, "Content-Type").value_or(""),
              "text/plain; version=0.0.4; charset=utf-8");
    // The line break in the searched text makes the whole value match: "1\n" does not fit a count
    // of 12.
    EXPECT_NE(metrics.Body.find("trivexd_sales_total 0\n"), std::string::npos);
    EXPECT_NE(
        metrics.Body.find("trivex_http_requests_total{route=\"/api/v1/sales/{id}\",method=\"GET\","
                          "status=\"404\"} 1\n"),
        std::string::npos)
        << metrics.Body;
    EXPECT_NE(metrics.Body.find("trivex_http_event_clients 0\n"), std::string::npos);
    EXPECT_NE(metrics.Body.find("trivex_central_lag_seconds 3\n"), std::string::npos);

    // Back to the fixture's Api, which took the four requests at the top of the test.
    const auto own = Call("GET", "/metrics");
    EXPECT_NE(own.Body.find("route=\"/api/v1/dispensers/{line}/{address}\",method=\"GET\","
                            "status=\"404\"} 1\n"),
              std::string::npos)
        << own.Body;
    EXPECT_NE(own.Body.find("route=\"/api/v1/dispensers/{line}/{address}\",method=\"GET\","
                            "status=\"400\"} 1\n"),
              std::string::npos);
    EXPECT_NE(own.Body.find("route=\"/metrics\",method=\"GET\",status=\"401\"} 1\n"),
              std::string::npos);
}

}  // namespace
}  // namespace trivex::station::test
