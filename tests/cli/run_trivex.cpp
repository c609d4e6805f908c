/*
 * Puts --library and the library's path ahead of a test's own arguments and runs the trivex
 * program with them through RunProcess, with nothing on its standard input.
 */
#include "run_trivex.h"

namespace trivex::cli::testing {

std::vector<std::string> TrivexArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--library", TRIVEX_LIBRARY};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

ProcessResult RunTrivex(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds timeout, std::atomic<pid_t>* pid) {
    return RunProcess(TRIVEX_PROGRAM, TrivexArguments(arguments), timeout, {}, pid);
}

}  // namespace trivex::cli::testing
