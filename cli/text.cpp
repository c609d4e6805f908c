/*
 * Builds the text that commands print: formatted columns, two-decimal figures and JSON. Format
 * does the printf work for Fixed2 and for the control-character escapes in JsonQuote. JsonObject
 * appends straight to FBody, each value method first calling Key for the separator and the quoted
 * name. FBody stays without its closing brace until Text adds one to a copy, so members can still
 * be added after Text is called.
 */
#include "cli/text.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace trivex::cli {

std::string Format(const char* format, ...) {
    // The analyzer loses track of va_start through std::va_list (valist.Uninitialized).
    // NOLINTBEGIN(cppcoreguidelines-pro-type-vararg,cppcoreguidelines-pro-bounds-array-to-pointer-decay,clang-analyzer-valist.Uninitialized)
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list again;
    // The measuring pass uses up its argument list, so the writing pass needs a copy taken
    // beforehand.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    if (length > 0) {
        // One extra character gives vsnprintf room for its terminating zero, which the second
        // resize drops. An empty result or a formatting error (negative length) leaves the string
        // empty.
        text.resize(static_cast<std::size_t>(length) + 1);
        (void)std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    // NOLINTEND(cppcoreguidelines-pro-type-vararg,cppcoreguidelines-pro-bounds-array-to-pointer-decay,clang-analyzer-valist.Uninitialized)
    return text;
}

std::string Fixed2(double value) {
    if (!std::isfinite(value)) {
        return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    }
    // Rounding comes before the split, so a carry reaches the whole part: 1.999 becomes 200
    // hundredths and prints "2.00". The sign is also taken after rounding, so -0.004 prints "0.00"
    // and not "-0.00".
    const double hundredths = std::round(value * 100.0);
    const bool negative = hundredths < 0.0;
    const double magnitude = std::fabs(hundredths);
    const double whole = std::floor(magnitude / 100.0);
    const double cents = magnitude - whole * 100.0;
    return Format("%s%.0f.%02.0f", negative ? "-" : "", whole, cents);
}

std::string JsonQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative; the unsigned copy keeps them out
        // of the control range below.
        const auto byte = static_cast<uint8_t>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (byte < 0x20U || byte == 0x7FU) {
                    out += Format("\\u%04X", unsigned{byte});
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// FBody starts as "{", so a size above one means a member is already there and a comma is due.
// Repeated keys are not detected.
void JsonObject::Key(std::string_view key) {
    if (FBody.size() > 1) {
        FBody += ',';
    }
    FBody += JsonQuote(key);
    FBody += ':';
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view value) {
    Key(key);
    FBody += JsonQuote(value);
    return *this;
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats string_view. The pointer must not be null.
JsonObject& JsonObject::Add(std::string_view key, const char* value) {
    return Add(key, std::string_view(value));
}

JsonObject& JsonObject::Add(std::string_view key, const std::string& value) {
    return Add(key, std::string_view(value));
}

JsonObject& JsonObject::Add(std::string_view key, bool value) {
    Key(key);
    FBody += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, int64_t value) {
    Key(key);
    FBody += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, uint64_t value) {
    Key(key);
    FBody += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::AddFixed2(std::string_view key, double value) {
    Key(key);
    FBody += std::isfinite(value) ? Fixed2(value) : "null";
    return *this;
}

JsonObject& JsonObject::AddNull(std::string_view key) {
    Key(key);
    FBody += "null";
    return *this;
}

// The text goes in unescaped and unchecked, so an empty or malformed value spoils the whole
// object.
JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
    Key(key);
    FBody += json;
    return *this;
}

}  // namespace trivex::cli
