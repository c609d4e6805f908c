// Lines left as they were found, even when the program is killed by a signal it can catch.
//
// Every SerialLine enters its descriptor, its original terminal settings and its lock file
// in a fixed-size, process-wide table while it is open (kMaxRestorableLines at once; lines
// beyond that are still restored by their normal close, not after a signal).
// RestoreAllLinesAfterSignal() puts back each entered line's settings, drops its exclusive
// use (TIOCNXCL) and removes its lock file, using only async-signal-safe calls (tcsetattr,
// ioctl, tcflush, unlink); the flock goes with the process.
//
// How a program uses it:
//  - with handlers of its own (trivex, trivexd): call RestoreAllLinesAfterSignal() first
//    thing in the handler of every fatal signal it handles, e.g.
//        void OnSignal(int signal) {
//            trivex::serial::RestoreAllLinesAfterSignal();
//            ... the program's own handling, then ::signal(signal, SIG_DFL); ::raise(signal);
//        }
//    or from the thread that waits for signals (sigwait) before it exits;
//  - without: call InstallLineRestoringSignalHandlers() once at start. It handles SIGTERM,
//    SIGHUP, SIGINT and SIGQUIT whose disposition is SIG_DFL: restores the lines, then
//    re-raises the signal with its default action, so the process still dies of it (exit
//    status and core dump as before). Signals the program ignores or handles are left alone.
//
// What cannot be caught: SIGKILL, SIGSTOP (no handler runs), power loss and kernel panics,
// and a crash (SIGSEGV, SIGABRT ...) unless the program calls RestoreAllLinesAfterSignal()
// from its own handler of those. A killed holder's flock is released by the kernel all the
// same, and its lock file is then stale, which LineLock detects and replaces.
#pragma once

#include <termios.h>

#include <cstddef>

namespace trivex::serial {

inline constexpr std::size_t kMaxRestorableLines = 64;

// Async-signal-safe; may also be called outside a handler. Lines whose entry is being
// written or removed at that moment (by an open or close on another thread) are skipped.
void RestoreAllLinesAfterSignal() noexcept;

// See above. Not async-signal-safe; call it from the main thread before the lines are used.
void InstallLineRestoringSignalHandlers() noexcept;

// Used by SerialLine. Enter returns the entry's index, or -1 when the table is full (the
// line is then restored by its close only); lockFile may be empty, and one longer than the
// entry's 127 characters is not removed after a signal (it is left stale).
int EnterRestorableLine(int fd, const termios& original, const char* lockFile) noexcept;
void LeaveRestorableLine(int index) noexcept;

}  // namespace trivex::serial
