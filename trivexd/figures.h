// Figures as the service keeps them: hundredths in integers, money by the driver's rounding,
// times as RFC 3339 text, and the JSON numbers the API shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace trivex::station {

using WallClock = std::chrono::system_clock;

// The money of a delivery, both in hundredths, rounded as the driver rounds it: the product
// p = price x volume in 64 bits (never wrapped, unlike the driver's 32), then
// floor((p + 50) / 100).
[[nodiscard]] int64_t DeliveryMoney(int64_t priceHundredths, int64_t volumeHundredths) noexcept;

// "2026-12-18T18:40:12.345Z".
[[nodiscard]] std::string TimeText(WallClock::time_point time);
[[nodiscard]] inline std::string NowText() { return TimeText(WallClock::now()); }

// A figure in hundredths as a JSON number with two decimals (12.30), null when unknown.
[[nodiscard]] nlohmann::json Hundredths(std::optional<int64_t> value);
// A double rounded to two decimals, null when unknown or not finite.
[[nodiscard]] nlohmann::json Rounded2(std::optional<double> value);

// A host's figure (litres, money) in hundredths, ties to even like the driver.
[[nodiscard]] int64_t ToHundredths(double value) noexcept;

}  // namespace trivex::station
