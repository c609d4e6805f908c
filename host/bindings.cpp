/*
 * Turns two driver methods into plain function-and-pointer records, whose functions cast the
 * untyped pointer back and forward the call.
 */
#include "host/bindings.h"

#include "driver/driver.h"

namespace trivex::host {
namespace {

bool CallCheckAnswer(void* object, uint8_t channel, const uint8_t* received, uint32_t /*reserved1*/,
                     const uint8_t& count, uint32_t /*reserved2*/) {
    // Valid only because BindAnswerCheck stores a driver::Driver pointer, exactly the type cast
    // back to here.
    return static_cast<driver::Driver*>(object)->CheckAnswer(channel, received, count);
}

int32_t CallInitChannel(void* object, uint32_t channel) {
    return static_cast<driver::Driver*>(object)->InitChannel(channel);
}

}  // namespace

TAnswerCheck BindAnswerCheck(driver::Driver& driver) noexcept {
    return TAnswerCheck{&CallCheckAnswer, &driver};
}

// The record borrows the driver without owning it, so it must not be called after the driver is
// released.
TInitHandler BindInitHandler(driver::Driver& driver) noexcept {
    return TInitHandler{&CallInitChannel, &driver};
}

}  // namespace trivex::host
