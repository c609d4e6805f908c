// The server's limits through real sockets: what is refused before any work is done for it
// (header size, framing, Host, a body over the limit), the deadlines, the connection slots
// and their reserve for the cashier, HEAD, and a STOP while strangers hold every other slot.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/trivexd/http/api_fixture.h"
#include "tests/trivexd/http/event_reader.h"
#include "tests/trivexd/http/raw_client.h"
#include "trivexd/http/server.h"

namespace trivex::station::test {
namespace {

using namespace std::chrono_literals;

const std::string kBearer = std::string("Authorization: Bearer ") + kToken + "\r\n";

class FrontTest : public ::testing::Test {
protected:
    void Start(http::ServerOptions options = {}) {
        options.Port = 0;
        options.Token = kToken;
        server_ = std::make_unique<http::Server>(station_, std::move(options));
        server_->Start();
        ASSERT_GT(server_->Port(), 0);
    }

    [[nodiscard]] uint16_t Port() const { return server_->Port(); }

    // A sale on the dispenser, so that a STOP has something to stop.
    void Authorise(int line, int address) {
        httplib::Client client("127.0.0.1", Port());
        client.set_bearer_token_auth(kToken);
        client.set_read_timeout(std::chrono::seconds(60));
        const std::string where = std::to_string(line) + "/" + std::to_string(address);
        const auto result =
            client.Post("/api/v1/dispensers/" + where + "/authorise", {{"Idempotency-Key", where}},
                        R"({"nozzle": 1, "volume": 10})", "application/json");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 201) << result->body;
    }

    // A request's head: its line, Host, then `more` (each line ending in CRLF), then the
    // blank line.
    static std::string Head(const std::string& line, const std::string& more,
                            const std::string& host = "127.0.0.1") {
        return line + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
    }

