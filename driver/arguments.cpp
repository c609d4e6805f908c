/*
 * Turns raw argument words into checked Channel and Address values, whose Index() can then address
 * the driver's tables. Each check that fails ends in RefuseArgument, which throws, so a caller
 * that gets a value back needs no further test.
 */
#include "driver/arguments.h"

#include <string>

#include "trivex/trivex.h"

namespace trivex::driver {
namespace {

uint8_t CheckRange(uint32_t value, int lowest, int highest, const char* operation,
                   const char* what) {
    // Compared unsigned, so a host's -1 arrives as 4294967295 and is refused as too large; lowest
    // must not be negative.
    if (value < static_cast<uint32_t>(lowest) || value > static_cast<uint32_t>(highest)) {
        RefuseArgument(operation, what, std::to_string(value).c_str(),
                       RangeText(lowest, highest).c_str());
    }
    return static_cast<uint8_t>(value);
}

}  // namespace

// The pieces are copied into the message before the throw, so callers may pass c_str() of
// temporaries.
void RefuseArgument(const char* operation, const char* what, const char* value, const char* range) {
    std::string message = operation;
    message += ": ";
    message += what;
    message += ' ';
    message += value;
    message += " is out of range ";
    message += range;
    throw EArgument(std::move(message));
}

std::string RangeText(int64_t lowest, int64_t highest) {
    return std::to_string(lowest) + " to " + std::to_string(highest);
}

// Takes 64 bits so that signed and unsigned nozzles both keep their value: -1 is refused as -1.
void CheckNozzle(int64_t value, int64_t lowest, int64_t highest, const char* operation) {
    if (value < lowest || value > highest) {
        RefuseArgument(operation, "nozzle", std::to_string(value).c_str(),
                       RangeText(lowest, highest).c_str());
    }
}

Channel CheckChannel(uint32_t word, const char* operation) {
    return Channel{CheckRange(word, protocol::kLowestChannel, protocol::kHighestChannel, operation,
                              "channel")};
}

Address CheckAddress(uint32_t word, const char* operation) {
    return Address{CheckRange(word, protocol::kLowestAddress, protocol::kHighestAddress, operation,
                              "address")};
}

// The mask comes before the check, so 0x100 is refused as channel 0, not 256.
Channel CheckChannelByte(uint32_t word, const char* operation) {
    return CheckChannel(word & 0xFFU, operation);
}

Address CheckAddressByte(uint32_t word, const char* operation) {
    return CheckAddress(word & 0xFFU, operation);
}

}  // namespace trivex::driver
