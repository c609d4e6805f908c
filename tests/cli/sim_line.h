// A simulated line for the trivex command's tests: the simulator on its own pseudo-terminal,
// and the helpers the tests share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_reader.h"
#include "run_trivex.h"
#include "simulator/simulator.h"

namespace trivex::cli::testing {

using namespace std::chrono_literals;

inline std::string Explain(const ProcessResult& result) {
    return "exit " + std::to_string(result.ExitCode) + (result.TimedOut ? " (timed out)" : "") +
           "\n--- stdout\n" + result.Out + "--- stderr\n" + result.Err;
}

// A simulator on its own pseudo-terminal, stopped by the destructor.
class SimulatedLine {
public:
    explicit SimulatedLine(std::vector<unsigned> addresses, double timeScale = 20.0) {
        sim::Options options;
        options.Addresses = std::move(addresses);
        options.TimeScale = timeScale;
        options.FlowLitresPerMinute = 40.0;
        FSimulator = std::make_unique<sim::Simulator>(options);
        const auto error = FSimulator->Start();
        if (error != sim::Error::None) {
            throw std::runtime_error(std::string(sim::ErrorMessage(error)));
        }
    }
    sim::Simulator& operator*() { return *FSimulator; }
    sim::Simulator* operator->() { return FSimulator.get(); }
    [[nodiscard]] std::string Line() const { return "1=" + FSimulator->DevicePath(); }
    [[nodiscard]] sim::DispenserSnapshot Snapshot(unsigned address) const {
        return FSimulator->Snapshot(address).value();
    }

private:
    std::unique_ptr<sim::Simulator> FSimulator;
};

// Waits (bounded) until the condition holds; false when it never did.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

inline std::vector<JsonValue> JsonOf(const ProcessResult& result) {
    return ParseJsonLines(result.Out);
}

}  // namespace trivex::cli::testing
