// How the trivex command fails: every failure a person sees says what failed and what to
// try, and maps to an exit code.
#pragma once

#include <stdexcept>
#include <string>

namespace trivex::cli {

enum class ExitCode : int {
    Success = 0,
    Failure = 1,  // a dispenser, the line, the device or the library failed
    Usage = 2,    // the command line is wrong: nothing was asked of a dispenser
};

class CliError : public std::runtime_error {
public:
    CliError(ExitCode code, const std::string& message)
        : std::runtime_error(message), FCode(code) {}
    [[nodiscard]] ExitCode Code() const noexcept { return FCode; }

private:
    ExitCode FCode;
};

[[noreturn]] inline void Fail(const std::string& message) {
    throw CliError(ExitCode::Failure, message);
}
[[noreturn]] inline void UsageError(const std::string& message) {
    throw CliError(ExitCode::Usage, message);
}

}  // namespace trivex::cli
