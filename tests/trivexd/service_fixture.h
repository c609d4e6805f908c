// trivexd as a process on a line played by trivex-sim, another process, so that the
// dispensers survive the service: kill -9 the service, start it again on the same journal,
// and check the sales against what the simulator says it delivered. The API is reached
// through a real HTTP client.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine_fixture.h"
#include "tests/support/process.h"

namespace trivex::station::testing {

using trivex::testing::Child;

// What trivex-sim's status command says of a dispenser.
struct Delivered {
    std::string State;
    int64_t Volume = -1;  // hundredths; -1: no delivery yet
    int64_t Money = -1;
    std::array<int64_t, 4> Counters{};
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // (Re)starts trivexd on the journal in Dir; fails the test when it does not serve.
    void StartService();
    // kill -9 (no clean-up at all) and reap.
    void KillService();

    httplib::Result Get(const std::string& path);
    httplib::Result Post(const std::string& path, const std::string& body,
                         const std::string& key = {});
    nlohmann::json GetJson(const std::string& path);

    // Polls the API until the predicate holds (the service publishes no time: its state is
    // what is waited for), failing after a generous bound.
    nlohmann::json WaitFor(const std::string& path,
                           const std::function<bool(const nlohmann::json&)>& wanted);
    Delivered SimStatus(int address);
    void Sim(const std::string& command) { Simulator->Send(command); }

    TempDir Dir;
    std::string Device;
    std::unique_ptr<Child> Simulator;
    std::unique_ptr<Child> Service;
    std::unique_ptr<httplib::Client> Client;
    std::string Token;
    int Port = 0;
    double TimeScale = 1.0;
};

}  // namespace trivex::station::testing
