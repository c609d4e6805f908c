// What an operator reads of the service: its log on standard error (one line per event, with
// the journal's priority prefix), and what it tells systemd on NOTIFY_SOCKET (ready, alive,
// stopping). trivexd and trivex-sim are real processes; the notifications come on a real
// unix datagram socket the test opens.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>

#include "build_info.h"
#include "service_fixture.h"

namespace trivex::station::testing {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Every line of the log starts with a priority prefix <0> to <7>, and none is empty.
void ExpectEveryLinePrefixed(const std::string& log) {
    std::size_t start = 0;
    while (start < log.size()) {
        const auto end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, std::regex("<[0-7]>[^<].*"))) << "'" << line << "'";
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

// Every family once, under the one prefix, with its HELP and TYPE before its samples.
void ExpectOneFamilyEach(const std::string& text) {
    std::set<std::string> helped;
    std::set<std::string> typed;
    std::istringstream lines(text);
    std::string line;
    const std::regex help("# HELP (\\S+) \\S.*");
    const std::regex type("# TYPE (\\S+) (counter|gauge|histogram)");
    const std::regex sample(R"(([a-z_]+)(\{.*\})? \S+)");
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, match, help)) {
            EXPECT_TRUE(helped.insert(match[1]).second) << match[1] << " twice";
            EXPECT_EQ(std::string(match[1]).rfind("trivex_", 0), 0U) << line;
        } else if (std::regex_match(line, match, type)) {
            EXPECT_TRUE(typed.insert(match[1]).second) << match[1] << " twice";
            EXPECT_TRUE(helped.contains(match[1])) << match[1] << " has no HELP before its TYPE";
        } else if (std::regex_match(line, match, sample)) {
            std::string family = match[1];
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                if (!typed.contains(family) && family.ends_with(suffix)) {
                    family.resize(family.size() - std::strlen(suffix));
                }
            }
            EXPECT_TRUE(typed.contains(family)) << line << ": no HELP and TYPE before it";
        } else {
            ADD_FAILURE() << "not a metrics line: '" << line << "'";
        }
    }
}

using ServiceLogTest = ServiceTest;

TEST_F(ServiceLogTest, ALineOutageAndSalesReadAsTheyHappened) {
    const std::string version =
        std::string(build::kVersion) + " (commit " + std::string(build::kCommit) + ")";
    ASSERT_TRUE(Service->WaitForError("<5>trivexd " + version + " started: 1 line(s)", 60s))
        << Service->Errors();

    Sim("disconnect");
    ASSERT_TRUE(Service->WaitForError("<4>line 1 (" + Device + ") is down: ", 60s))
        << Service->Errors();
    Sim("reconnect");
    ASSERT_TRUE(Service->WaitForError(" is up again after ", 60s)) << Service->Errors();
    EXPECT_TRUE(std::regex_search(
        Service->Errors(),
        std::regex("<5>line 1 \\(" + Device + "\\) is up again after [0-9]+\\.[0-9] s down\n")))
        << Service->Errors();

    // A sale from the lift to the close.
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["state"] == "idle"; });
    Sim("lift 1 2");
    WaitFor("/api/v1/dispensers/1/1", [](const auto& d) { return d["nozzle"] == 2; });
    auto made = Post("/api/v1/dispensers/1/1/authorise", R"({"nozzle": 2, "volume": 1.00})", "s1");
    ASSERT_TRUE(made && made->status == 201) << (made ? made->body : "no answer");
    ASSERT_TRUE(Service->WaitForError(
        "<6>sale 1 authorised on line 1 dispenser 1 nozzle 2: preset 1.00 l, A-95 at 52.50\n", 60s))
        << Service->Errors();
    WaitFor("/api/v1/sales/1", [](const auto& s) { return s["status"] == "finished"; });
    ASSERT_TRUE(Service->WaitForError("<6>sale 1 finished on line 1 dispenser 1 nozzle 2: ", 60s));
    auto closed = Post("/api/v1/dispensers/1/1/close", "");
    ASSERT_TRUE(closed && closed->status == 200) << (closed ? closed->body : "no answer");
    ASSERT_TRUE(Service->WaitForError(
        "<6>sale 1 closed on line 1 dispenser 1 nozzle 2: 1.00 l, money 52.50, totalizer ", 60s))
        << Service->Errors();

    // The figures: one prefix, each family once, the sale and the exchanges counted.
    const auto metrics = Get("/metrics");
    ASSERT_TRUE(metrics && metrics->status == 200);
    ExpectOneFamilyEach(metrics->body);
    for (const std::string& wanted :
         {"trivex_build_info{version=\"" + std::string(build::kVersion) + "\",commit=\"" +
              std::string(build::kCommit) + "\"} 1\n",
          std::string("trivex_sales_total{line=\"1\",status=\"closed\"} 1\n"),
          std::string("trivex_sale_seconds_count 1\n")}) {
        EXPECT_NE(metrics->body.find(wanted), std::string::npos) << wanted << metrics->body;
    }
    std::smatch exchanges;
    ASSERT_TRUE(
        std::regex_search(metrics->body, exchanges,
                          std::regex("trivex_exchange_seconds_count\\{line=\"1\"\\} ([0-9]+)")));
    EXPECT_GT(std::stoll(exchanges[1]), 0);

    // A sale still open when the service stops is named, with what becomes of it.
    Sim("lift 2 1");
    WaitFor("/api/v1/dispensers/1/2", [](const auto& d) { return d["nozzle"] == 1; });
    made = Post("/api/v1/dispensers/1/2/authorise", R"({"nozzle": 1, "money": 100.00})", "s2");
    ASSERT_TRUE(made && made->status == 201) << (made ? made->body : "no answer");
    ASSERT_TRUE(
        Service->WaitForError("<6>sale 2 authorised on line 1 dispenser 2 nozzle 1: "
                              "preset money 100.00, A-98 at 56.90\n",
                              60s));
    Client.reset();
    Service->Signal(SIGTERM);
    const auto ended = Service->Finish();
    Service.reset();
    EXPECT_EQ(ended.ExitCode, 0);
    const std::string& log = ended.Err;
    EXPECT_NE(log.find("<4>sale 2 on line 1 dispenser 2 is left open at shutdown ("),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<5>trivexd " + std::string(build::kVersion) + " stopped\n"),
              std::string::npos)
        << log;
    // One line per change: the outage once down and once up, each sale status once.
    EXPECT_EQ(Count(log, ") is down: "), 1U) << log;
    EXPECT_EQ(Count(log, " is up again after "), 1U) << log;
    EXPECT_EQ(Count(log, "sale 1 authorised"), 1U) << log;
    EXPECT_EQ(Count(log, "sale 1 closed"), 1U) << log;
    EXPECT_EQ(log.find(Token), std::string::npos) << "the token is in the log";
    ExpectEveryLinePrefixed(log);
}

