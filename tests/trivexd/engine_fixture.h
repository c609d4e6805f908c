// An engine in the test's process, driving simulated dispensers on a real pseudo-terminal
// through the driver library loaded with dlopen, with its journal in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "simulator/simulator.h"
#include "trivexd/engine.h"

namespace trivex::station::testing {

// A private temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return FPath; }

private:
    std::filesystem::path FPath;
};

// The config text of one line with the given device and dispensers 1 and 2 (nozzles 1-2 and
// 1-3), prices 56.90 / 52.50 / 49.90.
std::string OneLineConfig(const std::string& device, const std::filesystem::path& database);

// An authorisation of the nozzle for a volume or an amount, under the idempotency key.
AuthoriseRequest Request(int nozzle, std::optional<double> volume, std::optional<double> money,
                         const std::string& key);

// Runs SQL on the SQLite file through a connection of its own; fails the test when it fails.
void RunSql(const std::filesystem::path& file, const std::string& sql);

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts (again) an engine on the simulator's line with the journal in Dir.
    void StartEngine();
    void StopEngine();

    // Waits for the dispenser's view to satisfy the predicate, following the event stream;
    // fails the test after a generous bound.
    nlohmann::json WaitForDispenser(int address,
                                    const std::function<bool(const nlohmann::json&)>& wanted);
    // Waits for the sale to reach the status.
    nlohmann::json WaitForSale(uint64_t id, const std::string& status);
    // Waits for the sale to satisfy the predicate, following the event stream.
    nlohmann::json WaitForSale(uint64_t id,
                               const std::function<bool(const nlohmann::json&)>& wanted);

    TempDir Dir;
    std::filesystem::path Database;  // the journal; empty: j.db in Dir
    std::string ExtraConfig;         // appended to the config at the next StartEngine
    std::string HeadConfig;          // top-level keys put ahead of the config's tables
    std::unique_ptr<sim::Simulator> Simulator;
    std::unique_ptr<Engine> Station;
};

}  // namespace trivex::station::testing
