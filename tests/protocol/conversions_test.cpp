// The checks a tool makes of a host's figure before anything is sent: the driver's own
// rounding (ties to even, at extended precision) against the frame limits.
#include "commands/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "link/protocol.h"

namespace trivex {
namespace {

// An empty Hundredths means the value has to be refused; otherwise it is the rounded figure.
// Highest is the largest count of hundredths accepted.
struct WithinCase {
    double Value = 0;
    int64_t Highest = 0;
    std::optional<int32_t> Hundredths;
};

TEST(Conversions, HundredthsAreCheckedOnTheRoundedValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The limit has to be compared after rounding: 999.994 makes 99999.4 hundredths, rounds to
    // 99999 and passes, while 999.995 rounds to 100000 and is refused. NaN, infinity and 1e300
    // have no count of hundredths that fits an integer, so they must be turned away instead of
    // converted.
    const WithinCase cases[] = {
        {999.994, protocol::kMaxVolumeHundredths, 99999},
        {999.995, protocol::kMaxVolumeHundredths, std::nullopt},
        {999.99, protocol::kMaxVolumeHundredths, 99999},
        {0.125, protocol::kMaxVolumeHundredths, 12},  // ties to even
        {0.375, protocol::kMaxVolumeHundredths, 38},
        {0.0, protocol::kMaxVolumeHundredths, 0},
        {-0.004, protocol::kMaxVolumeHundredths, 0},  // rounds to 0: not negative
        {-0.006, protocol::kMaxVolumeHundredths, std::nullopt},
        {9999.99, protocol::kMaxMoneyHundredths, 999999},
        {9999.995, protocol::kMaxMoneyHundredths, std::nullopt},
        {99.994, protocol::kMaxPriceHundredths, 9999},
        {99.995, protocol::kMaxPriceHundredths, std::nullopt},
        {nan, protocol::kMaxVolumeHundredths, std::nullopt},
        {inf, protocol::kMaxVolumeHundredths, std::nullopt},
        {1e300, protocol::kMaxVolumeHundredths, std::nullopt},
    };
    for (const WithinCase& c : cases) {
        SCOPED_TRACE(c.Value);
        EXPECT_EQ(commands::HundredthsWithin(c.Value, c.Highest), c.Hundredths);
    }
}

// The same tie rule applies without the factor of 100: 99999999.5 goes to the even 100000000, one
// over the limit, while 1234.5 goes down to 1234.
TEST(Conversions, CounterValuesAreCheckedInWholeUnits) {
    EXPECT_EQ(commands::UnitsWithin(99'999'999.4, protocol::kMaxCounterValue), 99'999'999);
    EXPECT_EQ(commands::UnitsWithin(99'999'999.5, protocol::kMaxCounterValue), std::nullopt);
    EXPECT_EQ(commands::UnitsWithin(1234.5, protocol::kMaxCounterValue), 1234);
    EXPECT_EQ(commands::UnitsWithin(-1.0, protocol::kMaxCounterValue), std::nullopt);
}

TEST(Conversions, LimitsFormatAsTheirFigures) {
    EXPECT_EQ(commands::FormatHundredths(protocol::kMaxVolumeHundredths), "999.99");
    EXPECT_EQ(commands::FormatHundredths(protocol::kMaxPriceHundredths), "99.99");
    // Below one unit the whole part is still written as 0 and the fraction keeps both digits.
    EXPECT_EQ(commands::FormatHundredths(5), "0.05");
    EXPECT_EQ(commands::FormatHundredths(0), "0.00");
}

}  // namespace
}  // namespace trivex
