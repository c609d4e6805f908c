// A host built from pkg-config's flags alone: it links the installed serial port and
// simulator, loads the installed driver and polls a simulated dispenser once.
// Usage: consumer DRIVER-FILE. Prints the state byte; exits 0 when it is idle.
#include <dlfcn.h>

#include <cstdint>
#include <iomanip>
#include <iostream>

#include "serial/serial_port.h"
#include "simulator/simulator.h"
#include "trivex/trivex.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: consumer DRIVER-FILE\n";
        return 2;
    }
    void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::cerr << "cannot load " << argv[1] << ": " << ::dlerror() << '\n';
        return 1;
    }
    const auto getDZ47 = reinterpret_cast<TGetDZ47>(::dlsym(library, "GetDZ47"));
    int status = 1;
    if (getDZ47 != nullptr) {
        trivex::sim::Simulator simulator;  // addresses 1 and 2
        if (simulator.Start() != trivex::sim::Error::None) {
            std::cerr << "the simulator did not start\n";
        } else {
            trivex::serial::SerialPort port;
            port.AddLine(1, trivex::serial::LineOptions{.Device = simulator.DevicePath()});
            trivex::TDZ47* driver = getDZ47(0, 0, &port);
            try {
                driver->OpenChannel(1);
                const uint16_t state = driver->PollStatus(1, 2);
                std::cout << "state 0x" << std::uppercase << std::hex << std::setw(2)
                          << std::setfill('0') << static_cast<unsigned>(state) << '\n';
                status = state == trivex::stIdle ? 0 : 1;
            } catch (const trivex::Exception& error) {
                std::cerr << "failed: " << error.what() << '\n';
            }
            trivex::TDZ47::Release(driver);
            simulator.Stop();
        }
    }
    ::dlclose(library);
    return status;
}
