// Printing frames for people: hex bytes and what a dispenser frame means.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "serial/serial_port.h"

namespace trivex::serial {

enum class FrameRole : uint8_t { Request, Answer };

// "1F 31 00 00 00 0D 0E FC": upper-case hex, one space between bytes; "" for no bytes.
[[nodiscard]] std::string FormatHex(std::span<const uint8_t> bytes);

// What a frame says, e.g. "address 1: poll", "address 2: preset volume 12.34",
// "address 1: delivery running, volume 1.23", "address 1: acknowledges start" (an answer
// that carries a command's data bytes back). A frame that fails the answer check's tests
// (length, start byte, end byte, CRC) says so: "bad CRC: address 1: idle", "7 bytes, not a
// frame". Digits that are not decimal show as '?'.
[[nodiscard]] std::string DescribeFrame(std::span<const uint8_t> bytes, FrameRole role);

// One trace line: time since origin, channel, direction, hex and meaning, e.g.
// "+1.234 ch 1 > 1F 31 00 00 00 0D 0E FC  address 1: poll".
[[nodiscard]] std::string FormatTraceEvent(const TraceEvent& event, Clock::time_point origin);

}  // namespace trivex::serial
