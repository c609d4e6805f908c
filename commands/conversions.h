// Number conversions between the host's doubles and the frames' packed decimal digits.
// Multiplication and rounding run at 80-bit extended precision (long double on x86-64).
// Standard library only, in a library of its own (trivex_conversions): the tools around the
// driver check a host's figures with the driver's own rounding, without linking the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trivex::commands {

// Rounds to the nearest integer, ties to even, whatever the FPU's rounding mode.
long double RoundHalfEven(long double value) noexcept;

// value x 100 at extended precision, rounded ties to even. Empty when the value is not a
// finite number or its rounding does not fit a signed 64-bit integer.
std::optional<int64_t> RoundedHundredths(double value) noexcept;
// value rounded ties to even with no scaling; empty as above.
std::optional<int64_t> RoundedUnits(double value) noexcept;

// What a frame field carries for a host's value, checked on the rounded value as the driver
// checks it: the rounded hundredths (or units) when they lie in 0 to highest, empty
// otherwise (not a number, negative, too large). With protocol::kMaxVolumeHundredths,
// 999.994 litres gives 99999 and 999.995 litres nothing.
std::optional<int32_t> HundredthsWithin(double value, int64_t highest) noexcept;
std::optional<int32_t> UnitsWithin(double value, int64_t highest) noexcept;

// The low 32 bits of a 64-bit integer, read as signed.
constexpr int32_t Low32(int64_t value) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// Digit k of x: (x div 10^k) mod 10, truncating toward zero (0 to -9 for a negative x).
constexpr int32_t Digit(int32_t x, int k) noexcept {
    int32_t scaled = x;
    for (int i = 0; i < k; ++i) {
        scaled /= 10;
    }
    return scaled % 10;
}

// Pair k of x: digit k + 16 x digit (k+1), in 8 bits.
constexpr uint8_t Pair(int32_t x, int k) noexcept {
    const auto low = static_cast<uint32_t>(Digit(x, k));
    const auto high = static_cast<uint32_t>(Digit(x, k + 1));
    return static_cast<uint8_t>((low + 16U * high) & 0xFFU);
}

// Packed value of a byte: 10 x high nibble + low nibble (nibbles above 9 count as 10..15).
constexpr int32_t PackedValue(uint8_t byte) noexcept { return 10 * (byte >> 4U) + (byte & 0x0F); }

// Hundredths of 0 or more as a decimal figure: 99999 gives "999.99", 5 gives "0.05".
std::string FormatHundredths(int64_t hundredths);

// Formats a host's value for a refusal message ("12.5", "nan", "inf").
std::string FormatValue(double value);

}  // namespace trivex::commands
