// The back office's view of a period: per station and product, the sales, litres and money
// of the sales closed in it (UTC days), from the central database.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "central/pg.h"

namespace trivex::central {

struct ReportRow {
    std::string StationId;
    std::optional<std::string> Product;  // empty: the sale did not say
    int64_t Sales = 0;
    int64_t Unknown = 0;                // sales whose volume or money is not known
    std::optional<std::string> Litres;  // the sum of the known figures, "1234.56"
    std::optional<std::string> Money;   // empty: no sale of the row has the figure
};

// Days are "YYYY-MM-DD"; until is the last day included, empty for no end.
[[nodiscard]] std::vector<ReportRow> QueryReport(PgConnection& connection, const std::string& since,
                                                 const std::optional<std::string>& until);

// The table as people read it, with a total line.
[[nodiscard]] std::string FormatReport(const std::vector<ReportRow>& rows, const std::string& since,
                                       const std::optional<std::string>& until);

// The same as one JSON object: {"since", "until" (null: no end), "rows": [{"station",
// "product", "sales", "unknown", "litres", "money"}], "total": {...}}; a figure nobody knows
// is null.
[[nodiscard]] nlohmann::json ReportJson(const std::vector<ReportRow>& rows,
                                        const std::string& since,
                                        const std::optional<std::string>& until);

// True when text is a valid calendar day "YYYY-MM-DD".
[[nodiscard]] bool IsDay(const std::string& text);

}  // namespace trivex::central
