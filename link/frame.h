// Dispenser frames: 8 bytes each way, start byte, 4 data bytes, 0x0D, CRC-16/ARC of the
// data bytes, low byte first. Pure functions of bytes in and bytes out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/protocol.h"

namespace trivex::link {

using protocol::kEndByte;
using protocol::kFrameLength;
using protocol::kStartCommand;
using protocol::kStartInit;

using TFrame = std::array<uint8_t, kFrameLength>;

// CRC-16/ARC: polynomial 0x8005 bit-reflected (0xA001), initial 0, no final XOR.
inline constexpr uint16_t kCrcPolynomial = 0xA001;

// Folds one byte into the accumulator.
constexpr void Crc16Update(uint16_t& crc, uint8_t byte) noexcept {
    crc = static_cast<uint16_t>(crc ^ byte);
    for (int bit = 0; bit < 8; ++bit) {
        const bool low = (crc & 1U) != 0;
        crc = static_cast<uint16_t>(crc >> 1U);
        if (low) {
            crc = static_cast<uint16_t>(crc ^ kCrcPolynomial);
        }
    }
}

// The same folding, a byte at a time: entry b is the accumulator 0 after folding in b.
constexpr std::array<uint16_t, 256> MakeCrcTable() noexcept {
    std::array<uint16_t, 256> table{};
    for (std::size_t byte = 0; byte < table.size(); ++byte) {
        uint16_t crc = 0;
        Crc16Update(crc, static_cast<uint8_t>(byte));
        table[byte] = crc;
    }
    return table;
}
inline constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

// CRC of the four data bytes at frame offsets 1 to 4 (table-driven; equal to folding each
// byte with Crc16Update).
constexpr uint16_t DataCrc(const uint8_t* frame) noexcept {
    uint16_t crc = 0;
    for (std::size_t i = 1; i <= protocol::kCommandLength; ++i) {
        crc = static_cast<uint16_t>((crc >> 8U) ^ kCrcTable[(crc ^ frame[i]) & 0xFFU]);
    }
    return crc;
}

// Builds the request frame of a command of 4 data bytes, or of 5 bytes whose first is the
// start byte. Any other length is treated as 4.
TFrame BuildFrame(const uint8_t* command, std::size_t length) noexcept;

// The verdict on a received answer: its status (csGood or csBad) and error code.
struct TAnswerVerdict {
    uint32_t Status;
    uint32_t Error;
    [[nodiscard]] bool Good() const noexcept;
};

// Checks count, start byte, end byte and CRC in that order; the first failing test
// decides. With a count other than 8 no byte is read.
TAnswerVerdict CheckFrame(const uint8_t* received, std::size_t count) noexcept;

}  // namespace trivex::link
