/*
 * Turns Windows-1251 text into UTF-8 in two steps per byte. Cp1251CodePoint maps a byte to its
 * Unicode code point by range or by table, and AppendUtf8 writes that code point at the end of the
 * caller's string. Cp1251ToUtf8 runs both over the whole text and keeps no state between bytes.
 */
#include "text/cp1251.h"

#include <array>

namespace trivex::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1251 0x80..0xBF.
constexpr std::array<char32_t, 64> kUpperHalf{
    0x0402,       0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC,       0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452,       0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    kReplacement, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0,       0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401,       0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0,       0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451,       0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

}  // namespace

char32_t Cp1251CodePoint(uint8_t byte) noexcept {
    if (byte < 0x80U) {
        return byte;
    }
    if (byte >= 0xC0U) {
        return char32_t{0x0410} + (byte - 0xC0U);
    }
    // Only 0x80..0xBF gets here, so the index stays within 0..63: byte 0xB9 reads entry 57, which
    // is U+2116.
    return kUpperHalf[byte - 0x80U];
}

void AppendUtf8(std::string& out, char32_t code) {
    if ((code >= 0xD800U && code <= 0xDFFFU) || code > 0x10FFFFU) {
        // Replaced before the length is chosen, so U+FFFD takes the three-byte branch below.
        code = kReplacement;
    }
    if (code < 0x80U) {
        out += static_cast<char>(code);
    } else if (code < 0x800U) {
        // U+0410 gives 0xC0 | 0x10 and 0x80 | 0x10, the bytes D0 90.
        out += static_cast<char>(0xC0U | (code >> 6U));
        out += static_cast<char>(0x80U | (code & 0x3FU));
    } else if (code < 0x10000U) {
        out += static_cast<char>(0xE0U | (code >> 12U));
        out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
        out += static_cast<char>(0x80U | (code & 0x3FU));
    } else {
        out += static_cast<char>(0xF0U | (code >> 18U));
        out += static_cast<char>(0x80U | ((code >> 12U) & 0x3FU));
        out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
        out += static_cast<char>(0x80U | (code & 0x3FU));
    }
}

std::string Cp1251ToUtf8(std::string_view text) {
    std::string out;
    // Two bytes fit a Cyrillic letter; table characters such as U+20AC take three, so the string
    // may still grow.
    out.reserve(text.size() * 2);
    for (const char c : text) {
        AppendUtf8(out, Cp1251CodePoint(static_cast<uint8_t>(c)));
    }
    return out;
}

}  // namespace trivex::text
