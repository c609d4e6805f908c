// Shared pieces of the fuzz targets: a failure that stops the run with a reason, and an
// answer check written independently of link/frame.cpp from the frame layout alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "trivex/trivex.h"

namespace trivex::fuzz {

// Stops the fuzzer: libFuzzer saves the input as a crash file.
[[noreturn]] inline void Fail(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, condition);
    std::abort();
}

// A macro, for the condition's text and the place it stands.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define FUZZ_CHECK(condition)                                     \
    do {                                                          \
        if (!(condition)) {                                       \
            ::trivex::fuzz::Fail(__FILE__, __LINE__, #condition); \
        }                                                         \
    } while (false)

// CRC-16/ARC computed the other way round from the driver's: the bytes and the result
// bit-reversed around a most-significant-bit-first division by 0x8005.
constexpr uint8_t Reverse8(uint8_t value) noexcept {
    uint8_t reversed = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((value & (1U << bit)) != 0) {
            reversed = static_cast<uint8_t>(reversed | (0x80U >> bit));
        }
    }
    return reversed;
}

constexpr uint16_t Reverse16(uint16_t value) noexcept {
    return static_cast<uint16_t>(Reverse8(static_cast<uint8_t>(value >> 8U)) |
                                 (Reverse8(static_cast<uint8_t>(value & 0xFFU)) << 8U));
}

constexpr uint16_t ReferenceCrc(const uint8_t* bytes, std::size_t count) noexcept {
    uint16_t remainder = 0;
    for (std::size_t i = 0; i < count; ++i) {
        remainder = static_cast<uint16_t>(remainder ^ (Reverse8(bytes[i]) << 8U));
        for (unsigned bit = 0; bit < 8; ++bit) {
            const bool top = (remainder & 0x8000U) != 0;
            remainder = static_cast<uint16_t>(remainder << 1U);
            if (top) {
                remainder = static_cast<uint16_t>(remainder ^ 0x8005U);
            }
        }
    }
    return Reverse16(remainder);
}

// The published check value of CRC-16/ARC.
constexpr std::array<uint8_t, 9> kCrcCheckInput{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(ReferenceCrc(kCrcCheckInput.data(), kCrcCheckInput.size()) == 0xBB3D);

struct Verdict {
    uint32_t Status;
    uint32_t Error;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// An answer is 8 bytes: start byte 0x1F (commands) or 0x1A (init), four data bytes, 0x0D,
// then the CRC of the data bytes, low byte first. Tests in that order; the first failing
// one decides. With no bytes, or a count other than 8, nothing is read.
inline Verdict ReferenceCheck(const uint8_t* received, std::size_t count) noexcept {
    if (received == nullptr || count != 8) {
        return {csBad, ceLength};
    }
    if (received[0] != 0x1F && received[0] != 0x1A) {
        return {csBad, ceStartByte};
    }
    if (received[5] != 0x0D) {
        return {csBad, ceEndByte};
    }
    const auto stored = static_cast<uint16_t>(received[6] + 256U * received[7]);
    if (ReferenceCrc(received + 1, 4) != stored) {
        return {csBad, ceCrc};
    }
    return {csGood, ceNone};
}

}  // namespace trivex::fuzz
