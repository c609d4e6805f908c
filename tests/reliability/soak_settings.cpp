/*
 * Turns the SOAK_ environment variables into the soak's settings, works out how long each driver
 * operation may take, and writes trace lines for threads running at once. A malformed or
 * out-of-range number raises an exception instead of falling back to a default. ComputeBounds
 * derives the cost of one exchange from the line's options, and Bounds::For scales that by the
 * operation's exchange count, so For needs a Bounds that ComputeBounds has filled.
 */
#include "tests/reliability/soak_settings.h"

#include <charconv>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "serial/serial_line.h"

namespace trivex::reliability {
namespace {

// An unset or empty variable gives the fallback, which is not checked against low and high.
uint64_t EnvNumber(const char* name, uint64_t fallback, uint64_t low, uint64_t high) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    const std::string_view view(text);
    uint64_t value = 0;
    // from_chars takes no leading space or sign and stops at the first non-digit, so "10s" parses
    // as 10 but fails the end check.
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value < low || value > high) {
        throw std::invalid_argument(std::string(name) + " is '" + text +
                                    "'; set it to a whole number from " + std::to_string(low) +
                                    " to " + std::to_string(high) + " or leave it unset");
    }
    return value;
}

// Indexed by the numeric value of Op, as is kOpExchanges; reordering Op means reordering both.
constexpr std::array<const char*, kOps> kOpNames = {
    "OpenChannel", "ReadStatusRecord", "SetPrice",      "PresetVolume",
    "PresetMoney", "StartDispenser",   "CloseDelivery", "ReadTotals"};
// Exchanges of each operation at most: init of both addresses; poll, init, poll; confirm,
// preface, price; preset; two preset frames; confirm, start; confirm; request, four polls.
constexpr std::array<unsigned, kOps> kOpExchanges = {2, 3, 3, 1, 2, 2, 1, 5};

}  // namespace

Settings Settings::FromEnvironment() {
    Settings s;
    s.Seconds = std::chrono::seconds(EnvNumber("SOAK_SECONDS", 10, 0, 86400));
    s.Exchanges = EnvNumber("SOAK_EXCHANGES", 2000, 0, 100000000);
    s.Lines = static_cast<uint32_t>(EnvNumber("SOAK_LINES", 8, 1, 32));
    s.FaultPermille = EnvNumber("SOAK_FAULT_PERMILLE", 20, 0, 100);
    s.DisconnectPermille = EnvNumber("SOAK_DISCONNECT_PERMILLE", 2, 0, 100);
    s.PowerPermille = EnvNumber("SOAK_POWER_PERMILLE", 2, 0, 100);
    s.Seed = EnvNumber("SOAK_SEED", 1, 0, UINT32_MAX);
    s.Margin = Milliseconds(EnvNumber("SOAK_MARGIN_MS", 3000, 0, 600000));
    // Seconds must be read first: the default limit is built on it, so 10 seconds gives 190.
    s.MaxSeconds = std::chrono::seconds(
        EnvNumber("SOAK_MAX_SECONDS", static_cast<uint64_t>(s.Seconds.count()) + 180, 1, 172800));
    const char* faults = std::getenv("SOAK_FAULTS");
    s.Faults = faults != nullptr ? faults : "";
    s.Trace = static_cast<uint32_t>(EnvNumber("SOAK_TRACE", 0, 0, 32));
    return s;
}

void Trace(std::string_view text) {
    static std::mutex lock;
    const auto at = std::chrono::duration<double>(Clock::now().time_since_epoch());
    std::ostringstream line;
    // The line is built before the lock is taken, so threads hold it only to write, and lines
    // never mix but may land slightly out of time order.
    line << std::fixed << std::setprecision(3) << at.count() << ' ' << text << '\n';
    const std::lock_guard guard(lock);
    std::cerr << line.str() << std::flush;
}

const char* Name(Op op) { return Name(static_cast<std::size_t>(op)); }

const char* Name(std::size_t op) { return op < kOps ? kOpNames.at(op) : "unknown"; }

Milliseconds Bounds::For(Op op) const {
    // kInitRun exchanges are added to every operation's own count, so ReadTotals gets 5 + kInitRun
    // exchanges, with Margin added once.
    return Exchange * (kOpExchanges.at(static_cast<std::size_t>(op)) + kInitRun) + Margin;
}

Bounds ComputeBounds(const serial::LineOptions& line, Milliseconds margin) {
    const serial::LineFormat format = serial::FormatForSettings(kSettings).value();
    const Milliseconds write = serial::DefaultWriteTimeout(format, kSpeed, kFrame);
    const Milliseconds response = serial::DefaultResponseTimeout(format, kSpeed, kFrame);
    const Milliseconds interByte = serial::DefaultInterByteTimeout(format, kSpeed);
    Bounds bounds;
    // An echoing line is allowed a second response timeout in each try.
    bounds.Try = write + response + interByte + (line.Echo ? response : Milliseconds{0});
    // Retries excludes the first try: 2 retries make three tries, after a single kPause.
    bounds.Exchange = kPause + (line.Retries + 1) * bounds.Try;
    bounds.Margin = margin;
    bounds.Reopen = line.ReopenInterval;
    return bounds;
}

}  // namespace trivex::reliability
