/*
 * Opens a tty, sets it to raw mode at a chosen format and speed, and puts it back as found when it
 * is closed. The constructor acquires things in a fixed order: descriptor, saved settings, locks,
 * exclusive use, entry in the signal-restore table. Close gives them back, and both the destructor
 * and move assignment go through it. Configure and SetRs485 work on the open descriptor, but a
 * failed Configure closes the line while a failed SetRs485 leaves it open. The tables at the top
 * decide which settings codes and speeds are known.
 */
#include "serial/serial_line.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "serial/errors.h"
#include "serial/line_restore.h"

namespace trivex::serial {
namespace {

struct SettingsEntry {
    uint32_t Code = 0;
    LineFormat Format;
};

constexpr std::array<SettingsEntry, 6> kSettings{{
    {11, {8, Parity::None, 1}},
    {12, {8, Parity::Even, 1}},
    {13, {8, Parity::Odd, 1}},
    {14, {8, Parity::None, 2}},
    {21, {7, Parity::Even, 1}},
    {22, {7, Parity::Odd, 1}},
}};

// Must list the same codes as kSettings in the same order, because SupportedSettings hands out
// this array while FormatForSettings searches the other. Only the size is tied: a seventh entry in
// kSettings without a code here would leave a trailing 0 in the list.
constexpr std::array<uint32_t, kSettings.size()> kSettingsCodes{11, 12, 13, 14, 21, 22};

struct SpeedEntry {
    uint32_t Bits = 0;
    speed_t Constant = 0;
};

// Pairs the plain number with the termios constant that cfsetispeed and cfsetospeed take. A speed
// missing here is refused by both IsSupportedSpeed and Configure.
constexpr std::array<SpeedEntry, 8> kSpeeds{{
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
}};

std::optional<speed_t> SpeedConstant(uint32_t speed) noexcept {
    for (const auto& entry : kSpeeds) {
        if (entry.Bits == speed) {
            return entry.Constant;
        }
    }
    return std::nullopt;
}

std::string ErrnoText(int error) { return {std::strerror(error)}; }

// Modem-line and exclusivity requests that a pseudo-terminal or an odd driver may refuse.
bool Tolerated(int error) noexcept { return error == ENOTTY || error == EINVAL; }

// The two forms of ioctl used here, typed.
int Control(int fd, unsigned long request) noexcept {
    return ::ioctl(fd, request);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}
int Control(int fd, unsigned long request, int* lines) noexcept {
    return ::ioctl(fd, request, lines);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}
int Control(int fd, unsigned long request, serial_struct* serial) noexcept {
    return ::ioctl(fd, request, serial);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}
int Control(int fd, unsigned long request, serial_rs485* rs485) noexcept {
    return ::ioctl(fd, request, rs485);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}

// The header holds the saved mode as a plain 32-byte array, and SetRs485 and Close memcpy a whole
// serial_rs485 in and out of it. A structure of another size must stop the build rather than
// overrun that array.
static_assert(sizeof(serial_rs485) == 32, "SerialLine keeps the RS-485 mode in 32 bytes");

}  // namespace

// The leading 1 is the start bit. 8N1 gives 1 + 8 + 0 + 1 = 10 and 8E1 gives 1 + 8 + 1 + 1 = 11;
// the port's time per character, and so its default timeouts, are derived from this.
unsigned LineFormat::BitsPerCharacter() const noexcept {
    return 1U + DataBits + (ParityMode == Parity::None ? 0U : 1U) + StopBits;
}

std::optional<LineFormat> FormatForSettings(uint32_t code) noexcept {
    for (const auto& entry : kSettings) {
        if (entry.Code == code) {
            return entry.Format;
        }
    }
    return std::nullopt;
}

bool IsSupportedSpeed(uint32_t speed) noexcept { return SpeedConstant(speed).has_value(); }

std::span<const uint32_t> SupportedSettings() noexcept { return kSettingsCodes; }

// The destructor does not run when a constructor throws, so each failure path below closes fd
// itself. FDescriptor is set only once nothing more can be refused.
SerialLine::SerialLine(const std::string& path) : FPath(path) {
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the tty from
    // becoming the controlling terminal. An open interrupted by a signal is tried again.
    int fd = -1;
    do {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes no mode here
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            throw EPortError("cannot open serial device " + path + ": " + ErrnoText(error) +
                                 "; this user may not use it: add the user to the group that "
                                 "owns the device (usually dialout) and log in again",
                             PortErrorCause::PermissionDenied);
        }
        if (error == ENOENT || error == ENXIO || error == ENODEV) {
            throw EPortError("cannot open serial device " + path + ": " + ErrnoText(error) +
                                 "; check the path and that the device is plugged in",
                             PortErrorCause::NoDevice);
        }
        throw EPortError("cannot open serial device " + path + ": " + ErrnoText(error) +
                         "; check that the device exists, is plugged in and that this user may "
                         "open it");
    }
    // Serves two ends: it fails on anything that is not a terminal, and it saves the settings that
    // Close and the signal restore put back. It therefore has to come before any change to the
    // line.
    if (::tcgetattr(fd, &FOriginal) != 0) {
        const int error = errno;
        ::close(fd);
        throw EPortError("cannot read the terminal settings of " + path + ": " + ErrnoText(error) +
                         "; give the path of a serial device (a tty)");
    }
    try {
        // Taken before TIOCEXCL, so a line that another holder has locked is refused before its
        // exclusivity is touched.
        FLock = LineLock(fd, path);
    } catch (const EPortError&) {
        ::close(fd);
        throw;
    }
    // Keeps a second program off the line (root excepted); refused or ignored on some drivers.
    if (Control(fd, TIOCEXCL) != 0 && !Tolerated(errno)) {
        // Saved first, since the release and the close may overwrite errno. The lock is released
        // while fd is still open because releasing it unlocks that descriptor.
        const int error = errno;
        FLock.Release();
        ::close(fd);
        throw EPortError("cannot take exclusive use of " + path + ": " + ErrnoText(error) +
                         "; make sure no other program uses the line");
    }
    FDescriptor = fd;
    // Last, because the entry needs the lock file's path. The table copies the settings and the
    // path, so neither pointer nor reference has to outlive the call; a full table gives -1, which
    // Close passes on harmlessly.
    FRestoreEntry = EnterRestorableLine(fd, FOriginal, FLock.LockFile().c_str());
}

