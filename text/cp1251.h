// Windows-1251, the code page of the driver's messages, in UTF-8: what every program that
// shows a driver message to a person needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trivex::text {

// Windows-1251 bytes to UTF-8, the whole code page: ASCII as is, 0x80..0xBF by table,
// 0xC0..0xFF the Cyrillic letters А..я. The one byte the code page leaves undefined (0x98)
// becomes U+FFFD.
[[nodiscard]] std::string Cp1251ToUtf8(std::string_view text);

// The Unicode code point of one Windows-1251 byte (U+FFFD for 0x98).
[[nodiscard]] char32_t Cp1251CodePoint(uint8_t byte) noexcept;

// A code point as UTF-8 (U+FFFD for surrogates and values above U+10FFFF).
void AppendUtf8(std::string& out, char32_t code);

}  // namespace trivex::text
