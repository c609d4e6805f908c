// One sale on one dispenser, start to finish, as a host runs it: price, wait for the
// customer's nozzle, preset, start, follow the delivery with a live progress line, close the
// delivery, read the totalizer. Shared by `trivex deliver` and `trivex demo`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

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
    // The dispenser's clock runs this many times faster than the wall clock (a simulator's
    // time scale): the progress line shows the flow in the dispenser's litres per minute.
    double ClockScale = 1.0;
};

// Moments a caller may act on (the demo's scripted customer).
struct SaleHooks {
    std::function<void()> WaitingForLift;  // polling for the nozzle begins
    std::function<void()> DeliveryEnded;   // the dispenser reported the end, before closing
};

struct SaleResult {
    unsigned Nozzle = 0;
    double Volume = 0.0;  // as CloseDelivery wrote them
    double Money = 0.0;
    bool HasTotal = false;  // nozzles 1..4 have a totalizer
    double Total = 0.0;     // counter reading, hundredths of a litre
    bool Stopped = false;   // the delivery was stopped (Ctrl-C or a stall) before its preset
};

// Runs the sale. Raises CliError when a step fails (the message says which and what state the
// dispenser may be left in). 'interrupted' turning true stops the delivery (StopDispenser)
// and the sale closes what was delivered.
SaleResult RunSale(Session& session, Output& output, const SaleOptions& options,
                   const SaleHooks& hooks, const std::atomic<bool>& interrupted);

void PrintReceipt(Output& output, const SaleOptions& options, const SaleResult& result);

// "25.00 l" / "600.00".
[[nodiscard]] std::string PresetText(PresetKind kind, double value);

}  // namespace trivex::cli
