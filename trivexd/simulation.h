// trivexd --simulate: one in-process simulator on a pseudo-terminal behind every configured
// line, and the simulator console on standard input, each command prefixed by its line's
// channel ("1 lift 1 2", "2 disconnect").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "simulator/simulator.h"
#include "trivexd/config.h"

namespace trivex::station {

class Simulation {
public:
    // One simulator per line of the config, playing its dispensers; starts them and points
    // each line's device at its simulator. Raises std::runtime_error saying what failed.
    // loseSpoiledReports: a one-shot report spoiled on the wire is not given again, as on a
    // real line.
    Simulation(Config& config, double timeScale, bool loseSpoiledReports = false);
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;
    Simulation(Simulation&&) = delete;
    Simulation& operator=(Simulation&&) = delete;

    // Runs one console line ("CHANNEL COMMAND ..."); returns the reply to print.
    // Sets quit when the line asks the service to stop.
    std::string Run(std::string_view line, bool& quit);

private:
    std::map<int, std::unique_ptr<sim::Simulator>> FSimulators;
};

}  // namespace trivex::station
