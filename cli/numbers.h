// Numbers given on the command line, read strictly: plain decimal digits, at most as many
// decimals as the frame field carries, and the driver's own limits (link/protocol.h) checked
// on the value the driver would send (rounded to hundredths, ties to even). Anything else is
// a usage error (exit 2) that names the option and shows the accepted form.
#pragma once

#include <cstdint>
#include <string>

namespace trivex::cli {

// A figure in hundredths (litres, money, a price): "12", "12.3" or "12.34"; no sign, no
// exponent, no other base, no empty value. The result is the value the driver is handed;
// its rounding to hundredths must lie within 0..maxHundredths.
[[nodiscard]] double ParseHundredths(const std::string& text, const std::string& option,
                                     int64_t maxHundredths);

// A whole decimal number within lowest..highest ("7"; not "7.0", "0x7", "+7", "").
[[nodiscard]] uint64_t ParseWhole(const std::string& text, const std::string& option,
                                  uint64_t lowest, uint64_t highest);

// Seconds, a positive decimal with at most three decimals ("1.5"): a time limit.
[[nodiscard]] double ParseSeconds(const std::string& text, const std::string& option);

// A positive decimal number such as a rate or a time scale ("40", "0.5").
[[nodiscard]] double ParsePositive(const std::string& text, const std::string& option);

// "0.00 to 999.99" for a limit in hundredths.
[[nodiscard]] std::string HundredthsRange(int64_t maxHundredths);

}  // namespace trivex::cli