SerialLine::~SerialLine() { Close(); }

// The source is left with descriptor -1, so its own Close returns at once. The restore entry moves
// as a bare index: the table refers to the descriptor, not to this object, and needs no update.
SerialLine::SerialLine(SerialLine&& other) noexcept
    : FDescriptor(std::exchange(other.FDescriptor, -1)),
      FPath(std::move(other.FPath)),
      FOriginal(other.FOriginal),
      FLock(std::move(other.FLock)),
      FRestoreEntry(std::exchange(other.FRestoreEntry, -1)),
      FRs485Original(other.FRs485Original),
      FRs485Changed(std::exchange(other.FRs485Changed, false)) {}

SerialLine& SerialLine::operator=(SerialLine&& other) noexcept {
    if (this != &other) {
        // This line's descriptor, locks and table entry must be given back before the members
        // holding them are overwritten. The self-assignment check above keeps this from closing
        // the very line being assigned.
        Close();
        FDescriptor = std::exchange(other.FDescriptor, -1);
        FPath = std::move(other.FPath);
        FOriginal = other.FOriginal;
        FLock = std::move(other.FLock);
        FRestoreEntry = std::exchange(other.FRestoreEntry, -1);
        FRs485Original = other.FRs485Original;
        FRs485Changed = std::exchange(other.FRs485Changed, false);
    }
    return *this;
}

void SerialLine::Configure(const LineFormat& format, uint32_t speed) {
    if (!IsOpen()) {
        throw EPortError(
            "cannot configure a serial line that is not open; open it first by constructing "
            "it with the device's path");
    }
    const auto constant = SpeedConstant(speed);
    const bool formatKnown = (format.DataBits == 7 || format.DataBits == 8) &&
                             (format.StopBits == 1 || format.StopBits == 2);
    // A bad argument closes the line just as a failing device does, so a caller never keeps a line
    // open with settings it did not ask for.
    if (!constant || !formatKnown) {
        Close();
        throw EPortError("cannot configure " + FPath + ": line speed " + std::to_string(speed) +
                         " or character format not supported; use a standard speed from 1200 "
                         "to 115200 and 7 or 8 data bits with 1 or 2 stop bits");
    }
    // Reads errno before Close can change it, closes the line, and returns the exception for the
    // caller to throw.
    auto fail = [this](const char* what) {
        const int error = errno;
        const std::string path = FPath;
        Close();
        return EPortError(std::string("cannot configure serial device ") + path + " (" + what +
                          "): " + ErrnoText(error) +
                          "; check that the device is a serial line that is still connected");
    };

    // Starts from the current settings, so flags not named below keep their values.
    termios settings{};
    if (::tcgetattr(FDescriptor, &settings) != 0) {
        throw fail("reading its settings");
    }
    // Raw mode, by hand: what cfmakeraw does, plus no flow control and a receiver that
    // ignores modem control lines.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY | INPCK);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &=
        ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // The size bits are cleared before one is chosen: CS7 ORed onto a leftover CS8 would still
    // mean 8 data bits.
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    settings.c_cflag |= static_cast<tcflag_t>(CLOCAL | CREAD);
    settings.c_cflag |= static_cast<tcflag_t>(format.DataBits == 7 ? CS7 : CS8);
    // PARENB alone means even parity; PARODD turns it odd. INPCK, cleared above, comes back only
    // here, so received parity is checked only when the format has any.
    if (format.ParityMode != Parity::None) {
        settings.c_cflag |= static_cast<tcflag_t>(PARENB);
        settings.c_iflag |= static_cast<tcflag_t>(INPCK);
        if (format.ParityMode == Parity::Odd) {
            settings.c_cflag |= static_cast<tcflag_t>(PARODD);
        }
    }
    if (format.StopBits == 2) {
        settings.c_cflag |= static_cast<tcflag_t>(CSTOPB);
    }
    // A read with nothing waiting may thus return 0, which alone does not mean a hangup.
    // SerialPort::Discard takes 0 for one only after poll has called the line readable.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, *constant) != 0 || ::cfsetospeed(&settings, *constant) != 0) {
        throw fail("setting the speed");
    }
    if (::tcsetattr(FDescriptor, TCSANOW, &settings) != 0) {
        throw fail("applying raw mode");
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (Control(FDescriptor, TIOCMBIS, &lines) != 0 && !Tolerated(errno)) {
        throw fail("raising DTR and RTS");
    }
    // After the new settings are in force, so that bytes received under the old speed or format
    // are dropped too.
    if (::tcflush(FDescriptor, TCIOFLUSH) != 0 && !Tolerated(errno)) {
        throw fail("flushing");
    }
    // Bytes received are handed on at once rather than at the driver's next tick; a driver
    // that does not take the flag is fine as it is.
    serial_struct serial{};
    if (Control(FDescriptor, TIOCGSERIAL, &serial) == 0 &&
        (static_cast<unsigned>(serial.flags) & ASYNC_LOW_LATENCY) == 0) {
        serial.flags = static_cast<int>(static_cast<unsigned>(serial.flags) | ASYNC_LOW_LATENCY);
        Control(FDescriptor, TIOCSSERIAL, &serial);
    }
}

