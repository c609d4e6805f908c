// A dispenser's state for people and scripts, from the driver's state byte and what this run
// has seen on the wire: a nozzle this run has not seen identified, or a volume it has not seen
// reported, is said to be unknown, never shown as the driver's defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/line_record.h"
#include "cli/text.h"

namespace trivex::cli {

// "idle", "busy", "calling", or the byte in hex.
[[nodiscard]] std::string StateName(uint8_t state);
[[nodiscard]] bool IsBusy(uint8_t state) noexcept;
[[nodiscard]] bool IsCalling(uint8_t state) noexcept;

struct DispenserView {
    std::string State;               // StateName of the driver's state byte
    std::optional<unsigned> Nozzle;  // the lifted or delivering nozzle, when this run knows it
    std::string Text;                // "calling, nozzle 3", "busy, volume 1.23 l so far" ...
};

[[nodiscard]] DispenserView ViewOf(uint8_t state, const SeenDispenser& seen);

// Adds "state", "status", "nozzle" (null when unknown), "answer" (the last answer as the
// trace decodes it) and "volume" (null when not seen by this run).
void AddView(JsonObject& json, uint8_t state, const DispenserView& view, const SeenDispenser& seen);

}  // namespace trivex::cli
