/*
 * Turns a host's double into the integer a frame field holds, and figures back into text. Each
 * conversion rounds first, then checks that the result fits 64 bits, and the Within variants check
 * the field's range last, so limits apply to the rounded figure.
 */
#include "commands/conversions.h"

#include <charconv>
#include <cmath>

namespace trivex::commands {
namespace {

// 2^63 as an extended value: every rounded value below it fits a signed 64-bit integer.
constexpr long double kInt64Limit = 9223372036854775808.0L;

std::optional<int64_t> ToInt64(long double rounded) noexcept {
    // Written as a negated test because a NaN fails both comparisons and must end up here; casting
    // it, or a value out of range, would be undefined.
    if (!(rounded > -kInt64Limit && rounded < kInt64Limit)) {
        return std::nullopt;  // not finite, or beyond what a 64-bit integer holds
    }
    return static_cast<int64_t>(rounded);
}

std::optional<int32_t> Within(std::optional<int64_t> rounded, int64_t highest) noexcept {
    if (!rounded || *rounded < 0 || *rounded > highest) {
        return std::nullopt;
    }
    // Dropping the high half loses nothing only while highest is at most 2147483647.
    return Low32(*rounded);
}

}  // namespace

long double RoundHalfEven(long double value) noexcept {
    if (value < 0) {
        return -RoundHalfEven(-value);
    }
    // For value >= 0 the difference to its floor is exact.
    long double whole = std::floor(value);
    const long double fraction = value - whole;
    // A tie moves up only from an odd whole: 2.5 stays 2, 3.5 becomes 4.
    if (fraction > 0.5L || (fraction == 0.5L && std::fmod(whole, 2.0L) != 0)) {
        whole += 1.0L;
    }
    return whole;
}

std::optional<int64_t> RoundedHundredths(double value) noexcept {
    // Widened before multiplying: 53 bits times 100 fit the 64-bit significand, so the product is
    // exact and only RoundHalfEven rounds.
    const long double product = static_cast<long double>(value) * 100.0L;
    return ToInt64(RoundHalfEven(product));
}

std::optional<int64_t> RoundedUnits(double value) noexcept {
    return ToInt64(RoundHalfEven(static_cast<long double>(value)));
}

std::optional<int32_t> HundredthsWithin(double value, int64_t highest) noexcept {
    return Within(RoundedHundredths(value), highest);
}

std::optional<int32_t> UnitsWithin(double value, int64_t highest) noexcept {
    return Within(RoundedUnits(value), highest);
}

std::string FormatHundredths(int64_t hundredths) {
    std::string cents = std::to_string(hundredths % 100);
    cents.insert(0, 2 - cents.size(), '0');
    return std::to_string(hundredths / 100) + "." + cents;
}

std::string FormatValue(double value) {
    char text[64];
    const auto result = std::to_chars(std::begin(text), std::end(text), value);
    // to_chars writes no terminator, so result.ptr marks the end; the shortest form of a double
    // takes at most 24 characters, so the buffer cannot run out.
    return {std::begin(text), result.ptr};
}

}  // namespace trivex::commands