    MemoryStation station_;
    std::unique_ptr<http::Server> server_;
};

// Each is refused with its status and a problem, the connection then closed, and nothing
// reaches the station.
TEST_F(FrontTest, RequestsRefusedBeforeAnyWork) {
    Start();
    std::string manyFields;
    for (int i = 0; i < 101; ++i) {
        manyFields += "X-Field-" + std::to_string(i) + ": 1\r\n";
    }
    const std::string stop = "POST /api/v1/dispensers/1/1/stop";
    struct Case {
        const char* What;
        std::string Request;
        int Status;
    };
    const std::vector<Case> cases{
        {"101 header fields", Head(stop, kBearer + manyFields), 431},
        {"a 17 KiB header",
         Head(stop, kBearer + "X-Big: " + std::string(std::size_t{17} * 1024, 'a') + "\r\n"), 431},
        {"two different lengths",
         Head(stop, kBearer + "Content-Length: 2\r\nContent-Length: 3\r\n") + "{}", 400},
        {"a length beside chunked",
         Head(stop, kBearer + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") + "{}", 400},
        {"chunked beside a length",
         Head(stop, kBearer + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n") + "{}", 400},
        {"another host", Head(stop, kBearer, "evil.example"), 421},
        {"another host with this port", Head(stop, kBearer, "evil.example:8470"), 421},
        {"another loopback address", Head(stop, kBearer, "127.0.0.2"), 421},
        {"no Host", stop + " HTTP/1.1\r\n" + kBearer + "\r\n", 400},
        {"two Hosts", Head(stop, kBearer + "Host: 127.0.0.1\r\n"), 400},
    };
    for (const auto& c : cases) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(c.Request)) << c.What;
        const auto answer = client.Read();
        ASSERT_TRUE(answer) << c.What;
        EXPECT_EQ(answer->Status, c.Status) << c.What << ": " << answer->Head;
        EXPECT_NE(answer->Head.find("Content-Type: application/problem+json"), std::string::npos)
            << c.What;
        EXPECT_NE(answer->Head.find("Connection: close"), std::string::npos) << c.What;
        EXPECT_EQ(nlohmann::json::parse(answer->Body)["status"], c.Status) << c.What;
        EXPECT_TRUE(client.WaitClosed()) << c.What;
    }
    EXPECT_EQ(station_.Commands(), 0);
}

TEST_F(FrontTest, HostsThisServiceAnswersFor) {
    http::ServerOptions options;
    options.ServerNames = {"Station.Example"};
    Start(options);
    const std::string port = std::to_string(Port());
    for (const std::string& host : std::vector<std::string>{
             "127.0.0.1", "127.0.0.1:" + port, "localhost", "LOCALHOST:" + port, "localhost.",
             "station.example", "station.example:" + port}) {
        const auto answer = Exchange(Port(), Head("GET /api/v1/lines", kBearer, host));
        EXPECT_EQ(answer.Status, 200) << host << ": " << answer.Head;
    }
}

// Fields and bytes are counted as they come: the answer arrives while the header is open.
TEST_F(FrontTest, AnOverlongHeaderIsRefusedBeforeItEnds) {
    Start();
    std::string fields;
    for (int i = 0; i < 150; ++i) {
        fields += "X-" + std::to_string(i) + ": 1\r\n";
    }
    for (const std::string& unfinished : {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields,
                                          "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                              std::string(std::size_t{20} * 1024, 'a')}) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(unfinished));
        const auto answer = client.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status, 431) << answer->Head;
        EXPECT_TRUE(client.WaitClosed());
    }
}

// The answer comes with the body still unsent: the server decided on the header alone.
TEST_F(FrontTest, ABodyOverTheLimitOrWithoutTheTokenIsRefusedBeforeItIsSent) {
    Start();
    const std::string authorise = "POST /api/v1/dispensers/1/1/authorise";
    const std::string json = "Content-Type: application/json\r\nIdempotency-Key: k\r\n";
    struct Case {
        const char* What;
        std::string Request;
        int Status;
    };
    const std::vector<Case> cases{
        {"100 MB declared", Head(authorise, kBearer + json + "Content-Length: 100000000\r\n"), 413},
        {"64 KiB and a byte declared",
         Head(authorise, kBearer + json + "Content-Length: 65537\r\n"), 413},
        {"a 1 MiB chunk announced",
         Head(authorise, kBearer + json + "Transfer-Encoding: chunked\r\n") + "100000\r\n", 413},
        {"no token, 100 bytes declared", Head(authorise, json + "Content-Length: 100\r\n"), 401},
        {"a wrong token, 100 bytes declared",
         Head(authorise, "Authorization: Bearer wrong-token-0123456789\r\n" + json +
                             "Content-Length: 100\r\n"),
         401},
    };
    for (const auto& c : cases) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(c.Request)) << c.What;
        const auto answer = client.Read();
        ASSERT_TRUE(answer) << c.What;
        EXPECT_EQ(answer->Status, c.Status) << c.What << ": " << answer->Head;
        const auto problem = nlohmann::json::parse(answer->Body);
        EXPECT_EQ(problem["status"], c.Status) << c.What;
        if (c.Status == 413) {
            EXPECT_EQ(problem["field"], "body") << c.What;
        }
        EXPECT_TRUE(client.WaitClosed()) << c.What;
    }
    EXPECT_EQ(station_.Commands(), 0);
    // A body within the limit, announced with Expect, is asked for and served.
    RawClient client(Port());
    const std::string body = R"({"nozzle": 1, "volume": 10})";
    ASSERT_TRUE(client.Send(Head(authorise, kBearer + json + "Expect: 100-continue\r\n" +
                                                "Content-Length: " + std::to_string(body.size()) +
                                                "\r\n")));
    const auto proceed = client.Read();
    ASSERT_TRUE(proceed);
    EXPECT_EQ(proceed->Status, 100);
    ASSERT_TRUE(client.Send(body));
    const auto created = client.Read();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->Status, 201) << created->Body;
}