// A unix datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path)
        : FPath(path), FFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        text.copy(&address.sun_path[0], sizeof(address.sun_path) - 1);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's type
        const int bound = ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        EXPECT_EQ(bound, 0) << std::strerror(errno);
        timeval limit{60, 0};  // a bound for a failing test only: every wait is for a message
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    ~NotifySocket() { ::close(FFd); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    NotifySocket(NotifySocket&&) = delete;
    NotifySocket& operator=(NotifySocket&&) = delete;

    // The next message; empty when none came within the bound.
    [[nodiscard]] std::string Next() const {
        std::array<char, 4096> buffer{};
        const ssize_t got = ::recv(FFd, buffer.data(), buffer.size(), 0);
        return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : "";
    }
    // Messages until one holding `text` (true), or none comes (false).
    bool WaitFor(const std::string& text, std::vector<std::string>& seen) const {
        for (std::string message = Next(); !message.empty(); message = Next()) {
            seen.push_back(message);
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::filesystem::path FPath;
    int FFd = -1;
};

TEST(ServiceNotifyTest, ReadyOnceServingThenAliveThenStopping) {
    TempDir dir;
    NotifySocket notify(dir.Path() / "notify");
    // The child inherits the variables: systemd's socket, and a watchdog of 0.4 s.
    ::setenv("NOTIFY_SOCKET", (dir.Path() / "notify").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    ::setenv("WATCHDOG_USEC", "400000", 1);                         // NOLINT(concurrency-mt-unsafe)
    Child service(TRIVEXD_PROGRAM, {"--simulate", "--listen", "127.0.0.1:0", "--database",
                                    (dir.Path() / "j.db").string(), "--token-file",
                                    (dir.Path() / "token").string(), "--library", TRIVEX_LIBRARY});
    ::unsetenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
    ::unsetenv("WATCHDOG_USEC");  // NOLINT(concurrency-mt-unsafe)

    std::vector<std::string> seen;
    ASSERT_TRUE(notify.WaitFor("READY=1", seen)) << service.Errors();
    EXPECT_EQ(seen.size(), 1U) << "a message before READY=1: " << seen.front();
    // Ready means the API answers now, with no wait.
    const auto serving = service.WaitForLine("trivexd: serving http://127.0.0.1:", 1s);
    ASSERT_TRUE(serving.has_value()) << service.Errors();
    std::smatch port;
    ASSERT_TRUE(std::regex_search(*serving, port, std::regex(R"(127\.0\.0\.1:([0-9]+)/)")));
    httplib::Client client("127.0.0.1", std::stoi(port[1]));
    const auto health = client.Get("/healthz");
    ASSERT_TRUE(health) << "the API does not answer after READY=1";
    EXPECT_EQ(health->status, 200) << health->body;

    // Fed while the lines' workers go round, several times over.
    for (int ping = 0; ping < 3; ++ping) {
        ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", seen)) << service.Errors();
    }
    service.Signal(SIGTERM);
    ASSERT_TRUE(notify.WaitFor("STOPPING=1", seen)) << service.Errors();
    EXPECT_EQ(service.Wait(), 0) << service.Errors();
}

TEST(ServiceVersionTest, EveryProgramSaysItsVersionAndCommit) {
    for (const auto* program :
         {TRIVEXD_PROGRAM, TRIVEX_PROGRAM, TRIVEX_SIM_PROGRAM, TRIVEX_CENTRAL_PROGRAM}) {
        const auto result = trivex::testing::RunProcess(program, {"--version"}, 60s);
        EXPECT_EQ(result.ExitCode, 0) << program << ": " << result.Err;
        const std::string name = std::filesystem::path(program).filename().string();
        // trivex goes on with the driver's version on the lines after.
        EXPECT_EQ(result.Out.substr(0, result.Out.find('\n')), build::VersionLine(name))
            << program << ": " << result.Out;
    }
    EXPECT_TRUE(
        std::regex_match(std::string(build::kCommit), std::regex("[0-9a-f]{7,40}|unknown")));
}

}  // namespace
}  // namespace trivex::station::testing
