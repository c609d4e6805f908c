// The port the service hands the driver: which frames it keeps off the line.
#include "trivexd/guarded_port.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "link/frame.h"
#include "serial/errors.h"
#include "simulator/simulator.h"
#include "tests/support/pty_rig.h"

namespace trivex::station {
namespace {

constexpr uint32_t kChannel = 3;

link::TFrame Frame(std::array<uint8_t, 4> data) { return link::BuildFrame(data.data(), 4); }

// A port with no line on the channel: whatever reaches it fails as not open, so a
// result tells whether the frame went to the line or was kept back.
struct Fixture {
    serial::SerialPort Serial;
    GuardedPort Port{Serial};

    int32_t Send(const link::TFrame& frame) {
        std::array<uint8_t, link::kFrameLength> answer{};
        return Port.Transfer(kChannel, frame.data(), frame.size(), answer.data(), answer.size(), 0);
    }
};

constexpr auto kSent = static_cast<int32_t>(serial::TransferResult::NotOpen);

TEST(GuardedPort, APollYieldsOnlyWhileItsOwnerPollsAndAStopWaits) {
    struct Case {
        const char* What;
        bool Polling;
        bool StopWaiting;
        std::array<uint8_t, 4> Data;
        int32_t Expected;
    };
    const std::array cases{
        Case{"poll, owner polling, stop waiting",
             true,
             true,
             {'1', 0, 0, 0},
             GuardedPort::kPollYielded},
        Case{"poll, no stop waiting", true, false, {'1', 0, 0, 0}, kSent},
        Case{"poll of a command's own (totals read)", false, true, {'1', 0, 0, 0}, kSent},
        Case{"the stop itself", true, true, {'1', 0x45, 0, 0}, kSent},
        Case{"a totals request", true, true, {'1', 0x5B, 0x10, 0x22}, kSent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        Fixture fixture;
        fixture.Port.SetPolling(kChannel, c.Polling);
        fixture.Port.SetStopWaiting(kChannel, c.StopWaiting);
        EXPECT_EQ(fixture.Send(Frame(c.Data)), c.Expected);
        EXPECT_EQ(fixture.Port.TakeYielded(kChannel), c.Expected == GuardedPort::kPollYielded);
        EXPECT_FALSE(fixture.Port.TakeYielded(kChannel));  // told once
    }
}

// A dispenser without an open sale that turns idle is shown at once: its idle answer (byte
// for byte its poll) goes to the driver, and the port's echo probe for it goes before the
// line's next request. One with an open sale has that answer checked first: its sale's end
// reads it.
TEST(GuardedPort, AnIdleAnswerWaitsForTheEchoCheckOnlyWhereASaleIsOpen) {
    using namespace std::chrono_literals;
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "an open sale" : "no sale");
        const auto poll = test::BytesOf(Frame({'1', 0, 0, 0}));
        const auto delivering = test::Frame('1', 0xE0, 0x12, 0x34);
        test::Pty pty;
        std::atomic<unsigned> polls{0};
        test::Peer peer(pty, [&](test::Peer& self, const test::Bytes& request, std::size_t) {
            if (request[1] == '0') {
                return;  // the probe: no dispenser answers it, and the line does not echo
            }
            self.Write(polls++ == 0 ? delivering : poll);
        });
        serial::SerialPort serial;
        GuardedPort port(serial);
        serial::LineOptions options;
        options.Device = pty.SlavePath();
        options.ResponseTimeout = 3000ms;
        options.InterByteTimeout = 300ms;
        options.Retries = 0;
        serial.AddLine(kChannel, options);
        serial.Configure(kChannel, 11, 2400);
        port.SetGuarded(kChannel, open ? 1U : 0U);
        const auto answer = [&] {
            test::Bytes got(link::kFrameLength, 0);
            EXPECT_EQ(port.Transfer(kChannel, poll.data(), link::kFrameLength, got.data(),
                                    link::kFrameLength, 0),
                      0);
            return got;
        };
        const auto probes = [&] { return serial.Health(kChannel).EchoProbes; };
        ASSERT_EQ(probes(), 1U);  // the line opened
        EXPECT_EQ(answer(), delivering);
        EXPECT_EQ(answer(), poll);  // turned idle
        EXPECT_EQ(probes(), open ? 2U : 1U);
        EXPECT_EQ(answer(), poll);
        EXPECT_EQ(probes(), 2U);  // before that request, or with the idle answer: once
    }
}

TEST(GuardedPort, AYieldOnOneChannelLeavesTheOthersAlone) {
    Fixture fixture;
    fixture.Port.SetPolling(kChannel, true);
    fixture.Port.SetStopWaiting(kChannel, true);
    const link::TFrame poll = Frame({'1', 0, 0, 0});
    std::array<uint8_t, link::kFrameLength> answer{};
    EXPECT_EQ(fixture.Port.Transfer(kChannel + 1, poll.data(), poll.size(), answer.data(),
                                    answer.size(), 0),
              kSent);
    EXPECT_FALSE(fixture.Port.TakeYielded(kChannel + 1));
    // Once the stop has gone, polls go out again.
    fixture.Port.SetStopWaiting(kChannel, false);
    EXPECT_EQ(fixture.Send(poll), kSent);
}

// A real line: the port on a simulated dispenser's pseudo-terminal, every frame written to
// it recorded from the port's trace.
class StopAhead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(FSim.Start(), sim::Error::None) << FSim.LastSystemError();
        serial::LineOptions options;
        options.Device = FSim.DevicePath();
        options.ResponseTimeout = std::chrono::milliseconds(3000);
        options.ProbeEcho = false;
        FSerial.AddLine(kChannel, options);
        FSerial.Configure(kChannel, 11, 2400);
        FSerial.SetAnswerCheck(kChannel, {&Check, &FSerial});
        FSerial.SetTraceHook([this](const serial::TraceEvent& event) {
            if (event.Dir == serial::Direction::Out) {
                const std::lock_guard lock(FLock);
                FWritten.emplace_back(event.Bytes.begin(), event.Bytes.end());
            }
        });
        FPort.SetStopAhead([this](uint32_t channel) { return channel == kChannel ? FNext : 0U; });
    }
    void TearDown() override { FSerial.SetTraceHook({}); }

    static bool Check(void* port, uint8_t channel, const uint8_t* received, uint32_t /*reserved*/,
                      const uint8_t& count, uint32_t /*reserved*/) {
        const link::TAnswerVerdict verdict = link::CheckFrame(received, count);
        static_cast<serial::SerialPort*>(port)->SetAnswerStatus(channel, verdict.Status);
        static_cast<serial::SerialPort*>(port)->SetAnswerError(channel, verdict.Error);
        return verdict.Good();
    }
    int32_t Send(const link::TFrame& frame, link::TFrame& answer) {
        answer.fill(0);
        return FPort.Transfer(kChannel, frame.data(), frame.size(), answer.data(), answer.size(),
                              0);
    }
    std::vector<std::vector<uint8_t>> Written() {
        const std::lock_guard lock(FLock);
        return FWritten;
    }
    static std::vector<uint8_t> Bytes(const link::TFrame& frame) {
        return {frame.begin(), frame.end()};
    }

    sim::Simulator FSim{sim::Options{}};
    serial::SerialPort FSerial;
    GuardedPort FPort{FSerial};
    unsigned FNext = 1;  // the stop the owner runs next
    std::mutex FLock;
    std::vector<std::vector<uint8_t>> FWritten;
    const link::TFrame FPoll = Frame({'1', 0, 0, 0});
    const link::TFrame FStop = Frame({'1', 0x45, 0, 0});
};

