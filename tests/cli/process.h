// Runs a program as a child process with its standard streams on pipes, and waits for it
// with a deadline (a child still running then is killed and reported).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace trivex::cli::testing {

struct ProcessResult {
    int ExitCode = -1;      // the exit status; -1 when it did not exit normally
    bool TimedOut = false;  // killed at the deadline
    std::string Out;
    std::string Err;
};

// 'pid', when given, receives the child's process id once it runs (for a test that signals it
// from another thread; the child is waited for before this returns).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120),
                         const std::string& input = {}, std::atomic<pid_t>* pid = nullptr);

// The trivex program built with this tree, given --library for the library built with it.
ProcessResult RunTrivex(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds timeout = std::chrono::seconds(120),
                        std::atomic<pid_t>* pid = nullptr);

// A child process that runs while the test goes on: its standard error can be waited on for
// a text (the event that says it is ready), then it is signalled or waited for.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments);
    // Kills a child still running and waits for it.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&&) = delete;
    Child& operator=(Child&&) = delete;

    [[nodiscard]] pid_t Pid() const noexcept { return FPid; }
    // Reads standard error until it holds the text (true) or the child ended or the
    // limit passed (false).
    bool WaitForError(const std::string& text, std::chrono::milliseconds limit);
    void Signal(int signal) const;
    // Waits for the child to end (killed at the limit) and returns everything it wrote.
    ProcessResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(120));

private:
    void ReadSome(int timeoutMs);
    pid_t FPid = -1;
    int FOut = -1;
    int FErr = -1;
    bool FDone = false;
    ProcessResult FResult;
};

// trivex built with this tree, with --library for its library, as a Child.
std::vector<std::string> TrivexArguments(const std::vector<std::string>& arguments);

// Lines of text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

}  // namespace trivex::cli::testing
