// The platform's sleep, the driver's only pacing of the line. The shipped library links the
// real sleep (link/pause.cpp); the test build links a recording one in its place.
#pragma once

#include <cstdint>

namespace trivex::link {

inline constexpr uint32_t kPauseBeforeFrameMs = 50;

void Pause(uint32_t milliseconds);

}  // namespace trivex::link
