// The trivex program built with this tree, run as a child process with --library for the
// library built with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace trivex::cli::testing {

using trivex::testing::Child;
using trivex::testing::Lines;
using trivex::testing::ProcessResult;
using trivex::testing::RunProcess;

// trivex run to its end; `pid` as for RunProcess.
ProcessResult RunTrivex(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds timeout = std::chrono::seconds(120),
                        std::atomic<pid_t>* pid = nullptr);

// The arguments for trivex built with this tree: --library for its library, then these.
std::vector<std::string> TrivexArguments(const std::vector<std::string>& arguments);

}  // namespace trivex::cli::testing
