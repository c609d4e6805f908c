/*
 * Translates between the journal's record and the sale module's types, with TermsOf and PolicyOf
 * feeding both PastPreset and Settle so that the two judge a sale by the same terms and limits.
 */
#include "trivexd/settlement.h"

#include "trivexd/figures.h"

namespace trivex::station {

sale::Terms TermsOf(const SaleRecord& sale) {
    sale::Terms terms;
    terms.Address = static_cast<unsigned>(sale.Address);
    terms.Nozzle = static_cast<unsigned>(sale.Nozzle);
    terms.Kind = sale.MoneyPreset ? sale::PresetKind::Money : sale::PresetKind::Volume;
    terms.Preset = sale.PresetValue;
    terms.Price = sale.Price;
    return terms;
}

sale::Policy PolicyOf(const SettlementRules& rules) {
    sale::Policy policy;
    // The rules give litres as a double, but volumes here are whole hundredths, so the default
    // 0.10 becomes 10.
    policy.Overshoot = ToHundredths(rules.PresetOvershoot);
    policy.TotalizerUnit = rules.TotalizerUnit;
    return policy;
}

bool PastPreset(const SaleRecord& sale, int64_t volume, const SettlementRules& rules) noexcept {
    return sale::PastPreset(TermsOf(sale), PolicyOf(rules), volume);
}

SaleRecord Settle(SaleRecord sale, std::optional<int64_t> closeFigure, bool mayHaveMissed,
                  const SettlementRules& rules) {
    sale::Figures figures;
    figures.Reported = sale.ReportedVolume;
    figures.AtClose = closeFigure;
    figures.TotalBefore = sale.TotalizerBefore;
    figures.TotalAfter = sale.TotalizerAfter;
    // Either sign is enough: a reported volume counts even with no delivering time journaled, and
    // a report of zero counts too, since only its presence is tested.
    figures.Delivered = !sale.DeliveringAt.empty() || sale.ReportedVolume.has_value();
    figures.MayHaveMissed = mayHaveMissed;
    const sale::Settlement settled = sale::Settle(TermsOf(sale), PolicyOf(rules), figures);
    sale.Volume = settled.Volume;
    sale.Money = settled.Money;
    sale.Source = sale::SourceName(settled.From);
    // Merged, not assigned, so flags raised before settlement survive, while volume, money and
    // source are replaced.
    sale.Flags |= settled.Flags;
    return sale;
}

}  // namespace trivex::station
