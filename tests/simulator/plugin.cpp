// A shared object that carries the simulator, as a host's test plug-in would: it builds only
// when the simulator's static library is position-independent.
#include <cstring>
#include <string>

#include "simulator/simulator.h"

extern "C" __attribute__((visibility("default"))) int TrivexSimPluginProbe(char* path,
                                                                           unsigned size) {
    trivex::sim::Options options;
    options.Addresses = {3};
    trivex::sim::Simulator simulator(options);
    if (simulator.Start() != trivex::sim::Error::None) {
        return 1;
    }
    const std::string device = simulator.DevicePath();
    if (size == 0 || device.size() >= size) {
        return 2;
    }
    std::memcpy(path, device.c_str(), device.size() + 1);
    return simulator.Snapshot(3).has_value() ? 0 : 3;
}
