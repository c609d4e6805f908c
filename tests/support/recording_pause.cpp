// The test build's pause: records the driver's pause on this thread's fake port instead of
// sleeping, so that tests see where each pause falls among the port's calls.
#include "link/pause.h"
#include "tests/support/fake_port.h"

namespace trivex::link {

void Pause(uint32_t milliseconds) {
    if (testing::FakePort* port = testing::PauseRecorder()) {
        port->RecordPause(milliseconds);
    }
}

}  // namespace trivex::link
