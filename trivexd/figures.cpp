/*
 * Converts figures between doubles, integer hundredths and JSON numbers, and formats times as UTC
 * text.
 */
#include "trivexd/figures.h"

#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace trivex::station {

int64_t DeliveryMoney(int64_t priceHundredths, int64_t volumeHundredths) noexcept {
    const int64_t shifted = priceHundredths * volumeHundredths + 50;
    // Floor division toward minus infinity.
    return shifted >= 0 ? shifted / 100 : -((-shifted + 99) / 100);
}

std::string TimeText(WallClock::time_point time) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const auto seconds = static_cast<std::time_t>(millis / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::ostringstream text;
    // The width holds only for the next item, the milliseconds, so 45 is written as 045.
    text << std::put_time(&parts, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
         << millis % 1000 << 'Z';
    return text.str();
}

nlohmann::json Hundredths(std::optional<int64_t> value) {
    if (!value) {
        return nullptr;
    }
    return static_cast<double>(*value) / 100.0;
}

nlohmann::json Rounded2(std::optional<double> value) {
    if (!value || !std::isfinite(*value)) {
        return nullptr;
    }
    return std::round(*value * 100.0) / 100.0;
}

int64_t ToHundredths(double value) noexcept {
    const long double scaled = static_cast<long double>(value) * 100.0L;
    // For example 0.125 scales to 12.5 and gives 12, while 0.375 scales to 37.5 and gives 38.
    return std::llrint(scaled);  // the default rounding mode: to nearest, ties to even
}

}  // namespace trivex::station
