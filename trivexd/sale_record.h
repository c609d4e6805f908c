// The journal's record of a sale and the sale module's (sale/sale.h) turned into each other:
// the line worker keeps each open sale as a sale::Sale, which owns its rules, and journals
// what it becomes; after a restart the journaled record is restored into one. The times are
// wall-clock milliseconds, so that a sale's lifetime runs across restarts.
#pragma once

#include <optional>
#include <string>

#include "sale/sale.h"
#include "trivexd/config.h"
#include "trivexd/journal.h"

namespace trivex::station {

[[nodiscard]] sale::Terms TermsOf(const SaleRecord& sale);
[[nodiscard]] sale::Policy PolicyOf(const Config& settings);

// Wall-clock milliseconds, and the journal's RFC 3339 text of them (empty: not known).
[[nodiscard]] sale::Time SaleNow();
[[nodiscard]] std::optional<sale::Time> SaleTimeOf(const std::string& text);

// The journal's status of a sale state (prepaid, starting and authorised are all
// "authorised" to clients: no delivery yet).
[[nodiscard]] SaleStatus StatusOf(sale::State state) noexcept;

// The sale module's record of a journaled open sale, to restore (Sale::Restore).
[[nodiscard]] sale::Record RestoredRecord(const SaleRecord& sale);

// `journaled` as the sale now stands: its state, figures, flags, times and, once over, its
// settlement. A time the journal holds already is kept; a new one is `now`'s text.
[[nodiscard]] SaleRecord Journaled(SaleRecord journaled, const sale::Sale& machine,
                                   const std::string& now);

}  // namespace trivex::station
