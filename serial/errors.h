// Error types of the serial port: the exception raised by configuration calls and the result
// codes that Transfer returns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "trivex/trivex.h"

namespace trivex::serial {

// Raised by the port's configuration calls (AddLine, Configure, SetAnswerCheck,
// SetInitHandler, CloseLine, Health) and by SerialLine: a channel number out of range, a
// settings code or speed the port does not know, a device that cannot be opened or set up.
// The message is plain UTF-8 text that says what failed and what to do; for a device it
// names the path and the system's error text.
//
// Cause() tells a program what kind of failure it was, so that it can say what to do in its
// own words (for example "join the dialout group" for PermissionDenied) without parsing the
// message.
enum class PortErrorCause : uint8_t {
    Other = 0,             // anything not listed below (bad argument, refused settings ...)
    PermissionDenied = 1,  // the device exists but this user may not open it (EACCES/EPERM)
    NoDevice = 2,          // no such device (ENOENT, ENXIO, ENODEV): unplugged or mistyped
    LineBusy = 3,          // another program (or another line of this one) holds the line
};

// The program that holds a line: its process id and its name from /proc/PID/comm (empty
// when it could not be read).
struct LineHolder {
    pid_t Pid = 0;
    std::string Program;
    friend bool operator==(const LineHolder&, const LineHolder&) = default;
};

class EPortError : public trivex::Exception {
public:
    explicit EPortError(std::string message, PortErrorCause cause = PortErrorCause::Other,
                        std::optional<LineHolder> holder = std::nullopt)
        : trivex::Exception(std::move(message)), FCause(cause), FHolder(std::move(holder)) {}

    [[nodiscard]] PortErrorCause Cause() const noexcept { return FCause; }
    // For LineBusy: the holder, when it could be found (a lock file or /proc names it).
    [[nodiscard]] const std::optional<LineHolder>& Holder() const noexcept { return FHolder; }

private:
    PortErrorCause FCause;
    std::optional<LineHolder> FHolder;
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
    LineBusy = 8,         // the line was lost and, when reopened, found held by another
                          // program (see SerialPort::Health for the holder)
    EchoingLine = 9,      // the line hands every request back (the echo probe came back) and
                          // the Echo option is not set: no answer is delivered
    Yielded = 10,         // a transfer that may give way (SerialPort::kYieldable) was not sent:
                          // an urgent one waits for the line (SerialPort::SetUrgentWaiting)
    ForeignAnswer = 11,   // only well-formed answers of another address came, on every try
};

// A sentence saying what the result means and what to do about it. Never null; codes that
// are not a TransferResult get a message saying so.
[[nodiscard]] std::string_view Describe(TransferResult result) noexcept;
[[nodiscard]] std::string_view Describe(int32_t result) noexcept;

}  // namespace trivex::serial
