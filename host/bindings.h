// The driver's two methods as the port holds them: records of code and object.
#pragma once

#include "trivex/trivex.h"

namespace trivex::driver {
class Driver;  // NOLINT(cppcoreguidelines-virtual-class-destructor)
}

namespace trivex::host {

TAnswerCheck BindAnswerCheck(driver::Driver& driver) noexcept;
TInitHandler BindInitHandler(driver::Driver& driver) noexcept;

}  // namespace trivex::host
