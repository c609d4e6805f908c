/*
 * Runs the simulator and the service as two child processes and talks to the service over HTTP and
 * to the simulator over its console. SetUp starts the simulator first, because the device path it
 * prints goes into the configuration that StartService hands to the service. The database and
 * token paths lie in Dir, so KillService followed by StartService resumes on the same journal.
 * Each start may get another port, so Port, Token and Client are filled in again every time.
 */
#include "service_fixture.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

namespace trivex::station::testing {

void ServiceTest::SetUp() {
    Simulator = std::make_unique<Child>(
        TRIVEX_SIM_PROGRAM,
        std::vector<std::string>{"-a", "1-3", "--time-scale", std::to_string(TimeScale)});
    const auto path = Simulator->WaitForLine("/");
    ASSERT_TRUE(path.has_value()) << "trivex-sim printed no line path";
    Device = *path;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before StartService launches the process that reads it. Port 0 in the listen address lets
    // the system pick a free one.
    std::ofstream(Dir.Path() / "station.toml")
        << "database = \"" << (Dir.Path() / "j.db").string() << "\"\n"
        << "token_file = \"" << (Dir.Path() / "token").string() << "\"\n"
        << "listen = \"127.0.0.1:0\"\n"
        << "[prices]\n1 = 56.90\n2 = 52.50\n3 = 49.90\n"
        << "[poll]\nline_retry_ms = 50\noffline_retry_ms = 500\n"
        << "[[line]]\nchannel = 1\ndevice = \"" << Device << "\"\nresponse_timeout_ms = 150\n"
        << "[[line.dispenser]]\naddress = 1\nnozzles = [\"A-98\", \"A-95\"]\n"
        << "[[line.dispenser]]\naddress = 2\nnozzles = [\"A-98\", \"A-95\", \"A-92\"]\n"
        << "[[line.dispenser]]\naddress = 3\nnozzles = [\"A-98\", \"A-95\", \"A-92\"]\n";
    StartService();
}

// The simulator goes last, so that the service still has its line while it shuts down. Service is
// null here when set-up failed early or the test ended after KillService.
void ServiceTest::TearDown() {
    Client.reset();
    if (Service) {
        Service->Signal(SIGTERM);
        Service->Wait();
        Service.reset();
    }
    Simulator.reset();
}

// Needs station.toml in Dir. A failed ASSERT leaves only this function: the caller goes on, with
// Client still unset.
void ServiceTest::StartService() {
    Service = std::make_unique<Child>(
        TRIVEXD_PROGRAM,
        std::vector<std::string>{"--config", (Dir.Path() / "station.toml").string(), "--library",
                                 TRIVEX_LIBRARY});
    const auto ready = Service->WaitForLine("trivexd: serving http://127.0.0.1:");
    ASSERT_TRUE(ready.has_value()) << "trivexd did not serve: " << Service->Errors();
    const std::regex address(R"(http://127\.0\.0\.1:([0-9]+)/)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*ready, match, address)) << *ready;
    // The token is read only after the ready line, since nothing in the fixture writes this file.
    std::ifstream tokenFile(Dir.Path() / "token");
    std::getline(tokenFile, Token);
    ASSERT_GE(Token.size(), 16U);
    EXPECT_EQ(ready->find(Token), std::string::npos) << "the token is printed";
    Port = std::stoi(match[1]);
    Client = std::make_unique<httplib::Client>("127.0.0.1", Port);
    Client->set_read_timeout(120, 0);
    Client->set_default_headers({{"Authorization", "Bearer " + Token}});
}

// Needs a running service. Wait is expected to give 137 (128 + 9), which shows that the signal
// ended the process and not an exit of its own.
void ServiceTest::KillService() {
    Client.reset();
    Service->Signal(SIGKILL);
    EXPECT_EQ(Service->Wait(), 128 + SIGKILL);
    Service.reset();
}

httplib::Result ServiceTest::Get(const std::string& path) { return Client->Get(path); }

httplib::Result ServiceTest::Post(const std::string& path, const std::string& body,
                                  const std::string& key) {
    httplib::Headers headers;
    if (!key.empty()) {
        headers.emplace("Idempotency-Key", key);
    }
    return Client->Post(path, headers, body, "application/json");
}

// A failure yields a JSON null and lets the test run on.
nlohmann::json ServiceTest::GetJson(const std::string& path) {
    auto result = Get(path);
    if (!result || result->status != 200) {
        ADD_FAILURE() << "GET " << path << " failed: "
                      << (result ? result->body : httplib::to_string(result.error()));
        return nullptr;
    }
    return nlohmann::json::parse(result->body);
}

nlohmann::json ServiceTest::WaitFor(const std::string& path,
                                    const std::function<bool(const nlohmann::json&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    nlohmann::json last;
    while (std::chrono::steady_clock::now() < deadline) {
        // Not there yet (a sale not yet made, the service not yet up) is waited for too.
        auto result = Get(path);
        if (result && result->status == 200) {
            last = nlohmann::json::parse(result->body);
            if (wanted(last)) {
                return last;
            }
        } else {
            // Kept as a JSON string for the failure message; the predicate sees only bodies of 200
            // answers.
            last = result ? result->body : httplib::to_string(result.error());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // between two looks
    }
    ADD_FAILURE() << path << " never reached the wanted state; last: " << last.dump();
    return last;
}

Delivered ServiceTest::SimStatus(int address) {
    Simulator->Send("status");
    const std::string prefix = "dispenser " + std::to_string(address) + ": ";
    std::optional<std::string> line;
    // Lines of this dispenser without counters are not the status reply and are skipped; the loop
    // also ends when no line comes.
    while ((line = Simulator->WaitForLine(prefix)) && line->find("counters") == std::string::npos) {
    }
    Delivered delivered;
    if (!line) {
        ADD_FAILURE() << "trivex-sim gave no status of dispenser " << address;
        return delivered;
    }
    // With "dispenser 1: idle, ..." the prefix is 13 characters and the comma is at 17, which
    // leaves the 4 characters "idle".
    delivered.State = line->substr(prefix.size(), line->find_first_of(",;") - prefix.size());
    // "12.34" gives 12 * 100 + 34 = 1234. The text must have exactly two decimals.
    auto cents = [](const std::string& text) {
        const auto dot = text.find('.');
        return std::stoll(text.substr(0, dot)) * 100 + std::stoll(text.substr(dot + 1));
    };
    std::smatch match;
    if (std::regex_search(*line, match,
                          std::regex("delivery on nozzle [0-9]+: ([0-9.]+) l, money ([0-9.]+)"))) {
        delivered.Volume = cents(match[1]);
        delivered.Money = cents(match[2]);
    }
    if (std::regex_search(*line, match,
                          std::regex("counters ([0-9.]+) ([0-9.]+) ([0-9.]+) ([0-9.]+)"))) {
        for (std::size_t i = 0; i < 4; ++i) {
            delivered.Counters[i] = cents(match[i + 1]);
        }
    }
    return delivered;
}

}  // namespace trivex::station::testing
