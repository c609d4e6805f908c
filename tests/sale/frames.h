// Frames as the port traces them, for the sale tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "link/frame.h"
#include "link/protocol.h"

namespace trivex::sale::testing {

using Bytes = std::vector<uint8_t>;

// BuildFrame adds the framing, so no test lays it out by hand. The address d1 ends up at index 1
// and the code d2 at index 2.
inline Bytes Frame(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    const std::array<uint8_t, 4> data{d1, d2, d3, d4};
    const auto frame = link::BuildFrame(data.data(), data.size());
    return {frame.begin(), frame.end()};
}
inline uint8_t At(unsigned address) { return protocol::AddressCharacter(address); }
// Puts each decimal digit in its own nibble: 45 becomes 0x45. The input must stay below 100, since
// 100 would give 0xA0.
inline uint8_t Packed(unsigned twoDigits) {
    return static_cast<uint8_t>((twoDigits / 10U) * 16U + twoDigits % 10U);
}
// A five-digit figure laid as volume answers and presets lay it, after the base code.
inline Bytes Figure(unsigned address, uint8_t base, uint32_t value) {
    // The top digit is added to the code byte itself: 12345 goes out as base + 1, 0x23, 0x45. The
    // value must stay below 100000, or the code moves ten or more past its base.
    return Frame(At(address), static_cast<uint8_t>(base + value / 10000U),
                 Packed(value / 100U % 100U), Packed(value % 100U));
}
inline Bytes Poll(unsigned address) { return Frame(At(address), protocol::kPoll, 0, 0); }
inline Bytes Answer(unsigned address, uint8_t code) { return Frame(At(address), code, 0, 0); }
inline Bytes Volume(unsigned address, uint32_t value) {
    return Figure(address, protocol::ansVolume, value);
}
inline Bytes Final(unsigned address, uint32_t value) {
    return Figure(address, protocol::ansDone, value);
}
inline Bytes VolumePreset(unsigned address, uint32_t value) {
    return Figure(address, protocol::kVolumePreset, value);
}
inline Bytes MoneyPreset(unsigned address, uint32_t value) {
    return Figure(address, protocol::kMoneyPreset, value);
}
inline Bytes MoneyWhole(unsigned address, uint32_t units) {
    // The code byte stays fixed here and carries no digit, so four digits fit: 600 goes out as
    // 0x06, 0x00.
    return Frame(At(address), protocol::kMoneyWhole, Packed(units / 100U % 100U),
                 Packed(units % 100U));
}
inline Bytes Start(unsigned address) { return Frame(At(address), protocol::kStart, 0, 0); }
inline Bytes Stop(unsigned address) { return Frame(At(address), protocol::kStop, 0, 0); }
inline Bytes Identified(unsigned address, unsigned nozzle) {
    // Nozzles count from 1: nozzle 3 takes entry 2 of the table, and 0 must not be passed.
    return Frame(At(address), protocol::ansNozzleId, 0, protocol::kNozzleCharacters[nozzle - 1]);
}
inline Bytes Init(unsigned address) {
    // Five data bytes with the address second, so this cannot go through Frame, which takes four
    // and puts the address first.
    const std::array<uint8_t, 5> data{protocol::kStartInit, At(address), 0, 0, 0};
    const auto frame = link::BuildFrame(data.data(), data.size());
    return {frame.begin(), frame.end()};
}

}  // namespace trivex::sale::testing
