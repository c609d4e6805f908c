/*
 * Starts programs with posix_spawn, their standard streams on pipes, and gathers what they write
 * until both output pipes close or a deadline passes; then it reaps the child and turns its wait
 * status into an exit code. RunProcess does all of this in one call. Child splits it up: the
 * constructor spawns, WaitForError and Finish both read through ReadSome into the same stored
 * result, and Finish reaps. Output read while waiting for a text is therefore still in the final
 * result. The remaining functions build trivex's argument list and split output into lines.
 */
#include "process.h"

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

namespace trivex::cli::testing {
namespace {

// Owns both ends of a pipe; -1 marks an end already closed, so that the destructor does not close
// a number since given to another file. Copies and moves are deleted because two owners would
// close the same descriptors.
struct Pipe {
    std::array<int, 2> Fd{-1, -1};
    Pipe() {
        // Close-on-exec keeps the pipe's own descriptors out of the child, which gets just the
        // dup2 copies. Otherwise the child would hold the write end of its own standard input and
        // never see it end.
        if (::pipe2(Fd.data(), O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        }
    }
    ~Pipe() {
        for (const int fd : Fd) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe(Pipe&&) = delete;
    Pipe& operator=(Pipe&&) = delete;
    void Close(std::size_t end) {
        if (Fd[end] >= 0) {
            ::close(Fd[end]);
            Fd[end] = -1;
        }
    }
};

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, const std::string& input,
                         std::atomic<pid_t>* pidOut) {
    Pipe in;
    Pipe out;
    Pipe err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.Fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.Fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.Fd[1], STDERR_FILENO);

    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of 'words', which must stay unchanged until the spawn
    // is done. The program's path comes first, as argv[0], and a null pointer ends the array.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is made from that and not from
    // errno.
    if (spawned != 0) {
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(spawned));
    }
    if (pidOut != nullptr) {
        pidOut->store(pid);
    }
    // The parent must drop its copies of the child's ends. While it held a write end of the output
    // pipes, reading them would never reach the end and each run would last until the deadline.
    in.Close(0);
    out.Close(1);
    err.Close(1);
    if (!input.empty()) {
        // Small inputs only: they fit the pipe's buffer.
        [[maybe_unused]] const ssize_t written = ::write(in.Fd[1], input.data(), input.size());
    }
    // Closing the write end is what ends the child's standard input, also when there was no input
    // to send.
    in.Close(1);

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::array<pollfd, 2> fds{pollfd{out.Fd[0], POLLIN, 0}, pollfd{err.Fd[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.Out, &result.Err};
    // Both streams are read in one loop, so a child that fills one pipe is not left blocked while
    // the other is being waited on. An ended stream has its descriptor set to -1, which poll
    // ignores.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions of a millisecond, so 0.4 ms left counts as time up.
        if (left.count() <= 0) {
            result.TimedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report a hang-up
            // alone, and the read then returns 0 and marks the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // This only takes the stream out of the poll; the descriptor itself is closed by
                // Pipe's destructor.
                fds[i].fd = -1;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal, the kill at the deadline included, has no exit status and gives
    // -1.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ProcessResult RunTrivex(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds timeout, std::atomic<pid_t>* pid) {
    std::vector<std::string> all{"--library", TRIVEX_LIBRARY};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProcess(TRIVEX_PROGRAM, all, timeout, {}, pid);
}

Child::Child(const std::string& program, const std::vector<std::string>& arguments) {
    // Plain arrays instead of Pipe, because the read ends of the two outputs must outlive the
    // constructor.
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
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
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (const int fd : {in[0], in[1], out[1], err[1]}) {
        ::close(fd);  // standard input: at its end at once
    }
    FOut = out[0];
    FErr = err[0];
    if (spawned != 0) {
        throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(spawned));
    }
}

Child::~Child() {
    // After Finish the process id has been reaped and may belong to another process, so it must
    // not be killed again.
    if (!FDone && FPid > 0) {
        ::kill(FPid, SIGKILL);
        (void)Finish(std::chrono::seconds(10));
    }
    for (const int fd : {FOut, FErr}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Does one poll and at most one read of 4096 bytes from each stream; the callers loop and watch
// the deadline. At the end of a stream it sets FOut or FErr to -1, which is what their loops test
// for.
void Child::ReadSome(int timeoutMs) {
    std::array<pollfd, 2> fds{pollfd{FOut, POLLIN, 0}, pollfd{FErr, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&FResult.Out, &FResult.Err};
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) {
        return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (got > 0) {
            sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (i == 0 ? FOut : FErr) = -1;
        }
    }
}

bool Child::WaitForError(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The search covers everything read so far, so a text that arrived during an earlier call is
    // found without waiting. Standard output is read along with it, which keeps the child from
    // blocking on a full pipe.
    while (FResult.Err.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (FOut < 0 && FErr < 0)) {
            return false;
        }
        ReadSome(static_cast<int>(left.count()));
    }
    return true;
}

// To be called before Finish, while the process id still belongs to the child.
void Child::Signal(int signal) const { ::kill(FPid, signal); }

ProcessResult Child::Finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (FOut >= 0 || FErr >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            FResult.TimedOut = true;
            ::kill(FPid, SIGKILL);
            break;
        }
        ReadSome(static_cast<int>(left.count()));
    }
    int status = 0;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FDone = true;
    FResult.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return FResult;
}

std::vector<std::string> TrivexArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--library", TRIVEX_LIBRARY};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

// A newline at the very end adds no empty last line, but blank lines between others are kept:
// "a\n\nb" gives "a", "" and "b". Empty text gives no lines.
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

}  // namespace trivex::cli::testing
