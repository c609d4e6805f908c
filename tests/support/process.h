// Programs run by a test as child processes, their standard streams on pipes: run to the end
// with a deadline (RunProcess), or kept running beside the test (Child) while it waits on
// what they print, writes to their input and signals them. The test owns every child: a
// child still running at the deadline or when its Child goes is killed (by its pid) and
// reaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace trivex::testing {

struct ProcessResult {
    int ExitCode = -1;      // the exit status; -1 when it did not exit normally
    int Signal = 0;         // the signal that ended it, 0 when it exited
    bool TimedOut = false;  // killed at the deadline
    std::string Out;
    std::string Err;
};

// A child process that runs while the test goes on. Standard output and standard error are
// read together, so that a child never blocks on a full pipe the test is not looking at.
class Child {
public:
    // Standard input stays open (a pipe) until CloseInput() or the end of the child.
    Child(const std::string& program, const std::vector<std::string>& arguments);
    // Kills a child still running and reaps it.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&&) = delete;
    Child& operator=(Child&&) = delete;

    [[nodiscard]] pid_t Pid() const noexcept { return FPid; }

    // The next line of standard output that contains `text`, skipping the lines before it;
    // nothing when the output ends or the deadline passes first.
    std::optional<std::string> WaitForLine(
        const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Reads standard error until it holds the text (true), or the child closed it or the
    // deadline passed (false).
    bool WaitForError(const std::string& text, std::chrono::milliseconds timeout);

    // On standard input: the text as it is, or a line. False when it was not all written
    // (the child has gone, or its input was closed).
    bool Write(const std::string& text) const;  // NOLINT(modernize-use-nodiscard)
    bool Send(const std::string& line) const;   // NOLINT(modernize-use-nodiscard)
    void CloseInput();                          // standard input at its end
    void Signal(int signal) const;              // SIGKILL: no clean-up at all

    // Reads what is left of its output, waits for it to end (killed at the deadline) and
    // reaps it: all it wrote, its exit status and the signal that ended it.
    ProcessResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Finish() as one code: the exit status, or 128 + the signal that ended it.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // Waits for the child to end by itself, reading its output meanwhile: the code Wait()
    // gives, or nothing when it still runs at the deadline (it is left running then).
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

    // Standard output so far, and standard error so far (read up to now).
    [[nodiscard]] const std::string& Output() const noexcept { return FResult.Out; }
    [[nodiscard]] const std::string& Errors();

private:
    // Reads whatever either stream has within the timeout (0: only what is there now);
    // false when nothing came.
    bool ReadSome(std::chrono::milliseconds timeout);
    void Reaped(int status);
    [[nodiscard]] int Code() const;
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    int FErr = -1;
    std::size_t FConsumed = 0;  // the part of Out that WaitForLine has looked at
    bool FReaped = false;
    ProcessResult FResult;
};

// Runs a program to its end, `input` on its standard input (small inputs only: they must fit
// the pipe). `pid`, when given, receives the child's process id once it runs (for a test that
// signals it from another thread).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120),
                         const std::string& input = {}, std::atomic<pid_t>* pid = nullptr);

// Lines of text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

}  // namespace trivex::testing
