// The trivex-sim program: its first output line, its typed commands and how it stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pty_rig.h"

namespace trivex::sim {
namespace {

using namespace std::chrono_literals;

// The program, run with pipes on its standard input and output. Killed (by its pid) if a
// test leaves it running.
class Program {
public:
    explicit Program(const std::vector<std::string>& options) {
        FArgs.reserve(options.size() + 1);
        FArgs.emplace_back(TRIVEX_SIM_PROGRAM);
        for (const auto& option : options) {
            FArgs.push_back(option);
        }
        std::array<int, 2> in{-1, -1};
        std::array<int, 2> out{-1, -1};
        std::array<int, 2> err{-1, -1};
        if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
            ::pipe2(err.data(), O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& arg : FArgs) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            FPid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        FIn = in[1];
        FOut = out[0];
        FErr = err[0];
    }
    ~Program() {
        CloseInput();
        if (FPid > 0 && !FExit) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        if (FOut >= 0) {
            ::close(FOut);
        }
        if (FErr >= 0) {
            ::close(FErr);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    Program(Program&&) = delete;
    Program& operator=(Program&&) = delete;

    [[nodiscard]] bool Started() const { return FPid > 0; }
    [[nodiscard]] pid_t Pid() const { return FPid; }

    // A test may type a command without checking that the program took it.
    bool Type(const std::string& line) const {  // NOLINT(modernize-use-nodiscard)
        const std::string text = line + "\n";
        return ::write(FIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseInput() {
        if (FIn >= 0) {
            ::close(FIn);
            FIn = -1;
        }
    }
    // The next output line, or nothing within the timeout.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto newline = FBuffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = FBuffer.substr(0, newline);
                FBuffer.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd out{FOut, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&out, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            std::array<char, 256> chunk{};
            const ssize_t got = ::read(FOut, chunk.data(), chunk.size());
            if (got <= 0) {
                return std::nullopt;
            }
            FBuffer.append(chunk.data(), static_cast<std::size_t>(got));
        }
    }
    // Everything the program wrote on standard error, once it ended (end of the pipe).
    [[nodiscard]] std::string Errors() const { return Drain(FErr); }
    // Everything it wrote on standard output that ReadLine did not take, once it ended.
    [[nodiscard]] std::string Output() const { return FBuffer + Drain(FOut); }
    // The exit status once the program ended, or nothing within the timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FExit = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

private:
    static std::string Drain(int fd) {
        std::string text;
        std::array<char, 4096> chunk{};
        pollfd in{fd, POLLIN, 0};
        while (fd >= 0 && ::poll(&in, 1, 10'000) > 0) {
            const ssize_t got = ::read(fd, chunk.data(), chunk.size());
            if (got <= 0) {
                break;
            }
            text.append(chunk.data(), static_cast<std::size_t>(got));
        }
        return text;
    }

    std::vector<std::string> FArgs;
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    int FErr = -1;
    bool FExit = false;
    std::string FBuffer;
};

bool PathExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

TEST(Program, PrintsItsLineFirstAndObeysTypedCommands) {
    Program program({"--addresses", "1,3-4"});
    ASSERT_TRUE(program.Started());
    const auto path = program.ReadLine();
    ASSERT_TRUE(path.has_value());
    std::array<char, 256> target{};
    ASSERT_GT(::readlink(path->c_str(), target.data(), target.size() - 1), 0)
        << *path << " is not a link";
    EXPECT_EQ(std::string(target.data()).rfind("/dev/pts/", 0), 0U) << target.data();

    test::PtyEnd host(*path);
    ASSERT_TRUE(host.IsOpen());
    EXPECT_EQ(host.Poll(4), (std::array<uint8_t, 3>{0x00, 0x00, 0x00}));
    ASSERT_TRUE(program.Type("lift 4 3"));
    // The event, then the command's reply (other events may come in between).
    bool event = false;
    std::optional<std::string> line;
    while ((line = program.ReadLine()) && *line != "lifted") {
        event = event || *line == "dispenser 4: nozzle 3 lifted";
    }
    EXPECT_TRUE(line.has_value()) << "no reply to the command";
    EXPECT_TRUE(event) << "no event for the lift";
    EXPECT_EQ(host.Poll(4), (std::array<uint8_t, 3>{0xDD, 0x00, '9'}));
    EXPECT_FALSE(host.Exchange(test::Request(2, 0), 300ms).has_value());  // not played

    ASSERT_TRUE(program.Type("quit"));
    EXPECT_EQ(program.WaitExit(), 0);
    EXPECT_FALSE(PathExists(*path));
}

TEST(Program, StopsAtTheEndOfItsInputOrOnSigterm) {
    {
        Program program({"--quiet"});
        ASSERT_TRUE(program.ReadLine().has_value());
        program.CloseInput();
        EXPECT_EQ(program.WaitExit(), 0);
    }
    {
        Program program({"--quiet", "--no-stdin"});
        const auto path = program.ReadLine();
        ASSERT_TRUE(path.has_value());
        program.CloseInput();  // ignored with --no-stdin
        EXPECT_FALSE(program.WaitExit(300ms).has_value());
        ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
        EXPECT_EQ(program.WaitExit(), 0);
        EXPECT_FALSE(PathExists(*path));
    }
}

struct UsageCase {
    std::vector<std::string> Args;
    std::string Mentions;  // in the message on standard error
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const auto& arg : c.Args) {
        *os << arg << ' ';
    }
}

class UsageError : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, ExitsTwoWithTheReasonAndTheWayToHelp) {
    Program program(GetParam().Args);
    ASSERT_TRUE(program.Started());
    const auto status = program.WaitExit();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 2);
    const std::string errors = program.Errors();
    EXPECT_NE(errors.find(GetParam().Mentions), std::string::npos) << errors;
    if (GetParam().Args[0] != "--addresses" && GetParam().Args[0] != "--fault") {
        EXPECT_NE(errors.find("--help"), std::string::npos) << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Program, UsageError,
    testing::Values(UsageCase{{"--addresses", "0"}, "--addresses"},
                    UsageCase{{"--addresses", "3-1"}, "--addresses"},
                    UsageCase{{"--addresses", "1,,2"}, "--addresses"},
                    UsageCase{{"--fault", "crc"}, "--fault"},
                    UsageCase{{"--fault", "gremlins=0.1"}, "--fault"},
                    UsageCase{{"--fault", "crc=2"}, "--fault"},
                    UsageCase{{"--time-scale", "0"}, "time-scale"},       // a failed check
                    UsageCase{{"--no-such-option"}, "--no-such-option"},  // unknown option
                    UsageCase{{"--flow", "fast"}, "flow"},                // not a number
                    UsageCase{{"--baud"}, "baud"},                        // value missing
                    UsageCase{{"extra"}, "extra"}));                      // stray argument

TEST(Program, HelpExitsZeroWithTheOptionsAndCommands) {
    Program program({"--help"});
    ASSERT_TRUE(program.Started());
    const auto status = program.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const std::string help = program.Output();
    EXPECT_NE(help.find("--addresses"), std::string::npos) << help;
    EXPECT_NE(help.find("disconnect"), std::string::npos) << "the typed commands too";
    EXPECT_EQ(program.Errors(), "");
}

}  // namespace
}  // namespace trivex::sim
