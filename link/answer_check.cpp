// The answer check the port calls for every answer it receives.
#include "driver/driver.h"
#include "link/frame.h"

namespace trivex::driver {

bool Driver::CheckAnswer(uint8_t channel, const uint8_t* received, const uint8_t& count) {
    // A count of 8 with no bytes cannot be checked: it is as bad as a wrong length.
    const link::TAnswerVerdict verdict = received != nullptr || count != link::kFrameLength
                                             ? link::CheckFrame(received, count)
                                             : link::TAnswerVerdict{csBad, ceLength};
    FPort->SetAnswerStatus(channel, verdict.Status);
    FPort->SetAnswerError(channel, verdict.Error);
    return verdict.Good();
}

}  // namespace trivex::driver
