// How a sale's figures are settled when it closes: which figure stands (the dispenser's final
// report, the driver's figure at the close, the difference of the totalizer readings), when
// each is credible, and which flags the sale gets. Pure: no line, journal or clock, so that
// each rule is a row of a test table. This is the one place to change how a sale closes after
// a lost final report.
#pragma once

#include <cstdint>
#include <optional>

#include "trivexd/journal.h"

namespace trivex::station {

struct SettlementRules {
    double TotalizerUnit = 0.01;    // litres per count
    double PresetOvershoot = 0.10;  // litres a delivery may run past its preset
};

// The most volume (hundredths of a litre) the sale's preset lets the dispenser deliver: the
// volume preset, or the last volume a money preset pays for.
[[nodiscard]] int64_t PresetVolumeLimit(const SaleRecord& sale) noexcept;
// The volume ran past the preset by more than the overshoot.
[[nodiscard]] bool PastPreset(const SaleRecord& sale, int64_t volume,
                              const SettlementRules& rules) noexcept;

// The volume between the sale's two totalizer readings, when it is credible: the counter
// moved forward (a wrap at its eight digits included) by no more than the preset's limit plus
// the overshoot (or than the figure the dispenser reported, when that is more: a delivery
// that ran past its preset), and no more than a frame can carry. Nothing when a reading is missing;
// `jumped` is set when both readings are there and the difference is not credible (the
// counter went back, restarted or jumped).
[[nodiscard]] std::optional<int64_t> TotalizerVolume(const SaleRecord& sale,
                                                     std::optional<int64_t> closeFigure,
                                                     const SettlementRules& rules, bool& jumped);

// The closed sale: `sale` (with both readings and the dispenser's report, if any, in it) and
// the driver's figure at the close when this run started the delivery. Volume, money (exact,
// in 64 bits), source and flags are set; status and times are the caller's.
[[nodiscard]] SaleRecord Settle(SaleRecord sale, std::optional<int64_t> closeFigure,
                                const SettlementRules& rules);

}  // namespace trivex::station
