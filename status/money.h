// The money of a delivery, from the price of its grade and the delivered volume.
#pragma once

#include <cstdint>

namespace trivex::driver {

// Both in hundredths. price x volume as a 32-bit product p (the low 32 bits of the full
// product), then p / 100 + 0.001 rounded to the nearest integer: floor((p + 50) / 100).
int32_t DeliveryMoney(int32_t price, int32_t volume) noexcept;

}  // namespace trivex::driver
