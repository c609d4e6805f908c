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

// Lines of text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

}  // namespace trivex::cli::testing
