// A program running beside the test: standard input and output on pipes, read line by line
// against a deadline. The test owns it: the destructor kills it (by its pid) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trivex::station::testing {

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& arguments);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&&) = delete;
    Child& operator=(Child&&) = delete;

    // The next line of standard output that contains `text`, skipping others; nothing when
    // the output ends or the deadline passes first.
    std::optional<std::string> WaitForLine(
        const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void Send(const std::string& line) const;  // a line on its standard input
    void Kill(int signal) const;               // signals it (SIGKILL: no clean-up at all)
    int Wait();                                // reaps it: its exit code, or 128 + the signal
    [[nodiscard]] pid_t Pid() const noexcept { return FPid; }
    [[nodiscard]] const std::string& Output() const noexcept { return FOut; }
    [[nodiscard]] std::string Errors();  // standard error so far (drained)

private:
    static bool ReadMore(int fd, std::string& into, std::chrono::milliseconds timeout);
    pid_t FPid = -1;
    int FIn = -1, FOutFd = -1, FErrFd = -1;
    std::string FOut, FErr;
    std::size_t FConsumed = 0;
    bool FReaped = false;
    int FStatus = 0;
};

}  // namespace trivex::station::testing
