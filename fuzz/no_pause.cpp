// The fuzz build's pause: none. The driver's 50 ms before each frame would only slow the
// fuzzer down; the pause's place among the port's calls is covered by the driver's tests.
#include "link/pause.h"

namespace trivex::link {

void Pause(uint32_t /*milliseconds*/) {}

}  // namespace trivex::link
