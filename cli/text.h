// Text helpers of the trivex command: the driver's Windows-1251 messages in UTF-8, a small
// JSON writer for --json output, and the fixed-point figures that dispensers show.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trivex::cli {

// Windows-1251 bytes to UTF-8, the whole code page: ASCII as is, 0x80..0xBF by table,
// 0xC0..0xFF the Cyrillic letters А..я. The one byte the code page leaves undefined (0x98)
// becomes U+FFFD.
[[nodiscard]] std::string Cp1251ToUtf8(std::string_view text);

// The Unicode code point of one Windows-1251 byte (U+FFFD for 0x98).
[[nodiscard]] char32_t Cp1251CodePoint(uint8_t byte) noexcept;

// A code point as UTF-8 (U+FFFD for surrogates and values above U+10FFFF).
void AppendUtf8(std::string& out, char32_t code);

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
