/*
 * Claims a serial device for one holder in two ways: an flock on the caller's open descriptor,
 * then a lock file holding the PID, for programs that look only for such files. The flock comes
 * first and is required; a lock file that cannot be made leaves only a warning, but one that names
 * another live process gives the flock back and throws. Releasing goes the other way round, file
 * first and flock last. The rest finds out who holds a busy line, from the lock file or from
 * /proc, so that the error can name it.
 */
#include "serial/line_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace trivex::serial {
namespace {

namespace fs = std::filesystem;

// /dev/ttyUSB0 -> ttyUSB0, /dev/pts/3 -> pts_3: a tty's name has no '_' after "pts", so
// the name of a pseudo-terminal's lock cannot be another device's.
std::string LockName(const std::string& resolved) {
    std::string name = resolved;
    constexpr std::string_view kDev = "/dev/";
    if (name.starts_with(kDev)) {
        name.erase(0, kDev.size());
    } else {
        // A path outside /dev keeps its directories in the name: /run/x/tty0 becomes run_x_tty0.
        while (name.starts_with('/')) {
            name.erase(0, 1);
        }
    }
    // A slash left in the name would make the lock file's path point into a subdirectory.
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    return name;
}

// Retries when a signal interrupts the open. O_CLOEXEC keeps the descriptor from programs this
// process starts; mode counts only with O_CREAT.
int OpenFile(const std::string& path, int flags, mode_t mode = 0) noexcept {
    int fd = -1;
    do {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open's mode argument
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether the process is one of the kernel's own threads (PF_KTHREAD in the flags of
// /proc/PID/stat, the ninth field, the seventh after the name in parentheses).
bool KernelThread(pid_t pid) noexcept {
    const int fd = OpenFile("/proc/" + std::to_string(pid) + "/stat", O_RDONLY);
    if (fd < 0) {
        // Each failure here answers false, so a process that cannot be examined still counts as a
        // possible holder.
        return false;
    }
    std::array<char, 512> text{};
    const ssize_t got = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (got <= 0) {
        return false;
    }
    const std::string_view stat(text.data(), static_cast<std::size_t>(got));
    // The name may itself contain blanks and parentheses, so fields are counted from the last ')'.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos) {
        return false;
    }
    std::size_t at = nameEnd + 1;
    // Each round steps over one field. With "42 (a) b) S 2 0 0 0 -1 2129984" six rounds pass S to
    // -1, and the number read next is 2129984 (0x208040), which has the 0x00200000 bit set: a
    // kernel thread.
    for (int field = 3; field < 9; ++field) {  // the state, ppid, pgrp, session, tty, tpgid
        at = stat.find_first_not_of(' ', at);
        at = at == std::string_view::npos ? at : stat.find(' ', at);
        if (at == std::string_view::npos) {
            return false;
        }
    }
    at = stat.find_first_not_of(' ', at);
    unsigned long flags = 0;
    if (at == std::string_view::npos ||
        std::from_chars(stat.data() + at, stat.data() + stat.size(), flags).ec != std::errc()) {
        return false;
    }
    constexpr unsigned long kKernelThread = 0x00200000UL;  // PF_KTHREAD
    return (flags & kKernelThread) != 0;
}

// Whether a lock file's PID is a process that may hold the line: one that is alive and not a
// kernel thread (the PID of a holder long gone, given again to one of the kernel's threads).
bool Alive(pid_t pid) noexcept {
    // Signal 0 only tests for existence, and EPERM means the process exists but belongs to another
    // user. The test for pid > 0 must come first, as kill takes 0 and negative numbers for process
    // groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM) && !KernelThread(pid);
}

// The PID in a lock file (ASCII decimal, leading blanks allowed), or 0 when there is no
// readable file or no number in it.
pid_t ReadLockPid(const std::string& lockFile) noexcept {
    const int fd = OpenFile(lockFile, O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    std::array<char, 64> text{};
    const ssize_t got = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    if (got <= 0) {
        return 0;
    }
    const char* begin = text.data();
    const char* end = text.data() + got;
    // from_chars does not skip blanks itself, and LockContent pads the number with them.
    while (begin < end && (*begin == ' ' || *begin == '\t')) {
        ++begin;
    }
    pid_t pid = 0;
    const auto parsed = std::from_chars(begin, end, pid);
    // The 0 returned here fails Alive, so a file without a usable number counts as stale.
    if (parsed.ec != std::errc{} || pid <= 0) {
        return 0;
    }
    return pid;
}

// The PID is right-aligned in ten columns with a newline after it, 11 bytes in all: 1234 gets six
// blanks in front.
std::string LockContent(pid_t pid) {
    std::array<char, 16> text{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the lock file's fixed format
    const int length = std::snprintf(text.data(), text.size(), "%10d\n", static_cast<int>(pid));
    return {text.data(), static_cast<std::size_t>(length)};
}

// Another process that has the device open, from /proc (for a holder that keeps no lock
// file); nothing when none can be seen.
std::optional<LineHolder> ProcessWithDeviceOpen(const std::string& resolved) {
    std::error_code error;
    const pid_t self = ::getpid();
    for (fs::directory_iterator process("/proc", error), end; !error && process != end;
         process.increment(error)) {
        const std::string name = process->path().filename().string();
        pid_t pid = 0;
        const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Only names that are numbers to the last character are processes. This process is passed
        // over because it has the device open itself, through the descriptor being locked.
        if (parsed.ec != std::errc{} || parsed.ptr != name.data() + name.size() || pid == self) {
            continue;
        }
        // A separate error code, so a process whose descriptors may not be read, or that has just
        // ended, does not stop the outer search.
        std::error_code fdError;
        for (fs::directory_iterator fd(process->path() / "fd", fdError), fdEnd;
             !fdError && fd != fdEnd; fd.increment(fdError)) {
            std::error_code linkError;
            // The link shows the path of the opened file, so the caller must pass a resolved path,
            // not a symbolic link to the device.
            if (fs::read_symlink(fd->path(), linkError).string() == resolved && !linkError) {
                return LineHolder{pid, ProgramName(pid)};
            }
        }
    }
    return std::nullopt;
}

std::string NoLockFile(const std::string& where, int error, const std::string& path) {
    std::string text = "no lock file in ";
    text += where;
    text += " (";
    text += std::strerror(error);
    text += "): serial line ";
    text += path;
    text += " is held by flock alone, which programs that look only for lock files do not see";
    return text;
}

EPortError Busy(const std::string& path, const std::optional<LineHolder>& holder) {
    std::string who = "another program (its process could not be found)";
    // The holder can be this process: flock also conflicts between two separate opens of the
    // device within one program.
    if (holder) {
        who = "PID " + std::to_string(holder->Pid) + " (" +
              (holder->Program.empty() ? std::string("program name unknown") : holder->Program) +
              (holder->Pid == ::getpid() ? ", this program itself" : "") + ")";
    }
    return EPortError("serial line " + path + " is busy: held by " + who +
                          "; stop that program or choose another line",
                      PortErrorCause::LineBusy, holder);
}

}  // namespace

// Follows symbolic links, so every alias of a device leads to the same lock file. When the device
// does not exist, the path is only made absolute and tidied as text.
std::string ResolvedDevicePath(const std::string& device) {
    std::error_code error;
    const fs::path canonical = fs::canonical(device, error);
    if (!error) {
        return canonical.string();
    }
    return fs::absolute(device, error).lexically_normal().string();
}

std::string LockFilePath(const std::string& device, const std::string& lockDirectory) {
    return lockDirectory + "/LCK.." + LockName(ResolvedDevicePath(device));
}

// Looks at the lock file only: a line held by flock alone gives nothing here.
std::optional<LineHolder> FindLineHolder(const std::string& device,
                                         const std::string& lockDirectory) {
    const pid_t pid = ReadLockPid(LockFilePath(device, lockDirectory));
    if (!Alive(pid)) {
        return std::nullopt;
    }
    return LineHolder{pid, ProgramName(pid)};
}

std::string ProgramName(pid_t pid) {
    const int fd = OpenFile("/proc/" + std::to_string(pid) + "/comm", O_RDONLY);
    if (fd < 0) {
        return {};
    }
    std::array<char, 64> text{};
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (got <= 0) {
        return {};
    }
    std::string name(text.data(), static_cast<std::size_t>(got));
    // The kernel ends the name with a newline, which would otherwise show up in messages.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) {
        name.pop_back();
    }
    return name;
}

LineLock::LineLock(int fd, const std::string& path, const std::string& lockDirectory) {
    int locked = -1;
    do {
        // LOCK_NB makes a held line fail at once instead of waiting for its holder.
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Saved because the searches below make system calls that change errno.
        const int error = errno;
        if (error == EWOULDBLOCK) {
            auto holder = FindLineHolder(path, lockDirectory);
            if (!holder) {
                holder = ProcessWithDeviceOpen(ResolvedDevicePath(path));
            }
            throw Busy(path, holder);
        }
        throw EPortError("cannot lock serial line " + path + ": " + std::strerror(error) +
                         "; check that the path names a serial device");
    }
    // Set only once the flock is held, so Release never unlocks a descriptor that was not locked
    // here. The descriptor is not closed by Release; it has to stay open until then.
    FDescriptor = fd;

    const std::string lockFile = LockFilePath(path, lockDirectory);
    const pid_t self = ::getpid();
    const std::string content = LockContent(self);
    // The PID keeps processes from sharing a temporary file, for example LTMP.LCK..ttyUSB0.1234.
    const std::string temporary = lockDirectory + "/LTMP." +
                                  lockFile.substr(lockFile.rfind('/') + 1) + "." +
                                  std::to_string(self);
    // Written whole under a temporary name, then linked in: a reader never sees a lock file
    // without its PID. A few rounds, for stale files removed meanwhile.
    for (int round = 0; round < 4 && FLockFile.empty(); ++round) {
        ::unlink(temporary.c_str());
        // O_EXCL refuses an existing name, hence the unlink just before, which clears what an
        // earlier process with this PID may have left. Mode 0644 allows other users to read the
        // PID.
        const int tmp = OpenFile(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (tmp < 0) {
            FWarning = NoLockFile(lockDirectory, errno, path);
            return;
        }
        const bool written =
            ::write(tmp, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(tmp);
        // link fails with EEXIST when the name is taken, where rename would silently replace
        // another holder's file.
        const bool linked = written && ::link(temporary.c_str(), lockFile.c_str()) == 0;
        const int linkError = errno;
        ::unlink(temporary.c_str());
        if (linked) {
            FLockFile = lockFile;
            break;
        }
        if (!written || linkError != EEXIST) {
            FWarning = NoLockFile(lockFile, linkError, path);
            return;
        }
        const pid_t holder = ReadLockPid(lockFile);
        // Must be tested before Alive, which would report this very process as a foreign holder.
        if (holder == self) {
            FLockFile = lockFile;  // written by this process for this line
            break;
        }
        if (Alive(holder)) {
            // A constructor that throws gets no destructor call, so the flock has to be given back
            // by hand.
            Release();
            throw Busy(path, LineHolder{holder, ProgramName(holder)});
        }
        ::unlink(lockFile.c_str());  // stale: its holder is gone
    }
    // Four rounds each found a stale file and removed it, yet none got its own linked in.
    if (FLockFile.empty()) {
        FWarning = "lock file " + lockFile + " kept coming back: serial line " + path +
                   " is held by flock alone";
    }
}

LineLock::~LineLock() { Release(); }

LineLock::LineLock(LineLock&& other) noexcept
    : FDescriptor(std::exchange(other.FDescriptor, -1)),
      FLockFile(std::move(other.FLockFile)),
      FWarning(std::move(other.FWarning)) {
    // A moved-from string may keep its text; cleared, the source cannot remove the file that now
    // belongs to this object.
    other.FLockFile.clear();
}

LineLock& LineLock::operator=(LineLock&& other) noexcept {
    // Without this test a self-move would release the lock it is meant to keep.
    if (this != &other) {
        Release();
        FDescriptor = std::exchange(other.FDescriptor, -1);
        FLockFile = std::move(other.FLockFile);
        FWarning = std::move(other.FWarning);
        other.FLockFile.clear();
    }
    return *this;
}

// Can be called repeatedly, since each part is marked as gone once undone. The file goes while the
// flock is still held, before another LineLock can take the line and write its own.
void LineLock::Release() noexcept {
    if (!FLockFile.empty()) {
        // Removes the file only while it still names this process; another program may have
        // replaced it.
        if (ReadLockPid(FLockFile) == ::getpid()) {
            ::unlink(FLockFile.c_str());
        }
        FLockFile.clear();
    }
    if (FDescriptor >= 0) {
        ::flock(FDescriptor, LOCK_UN);
        FDescriptor = -1;
    }
}

}  // namespace trivex::serial