TEST_F(StopAhead, AYieldedPollsPlaceCarriesTheStopAndTheDriversStopIsAnsweredFromIt) {
    FPort.SetPolling(kChannel, true);
    FPort.SetStopWaiting(kChannel, true);
    link::TFrame answer{};
    EXPECT_EQ(Send(FPoll, answer), GuardedPort::kPollYielded);
    // The stop went where the poll would have gone; the poll never did.
    ASSERT_EQ(Written(), std::vector<std::vector<uint8_t>>{Bytes(FStop)});
    EXPECT_EQ(FSim.Stats().Requests[1], 1U);
    FPort.SetPolling(kChannel, false);
    // The driver's own stop, after its pause: answered from the exchange made, not sent again.
    EXPECT_EQ(Send(FStop, answer), 0);
    EXPECT_TRUE(link::CheckFrame(answer.data(), answer.size()).Good());
    EXPECT_EQ(answer[1], '1');
    EXPECT_EQ(Written().size(), 1U);
    // Only once: a second stop goes out.
    EXPECT_EQ(Send(FStop, answer), 0);
    EXPECT_EQ(Written().size(), 2U);
    EXPECT_EQ(FSim.Stats().Requests[1], 2U);
}

TEST_F(StopAhead, WhatWasSentAheadServesOnlyTheSameFrameAsTheVeryNextTransfer) {
    struct Case {
        const char* What;
        std::vector<link::TFrame> Then;  // sent after the yielded poll
        std::size_t Written;             // frames on the line in all, the stop ahead included
    };
    const link::TFrame otherStop = Frame({'2', 0x45, 0, 0});
    const std::vector<Case> cases{
        {"a stop of another dispenser first, then this one", {otherStop, FStop}, 3},
        {"a poll first, then the stop", {FPoll, FStop}, 3},
        {"the stop, then the same stop again", {FStop, FStop}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        {
            const std::lock_guard lock(FLock);
            FWritten.clear();
        }
        FPort.SetPolling(kChannel, true);
        FPort.SetStopWaiting(kChannel, true);
        link::TFrame answer{};
        ASSERT_EQ(Send(FPoll, answer), GuardedPort::kPollYielded);
        FPort.SetPolling(kChannel, false);
        FPort.SetStopWaiting(kChannel, false);
        for (const auto& frame : c.Then) {
            Send(frame, answer);
        }
        EXPECT_EQ(Written().size(), c.Written);
    }
}

TEST_F(StopAhead, NothingGoesInAYieldedPollsPlaceWhenTheOwnerHasNoStopToSend) {
    FNext = 0;  // the stop that waits would be refused (the dispenser has nothing to stop)
    FPort.SetPolling(kChannel, true);
    FPort.SetStopWaiting(kChannel, true);
    link::TFrame answer{};
    EXPECT_EQ(Send(FPoll, answer), GuardedPort::kPollYielded);
    EXPECT_TRUE(Written().empty());
}

TEST(GuardedPort, AStopAheadThatFailedIsMadeAgainByTheDriversOwnTransfer) {
    Fixture fixture;  // no line: the stop ahead fails as not open
    fixture.Port.SetStopAhead([](uint32_t) { return 1U; });
    fixture.Port.SetPolling(kChannel, true);
    fixture.Port.SetStopWaiting(kChannel, true);
    EXPECT_EQ(fixture.Send(Frame({'1', 0, 0, 0})), GuardedPort::kPollYielded);
    fixture.Port.SetPolling(kChannel, false);
    EXPECT_EQ(fixture.Send(Frame({'1', 0x45, 0, 0})), kSent);
}

}  // namespace
}  // namespace trivex::station
