// The commands that also run through a station service (trivex --station URL ...): the same
// command names and options, and the same output as on a line, with the service owning the
// lines. On a station, --line N names the station's line (a device after '=' is ignored:
// the service knows its devices) and defaults to line 1.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command_table.h"

namespace trivex::cli {

struct StationTarget {
    std::vector<std::string> Lines;      // --line values
    std::vector<std::string> Addresses;  // --address values
};

int RunStationStatus(const Globals& globals, Output& output, const StationTarget& target);
int RunStationStop(const Globals& globals, Output& output, const StationTarget& target);
int RunStationClose(const Globals& globals, Output& output, const StationTarget& target);
// The grade's price for the whole station (the service sets it on each dispenser when idle).
int RunStationPrice(const Globals& globals, Output& output, const std::string& grade,
                    const std::string& price);
int RunStationTotals(const Globals& globals, Output& output, const StationTarget& target,
                     const std::vector<std::string>& nozzleTexts);

struct StationDeliverArgs {
    StationTarget Target;
    std::optional<std::string> Nozzle;
    std::optional<std::string> Litres;
    std::optional<std::string> Amount;
    std::string Price;
    std::string LiftTimeout;
};
int RunStationDeliver(const Globals& globals, Output& output, const StationDeliverArgs& args);

// Every dispenser of the lines given (all lines when none is), refreshed every interval;
// 'count' refreshes (0: until interrupted).
int RunStationMonitor(const Globals& globals, Output& output, const StationTarget& target,
                      const std::string& countText, const std::string& intervalText);

}  // namespace trivex::cli
