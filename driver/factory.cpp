// The library's two exports.
#include <new>

#include "driver/driver.h"

namespace {

// Null means either no port or no memory; nothing is thrown to the host. The driver keeps the
// port's address, so the port must outlive it.
trivex::TDZ47* MakeDriver(uint32_t window, trivex::TChannelPort* port) noexcept {
    if (port == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) trivex::driver::Driver(window, *port);
}

}  // namespace

extern "C" {

TRIVEX_API trivex::TDZ47* GetDZ47(uint32_t /*reserved*/, uint32_t window,
                                  trivex::TChannelPort* port) {
    return MakeDriver(window, port);
}

// Makes the same driver as GetDZ47; the five extra words are accepted and ignored.
TRIVEX_API trivex::TDZ47* GetDriver25(uint32_t /*reserved*/, uint32_t window,
                                      trivex::TChannelPort* port, uint32_t /*extra1*/,
                                      uint32_t /*extra2*/, uint32_t /*extra3*/, uint32_t /*extra4*/,
                                      uint32_t /*extra5*/) {
    return MakeDriver(window, port);
}

}  // extern "C"
