// One POSIX serial line (any tty, pseudo-terminals included), opened and set up by hand
// with termios. RAII: the line's original settings are restored and its descriptor closed
// when the object is closed, destroyed or moved over.
#pragma once

#include <termios.h>

#include <array>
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
// The known settings codes, in increasing order.
[[nodiscard]] std::span<const uint32_t> SupportedSettings() noexcept;

// The kernel's RS-485 mode, for half-duplex transceivers whose direction follows RTS (on
// embedded boards' UARTs, and adapters whose driver offers it): the driver raises (or with
// RtsOnSend false, lowers) RTS for each transmission, DelayBeforeMs before its first bit,
// and drops it DelayAfterMs after its last.
struct Rs485Settings {
    bool RtsOnSend = true;
    uint32_t DelayBeforeMs = 0;
    uint32_t DelayAfterMs = 0;
    friend bool operator==(const Rs485Settings&, const Rs485Settings&) = default;
};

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
    // flushes both directions. Where the driver takes it (UARTs), the low-latency flag
    // (ASYNC_LOW_LATENCY, via TIOCSSERIAL) is set too, so that received bytes are handed on
    // at once; drivers that refuse it (pseudo-terminals, most USB adapters: for those, see
    // the latency_timer rule in the README) are left as they are. Raises EPortError for an unknown
    // speed or format, or when the terminal refuses the settings; the line is then closed (settings
    // restored). On a line that is not open (default-constructed, closed or moved from) it raises
    // EPortError saying so and changes nothing.
    void Configure(const LineFormat& format, uint32_t speed);

    // Switches the line to the kernel's RS-485 mode with the given settings (TIOCSRS485),
    // its mode before kept for the close to restore. Raises EPortError naming the device
    // and saying what to do when the device cannot (a pseudo-terminal, an adapter whose
    // driver has no RS-485 mode) or the line is not open; the line stays open then.
    void SetRs485(const Rs485Settings& settings);

    // Discards unsent output, sets a UART's closing_wait to "none" where the driver allows
    // it (so that no close of the line waits for output; left so), restores the saved
    // settings, drops exclusivity and the line's locks, and closes the descriptor. While
    // open, the line is also restored by RestoreAllLinesAfterSignal (serial/line_restore.h).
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
    int FRestoreEntry = -1;  // in the table of serial/line_restore.h, or -1
    // The RS-485 mode before SetRs485 changed it, for Close (valid when FRs485Changed).
    std::array<uint8_t, 32> FRs485Original{};
    bool FRs485Changed = false;
};

}  // namespace trivex::serial
