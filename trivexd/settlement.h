// A journaled sale's figures settled by the sale module's rule (sale/sale.h, Settle): the
// journal's record is turned into the sale's terms and figures, and the settlement back into
// the record. The rule itself (which figure stands, when each is credible, the flags) lives
// in sale/sale.cpp alone.
#pragma once

#include <cstdint>
#include <optional>

#include "sale/sale.h"
#include "trivexd/journal.h"

namespace trivex::station {

struct SettlementRules {
    double TotalizerUnit = 0.01;    // litres per count
    double PresetOvershoot = 0.10;  // litres a delivery may run past its preset
};

[[nodiscard]] sale::Terms TermsOf(const SaleRecord& sale);
[[nodiscard]] sale::Policy PolicyOf(const SettlementRules& rules);

// The volume ran past the preset by more than the overshoot (the sale module's rule).
[[nodiscard]] bool PastPreset(const SaleRecord& sale, int64_t volume,
                              const SettlementRules& rules) noexcept;

// The sale's figures settled: `sale` holds both readings and the dispenser's report, if
// any; `closeFigure` is the driver's figure at the close when this run started the
// delivery; `mayHaveMissed`: the line was lost or the service restarted meanwhile. Volume,
// money, source and flags are set; status and times are the caller's.
[[nodiscard]] SaleRecord Settle(SaleRecord sale, std::optional<int64_t> closeFigure,
                                bool mayHaveMissed, const SettlementRules& rules);

}  // namespace trivex::station