void SerialLine::SetRs485(const Rs485Settings& settings) {
    if (!IsOpen()) {
        throw EPortError(
            "cannot set RS-485 mode on a serial line that is not open; open it first by "
            "constructing it with the device's path");
    }
    serial_rs485 before{};
    if (Control(FDescriptor, TIOCGRS485, &before) != 0) {
        before = serial_rs485{};  // unknown: restored as off
    }
    serial_rs485 wanted{};
    wanted.flags =
        SER_RS485_ENABLED | (settings.RtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND);
    wanted.delay_rts_before_send = settings.DelayBeforeMs;
    wanted.delay_rts_after_send = settings.DelayAfterMs;
    // The earlier mode is stored only after this succeeds, so a refused switch leaves Close
    // nothing to restore. ENOTTY and EINVAL get their own message because they mean the driver
    // lacks the mode, not that the device is gone.
    if (Control(FDescriptor, TIOCSRS485, &wanted) != 0) {
        const int error = errno;
        if (Tolerated(error)) {
            throw EPortError("serial device " + FPath +
                             " cannot switch to RS-485 mode (TIOCSRS485: " + ErrnoText(error) +
                             "): its driver has no RS-485 direction control; use a port or "
                             "adapter whose driver has it (as an embedded board's UART may), or "
                             "remove rs485 from the line's settings if the adapter switches "
                             "direction on its own");
        }
        throw EPortError("cannot set RS-485 mode on serial device " + FPath + ": " +
                         ErrnoText(error) +
                         "; check that the device is a serial line that is still connected");
    }
    std::memcpy(FRs485Original.data(), &before, sizeof before);
    FRs485Changed = true;
}

// Every step needs the descriptor, so the close comes last, and results are ignored so that a
// vanished device still gets its lock and table entry released.
void SerialLine::Close() noexcept {
    if (FDescriptor < 0) {
        return;
    }
    if (FRs485Changed) {
        serial_rs485 before{};
        std::memcpy(&before, FRs485Original.data(), sizeof before);
        Control(FDescriptor, TIOCSRS485, &before);
        FRs485Changed = false;
    }
    // A UART's close waits up to its closing time (30 s by default) for unsent output:
    // there is none after the flush, and closing_wait "none" makes sure (pseudo-terminals
    // and USB adapters refuse TIOCGSERIAL; that is fine).
    ::tcflush(FDescriptor, TCOFLUSH);
    serial_struct serial{};
    if (Control(FDescriptor, TIOCGSERIAL, &serial) == 0 &&
        serial.closing_wait != ASYNC_CLOSING_WAIT_NONE) {
        serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
        Control(FDescriptor, TIOCSSERIAL, &serial);
    }
    ::tcsetattr(FDescriptor, TCSANOW, &FOriginal);
    Control(FDescriptor, TIOCNXCL);
    FLock.Release();  // before the close, so that no other program sees our lock file unlocked
    // Before the close: once the descriptor number is free, another open may reuse it, and a
    // signal restore would then change a stranger's descriptor.
    LeaveRestorableLine(FRestoreEntry);
    FRestoreEntry = -1;
    ::close(FDescriptor);  // not retried on EINTR: Linux has released the descriptor
    FDescriptor = -1;
}

}  // namespace trivex::serial
