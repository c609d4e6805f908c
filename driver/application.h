// Stand-in for the host platform's application object, which receives the host's window
// handle when a driver is made. This platform has no window framework; the driver uses the
// handle for nothing else, so the stand-in lives in the driver object and only keeps it.
#pragma once

#include <cstdint>

namespace trivex::driver {

class TApplication {
public:
    void SetHandle(uint32_t handle) noexcept { FHandle = handle; }
    [[nodiscard]] uint32_t Handle() const noexcept { return FHandle; }

private:
    uint32_t FHandle = 0;
};

}  // namespace trivex::driver
