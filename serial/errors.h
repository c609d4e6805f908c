// Error types of the serial port: the exception raised by configuration calls and the result
// codes that Transfer returns.
#pragma once

#include <cstdint>
#include <string_view>

#include "trivex/trivex.h"

namespace trivex::serial {

// Raised by the port's configuration calls (AddLine, Configure, SetAnswerCheck,
// SetInitHandler, CloseLine, Health) and by SerialLine: a channel number out of range, a
// settings code or speed the port does not know, a device that cannot be opened or set up.
// The message is plain UTF-8 text that says what failed and what to do; for a device it
// names the path and the system's error text.
class EPortError : public trivex::Exception {
public:
    using trivex::Exception::Exception;
};

// Result of SerialPort::Transfer, returned as its int32_t and kept per channel for
// GetLastResult. 0 is success; every other value is a distinct failure.
enum class TransferResult : int32_t {
    Ok = 0,
    Timeout = 1,          // no byte arrived within the response timeout, on every try
    Rejected = 2,         // an answer arrived but the answer check refused it, on every try
    NotOpen = 3,          // no line, not configured, or lost and not (yet) reopened
    IoError = 4,          // the device failed or vanished during this exchange; it is closed
    InvalidChannel = 5,   // channel number outside 1 to 32
    InvalidArgument = 6,  // null buffer, or a length the port cannot handle
    WriteStalled = 7,     // the request could not be written before the write deadline
};

// A sentence saying what the result means and what to do about it. Never null; codes that
// are not a TransferResult get a message saying so.
[[nodiscard]] std::string_view Describe(TransferResult result) noexcept;
[[nodiscard]] std::string_view Describe(int32_t result) noexcept;

}  // namespace trivex::serial
