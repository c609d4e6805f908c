// A host built from pkg-config's flags alone: it links the installed serial port and
// simulator, loads the installed driver and polls a simulated dispenser once.
// Usage: consumer DRIVER-FILE. Prints the state byte; exits 0 when it is idle.
#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include "serial/serial_port.h"
#include "simulator/simulator.h"
#include "trivex/trivex.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer DRIVER-FILE\n");
        return 2;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], ::dlerror());
        return 1;
    }
    const auto getDZ47 = reinterpret_cast<TGetDZ47>(::dlsym(library, "GetDZ47"));
    int status = 1;
    if (getDZ47 != nullptr) {
        trivex::sim::Simulator simulator;  // addresses 1 and 2
        if (simulator.Start() != trivex::sim::Error::None) {
            std::fprintf(stderr, "the simulator did not start\n");
        } else {
            trivex::serial::SerialPort port;
            port.AddLine(1, trivex::serial::LineOptions{.Device = simulator.DevicePath()});
            trivex::TDZ47* driver = getDZ47(0, 0, &port);
            try {
                driver->OpenChannel(1);
                const uint16_t state = driver->PollStatus(1, 2);
                std::printf("state 0x%02X\n", static_cast<unsigned>(state));
                status = state == trivex::stIdle ? 0 : 1;
            } catch (const trivex::Exception& error) {
                std::fprintf(stderr, "failed: %s\n", error.what());
            }
            trivex::TDZ47::Release(driver);
            simulator.Stop();
        }
    }
    ::dlclose(library);
    return status;
}
