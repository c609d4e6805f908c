#include "driver/arguments.h"

#include <string>

#include "trivex/trivex.h"

namespace trivex::driver {
namespace {

constexpr uint32_t kLowest = 1;
constexpr uint32_t kHighest = 32;

uint8_t CheckRange(uint32_t value, const char* operation, const char* what) {
    if (value < kLowest || value > kHighest) {
        RefuseArgument(operation, what, std::to_string(value).c_str(), "1 to 32");
    }
    return static_cast<uint8_t>(value);
}

}  // namespace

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

void CheckNozzle(int64_t value, int64_t lowest, int64_t highest, const char* operation) {
    if (value < lowest || value > highest) {
        const std::string range = std::to_string(lowest) + " to " + std::to_string(highest);
        RefuseArgument(operation, "nozzle", std::to_string(value).c_str(), range.c_str());
    }
}

Channel CheckChannel(uint32_t word, const char* operation) {
    return Channel{CheckRange(word, operation, "channel")};
}

Address CheckAddress(uint32_t word, const char* operation) {
    return Address{CheckRange(word, operation, "address")};
}

Channel CheckChannelByte(uint32_t word, const char* operation) {
    return CheckChannel(word & 0xFFU, operation);
}

Address CheckAddressByte(uint32_t word, const char* operation) {
    return CheckAddress(word & 0xFFU, operation);
}

}  // namespace trivex::driver
