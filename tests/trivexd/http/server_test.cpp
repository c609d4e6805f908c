// The server through a real HTTP client on loopback: bodies and framings, the event stream
// (resume, keep-alive, many clients at once) and stopping.
#include "trivexd/http/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>

#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/trivexd/http/api_fixture.h"
#include "tests/trivexd/http/event_reader.h"
#include "tests/trivexd/http/raw_client.h"

namespace trivex::station::test {
namespace {

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { Start(http::ServerOptions{}); }

    void Start(http::ServerOptions options) {
        options.Port = 0;
        options.Token = kToken;
        server_ = std::make_unique<http::Server>(station_, std::move(options));
        server_->Start();
        ASSERT_GT(server_->Port(), 0);
    }

    [[nodiscard]] httplib::Client Client() const {
        httplib::Client client("127.0.0.1", server_->Port());
        client.set_bearer_token_auth(kToken);
        client.set_read_timeout(std::chrono::seconds(60));
        return client;
    }

    uint64_t Authorise(int line, int address, const std::string& key) {
        auto client = Client();
        const auto result = client.Post("/api/v1/dispensers/" + std::to_string(line) + "/" +
                                            std::to_string(address) + "/authorise",
                                        {{"Idempotency-Key", key}},
                                        R"({"nozzle": 1, "volume": 10})", "application/json");
        EXPECT_TRUE(result);
        EXPECT_EQ(result->status, 201) << result->body;
        return nlohmann::json::parse(result->body)["id"].get<uint64_t>();
    }

    MemoryStation station_;
    std::unique_ptr<http::Server> server_;
};

TEST_F(ServerTest, AnswersThroughARealClientWithHeaders) {
    auto client = Client();
    const auto result = client.Get("/api/v1/dispensers");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(nlohmann::json::parse(result->body)["dispensers"].size(), 4U);

    httplib::Client anonymous("127.0.0.1", server_->Port());
    const auto refused = anonymous.Get("/api/v1/dispensers");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->get_header_value("WWW-Authenticate"), R"(Bearer realm="trivexd")");
    EXPECT_EQ(refused->get_header_value("Content-Type"), "application/problem+json");
}

TEST_F(ServerTest, BodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
    auto client = Client();
    const std::string big(64 * 1024 + 1, 'x');
    for (const std::string path :
         {"/api/v1/dispensers/1/1/authorise", "/api/v1/prices/1", "/nothing"}) {
        const auto result =
            path == "/api/v1/prices/1"
                ? client.Put(path, {{"Idempotency-Key", "k"}}, big, "application/json")
                : client.Post(path, {{"Idempotency-Key", "k"}}, big, "application/json");
        ASSERT_TRUE(result) << path;
        EXPECT_EQ(result->status, 413) << path;
        EXPECT_EQ(result->get_header_value("Content-Type"), "application/problem+json");
        const auto problem = nlohmann::json::parse(result->body);
        EXPECT_EQ(problem["status"], 413);
        EXPECT_EQ(problem["field"], "body");
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    }
    EXPECT_EQ(station_.Commands(), 0);
    // The server is still serving.
    EXPECT_EQ(Client().Get("/api/v1/lines")->status, 200);
}