// A client that trickles its header faster than the deadline is still closed when the whole
// header has not come in time: the deadline runs from the first byte, not from the last.
TEST_F(FrontTest, DeadlinesCloseSlowAndIdleClients) {
    http::ServerOptions options;
    options.HeaderTimeout = 300ms;
    options.BodyTimeout = 300ms;
    options.IdleTimeout = 300ms;
    Start(options);
    // One byte every 20 ms of a header that never ends, up to 3,000 bytes (a minute).
    const auto trickle = [](RawClient& client, const std::string& prefix) {
        if (!client.Send(prefix)) {
            return true;
        }
        for (int i = 0; i < 3000; ++i) {
            if (!client.Send("a") || client.ClosedWithin(20ms)) {
                return true;
            }
        }
        return false;
    };
    {
        RawClient header(Port());
        EXPECT_TRUE(trickle(header, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "))
            << "a header trickled a byte at a time was never cut off";
    }
    {
        RawClient body(Port());
        EXPECT_TRUE(trickle(
            body, Head("PUT /api/v1/prices/1", kBearer + "Content-Type: application/json\r\n" +
                                                   "Content-Length: 60000\r\n")))
            << "a body trickled a byte at a time was never cut off";
    }
    {
        RawClient idle(Port());
        std::string sent;
        EXPECT_TRUE(idle.WaitClosed(&sent));
        EXPECT_EQ(sent, "");
    }
    // Kept alive between requests, then closed once idle.
    RawClient kept(Port());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(kept.Send(Head("GET /healthz", "")));
        const auto answer = kept.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status, 200);
        EXPECT_EQ(answer->Head.find("Connection: close"), std::string::npos);
    }
    EXPECT_TRUE(kept.WaitClosed());
    EXPECT_EQ(station_.Commands(), 0);
}

TEST_F(FrontTest, ConnectionsPastTheLimitAreClosedWithNothingRead) {
    http::ServerOptions options;
    options.MaxConnections = 4;
    options.ReservedConnections = 0;
    Start(options);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(Port()));
        ASSERT_TRUE(held.back()->Send(Head("GET /healthz", "")));
        ASSERT_TRUE(held.back()->Read()) << "connection " << i;
    }
    {
        RawClient refused(Port());
        // May fail: the server closes it at once.
        static_cast<void>(refused.Send(Head("GET /healthz", "")));
        std::string sent;
        EXPECT_TRUE(refused.WaitClosed(&sent));
        EXPECT_EQ(sent, "") << "a connection past the limit was answered";
    }
    // A slot freed is a slot taken: once the server has seen one close, a new one is served.
    held.front().reset();
    bool served = false;
    for (int attempt = 0; attempt < 1000 && !served; ++attempt) {
        RawClient again(Port());
        static_cast<void>(again.Send(Head("GET /healthz", "")));
        const auto answer = again.Read();
        served = answer && answer->Status == 200;
    }
    EXPECT_TRUE(served);
}

// The reserve stays free: past it, the oldest idle connection without the token makes room
// for a new one, and a connection that presented the token keeps its slot.
TEST_F(FrontTest, TheReserveKeepsASlotForTheCashier) {
    http::ServerOptions options;
    options.MaxConnections = 6;
    options.ReservedConnections = 2;
    Start(options);
    Authorise(1, 1);
    RawClient cashier(Port());
    ASSERT_TRUE(cashier.Send(Head("GET /api/v1/dispensers/1/1", kBearer)));
    ASSERT_EQ(cashier.Read()->Status, 200);
    std::vector<std::unique_ptr<RawClient>> strangers;
    // Six slots, two kept free, one the cashier's: three for strangers.
    for (int i = 0; i < 3; ++i) {
        strangers.push_back(std::make_unique<RawClient>(Port()));
        ASSERT_TRUE(strangers.back()->Send(Head("GET /healthz", "")));
        ASSERT_TRUE(strangers.back()->Read()) << "stranger " << i;
    }
    // A fourth stranger: the first one is closed for it.
    RawClient fourth(Port());
    ASSERT_TRUE(fourth.Send(Head("GET /healthz", "")));
    EXPECT_TRUE(fourth.Read());
    EXPECT_TRUE(strangers.front()->WaitClosed());
    ASSERT_TRUE(strangers.back()->Send(Head("GET /healthz", "")));
    EXPECT_TRUE(strangers.back()->Read()) << "a newer stranger lost its slot";
    // The cashier's kept-alive connection, and a new one of the cashier's, are served.
    ASSERT_TRUE(cashier.Send(Head("POST /api/v1/dispensers/1/1/stop", kBearer)));
    const auto stopped = cashier.Read();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->Status, 200) << stopped->Body;
    EXPECT_EQ(Exchange(Port(), Head("GET /api/v1/dispensers/1/2", kBearer)).Status, 200);
    EXPECT_EQ(station_.Commands(), 2);  // the sale and its stop
}

