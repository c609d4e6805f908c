// An API figure (litres or money: a JSON number with two decimals) in whole hundredths.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace trivex::station::testing {

inline int64_t Cents(const nlohmann::json& figure) {
    return std::llround(figure.get<double>() * 100.0);
}

}  // namespace trivex::station::testing