// curl -X POST sends neither Content-Length nor a body: that is a request without a body,
// answered by the API at once (stop and close take none, authorise says what is missing).
TEST_F(ServerTest, PostsWithoutContentLengthHaveNoBody) {
    const auto request = [](const std::string& path, const std::string& more = {}) {
        return "POST /api/v1/dispensers/1/1/" + path +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
               "\r\nIdempotency-Key: raw\r\nConnection: close\r\n" + more + "\r\n";
    };
    const auto missing = Exchange(server_->Port(), request("authorise"));
    ASSERT_EQ(missing.Status, 400) << missing.Head << missing.Body;
    EXPECT_NE(missing.Head.find("Content-Type: application/problem+json"), std::string::npos);
    const auto problem = nlohmann::json::parse(missing.Body);
    EXPECT_EQ(problem["field"], "body");
    EXPECT_NE(problem["detail"].get<std::string>().find("JSON object"), std::string::npos);
    EXPECT_EQ(station_.Commands(), 0);

    // A chunked body is still read as the body.
    const std::string body = R"({"nozzle": 1, "volume": 10})";
    std::array<char, 16> size{};
    std::to_chars(size.data(), size.data() + size.size(), body.size(), 16);
    const std::string framing = "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
    const std::string chunks = std::string(size.data()) + "\r\n" + body + "\r\n0\r\n";
    const auto chunked = Exchange(server_->Port(), request("authorise", framing + "\r\n" + chunks));
    ASSERT_EQ(chunked.Status, 201) << chunked.Body;

    const auto stopped = Exchange(server_->Port(), request("stop"));
    ASSERT_EQ(stopped.Status, 200) << stopped.Body;
    EXPECT_EQ(nlohmann::json::parse(stopped.Body)["state"], "finished");
    const auto closed = Exchange(server_->Port(), request("close"));
    ASSERT_EQ(closed.Status, 200) << closed.Body;
    EXPECT_EQ(nlohmann::json::parse(closed.Body)["status"], "closed");
    EXPECT_EQ(station_.Commands(), 3);
}

// curl -d without a Content-Type header sends a form: httplib would hand its fields on as
// query parameters; the API says to send JSON instead.
TEST_F(ServerTest, AFormBodyIsRefusedSayingToSendJson) {
    auto client = Client();
    const auto result =
        client.Post("/api/v1/dispensers/1/1/authorise", {{"Idempotency-Key", "form"}},
                    R"({"nozzle": 1, "volume": 10})", "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 415) << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/problem+json");
    const auto problem = nlohmann::json::parse(result->body);
    EXPECT_EQ(problem["field"], "Content-Type");
    EXPECT_NE(problem["detail"].get<std::string>().find("'Content-Type: application/json'"),
              std::string::npos);
    EXPECT_EQ(station_.Commands(), 0);
}

TEST_F(ServerTest, RequestsHttplibCannotParseGetAProblem) {
    auto client = Client();
    httplib::Request request;
    request.method = "BREW";
    request.path = "/api/v1/lines";
    request.headers = {{"Authorization", std::string("Bearer ") + kToken}};
    const auto result = client.send(request);
    ASSERT_TRUE(result);
    EXPECT_GE(result->status, 400);
    EXPECT_LT(result->status, 500);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/problem+json");
    EXPECT_EQ(nlohmann::json::parse(result->body)["status"], result->status);
}

TEST_F(ServerTest, EventStreamResumesAfterADroppedConnectionWithNothingLostOrRepeated) {
    auto first = std::make_unique<EventReader>("127.0.0.1", server_->Port(), kToken);
    ASSERT_TRUE(first->WaitForText(": connected"));
    Authorise(1, 1, "a");  // sale + dispenser events
    station_.Progress(1, 1, 1.5);
    ASSERT_TRUE(first->WaitForEvents(3)) << first->Status() << " [" << first->Text() << "]";
    const auto seen = first->Events();
    EXPECT_EQ(seen[0].Type, "sale");
    EXPECT_EQ(seen[1].Type, "dispenser");
    EXPECT_EQ(seen[2].Type, "progress");
    EXPECT_FALSE(seen[2].Id.has_value());
    const uint64_t last = seen[1].Id.value();
    first->Drop();
    ASSERT_TRUE(first->WaitForEnd());

    // Events while no client is connected.
    Authorise(1, 2, "b");
    station_.Progress(1, 2, 0.5);  // not journaled: not replayed
    station_.Deliver(1, 1);

    EventReader second("127.0.0.1", server_->Port(), kToken, last);
    ASSERT_TRUE(second.WaitForEvents(4));
    Authorise(2, 1, "c");
    ASSERT_TRUE(second.WaitForEvents(6));
    std::vector<uint64_t> ids;
    for (const auto& event : second.Events()) {
        ASSERT_TRUE(event.Id.has_value()) << event.Type << ' ' << event.Data;
        ids.push_back(*event.Id);
        EXPECT_TRUE(nlohmann::json::accept(event.Data)) << event.Data;
    }
    EXPECT_EQ(ids,
              (std::vector<uint64_t>{last + 1, last + 2, last + 3, last + 4, last + 5, last + 6}));
}

