/*
 * Starts a program with its three standard streams on pipes and polls before each read, so that a
 * silent child can't hold WaitForLine past its deadline. Standard output gathers in FOut, and
 * WaitForLine moves FConsumed forward through it, so a line passed over is not offered again.
 * Standard error stays in its pipe until Errors is called; after Wait the child can add nothing
 * more to it. Wait records the reaping, and the destructor then leaves the pid alone.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;  // NOLINT(readability-redundant-declaration): unistd.h declares it only with
                        // _GNU_SOURCE

namespace trivex::station::testing {

Child::Child(const std::string& program, const std::vector<std::string>& arguments) {
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    // Close-on-exec keeps these ends out of other programs the test starts; the child gets only
    // the dup2 copies, which don't carry the flag.
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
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
    // argv points into the strings of words, so words must not change before the spawn.
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The child's ends are closed next: while the parent held a copy of out[1], the end of the
    // output would never show.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    FIn = in[1];
    FOutFd = out[0];
    FErrFd = err[0];
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) {
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(spawned));
    }
}

Child::~Child() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (!FReaped && FPid > 0) {
        ::kill(FPid, SIGKILL);
        (void)Wait();
    }
    for (const int fd : {FIn, FOutFd, FErrFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// True means it is worth calling again: bytes were appended, or a signal cut the poll short. False
// covers a timeout, the end of the stream and an error alike.
bool Child::ReadMore(int fd, std::string& into, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
        return ready < 0 && errno == EINTR;
    }
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) {
        return false;
    }
    into.append(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

std::optional<std::string> Child::WaitForLine(const std::string& text,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::size_t end = 0;
        // Only whole lines count: after "ab\ncd" the line "ab" is taken, FConsumed is 3, and "cd"
        // waits for its newline.
        while ((end = FOut.find('\n', FConsumed)) != std::string::npos) {
            std::string line = FOut.substr(FConsumed, end - FConsumed);
            FConsumed = end + 1;
            if (line.find(text) != std::string::npos) {
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadMore(FOutFd, FOut, left)) {
            if (left.count() <= 0) {
                return std::nullopt;
            }
            // Output ended (or a signal): give up once the deadline passes.
            pollfd p{FOutFd, POLLIN, 0};
            // POLLHUP together with POLLIN means that the writer has gone but bytes remain, so the
            // loop reads on.
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0) {
                return std::nullopt;
            }
        }
    }
}

void Child::Send(const std::string& line) const {
    const std::string text = line + "\n";
    const auto written = ::write(FIn, text.data(), text.size());
    (void)written;  // a child that has gone away is noticed by what it no longer prints
}

void Child::Kill(int signal) const { ::kill(FPid, signal); }

int Child::Wait() {
    if (!FReaped) {
        while (::waitpid(FPid, &FStatus, 0) < 0 && errno == EINTR) {
        }
        FReaped = true;
    }
    if (WIFEXITED(FStatus)) {
        return WEXITSTATUS(FStatus);
    }
    // A child ended by SIGKILL (9) gives 137.
    return WIFSIGNALED(FStatus) ? 128 + WTERMSIG(FStatus) : -1;
}

std::string Child::Errors() {
    // A zero timeout takes what is there now without waiting; FErr keeps the text of earlier calls
    // too.
    while (ReadMore(FErrFd, FErr, std::chrono::milliseconds(0))) {
    }
    return FErr;
}

}  // namespace trivex::station::testing
