// trivex sniff against the simulator driven by another trivex, through a tap: a
// pseudo-terminal pair in the middle copies both directions between the controller and the
// simulator and hands the sniffer a copy of everything on its own pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <thread>

#include "json_reader.h"
#include "run_trivex.h"
#include "sim_line.h"
#include "tests/support/pty_rig.h"

namespace trivex::cli::testing {
namespace {

// Raw mode stops the terminal from echoing bytes back or translating line ends, either of which
// would corrupt binary frames. A failed ASSERT leaves only this function; the caller carries on
// with the failure recorded.
void MakeRaw(int fd) {
    termios settings{};
    ASSERT_EQ(::tcgetattr(fd, &settings), 0);
    ::cfmakeraw(&settings);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &settings), 0);
}

// Controller <-> simulator, with a copy of both directions to the sniffer's terminal.
class Tap {
public:
    explicit Tap(const std::string& simulatorPath) : FSimulator(simulatorPath) {
        MakeRaw(FController.Master());
        MakeRaw(FSniffer.Master());
        if (!FSimulator.IsOpen() || ::pipe(FStop.data()) != 0) {
            throw std::runtime_error("the tap could not open its ends");
        }
        // Started last, since Run uses the terminals and the stop pipe as soon as it begins.
        FThread = std::thread([this] { Run(); });
    }
    ~Tap() {
        // Run polls without a timeout, so this byte is what wakes it and makes it return. The pipe
        // is closed only after the join, because the thread polls it until then.
        [[maybe_unused]] const ssize_t written = ::write(FStop[1], "x", 1);
        FThread.join();
        ::close(FStop[0]);
        ::close(FStop[1]);
    }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;
    Tap(Tap&&) = delete;
    Tap& operator=(Tap&&) = delete;

