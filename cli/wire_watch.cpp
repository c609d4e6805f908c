/*
 * Keeps the latest picture of each dispenser from the frames passing on the lines. Observe notes
 * the address of each request sent and credits the good answers that follow on that line to it.
 * Seen hands out a copy of the record and ForgetVolume clears its volume; all three share the
 * tables under FMutex.
 */
#include "cli/wire_watch.h"

#include "link/frame.h"
#include "serial/trace_format.h"

namespace trivex::cli {
namespace {

constexpr uint8_t kFirstAddressCharacter = 0x31;
constexpr uint8_t kNozzleIdentification = 0xDD;

// Gives a zero-based index, 0x31 to 0 and 0x50 to 31, which Observe uses directly in FSeen. Seen
// and ForgetVolume take addresses from 1.
std::optional<uint8_t> AddressOf(uint8_t character) {
    if (character < kFirstAddressCharacter || character >= kFirstAddressCharacter + 32U) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(character - kFirstAddressCharacter);
}

// The characters follow no numeric order, hence a table instead of a subtraction.
std::optional<unsigned> IdentifiedNozzle(uint8_t character) {
    switch (character) {
        case '2':
            return 1;
        case '6':
            return 2;
        case '9':
            return 3;
        case '4':
            return 4;
        case '5':
            return 5;
        default:
            return std::nullopt;
    }
}

// Two decimal digits, one per half byte: 0x47 gives 47.
unsigned Packed(uint8_t byte) { return 10U * (byte >> 4U) + (byte & 0x0FU); }

}  // namespace

void WireWatch::Observe(const serial::TraceEvent& event) {
    // Channels count from 1; zero would wrap in the subtraction below.
    if (event.Channel < 1 || event.Channel > kSlots || event.Bytes.size() != link::kFrameLength) {
        return;
    }
    const std::size_t line = event.Channel - 1U;
    const uint8_t* frame = event.Bytes.data();
    const std::lock_guard lock(FMutex);
    if (event.Dir == serial::Direction::Out) {
        // Stored even when the address is unreadable, so later answers are dropped instead of
        // credited to the previous dispenser.
        FLastRequestAddress[line] = AddressOf(frame[1]);
        if (frame[0] == link::kStartInit && FLastRequestAddress[line]) {
            ++FSeen[line][*FLastRequestAddress[line]].InitsSent;
        }
        return;
    }
    if (event.Dir != serial::Direction::In || !FLastRequestAddress[line] ||
        !link::CheckFrame(frame, event.Bytes.size()).Good()) {
        return;
    }
    SeenDispenser& seen = FSeen[line][*FLastRequestAddress[line]];
    const uint8_t code = frame[2];
    ++seen.Answers;
    seen.LastCode = code;
    seen.LastMeaning = serial::DescribeFrame(event.Bytes, serial::FrameRole::Answer);
    if (const auto colon = seen.LastMeaning.find(": "); colon != std::string::npos) {
        seen.LastMeaning.erase(0, colon + 2);  // drop "address N: "
    }
    if (code == kNozzleIdentification) {
        // An unknown character keeps the nozzle seen before.
        if (const auto nozzle = IdentifiedNozzle(frame[4])) {
            seen.Nozzle = nozzle;
        }
    } else if ((code >= 0xE0 && code <= 0xE9) || (code >= 0xF0 && code <= 0xF9)) {
        // The code's low half is the leading digit: 0xF1, 0x23, 0x45 give 10000 + 2300 + 45 =
        // 12345, final because the code is at least 0xF0.
        seen.Volume = (code & 0x0FU) * 10000U + Packed(frame[3]) * 100U + Packed(frame[4]);
        seen.VolumeFinal = code >= 0xF0;
    }
}

SeenDispenser WireWatch::Seen(uint32_t channel, uint32_t address) const {
    if (channel < 1 || channel > kSlots || address < 1 || address > kSlots) {
        return {};
    }
    const std::lock_guard lock(FMutex);
    return FSeen[channel - 1U][address - 1U];
}

// Both volume fields go together, so no final mark outlives its volume; the counters, nozzle and
// last answer stay.
void WireWatch::ForgetVolume(uint32_t channel, uint32_t address) {
    if (channel < 1 || channel > kSlots || address < 1 || address > kSlots) {
        return;
    }
    const std::lock_guard lock(FMutex);
    FSeen[channel - 1U][address - 1U].Volume.reset();
    FSeen[channel - 1U][address - 1U].VolumeFinal = false;
}

}  // namespace trivex::cli
