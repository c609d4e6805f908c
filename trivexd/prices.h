// The station's grade prices: what a sale is priced at unless it names its own price. Kept in
// the journal once set through the API (they win over the configuration's at the next start).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace trivex::station {

class PriceBook {
public:
    explicit PriceBook(std::map<int, int64_t> prices) : FPrices(std::move(prices)) {}

    [[nodiscard]] std::optional<int64_t> Get(int grade) const {
        const std::lock_guard lock(FMutex);
        const auto found = FPrices.find(grade);
        return found == FPrices.end() ? std::nullopt : std::optional<int64_t>(found->second);
    }
    void Set(int grade, int64_t price) {
        const std::lock_guard lock(FMutex);
        FPrices[grade] = price;
    }
    [[nodiscard]] std::map<int, int64_t> All() const {
        const std::lock_guard lock(FMutex);
        return FPrices;
    }

private:
    mutable std::mutex FMutex;
    std::map<int, int64_t> FPrices;
};

}  // namespace trivex::station