    [[nodiscard]] std::string ControllerLine() const { return "1=" + FController.SlavePath(); }
    [[nodiscard]] std::string SnifferLine() const { return "1=" + FSniffer.SlavePath(); }
    // Bytes the sniffer wrote (it must write none).
    [[nodiscard]] std::size_t FromSniffer() const { return FFromSniffer.load(); }

private:
    void Run() {
        // The index tells the ends apart below: 0 is the controller, 1 the simulator, 2 the
        // sniffer and 3 the stop pipe.
        std::array<pollfd, 4> fds{
            pollfd{FController.Master(), POLLIN, 0}, pollfd{FSimulator.Fd(), POLLIN, 0},
            pollfd{FSniffer.Master(), POLLIN, 0}, pollfd{FStop[0], POLLIN, 0}};
        while (true) {
            for (auto& fd : fds) {
                fd.revents = 0;
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            // Looked at before any data is moved, so steady traffic cannot hold up the stop.
            if (fds[3].revents != 0) {
                return;
            }
            std::array<uint8_t, 256> bytes{};
            for (std::size_t i = 0; i < 3; ++i) {
                if ((fds[i].revents & POLLIN) == 0) {
                    continue;
                }
                const ssize_t got = ::read(fds[i].fd, bytes.data(), bytes.size());
                // A failed or empty read does not end the tap: the test runs several controllers
                // one after another, and each closes the terminal that the next one opens.
                if (got <= 0) {
                    continue;
                }
                const std::span<const uint8_t> data(bytes.data(), static_cast<std::size_t>(got));
                if (i == 0) {
                    (void)FSimulator.Write(data);
                } else if (i == 1) {
                    FController.Write(data);
                } else {
                    // Counted and dropped: the 'continue' skips the copy below, so the sniffer's
                    // bytes reach neither the other two ends nor the sniffer itself.
                    FFromSniffer += data.size();
                    continue;
                }
                // The same thread forwards and copies, so the sniffer gets a request before the
                // tap can have read the answer to it.
                FSniffer.Write(data);
            }
        }
    }

    test::Pty FController;
    test::Pty FSniffer;
    test::PtyEnd FSimulator;
    std::array<int, 2> FStop{-1, -1};
    // Atomic because the tap's thread adds to it while the test's thread reads it.
    std::atomic<std::size_t> FFromSniffer{0};
    std::thread FThread;
};

TEST(SniffTest, DecodesPairsAndSummarisesWhatAnotherControllerSays) {
    // Only addresses 1 and 2 exist; address 3, polled below, is the absent one.
    SimulatedLine line({1, 2});
    ASSERT_EQ(line->SetTotalizer(1, 2, 12345678), sim::Error::None);
    Tap tap(line->DevicePath());
    Child sniffer(TRIVEX_PROGRAM, TrivexArguments({"--json", "sniff", "--line", tap.SnifferLine(),
                                                   "--answer-ms", "600"}));
    // No controller is run before the sniffer says it is listening, or the first frames could pass
    // unheard.
    ASSERT_TRUE(sniffer.WaitForError("listening on", 60s)) << sniffer.Finish().Err;

    // Another controller: a price, a bad answer, polls of a present and an absent address,
    // a totalizer.
    const auto price =
        RunTrivex({"price", "--line", tap.ControllerLine(), "-a", "2", "-g", "1", "-p", "52.50"});
    ASSERT_EQ(price.ExitCode, 0) << Explain(price);
    // Spoils a single answer in the status run that follows. The summary of address 1 is checked
    // for exactly this one bad frame.
    line->InjectOnce(sim::FaultKind::BadCrc);
    const auto status = RunTrivex({"status", "--line", tap.ControllerLine(), "-a", "1,3", "--polls",
                                   "2", "--retries", "1",
                                   // A retry comes long after any answer would have: the sniffer
                                   // tells them apart however loaded the machine is.
                                   "--response-ms", "1000"});
    EXPECT_EQ(status.ExitCode, 1) << Explain(status);  // address 3 does not answer
    const auto totals = RunTrivex({"totals", "--line", tap.ControllerLine(), "-a", "1", "-n", "2"});
    ASSERT_EQ(totals.ExitCode, 0) << Explain(totals);

    // The sniffer has to handle the interrupt and finish in order: a process killed by the signal
    // would have no exit status 0.
    sniffer.Signal(SIGINT);
    const auto heard = sniffer.Finish();
    ASSERT_EQ(heard.ExitCode, 0) << Explain(heard);
    EXPECT_EQ(tap.FromSniffer(), 0U);
    const auto objects = JsonOf(heard);
    const auto frames = OfType(objects, "frame");
    // Without this check, an empty list would skip the pairing checks in the loop.
    ASSERT_FALSE(frames.empty()) << heard.Out;

    // Every answer names its request; the request before it.
    bool sawPriceAck = false;
    bool sawBadCrc = false;
    bool sawTotalizer = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        if (frame["role"].String() != "answer") {
            continue;
        }
        // Keeps i - 1 from wrapping around when the very first frame is an answer.
        ASSERT_GT(i, 0U);
        EXPECT_EQ(frames[i - 1]["role"].String(), "request") << heard.Out;
        // The answer's own note of what it answers must match the meaning printed for the frame
        // just before it, which ties the pair together and not only their order.
        EXPECT_EQ(frame["answers"].String(), frames[i - 1]["meaning"].String());
        const std::string meaning = frame["meaning"].String();
        sawPriceAck = sawPriceAck || meaning == "address 2: acknowledges price grade 1 52.50";
        // rfind from position 0 tests for a prefix; what follows "bad CRC: " is left open.
        sawBadCrc = sawBadCrc || (!frame["good"].Bool() && meaning.rfind("bad CRC: ", 0) == 0);
        // The totalizer was set to 12345678, and its upper four digits are 1234.
        sawTotalizer = sawTotalizer || meaning == "address 1: totalizer 2 high 1234";
    }
    EXPECT_TRUE(sawPriceAck) << heard.Out;
    EXPECT_TRUE(sawBadCrc) << heard.Out;
    EXPECT_TRUE(sawTotalizer) << heard.Out;

    const auto summaries = OfType(objects, "sniff_summary");
    // Returns a pointer into 'summaries', which outlives its uses here, or null when the address
    // has no summary; the two ASSERTs below check for that before anything is dereferenced.
    auto summaryOf = [&](unsigned address) -> const JsonValue* {
        for (const auto& summary : summaries) {
            if (summary["address"].Number() == address) {
                return &summary;
            }
        }
        return nullptr;
    };
    const JsonValue* first = summaryOf(1);
    const JsonValue* absent = summaryOf(3);
    ASSERT_NE(first, nullptr) << heard.Out;
    ASSERT_NE(absent, nullptr) << heard.Out;
    EXPECT_GE((*first)["answers"].Number(), 5.0);
    EXPECT_EQ((*first)["bad_frames"].Number(), 1.0);
    EXPECT_TRUE((*first)["codes"].Has("0xB3")) << heard.Out;
    EXPECT_EQ((*absent)["answers"].Number(), 0.0);
    // Each request to the absent address must be counted as unanswered.
    EXPECT_EQ((*absent)["unanswered"].Number(), (*absent)["requests"].Number());
    // The status run polls twice, so at least two requests are due; this also keeps the equality
    // above from holding merely as 0 = 0.
    EXPECT_GE((*absent)["requests"].Number(), 2.0);
}

}  // namespace
}  // namespace trivex::cli::testing
