/*
 * Runs a simulator for each configured line and passes console commands to the one whose channel
 * they name. The constructor rewrites the caller's config as it goes, so the lines' devices must
 * be read from it only afterwards. The map filled there, keyed by channel, is what Run searches
 * and what the destructor stops.
 */
#include "trivexd/simulation.h"

#include <stdexcept>

#include "simulator/console.h"

namespace trivex::station {

Simulation::Simulation(Config& config, double timeScale, bool loseSpoiledReports) {
    for (auto& line : config.Lines) {
        sim::Options options;
        // Emptied first so that the simulator plays the configured dispensers alone, whatever
        // addresses the options start with.
        options.Addresses.clear();
        for (const auto& dispenser : line.Dispensers) {
            options.Addresses.push_back(static_cast<unsigned>(dispenser.Address));
        }
        options.TimeScale = timeScale;
        options.Faults.GiveSpoiledReportsAgain = !loseSpoiledReports;
        // Each line its own fault dice, seeded by its channel: lines set to the same faults
        // do not meet them at the same moments, and a run can still be repeated.
        options.Faults.Seed = static_cast<uint64_t>(line.Channel);
        auto simulator = std::make_unique<sim::Simulator>(options);
        if (const auto error = simulator->Start(); error != sim::Error::None) {
            throw std::runtime_error("the simulator of line " + std::to_string(line.Channel) +
                                     " did not start: " + std::string(sim::ErrorMessage(error)) +
                                     " " + simulator->LastSystemError());
        }
        // Taken before the move below, which leaves `simulator` null.
        line.Device = simulator->DevicePath();
        line.Echo = false;
        FSimulators.emplace(line.Channel, std::move(simulator));
    }
}

Simulation::~Simulation() {
    for (auto& [channel, simulator] : FSimulators) {
        simulator->Stop();
    }
}

std::string Simulation::Run(std::string_view line, bool& quit) {
    quit = false;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    if (line.empty() || line.front() == '#') {
        return {};
    }
    // The match is exact: "quit now" falls through to the channel check and is answered with an
    // error.
    if (line == "quit") {
        quit = true;
        return "trivexd: stopping";
    }
    if (line == "help") {
        return R"(each command starts with the line's channel, e.g. "1 lift 1 2":)"
               "\n" +
               std::string(sim::ConsoleHelp());
    }
    std::size_t digits = 0;
    int channel = 0;
    // Three digits at most keep the number within 999, so it cannot overflow. For "12 lift 1 2"
    // channel goes 0, 1, 12 and digits ends at 2, leaving " lift 1 2" for the simulator's console.
    while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') {
        channel = channel * 10 + (line[digits] - '0');
        ++digits;
    }
    const auto found = FSimulators.find(channel);
    // Without the digits test, a command with no number would leave channel at 0 and reach a line
    // numbered 0.
    if (digits == 0 || found == FSimulators.end()) {
        std::string channels;
        for (const auto& [known, simulator] : FSimulators) {
            channels += (channels.empty() ? "" : ", ") + std::to_string(known);
        }
        return "error: start the command with a simulated line's channel (" + channels +
               R"(), e.g. "1 lift 1 2"; "help" lists the commands)";
    }
    const auto reply = sim::RunConsoleCommand(*found->second, line.substr(digits));
    // `quit` stays false here, so a quit given with a channel does not stop the service.
    if (reply.Quit) {
        return "error: \"quit\" stops the whole service: type it without a channel";
    }
    return reply.Ok ? reply.Text : "error: " + reply.Text;
}

}  // namespace trivex::station
