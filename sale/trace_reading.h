// The serial port's trace read by the line reader, for the hosts that drive a line through
// the serial port (trivex, trivexd): the one mapping from the port's direction to the
// reader's passage, and the trace's time on the reader's clock. Kept out of trivex_sale
// itself, which knows no port.
#pragma once

#include <optional>

#include "sale/line_reader.h"
#include "serial/serial_port.h"

namespace trivex::sale {

// The passage a traced direction is to the reader; none for what is not the dispensers'
// traffic (the request's echo, the echo probe and what came back after it).
[[nodiscard]] std::optional<Passage> PassageOf(serial::Direction direction) noexcept;

// The time of a trace event on the reader's clock (the port's steady clock, in ms).
[[nodiscard]] Time TraceTime(serial::Clock::time_point time) noexcept;

// Reads one trace event: nothing for what is not the dispensers' traffic and for a request
// (which the reader remembers), else the reading of what came in.
std::optional<LineEvent> ReadTrace(LineReader& reader, const serial::TraceEvent& event);

}  // namespace trivex::sale
