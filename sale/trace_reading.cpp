/*
 * Feeds the serial port's trace to the line reader: an event's direction becomes a passage, and an
 * event without one is dropped before the reader sees it.
 */
#include "sale/trace_reading.h"

namespace trivex::sale {

std::optional<Passage> PassageOf(serial::Direction direction) noexcept {
    switch (direction) {
        case serial::Direction::Out:
            return Passage::Sent;
        case serial::Direction::In:
            return Passage::Received;
        case serial::Direction::Copy:
            return Passage::CopyAhead;
        case serial::Direction::Stale:
            return Passage::Discarded;
        case serial::Direction::Echo:   // the request handed back by the line
        case serial::Direction::Probe:  // no dispenser answers the echo probe
        case serial::Direction::ProbeBack:
            break;
    }
    // Also reached by a value that matches no enumerator, since the switch has no default.
    return std::nullopt;
}

// Counts from the clock's own epoch, so results compare only with times of that same clock; the
// cast truncates what Time cannot hold.
Time TraceTime(serial::Clock::time_point time) noexcept {
    return std::chrono::duration_cast<Time>(time.time_since_epoch());
}

std::optional<LineEvent> ReadTrace(LineReader& reader, const serial::TraceEvent& event) {
    const auto passage = PassageOf(event.Dir);
    if (!passage) {
        return std::nullopt;
    }
    return reader.Read(*passage, event.Bytes, TraceTime(event.Time));
}

}  // namespace trivex::sale
