// The dispenser protocol's facts, named once: what each frame can carry. The driver checks
// its arguments against these limits, and the tools around it (trivex, trivexd) check theirs
// against the same ones before anything is sent.
#pragma once

#include <cstdint>

namespace trivex::protocol {

// Channels and addresses, both 1 to 32.
inline constexpr int kLowestChannel = 1;
inline constexpr int kHighestChannel = 32;
inline constexpr int kLowestAddress = 1;
inline constexpr int kHighestAddress = 32;

// Figures travel in hundredths; each frame field carries at most these (after rounding the
// host's value ties to even, so 999.994 l goes and 999.995 l does not).
inline constexpr int64_t kMaxVolumeHundredths = 99'999;  // a volume preset: 999.99 l
inline constexpr int64_t kMaxMoneyHundredths = 999'999;  // a money preset: 9999.99
inline constexpr int64_t kMaxPriceHundredths = 9'999;    // a grade price: 99.99
inline constexpr int64_t kMaxCounterValue = 99'999'999;  // a totalizer, in its own units

// Grades with a price (SetPrice), nozzles the state byte carries, nozzles with a grade.
inline constexpr int kLowestGrade = 1;
inline constexpr int kHighestPricedGrade = 5;
inline constexpr int kHighestStateNozzle = 7;
inline constexpr int kHighestGradeNozzle = 5;

}  // namespace trivex::protocol
