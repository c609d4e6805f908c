// What this run has seen on the wire, per line and dispenser: the answers as the trace
// decodes them. The driver's own tables start from defaults in every run (a nozzle it has not
// seen identified reads as nozzle 1, a delivery it has not seen reads as 0.00 l); trivex
// asks this record instead where a figure would otherwise be made up.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "serial/serial_port.h"

namespace trivex::cli {

struct SeenDispenser {
    uint64_t Answers = 0;             // valid answers from this address
    std::optional<uint8_t> LastCode;  // answer code (d2) of the last one
    std::string LastMeaning;          // the last answer as the trace describes it
    std::optional<unsigned> Nozzle;   // the nozzle it last identified (0xDD)
    std::optional<uint32_t> Volume;   // the last volume it reported, hundredths
    bool VolumeFinal = false;         // ... in a "delivery done" answer
    uint64_t InitsSent = 0;           // init frames sent to it in this run
};

class WireWatch {
public:
    // Feeds one trace event (the port's trace hook).
    void Observe(const serial::TraceEvent& event);
    [[nodiscard]] SeenDispenser Seen(uint32_t channel, uint32_t address) const;
    // Forgets the volume seen for the address (a new delivery begins).
    void ForgetVolume(uint32_t channel, uint32_t address);

private:
    static constexpr std::size_t kSlots = 32;
    mutable std::mutex FMutex;
    std::array<std::array<SeenDispenser, kSlots>, kSlots> FSeen{};
    std::array<std::optional<uint8_t>, kSlots> FLastRequestAddress{};
};

}  // namespace trivex::cli
