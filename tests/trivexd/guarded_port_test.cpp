// The port the service hands the driver: which frames it keeps off the line.
#include "trivexd/guarded_port.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "link/frame.h"
#include "serial/errors.h"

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

}  // namespace
}  // namespace trivex::station
