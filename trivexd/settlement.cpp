#include "trivexd/settlement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "link/protocol.h"
#include "trivexd/figures.h"

namespace trivex::station {

int64_t PresetVolumeLimit(const SaleRecord& sale) noexcept {
    if (!sale.MoneyPreset) {
        return sale.PresetValue;
    }
    if (sale.Price <= 0) {
        return protocol::kMaxVolumeHundredths;  // the money never grows
    }
    // The last volume v with DeliveryMoney(price, v) <= preset.
    return (sale.PresetValue * 100 + 49) / sale.Price;
}

bool PastPreset(const SaleRecord& sale, int64_t volume, const SettlementRules& rules) noexcept {
    if (sale.MoneyPreset && sale.Price <= 0) {
        return false;
    }
    return volume > PresetVolumeLimit(sale) + ToHundredths(rules.PresetOvershoot);
}

std::optional<int64_t> TotalizerVolume(const SaleRecord& sale, std::optional<int64_t> closeFigure,
                                       const SettlementRules& rules, bool& jumped) {
    jumped = false;
    if (!sale.TotalizerBefore || !sale.TotalizerAfter) {
        return std::nullopt;
    }
    constexpr int64_t kWrap = protocol::kMaxCounterValue + 1;
    const int64_t before = *sale.TotalizerBefore;
    const int64_t after = *sale.TotalizerAfter;
    // Forward, or forward across the counter's wrap: a wrap leaves `after` near 0 and `before`
    // near the top, so the forward distance is small either way.
    const int64_t counts = after >= before ? after - before : after + kWrap - before;
    const int64_t volume = std::llround(static_cast<double>(counts) * rules.TotalizerUnit * 100.0);
    const auto tolerance = static_cast<int64_t>(std::llround(rules.TotalizerUnit * 100.0));
    const int64_t seen = std::max(sale.ReportedVolume.value_or(0), closeFigure.value_or(0));
    const int64_t most = std::min<int64_t>(
        std::max(PresetVolumeLimit(sale) + ToHundredths(rules.PresetOvershoot), seen + tolerance),
        protocol::kMaxVolumeHundredths);
    if (volume > most) {
        jumped = true;
        return std::nullopt;
    }
    return volume;
}

SaleRecord Settle(SaleRecord sale, std::optional<int64_t> closeFigure,
                  const SettlementRules& rules) {
    bool jumped = false;
    const std::optional<int64_t> difference = TotalizerVolume(sale, closeFigure, rules, jumped);
    if (jumped) {
        sale.Flags |= kFlagTotalizerJumped;
    }
    const auto tolerance = static_cast<int64_t>(std::llround(rules.TotalizerUnit * 100.0));
    auto disagree = [&](int64_t figure) {
        return difference && std::llabs(figure - *difference) > tolerance;
    };
    sale.Volume.reset();
    sale.Source.clear();
    if (sale.ReportedVolume) {
        sale.Volume = sale.ReportedVolume;
        sale.Source = "report";
    } else if (difference) {
        sale.Volume = difference;
        sale.Source = "totalizer";
    } else if (closeFigure) {
        sale.Volume = closeFigure;
        sale.Source = "close";
    }
    // Every disagreement is flagged; a credible counter outweighs a figure read off the line.
    if (sale.Volume && disagree(*sale.Volume)) {
        sale.Volume = difference;
        sale.Source = "totalizer";
        sale.Flags |= kFlagDisagree;
    } else if (!sale.ReportedVolume && closeFigure && disagree(*closeFigure)) {
        sale.Flags |= kFlagDisagree;
    }
    sale.Money.reset();
    if (sale.Volume) {
        if (PastPreset(sale, *sale.Volume, rules)) {
            sale.Flags |= kFlagOverran;  // whether or not its figures were seen running
        }
        sale.Money = DeliveryMoney(sale.Price, *sale.Volume);
        const bool shortOfPreset =
            sale.MoneyPreset ? DeliveryMoney(sale.Price, *sale.Volume + 1) <= sale.PresetValue
                             : *sale.Volume < sale.PresetValue;
        if (shortOfPreset) {
            sale.Flags |= kFlagShort;
        }
    }
    return sale;
}

}  // namespace trivex::station
