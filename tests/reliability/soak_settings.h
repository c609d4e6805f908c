// The fault soak's settings (from the environment) and the time bounds every operation must
// keep, computed from the port's own timeouts and retries.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "serial/serial_port.h"

namespace trivex::reliability {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

inline constexpr unsigned kAddresses = 2;    // dispensers per line, addresses 1 and 2
inline constexpr unsigned kCounted = 4;      // nozzles 1..4 have a counter; deliveries use them
inline constexpr uint32_t kSpeed = 2400;     // the dispenser line
inline constexpr uint32_t kSettings = 11;    // 8N1
inline constexpr std::size_t kFrame = 8;     // request and answer length
inline constexpr Milliseconds kPause{50};    // the driver's pause before every request
inline constexpr unsigned kInitRun = 2;      // exchanges of one init handler run (addresses 1, 2)
inline constexpr auto kDeliveryBound = 60s;  // the display limit is reached in 12.5 s

// Settings (environment): SOAK_SECONDS minimum length (default 10), SOAK_EXCHANGES minimum
// exchanges over all lines (default 2000; the run lasts until both are reached),
// SOAK_LINES (default 8), SOAK_FAULT_PERMILLE (default 20), SOAK_DISCONNECT_PERMILLE
// (default 2), SOAK_POWER_PERMILLE (default 2), SOAK_SEED (default 1), SOAK_MARGIN_MS
// (default 3000), SOAK_MAX_SECONDS (default SOAK_SECONDS + 180: the run stops then even if
// the exchanges were not reached, and fails), SOAK_FAULTS (the answer faults to inject, by
// name, comma-separated; default every one the soak knows), SOAK_TRACE (a channel whose
// simulator, port and host events go to standard error, each line stamped with the steady
// clock's seconds; default none).
struct Settings {
    std::chrono::seconds Seconds{10};
    uint64_t Exchanges = 2000;
    uint32_t Lines = 8;
    uint64_t FaultPermille = 20;
    uint64_t DisconnectPermille = 2;
    uint64_t PowerPermille = 2;
    uint64_t Seed = 1;
    Milliseconds Margin{3000};
    std::chrono::seconds MaxSeconds{190};
    std::string Faults;  // empty: every answer fault
    uint32_t Trace = 0;  // the traced channel, 0: none

    // Raises std::invalid_argument naming the variable that is not a number in its range.
    static Settings FromEnvironment();
};

// One line of the trace on standard error: the steady clock's seconds, then the text. Lines
// of several threads never mix.
void Trace(std::string_view text);

enum class Op : uint8_t {
    OpenChannel,
    ReadStatusRecord,
    SetPrice,
    PresetVolume,
    PresetMoney,
    StartDispenser,
    CloseDelivery,
    ReadTotals,
};
inline constexpr std::size_t kOps = 8;
[[nodiscard]] const char* Name(Op op);
[[nodiscard]] const char* Name(std::size_t op);

struct Bounds {
    Milliseconds Try{0};       // one try: write + response + inter-byte (+ response: echo)
    Milliseconds Exchange{0};  // pause + (Retries + 1) tries
    Milliseconds Margin{0};
    Milliseconds Reopen{0};  // the port's reopen interval

    // The longest the operation may take: its exchanges and an init run's, and the margin.
    [[nodiscard]] Milliseconds For(Op op) const;
    // An operation must get through, and a line must carry a status read after an outage,
    // within this: the reopen interval and three of the longest operations.
    [[nodiscard]] Milliseconds RetryWindow() const { return Reopen + 3 * For(Op::ReadTotals); }
};

[[nodiscard]] Bounds ComputeBounds(const serial::LineOptions& line, Milliseconds margin);

}  // namespace trivex::reliability
