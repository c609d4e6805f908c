// One owner per serial line. A program that opens a line through SerialLine (and so through
// SerialPort: trivex and trivexd alike) holds two locks on it until it closes the line:
//
//  - flock(LOCK_EX | LOCK_NB) on the open descriptor: kernel-kept, released when the
//    descriptor closes (even if the program is killed), and binding on root too (TIOCEXCL,
//    which the line also sets, does not stop root);
//  - a lock file in the form other serial tools read and write: /run/lock/LCK..<name>, where
//    <name> is the device's path below /dev after symlinks are resolved, with '/' turned
//    into '_' (/dev/ttyUSB0 -> LCK..ttyUSB0, /dev/pts/3 -> LCK..pts_3, which no tty name can
//    clash with), holding the holder's PID as 10 right-aligned decimal characters and a
//    newline. A lock file whose PID is no longer alive (or that holds no PID) is stale: it
//    is replaced. When the lock directory cannot be written (missing, read-only, no
//    permission) the line is held by flock alone and LineLock::Warning says why.
//
// A line held by someone else is refused with EPortError, cause PortErrorCause::LineBusy,
// the holder in Holder() when known, and a message such as
//   "serial line /dev/ttyUSB0 is busy: held by PID 4242 (minicom); stop that program or
//    choose another line"
//
// Typical use by a program that only wants to say who holds a line, without opening it:
//   if (auto holder = serial::FindLineHolder("/dev/ttyUSB0")) { ... holder->Pid ... }
#pragma once

#include <optional>
#include <string>

#include "serial/errors.h"

namespace trivex::serial {

inline constexpr const char* kLockDirectory = "/run/lock";

// The device's path with symlinks resolved when it exists; made absolute and normal otherwise.
[[nodiscard]] std::string ResolvedDevicePath(const std::string& device);

// The lock file's path for a device (symlinks resolved when the device exists; the path
// as given otherwise).
[[nodiscard]] std::string LockFilePath(const std::string& device,
                                       const std::string& lockDirectory = kLockDirectory);

// The live holder named by the device's lock file, or nothing (no lock file, a stale one,
// or one that cannot be read). Opens neither the device nor anything else for writing.
[[nodiscard]] std::optional<LineHolder> FindLineHolder(
    const std::string& device, const std::string& lockDirectory = kLockDirectory);

// The program name of a live process (/proc/PID/comm without its newline); empty when it
// cannot be read.
[[nodiscard]] std::string ProgramName(pid_t pid);

// Both locks on one open line. Move-only; releasing removes the lock file (when it still
// holds this process's PID) and drops the flock. Not thread-safe.
class LineLock {
public:
    LineLock() noexcept = default;
    // Takes both locks for the device at path, open as descriptor fd (which must stay open
    // while the lock is held; closing it drops the flock). Raises EPortError with cause
    // LineBusy when another open description of the device holds the flock or a live
    // process other than this one holds the lock file; nothing is held then.
    LineLock(int fd, const std::string& path, const std::string& lockDirectory = kLockDirectory);
    ~LineLock();
    LineLock(const LineLock&) = delete;
    LineLock& operator=(const LineLock&) = delete;
    LineLock(LineLock&& other) noexcept;
    LineLock& operator=(LineLock&& other) noexcept;

    // Removes the lock file (if it is still this process's) and unlocks the descriptor.
    // Call it before closing the descriptor. Idempotent.
    void Release() noexcept;

    [[nodiscard]] bool Held() const noexcept { return FDescriptor >= 0; }
    // The lock file written, or empty when none could be (see Warning).
    [[nodiscard]] const std::string& LockFile() const noexcept { return FLockFile; }
    // Empty, or why no lock file was written (the line is then held by flock alone).
    [[nodiscard]] const std::string& Warning() const noexcept { return FWarning; }

private:
    int FDescriptor = -1;
    std::string FLockFile;
    std::string FWarning;
};

}  // namespace trivex::serial
