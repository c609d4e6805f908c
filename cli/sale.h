// One sale on one dispenser, start to finish, as a host runs it: price, wait for the
// customer's nozzle, preset, start, follow the delivery with a live progress line, close the
// delivery, read the totalizer. Shared by `trivex deliver` and `trivex demo`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/session.h"

namespace trivex::cli {

enum class PresetKind : uint8_t { Volume, Money };

struct SaleOptions {
    uint32_t Channel = 1;
    uint32_t Address = 1;
    unsigned Nozzle = 0;  // 0: whichever nozzle the customer lifts
    PresetKind Kind = PresetKind::Volume;
    double Preset = 0.0;    // litres or money
    double Price = 0.0;     // per litre, for the nozzle's grade
    bool SendPrice = true;  // set the price on the dispenser (SetPrice) before the preset
    std::chrono::milliseconds LiftTimeout{120000};
    // A delivery whose volume does not move for this long is stopped.
    std::chrono::milliseconds StallTimeout{60000};
    // While a delivery runs, polls go on through a line outage this long; then a last stop
    // is tried.
    std::chrono::milliseconds OutageLimit{30000};
    // An authorisation that no delivery follows ends after this long, billing nothing.
    std::chrono::milliseconds Lifetime{180000};
    // The dispenser's clock runs this many times faster than the wall clock (a simulator's
    // time scale): the progress line shows the flow in the dispenser's litres per minute.
    double ClockScale = 1.0;
};

// The preset (exactly one of litres and amount) and the price of a sale, from a command's
// arguments, each checked against the driver's limits; a bad one ends the program with the
// usage status and the accepted form.
void ReadPreset(const std::optional<std::string>& litres, const std::optional<std::string>& amount,
                const std::string& price, SaleOptions& sale);

// Moments a caller may act on (the demo's scripted customer).
struct SaleHooks {
    std::function<void()> WaitingForLift;  // polling for the nozzle begins
    std::function<void()> DeliveryEnded;   // the dispenser reported the end, before closing
};

// How a delivery ended.
enum class SaleEnd : uint8_t {
    Preset,    // it reached its preset
    Operator,  // stopped by the operator (Ctrl-C, SIGTERM, SIGHUP)
    Stall,     // stopped by trivex: the volume did not move
    Outage,    // stopped by trivex after a line outage outlasted the limit
    Init,      // ended by an init sent to the dispenser when the line came back
    Customer,  // ended short of its preset at the dispenser (the customer hung up)
    Expired,   // no delivery followed the authorisation within its lifetime
};

// "preset", "operator", "stall", "outage", "init", "customer", "expired".
[[nodiscard]] const char* SaleEndName(SaleEnd end) noexcept;

struct SaleResult {
    unsigned Nozzle = 0;
    bool Known = true;    // false: no credible figure (Volume and Money are not shown)
    double Volume = 0.0;  // as the sale settled them
    double Money = 0.0;
    std::string State = "closed";    // the sale's end: "closed", "expired"
    std::string Source;              // where the volume comes from: "report", "close", ...
    std::vector<std::string> Flags;  // the sale's flags ("short", "disagree", ...)
    std::string Note;                // why the sale last moved
    SaleEnd End = SaleEnd::Preset;
    bool Stopped = false;  // trivex stopped the delivery (operator, stall, outage)
    bool Short = false;    // it ended short of its preset
    // The dispenser's own final report ("delivery done"), when this run saw it. When it
    // differs from the driver's figure, it is the sale's Volume (and Money is priced from it)
    // and the driver's figure is kept here.
    std::optional<double> ReportedFinal;
    std::optional<double> DriverVolume;
    // Counter readings, hundredths of a litre (nozzles 1..4 have one); empty when unknown.
    std::optional<double> TotalBefore;
    std::optional<double> Total;
};

// The counter moved by a different volume than the delivery's figure (the dispenser's one
// final report may have been lost). False when a reading is unknown.
[[nodiscard]] bool VolumeDisagrees(const SaleResult& result);

// Runs the sale. Raises CliError when a step fails (the message says which and what state the
// dispenser may be left in). 'interrupted' turning true stops the delivery (StopDispenser)
// and the sale closes what was delivered.
SaleResult RunSale(Session& session, Output& output, const SaleOptions& options,
                   const SaleHooks& hooks, const std::atomic<bool>& interrupted);

void PrintReceipt(Output& output, const SaleOptions& options, const SaleResult& result);

// "25.00 l" / "600.00".
[[nodiscard]] std::string PresetText(PresetKind kind, double value);

}  // namespace trivex::cli
