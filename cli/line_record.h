// What this run has seen on the wire, per line and dispenser, read by the sale module's line
// reader: each frame against the request it answers, so that another dispenser's frame, a
// command's acknowledgement or a copy is nobody's figure. The driver's own tables start from
// defaults in every run (a nozzle it has not seen identified reads as nozzle 1, a delivery it
// has not seen reads as 0.00 l); trivex asks this record instead where a figure would
// otherwise be made up. A running sale listens to its line's readings here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sale/line_reader.h"
#include "serial/serial_port.h"

namespace trivex::cli {

struct SeenDispenser {
    uint64_t Answers = 0;               // its own poll answers
    std::optional<sale::Reading> Last;  // how the last one read
    std::string LastMeaning;            // the last one as the trace describes it
    std::optional<unsigned> Nozzle;     // the nozzle it last identified, while one is up
    std::optional<uint32_t> Volume;     // the last volume it reported, hundredths
    bool VolumeFinal = false;           // ... in a "delivery done" answer
    uint64_t InitsSent = 0;             // init frames sent to it in this run
};

// The time of a trace event on the sale module's clock.
[[nodiscard]] sale::Time SaleTime(serial::Clock::time_point time) noexcept;

class LineRecord {
public:
    using Listener = std::function<void(const sale::LineEvent&)>;

    // Feeds one trace event (the port's trace hook).
    void Observe(const serial::TraceEvent& event);
    [[nodiscard]] SeenDispenser Seen(uint32_t channel, uint32_t address) const;
    // Forgets the volume seen for the address (a new delivery begins).
    void ForgetVolume(uint32_t channel, uint32_t address);
    // Hands every reading of the line to `listener` as it is read, on the thread of the
    // transfer (an empty one stops that). It must not call back into this record.
    void Listen(uint32_t channel, Listener listener);
    // What the line's reader counted (frames of other addresses, copies, late
    // acknowledgements, stale bytes ...).
    [[nodiscard]] sale::LineCounts Counts(uint32_t channel) const;

private:
    static constexpr std::size_t kSlots = 32;
    mutable std::mutex FMutex;
    std::array<sale::LineReader, kSlots> FReaders{};
    std::array<std::array<sale::Sighting, kSlots>, kSlots> FSightings{};
    std::array<std::array<std::string, kSlots>, kSlots> FMeanings{};
    std::array<Listener, kSlots> FListeners{};
};

}  // namespace trivex::cli