TEST_F(ServerTest, KeepAliveCommentsComeWhenNothingElseDoes) {
    server_.reset();
    http::ServerOptions options;
    options.KeepAlive = std::chrono::milliseconds(50);
    Start(options);
    EventReader reader("127.0.0.1", server_->Port(), kToken);
    EXPECT_TRUE(reader.WaitForText(": keep-alive\n\n"));
    EXPECT_EQ(reader.Status(), 200);
}

TEST_F(ServerTest, AHundredAndTenEventClientsAndRequestsBesideThem) {
    constexpr std::size_t kClients = 110;
    std::vector<std::unique_ptr<EventReader>> readers;
    for (std::size_t i = 0; i < kClients; ++i) {
        readers.push_back(std::make_unique<EventReader>("127.0.0.1", server_->Port(), kToken));
    }
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->WaitForText(": connected"));
    }
    // Every client streams, and ordinary requests are still served beside them.
    auto client = Client();
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("trivex_http_event_clients " + std::to_string(kClients) + "\n"),
              std::string::npos)
        << metrics->body;
    Authorise(2, 2, "many");
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->WaitForEvents(2));
        EXPECT_EQ(reader->Events()[0].Type, "sale");
    }
    EXPECT_EQ(client.Get("/api/v1/dispensers/2/2")->status, 200);
}

TEST_F(ServerTest, StopEndsEveryStream) {
    EventReader reader("127.0.0.1", server_->Port(), kToken);
    ASSERT_TRUE(reader.WaitForText(": connected"));
    server_->Stop();
    EXPECT_TRUE(reader.WaitForEnd());
    server_->Stop();  // twice is harmless
    httplib::Client client("127.0.0.1", server_->Port());
    EXPECT_FALSE(client.Get("/healthz"));
}

TEST_F(ServerTest, APortInUseIsRefusedSayingWhere) {
    http::ServerOptions options;
    options.Token = kToken;
    options.Port = server_->Port();
    http::Server second(station_, options);
    try {
        second.Start();
        FAIL() << "a second server started on a port in use";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(server_->Port())),
                  std::string::npos)
            << error.what();
    }
    http::ServerOptions tokenless;
    tokenless.Port = 0;
    http::Server third(station_, tokenless);
    EXPECT_THROW(third.Start(), std::runtime_error);
}

std::size_t ThreadsOfThisProcess() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Confined to one processor (as a cpuset or systemd's CPUAffinity= confines a service), the
// server starts one I/O thread and one event-stream thread, however many the machine has.
TEST(ServerThreads, SizedToTheProcessorsTheServiceMayRunOn) {
    MemoryStation station;
    std::size_t started = 0;
    std::string failure;
    // A thread of its own, so that only it (and what it starts) is confined.
    std::thread confined([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) {
            failure = "sched_getaffinity failed";
            return;
        }
        int first = 0;
        while (!CPU_ISSET(first, &set)) {
            ++first;
        }
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
            failure = "sched_setaffinity failed";
            return;
        }
        http::ServerOptions options;
        options.Port = 0;
        options.Token = kToken;
        http::Server server(station, options);
        const std::size_t before = ThreadsOfThisProcess();
        server.Start();
        started = ThreadsOfThisProcess() - before;
        server.Stop();
    });
    confined.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(started, 2U);
}

}  // namespace
}  // namespace trivex::station::test
