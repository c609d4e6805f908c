/*
 * Records the byte count of every answer handed to it, then judges the bytes with link::CheckFrame
 * and reports the status and error back to the port.
 */
#include "link/frame.h"
#include "serial_rig.h"

namespace trivex::serial::testing {

std::vector<unsigned> RecordingCheck::Counts() const {
    const std::lock_guard guard(FLock);
    return FCounts;
}

bool RecordingCheck::Call(void* object, uint8_t channel, const uint8_t* received,
                          uint32_t /*reserved1*/, const uint8_t& count, uint32_t /*reserved2*/) {
    auto* self = static_cast<RecordingCheck*>(object);
    {
        // Held for the append alone; the frame check and the port calls run unlocked.
        const std::lock_guard guard(self->FLock);
        self->FCounts.push_back(count);
    }
    const link::TAnswerVerdict verdict = link::CheckFrame(received, count);
    self->FPort.SetAnswerStatus(channel, verdict.Status);
    self->FPort.SetAnswerError(channel, verdict.Error);
    return verdict.Good();
}

}  // namespace trivex::serial::testing
