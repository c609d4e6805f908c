/*
 * Turns option text into numbers in two stages: a check of the characters by AllDigits or
 * PlainDecimal, then the conversion and a check of the value. The first stage keeps out what
 * strtod alone would take, such as a sign, an exponent, hex or leading spaces. A failed check goes
 * to UsageError with a message built from the option's name and the text as typed.
 */
#include "cli/numbers.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "cli/errors.h"
#include "cli/text.h"
#include "commands/conversions.h"

namespace trivex::cli {
namespace {

// An empty text counts as not digits, which is what makes PlainDecimal refuse ".5" and "12.".
bool AllDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "12", "12.5": digits, then at most 'decimals' digits after one point. The point needs digits
// on both sides.
bool PlainDecimal(std::string_view text, std::size_t decimals) {
    const auto point = text.find('.');
    if (point == std::string_view::npos) {
        return AllDigits(text);
    }
    // A second point ends up in the fraction and fails its digit check: "1.2.3" splits into "1"
    // and "2.3".
    const auto fraction = text.substr(point + 1);
    return AllDigits(text.substr(0, point)) && AllDigits(fraction) && fraction.size() <= decimals;
}

std::string Shown(const std::string& text) { return text.empty() ? "''" : "'" + text + "'"; }

}  // namespace

std::string HundredthsRange(int64_t maxHundredths) {
    return "0.00 to " + Fixed2(static_cast<double>(maxHundredths) / 100.0);
}

double ParseHundredths(const std::string& text, const std::string& option, int64_t maxHundredths) {
    const std::string form = "give a number from " + HundredthsRange(maxHundredths) +
                             " with at most two decimals, e.g. " + option + " 12.34";
    if (!PlainDecimal(text, 2)) {
        UsageError("bad " + option + " " + Shown(text) + ": " + form + " (nothing was sent)");
    }
    const double value = std::strtod(text.c_str(), nullptr);
    // The limits are checked on the rounded integer, so "12.34" is compared as 1234, while the
    // caller gets the unrounded double back.
    const auto hundredths = commands::RoundedHundredths(value);
    if (!hundredths || *hundredths < 0 || *hundredths > maxHundredths) {
        UsageError(option + " " + text + " is out of range " + HundredthsRange(maxHundredths) +
                   "; give a value in that range (nothing was sent)");
    }
    return value;
}

uint64_t ParseWhole(const std::string& text, const std::string& option, uint64_t lowest,
                    uint64_t highest) {
    const std::string range = std::to_string(lowest) + " to " + std::to_string(highest);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits sets error and is refused here as badly formed, before the
    // range check, because value would still be 0.
    if (!AllDigits(text) || error != std::errc() || end != text.data() + text.size()) {
        UsageError("bad " + option + " " + Shown(text) + ": give a whole number from " + range +
                   " in decimal digits, e.g. " + option + " " + std::to_string(lowest) +
                   " (nothing was sent)");
    }
    if (value < lowest || value > highest) {
        UsageError(option + " " + text + " is out of range " + range +
                   "; give a value in that range (nothing was sent)");
    }
    return value;
}

double ParseSeconds(const std::string& text, const std::string& option) {
    // The text "0.000" passes the form check, so zero needs the second test.
    if (!PlainDecimal(text, 3) || !(std::strtod(text.c_str(), nullptr) > 0.0)) {
        UsageError("bad " + option + " " + Shown(text) +
                   ": give a positive number of seconds, e.g. " + option + " 1.5");
    }
    return std::strtod(text.c_str(), nullptr);
}

double ParsePositive(const std::string& text, const std::string& option) {
    if (!PlainDecimal(text, 6) || !(std::strtod(text.c_str(), nullptr) > 0.0)) {
        UsageError("bad " + option + " " + Shown(text) + ": give a positive number, e.g. " +
                   option + " 2.5");
    }
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace trivex::cli
