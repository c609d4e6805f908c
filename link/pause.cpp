/*
 * Blocks the calling thread for at least the given milliseconds.
 */
#include "link/pause.h"

#include <chrono>
#include <thread>

namespace trivex::link {

void Pause(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace trivex::link
