// One POSIX serial line (any tty, pseudo-terminals included), opened and set up by hand
// with termios. RAII: the line's original settings are restored and its descriptor closed
// when the object is closed, destroyed or moved over.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "serial/line_lock.h"

namespace trivex::serial {

enum class Parity : uint8_t { None, Even, Odd };

// Character format of a line.
struct LineFormat {
    uint8_t DataBits = 8;  // 7 or 8
    Parity ParityMode = Parity::None;
    uint8_t StopBits = 1;  // 1 or 2

    // Bits on the wire per character: start bit, data bits, parity bit, stop bits.
    [[nodiscard]] unsigned BitsPerCharacter() const noexcept;
    friend bool operator==(const LineFormat&, const LineFormat&) = default;
};

// Settings codes the port knows (the first digit picks the data bits, the second the
// parity and stop bits):
//   11 = 8N1 (8 data bits, no parity, 1 stop bit; the dispenser line)
//   12 = 8E1, 13 = 8O1, 14 = 8N2, 21 = 7E1, 22 = 7O1.
// Returns the format of a known code, nothing for any other.
[[nodiscard]] std::optional<LineFormat> FormatForSettings(uint32_t code) noexcept;

// Line speeds the port knows, in bits per second: 1200, 2400, 4800, 9600, 19200, 38400,
// 57600, 115200.
[[nodiscard]] bool IsSupportedSpeed(uint32_t speed) noexcept;
[[nodiscard]] std::span<const uint32_t> SupportedSpeeds() noexcept;
// The known settings codes, in increasing order.
[[nodiscard]] std::span<const uint32_t> SupportedSettings() noexcept;

// Not thread-safe: one owner at a time (SerialPort guards each line with its channel lock).
class SerialLine {
public:
    // A closed line.
    SerialLine() noexcept = default;
    // Opens the device at path (O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), checks that it
    // is a terminal, locks it (LineLock: flock and a lock file, binding on root too), takes
    // exclusive use of it (TIOCEXCL: further opens by other programs fail with EBUSY, except
    // for root, until it is closed) and saves its settings for the restore. Raises
    // EPortError naming the path and the system's error text when it cannot; nothing stays
    // open then. Its Cause() is PermissionDenied (EACCES/EPERM), NoDevice (ENOENT, ENXIO,
    // ENODEV), LineBusy (see LineLock) or Other.
    explicit SerialLine(const std::string& path);
    ~SerialLine();

    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;
    // The moved-from line is closed (its descriptor now belongs to the target).
    SerialLine(SerialLine&& other) noexcept;
    // Closes (restoring) this line first, then takes over the other's descriptor.
    SerialLine& operator=(SerialLine&& other) noexcept;

    // Sets raw mode with the given format and speed: no echo, no canonical input, no
    // signals, no input or output translation, no flow control (neither CRTSCTS nor
    // IXON/IXOFF), CLOCAL | CREAD, VMIN = VTIME = 0 (reads never block; wait with poll),
    // then raises DTR and RTS (a pseudo-terminal's ENOTTY/EINVAL there is ignored) and
    // flushes both directions. Raises EPortError for an unknown speed or format, or when the
    // terminal refuses the settings; the line is then closed (settings restored). On a line
    // that is not open (default-constructed, closed or moved from) it raises EPortError
    // saying so and changes nothing.
    void Configure(const LineFormat& format, uint32_t speed);

    // Restores the saved settings (without waiting for output), drops exclusivity and the
    // line's locks, and closes the descriptor.
    // Idempotent; errors on the way (the device may be gone) are ignored.
    void Close() noexcept;

    [[nodiscard]] bool IsOpen() const noexcept { return FDescriptor >= 0; }
    // The descriptor for poll/read/write, or -1 when closed. Stays owned by the line.
    [[nodiscard]] int Descriptor() const noexcept { return FDescriptor; }
    // The path the line was opened with (empty for a default-constructed line).
    [[nodiscard]] const std::string& Path() const noexcept { return FPath; }
    // Empty, or why the line is held without a lock file (see LineLock::Warning).
    [[nodiscard]] const std::string& LockWarning() const noexcept { return FLock.Warning(); }

private:
    int FDescriptor = -1;
    std::string FPath;
    termios FOriginal{};
    LineLock FLock;
};

}  // namespace trivex::serial
