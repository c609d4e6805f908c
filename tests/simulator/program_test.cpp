// The trivex-sim program: its first output line, its typed commands and how it stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/pty_rig.h"

namespace trivex::sim {
namespace {

using namespace std::chrono_literals;

// The program, run with pipes on its standard input and output (killed by its pid if a test
// leaves it running).
class Program : public trivex::testing::Child {
public:
    explicit Program(const std::vector<std::string>& options)
        : Child(TRIVEX_SIM_PROGRAM, options) {}

    [[nodiscard]] bool Started() const { return Pid() > 0; }

    // A test may type a command without checking that the program took it.
    bool Type(const std::string& line) const {  // NOLINT(modernize-use-nodiscard)
        return Send(line);
    }
    // The next output line, or nothing within the timeout.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s) {
        return WaitForLine("", timeout);
    }
    // The exit status once the program ended, or nothing within the timeout.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 20s) {
        return WaitForExit(timeout);
    }
};

bool LinkPresent(const std::string& path) {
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
    EXPECT_FALSE(LinkPresent(*path));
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
        EXPECT_FALSE(LinkPresent(*path));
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

class UsageError : public ::testing::TestWithParam<UsageCase> {};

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
    ::testing::Values(UsageCase{{"--addresses", "0"}, "--addresses"},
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
