// The benchmarks' pause: returns at once, so that the CPU figures show the driver's own
// work around the fixed pause before each frame.
#include "link/pause.h"

namespace trivex::link {

void Pause(uint32_t /*milliseconds*/) {}

}  // namespace trivex::link
