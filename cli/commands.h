// The trivex command's subcommands, each a function of its parsed options that returns the
// exit code (or raises CliError).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/output.h"
#include "cli/session.h"

namespace trivex::cli {

// Plain structs carry the options from the command line to one Run function per subcommand. The
// Run functions take the shared Globals and an Output to print through. Those that talk to
// dispensers on given lines take a LineArgs as well, while sim, demo and version do not. Defaults
// sit in the field initialisers, and an optional is used where "not given" has to differ from
// every value. The interrupt flag at the end is shared by the whole program.
struct Globals {
    std::optional<std::string> Library;
    bool Trace = false;
    bool Json = false;
};

// --line N=DEVICE (repeatable) and the settings all those lines share.
struct LineArgs {
    std::vector<std::string> Lines;
    bool Echo = false;
    unsigned Retries = 2;
    // Retries holds 2 both by default and when 2 is typed, so the number alone cannot show which
    // it was.
    bool RetriesGiven = false;
    unsigned ResponseMs = 0;
    std::optional<bool> Init;  // --init / --no-init; each command has its default
};

struct ScanArgs {
    // Names the whole dispenser address range, 1 to 32.
    std::string Addresses = "1-32";
};

struct StatusArgs {
    // Text rather than numbers, so that one entry can hold a list or range such as 1,2,5-8.
    std::vector<std::string> Addresses{"1"};
    unsigned Polls = 13;
};

struct PriceArgs {
    std::vector<std::string> Addresses{"1"};
    unsigned Grade = 0;
    double Price = 0.0;
};

// Serves both RunPresetVolume and RunPresetMoney, so the unit of Value depends on which of them
// receives it.
struct PresetArgs {
    uint32_t Address = 1;
    unsigned Nozzle = 0;
    double Value = 0.0;
};

struct StartArgs {
    uint32_t Address = 1;
    int Nozzle = 0;
};

struct StopArgs {
    std::vector<std::string> Addresses{"1"};
};

struct CloseArgs {
    uint32_t Address = 1;
};

struct DeliverArgs {
    uint32_t Address = 1;
    unsigned Nozzle = 0;
    // Litres and Amount are optional so that the kind of preset follows from which one is set.
    std::optional<double> Litres;
    std::optional<double> Amount;
    double Price = 0.0;
    double LiftTimeoutSeconds = 120.0;
};

struct TotalsArgs {
    std::vector<std::string> Addresses{"1"};
    std::vector<std::string> Nozzles;
};

struct CounterArgs {
    uint32_t Address = 1;
    unsigned Counter = 0;
    double Value = 0.0;
};

struct MonitorArgs {
    // Has no default address, so leaving the option out stays different from asking for address 1.
    std::optional<std::string> Addresses;
    unsigned Count = 0;  // 0: until Ctrl-C
    unsigned IntervalMs = 250;
};

struct SimArgs {
    std::string Addresses = "1,2";
    double Flow = 40.0;
    double TimeScale = 1.0;
    bool WireTiming = false;
    std::string Link;
    bool Quiet = false;
    bool NoStdin = false;
};

struct DemoArgs {
    // With these defaults 25 litres at 40 litres a minute take 37.5 seconds of dispenser time,
    // which at 20 times speed is about 1.9 real seconds.
    double TimeScale = 20.0;
    double Flow = 40.0;
    double Litres = 25.0;
    double Amount = 600.0;
};

int RunScan(const Globals& globals, Output& output, const LineArgs& lineArgs, const ScanArgs& args);
int RunStatus(const Globals& globals, Output& output, const LineArgs& lineArgs,
              const StatusArgs& args);
int RunPrice(const Globals& globals, Output& output, const LineArgs& lineArgs,
             const PriceArgs& args);
int RunPresetVolume(const Globals& globals, Output& output, const LineArgs& lineArgs,
                    const PresetArgs& args);
int RunPresetMoney(const Globals& globals, Output& output, const LineArgs& lineArgs,
                   const PresetArgs& args);
int RunStart(const Globals& globals, Output& output, const LineArgs& lineArgs,
             const StartArgs& args);
int RunStop(const Globals& globals, Output& output, const LineArgs& lineArgs, const StopArgs& args);
int RunClose(const Globals& globals, Output& output, const LineArgs& lineArgs,
             const CloseArgs& args);
int RunDeliver(const Globals& globals, Output& output, const LineArgs& lineArgs,
               const DeliverArgs& args);
int RunTotals(const Globals& globals, Output& output, const LineArgs& lineArgs,
              const TotalsArgs& args);
int RunProgramCounter(const Globals& globals, Output& output, const LineArgs& lineArgs,
                      const CounterArgs& args);
int RunMonitor(const Globals& globals, Output& output, const LineArgs& lineArgs,
               const MonitorArgs& args);
int RunSim(const Globals& globals, Output& output, const SimArgs& args);
int RunDemo(const Globals& globals, Output& output, const DemoArgs& args);
int RunVersion(const Globals& globals, Output& output);

// Ctrl-C: the first one sets the flag (live commands stop cleanly), a second one ends the
// program at once.
void CatchInterrupt();
// Returns a reference, not a copy of the value, so a long call that is handed it once still sees a
// later Ctrl-C. It is const because callers may only read it.
[[nodiscard]] const std::atomic<bool>& Interrupted() noexcept;

}  // namespace trivex::cli
