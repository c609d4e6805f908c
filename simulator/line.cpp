/*
 * Opens the terminal the simulator talks through, either a new pseudo-terminal or an existing
 * device, and puts it in raw mode. Both ways close what was open before and return 0 or an errno
 * value. Failures pass through Fail, which notes the step and closes whatever had been opened.
 */
#include "simulator/line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace trivex::sim {
namespace {

speed_t SpeedCode(unsigned baud) noexcept {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            // An unlisted rate is not an error; it runs at 2400.
            return B2400;
    }
}

}  // namespace

int MakeRaw(int fd, unsigned baud) noexcept {
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        return errno;
    }
    ::cfmakeraw(&settings);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    settings.c_cflag |= CLOCAL | CREAD;
    // A blocking read returns as soon as one byte is there, with no timer.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, SpeedCode(baud));
    ::cfsetospeed(&settings, SpeedCode(baud));
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        return errno;
    }
    return 0;
}

int Line::Fail(const char* step) noexcept {
    // Saved before Close, which may change errno. EIO stands in for 0, so a failure is never
    // returned as success.
    const int error = errno != 0 ? errno : EIO;
    FStep = step;
    Close();
    return error;
}

int Line::OpenPseudoTerminal(unsigned baud) {
    Close();
    FFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FFd < 0) {
        return Fail("posix_openpt");
    }
    if (::grantpt(FFd) != 0) {
        return Fail("grantpt");
    }
    if (::unlockpt(FFd) != 0) {
        return Fail("unlockpt");
    }
    std::array<char, 128> name{};
    if (::ptsname_r(FFd, name.data(), name.size()) != 0) {
        return Fail("ptsname_r");
    }
    FTerminal = name.data();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    FHolder = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // This slave descriptor is never used for traffic but stays open: on Linux, reads on the
    // master fail with EIO once no slave is open, as when a host closes its port.
    if (FHolder < 0) {
        return Fail("open of the pseudo-terminal slave");
    }
    if (const int error = MakeRaw(FHolder, baud); error != 0) {
        // MakeRaw returns its error, while Fail reads errno.
        errno = error;
        return Fail("tcsetattr on the pseudo-terminal slave");
    }
    const int flags = ::fcntl(FFd, F_GETFL);  // NOLINT(cppcoreguidelines-pro-type-vararg)
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    if (flags < 0 || ::fcntl(FFd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return Fail("fcntl O_NONBLOCK on the master");
    }
    return 0;
}

int Line::OpenDevice(const std::string& path, unsigned baud) {
    Close();
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    FFd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (FFd < 0) {
        return Fail("open of the tty");
    }
    if (const int error = MakeRaw(FFd, baud); error != 0) {
        errno = error;
        return Fail("tcsetattr on the tty");
    }
    FTerminal = path;
    return 0;
}

// May be called repeatedly, since closed descriptors are set to -1. FStep is kept, so the failed
// step can still be read.
void Line::Close() noexcept {
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
    if (FHolder >= 0) {
        ::close(FHolder);
        FHolder = -1;
    }
    FTerminal.clear();
}

}  // namespace trivex::sim
