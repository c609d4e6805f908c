// The noise fault's bytes, shaped directly: stray bytes of any value ahead of the answer,
// the answer itself whole behind them.
#include "simulator/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "simulator/request.h"

namespace trivex::sim {
namespace {

TEST(NoiseFault, StrayBytesMayHoldStartBytesAndTheAnswerFollowsWhole) {
    const link::TFrame request = BuildAnswer(0x31, 0x00, 0x00, 0x00);
    const link::TFrame answer = VolumeAnswer(1, true, 1234);
    for (const unsigned most : {1U, 3U, kMaxNoiseBytes}) {
        SCOPED_TRACE("at most " + std::to_string(most) + " stray bytes");
        FaultSettings settings;
        settings.NoiseBytes = most;
        std::mt19937_64 dice(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same draws each run
        std::array<unsigned, 256> seen{};
        std::vector<bool> lengths(most + 1, false);
        for (int draw = 0; draw < 4000; ++draw) {
            const WireAnswer wire = ShapeAnswer(request, answer, FaultKind::Noise, settings, dice);
            ASSERT_TRUE(wire.Sent);
            ASSERT_TRUE(wire.Whole) << "the answer behind the noise is whole";
            ASSERT_EQ(wire.Shape.Bytes, wire.Bytes.size());
            ASSERT_GT(wire.Bytes.size(), answer.size());
            const std::size_t stray = wire.Bytes.size() - answer.size();
            ASSERT_LE(stray, most);
            ASSERT_TRUE(std::equal(answer.begin(), answer.end(), wire.Bytes.end() - 8));
            lengths[stray] = true;
            for (std::size_t i = 0; i < stray; ++i) {
                ++seen[wire.Bytes[i]];
            }
        }
        EXPECT_TRUE(std::all_of(lengths.begin() + 1, lengths.end(), [](bool b) { return b; }))
            << "every count of stray bytes from 1 to the most comes up";
        if (most == kMaxNoiseBytes) {
            // Line noise is any byte: the start bytes come up like any other.
            EXPECT_GT(seen[link::kStartCommand], 0U);
            EXPECT_GT(seen[link::kStartInit], 0U);
            EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](unsigned n) { return n > 0; }))
                << "some byte value never comes up as noise";
        }
    }
}

}  // namespace
}  // namespace trivex::sim