// HEAD on every GET route: GET's status and headers, its length, and no body.
TEST_F(FrontTest, HeadAnswersAsGetWithoutTheBody) {
    Start();
    for (const std::string path :
         {"/api/v1/dispensers", "/api/v1/dispensers/1/1", "/api/v1/prices", "/api/v1/sales",
          "/api/v1/lines", "/api/v1/openapi.json", "/metrics", "/healthz"}) {
        RawClient client(Port());
        ASSERT_TRUE(client.Send(Head("HEAD " + path, kBearer) + Head("GET " + path, kBearer)));
        const auto head = client.Read(true);
        const auto get = client.Read();
        ASSERT_TRUE(head && get) << path;
        EXPECT_EQ(head->Status, 200) << path;
        EXPECT_EQ(get->Status, 200) << path;
        if (path != "/metrics") {  // the counts change between the two
            EXPECT_NE(head->Head.find("Content-Length: " + std::to_string(get->Body.size())),
                      std::string::npos)
                << path << ": " << head->Head;
        }
        EXPECT_EQ(head->Body, "");
    }
}

// With strangers holding idle and half-sent connections past the limit and event streams
// running, the cashier's new connection is served and the STOP reaches the station.
TEST_F(FrontTest, AStopLandsWhileStrangersHoldEveryOtherSlot) {
    http::ServerOptions options;
    options.MaxConnections = 256;
    options.ReservedConnections = 16;
    Start(options);
    Authorise(1, 1);
    std::vector<std::unique_ptr<EventReader>> streams;
    streams.reserve(20);
    for (int i = 0; i < 20; ++i) {
        streams.push_back(std::make_unique<EventReader>("127.0.0.1", Port(), kToken));
    }
    for (auto& stream : streams) {
        ASSERT_TRUE(stream->WaitForText(": connected"));
    }
    std::vector<std::unique_ptr<RawClient>> strangers;
    strangers.reserve(400);
    for (int i = 0; i < 400; ++i) {
        strangers.push_back(std::make_unique<RawClient>(Port()));
        if (i % 2 == 0) {
            ASSERT_TRUE(
                strangers.back()->Send("POST /api/v1/dispensers/1/1/stop HTTP/1.1\r\nHost: 127.0"));
        }
    }
    httplib::Client cashier("127.0.0.1", Port());
    cashier.set_bearer_token_auth(kToken);
    cashier.set_read_timeout(std::chrono::seconds(60));
    const auto stopped = cashier.Post("/api/v1/dispensers/1/1/stop");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 200) << stopped->body;
    EXPECT_EQ(nlohmann::json::parse(stopped->body)["state"], "finished");
    EXPECT_EQ(station_.Commands(), 2);  // the sale and its stop
    for (auto& stream : streams) {
        ASSERT_TRUE(stream->WaitForEvents(1)) << "a stream lost its slot";
    }
    const auto dispenser = cashier.Get("/api/v1/dispensers/1/1");
    ASSERT_TRUE(dispenser);
    EXPECT_EQ(dispenser->status, 200);
}

}  // namespace
}  // namespace trivex::station::test
