/*
 * Starts a program with its three standard streams on pipes, gathers what it prints, and turns its
 * end into an exit code or a signal. ReadSome does the reading and appends to one shared result,
 * which the waiting methods search or return, so text read while waiting for one thing stays there
 * for the next. The end is recorded once, in Reaped, and the FReaped flag then keeps later calls
 * from signalling or waiting for that process id again. RunProcess is the one-shot path: start,
 * write the input, close it, finish.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with
                        // _GNU_SOURCE

namespace trivex::testing {
namespace {

// The cast cuts toward zero, so 0.9 ms left counts as 0 and callers treat the deadline as passed.
std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
}

// Setting the descriptor to -1 makes a second close do nothing; otherwise it could hit an
// unrelated file that had been given the same number.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& arguments) {
    // The -1 values let the failure path below close just the pipes that were made.
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    // With O_CLOEXEC the child keeps only the copies made by dup2. If it inherited the write end
    // of its own input, it would never see that input end.
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
        // Saved first, because the close calls below may change errno.
        const int error = errno;
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(error));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // These pointers lead into the strings of `words`, which must stay unchanged until posix_spawn
    // has returned.
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The child's ends are closed here: while the parent held a write end of the output pipes,
    // reading them would never reach the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    FIn = in[1];
    FOut = out[0];
    FErr = err[0];
    // posix_spawn returns its error number instead of setting errno. The destructor does not run
    // after a throwing constructor, so the pipes are closed here.
    if (spawned != 0) {
        FReaped = true;
        for (int* fd : {&FIn, &FOut, &FErr}) {
            CloseFd(*fd);
        }
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(spawned));
    }
}

Child::~Child() {
    if (!FReaped && FPid > 0) {
        ::kill(FPid, SIGKILL);
        (void)Finish(std::chrono::seconds(10));
    }
    for (int* fd : {&FIn, &FOut, &FErr}) {
        CloseFd(*fd);
    }
}

bool Child::ReadSome(std::chrono::milliseconds timeout) {
    // The pause keeps callers that loop on this method, such as WaitForExit, from spinning once
    // both streams are closed.
    if (FOut < 0 && FErr < 0) {
        ::poll(nullptr, 0, static_cast<int>(timeout.count()));  // nothing left to read: a pause
        return false;
    }
    // poll ignores entries with a negative descriptor, so a closed stream can keep its place in
    // the array.
    std::array<pollfd, 2> fds{pollfd{FOut, POLLIN, 0}, pollfd{FErr, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (ready <= 0) {
        return false;
    }
    std::array<std::string*, 2> sinks{&FResult.Out, &FResult.Err};
    std::array<int*, 2> owned{&FOut, &FErr};
    bool got = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // Any event leads to a read, a hang-up without data too: that read returns 0 and closes
        // the stream.
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t read = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (read > 0) {
            sinks[i]->append(buffer.data(), static_cast<std::size_t>(read));
            got = true;
        } else if (read == 0 || errno != EINTR) {
            CloseFd(*owned[i]);  // the end of that stream
            // An end counts as progress, so loops that drain until false go round again for the
            // other stream.
            got = true;
        }
    }
    return got;
}

std::optional<std::string> Child::WaitForLine(const std::string& text,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::size_t end = 0;
        // Only lines ended by a newline are examined. With Out "boot\nready 5\n" and text "ready",
        // the first round moves FConsumed to 5, the second finds the newline at 12, returns "ready
        // 5" and leaves FConsumed at 13.
        while ((end = FResult.Out.find('\n', FConsumed)) != std::string::npos) {
            std::string line = FResult.Out.substr(FConsumed, end - FConsumed);
            FConsumed = end + 1;
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        const auto left = Left(deadline);
        if (left.count() <= 0 || FOut < 0) {
            return std::nullopt;
        }
        ReadSome(left);
    }
}

// Searches all of standard error from its start, so text that came before the call matches at
// once, unlike in WaitForLine.
bool Child::WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (FResult.Err.find(text) == std::string::npos) {
        const auto left = Left(deadline);
        if (left.count() <= 0 || FErr < 0) {
            return false;
        }
        ReadSome(left);
    }
    return true;
}

bool Child::Write(const std::string& text) const {
    return FIn >= 0 && ::write(FIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool Child::Send(const std::string& line) const { return Write(line + "\n"); }

void Child::CloseInput() { CloseFd(FIn); }

void Child::Signal(int signal) const {
    if (!FReaped) {
        ::kill(FPid, signal);
    }
}

ProcessResult Child::Finish(std::chrono::milliseconds limit) {
    // A later call gets the stored result; waiting again would fail, as the process id is already
    // released.
    if (FReaped) {
        return FResult;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (FOut >= 0 || FErr >= 0) {
        const auto left = Left(deadline);
        if (left.count() <= 0) {
            FResult.TimedOut = true;
            ::kill(FPid, SIGKILL);
            break;
        }
        ReadSome(left);
    }
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    Reaped(status);
    return FResult;
}

void Child::Reaped(int status) {
    FReaped = true;
    CloseFd(FIn);
    FResult.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    FResult.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A child ended by SIGKILL (9) gives 137, as a shell would report it.
int Child::Code() const {
    if (FResult.ExitCode >= 0) {
        return FResult.ExitCode;
    }
    return FResult.Signal != 0 ? 128 + FResult.Signal : -1;
}

int Child::Wait(std::chrono::milliseconds limit) {
    (void)Finish(limit);
    return Code();
}

std::optional<int> Child::WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!FReaped) {
        int status = 0;
        // WNOHANG makes waitpid return 0 at once while the child still runs.
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            Reaped(status);
            break;
        }
        const auto left = Left(deadline);
        if (left.count() <= 0) {
            return std::nullopt;
        }
        // Its output as it comes, and a look at whether it ended every 10 ms at the least.
        ReadSome(std::min(left, std::chrono::milliseconds(10)));
    }
    // Bytes left in a pipe outlive the process that wrote them, so they can still be read after
    // the reaping.
    while (ReadSome(std::chrono::milliseconds(0))) {  // what it wrote before it ended
    }
    return Code();
}

const std::string& Child::Errors() {
    while (ReadSome(std::chrono::milliseconds(0))) {
    }
    return FResult.Err;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, const std::string& input,
                         std::atomic<pid_t>* pid) {
    Child child(program, arguments);
    if (pid != nullptr) {
        pid->store(child.Pid());
    }
    if (!input.empty()) {
        child.Write(input);
    }
    // A child that reads its input to the end would otherwise wait until the deadline.
    child.CloseInput();
    return child.Finish(timeout);
}

// "a\n\nb" gives "a", "" and "b"; a final newline adds no empty line, and empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace trivex::testing
