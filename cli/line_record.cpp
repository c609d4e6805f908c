/*
 * Keeps a record of what was seen on up to 32 lines with 32 addresses each, fed from trace events.
 * Observe runs each event through its line's reader, which pairs an answer with the request before
 * it, then notes the result under the address concerned. Seen and Counts hand out copies, so
 * callers keep no reference into the tables. One mutex guards every table, and a listener is
 * called only after it is released.
 */
#include "cli/line_record.h"

#include "sale/trace_reading.h"
#include "serial/trace_format.h"

namespace trivex::cli {
namespace {

// Channels and addresses count from 1, so 0 is refused before the "- 1U" at the callers could
// wrap: 32 maps to slot 31, and 33 is refused.
constexpr bool Within(uint32_t value, std::size_t slots) noexcept {
    return value >= 1 && value <= slots;
}

}  // namespace

sale::Time SaleTime(serial::Clock::time_point time) noexcept { return sale::TraceTime(time); }

void LineRecord::Observe(const serial::TraceEvent& event) {
    if (!Within(event.Channel, kSlots)) {
        return;
    }
    if (!sale::PassageOf(event.Dir)) {
        return;  // not the dispensers' traffic
    }
    const std::size_t line = event.Channel - 1U;
    Listener listener;
    std::optional<sale::LineEvent> reading;
    {
        const std::lock_guard lock(FMutex);
        sale::LineReader& reader = FReaders[line];
        reading = sale::ReadTrace(reader, event);
        if (event.Dir == serial::Direction::Out) {
            const auto& request = reader.LastRequest();
            if (Within(request.Address, kSlots)) {
                FSightings[line][request.Address - 1U].Note(request);
            }
        } else if (reading && sale::IsPollAnswer(reading->Kind) &&
                   Within(reading->Address, kSlots)) {
            FSightings[line][reading->Address - 1U].Note(*reading);
            std::string meaning = serial::DescribeFrame(event.Bytes, serial::FrameRole::Answer);
            if (const auto colon = meaning.find(": "); colon != std::string::npos) {
                // Only the part up to the first ": " goes; a text without one is kept whole.
                meaning.erase(0, colon + 2);  // drop "address N: "
            }
            FMeanings[line][reading->Address - 1U] = std::move(meaning);
        }
        // Copied under the lock, so a Listen on another thread cannot replace the function while
        // it runs below.
        listener = FListeners[line];
    }
    if (reading && listener) {
        listener(*reading);
    }
}

SeenDispenser LineRecord::Seen(uint32_t channel, uint32_t address) const {
    SeenDispenser seen;
    if (!Within(channel, kSlots) || !Within(address, kSlots)) {
        return seen;
    }
    const std::lock_guard lock(FMutex);
    const sale::Sighting& sighting = FSightings[channel - 1U][address - 1U];
    seen.Answers = sighting.Answers;
    seen.Last = sighting.Last;
    seen.LastMeaning = FMeanings[channel - 1U][address - 1U];
    seen.Nozzle = sighting.Nozzle;
    if (sighting.Volume) {
        seen.Volume = static_cast<uint32_t>(*sighting.Volume);
    }
    seen.VolumeFinal = sighting.VolumeFinal;
    seen.InitsSent = sighting.InitsSent;
    return seen;
}

void LineRecord::ForgetVolume(uint32_t channel, uint32_t address) {
    if (!Within(channel, kSlots) || !Within(address, kSlots)) {
        return;
    }
    const std::lock_guard lock(FMutex);
    // Both volume fields go together; the answers, nozzle and init count stay.
    FSightings[channel - 1U][address - 1U].Volume.reset();
    FSightings[channel - 1U][address - 1U].VolumeFinal = false;
}

void LineRecord::Listen(uint32_t channel, Listener listener) {
    if (!Within(channel, kSlots)) {
        return;
    }
    const std::lock_guard lock(FMutex);
    FListeners[channel - 1U] = std::move(listener);
}

sale::LineCounts LineRecord::Counts(uint32_t channel) const {
    if (!Within(channel, kSlots)) {
        return {};
    }
    const std::lock_guard lock(FMutex);
    return FReaders[channel - 1U].Counts();
}

}  // namespace trivex::cli
