// Text helpers of the trivex command: the driver's Windows-1251 messages in UTF-8, a small
// JSON writer for --json output, and the fixed-point figures that dispensers show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "text/cp1251.h"

namespace trivex::cli {

// The driver's Windows-1251 messages in UTF-8 (text/cp1251.h).
using text::AppendUtf8;
using text::Cp1251CodePoint;
using text::Cp1251ToUtf8;

// "12.34": a figure in hundredths with two decimals, rounded half away from zero; "-0.50"
// for negative values.
[[nodiscard]] std::string Fixed2(double value);

// printf-style formatting into a string (for aligned columns).
[[nodiscard]] std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A JSON string literal with its quotes: '"', '\\' and control characters escaped (\n, \t,
// ... or \u00XX); other bytes are copied, so UTF-8 text stays UTF-8.
[[nodiscard]] std::string JsonQuote(std::string_view text);

// Builds one JSON object, member by member, in the order given:
//   JsonObject().Add("type", "status").Add("line", 1).Add("volume", 12.5, 2).Text()
//   -> {"type":"status","line":1,"volume":12.50}
class JsonObject {
public:
    JsonObject& Add(std::string_view key, std::string_view value);
    JsonObject& Add(std::string_view key, const char* value);
    JsonObject& Add(std::string_view key, const std::string& value);
    JsonObject& Add(std::string_view key, bool value);
    JsonObject& Add(std::string_view key, int64_t value);
    JsonObject& Add(std::string_view key, uint64_t value);
    JsonObject& Add(std::string_view key, int value) { return Add(key, int64_t{value}); }
    JsonObject& Add(std::string_view key, unsigned value) { return Add(key, uint64_t{value}); }
    // A number with two decimals (a figure in hundredths). Not-a-number and infinities,
    // which JSON cannot carry, are written as null.
    JsonObject& AddFixed2(std::string_view key, double value);
    JsonObject& AddNull(std::string_view key);
    // A value that is already JSON text (an array or a nested object).
    JsonObject& AddRaw(std::string_view key, std::string_view json);

    [[nodiscard]] std::string Text() const { return FBody + "}"; }
    [[nodiscard]] bool Empty() const noexcept { return FBody.size() == 1; }

private:
    void Key(std::string_view key);
    std::string FBody = "{";
};

}  // namespace trivex::cli
