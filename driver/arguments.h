// Channel and address arguments, checked before any table is indexed or any frame sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/protocol.h"

namespace trivex::driver {

// A checked channel, 1 to 32.
struct Channel {
    uint8_t Number;
    [[nodiscard]] std::size_t Index() const noexcept { return Number - 1U; }
};

// A checked dispenser address, 1 to 32.
struct Address {
    uint8_t Number;
    [[nodiscard]] std::size_t Index() const noexcept { return Number - 1U; }
    // The first data byte of every command.
    [[nodiscard]] uint8_t Character() const noexcept { return protocol::AddressCharacter(Number); }
};

// A 32-bit argument, read whole. Raises EArgument naming the operation when it is not 1..32.
Channel CheckChannel(uint32_t word, const char* operation);
Address CheckAddress(uint32_t word, const char* operation);
// A byte argument: only the low 8 bits are read.
Channel CheckChannelByte(uint32_t word, const char* operation);
Address CheckAddressByte(uint32_t word, const char* operation);

// A nozzle argument within [lowest, highest]; raises EArgument naming the operation.
void CheckNozzle(int64_t value, int64_t lowest, int64_t highest, const char* operation);

// A range as refusals name it: "1 to 32".
std::string RangeText(int64_t lowest, int64_t highest);

// Raises EArgument: "<operation>: <what> <value> is out of range <range>".
[[noreturn]] void RefuseArgument(const char* operation, const char* what, const char* value,
                                 const char* range);

}  // namespace trivex::driver
