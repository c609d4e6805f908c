/*
 * Builds the sales report for a period of days. QueryReport lets PostgreSQL group and sum the
 * sales, and its rows feed either FormatReport for a text table or ReportJson for a JSON object,
 * each of which adds up its own total. Sums arrive as decimal strings and are added as whole
 * hundredths, so no rounding error builds up across rows. A figure nobody knows stays an empty
 * optional along the way, which keeps it apart from zero.
 */
#include "central/report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iomanip>
#include <sstream>

namespace trivex::central {

namespace {

// Sums of decimal strings with two decimals, for the total line (exact, in hundredths).
std::optional<int64_t> Hundredths(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    const std::size_t dot = text->find('.');
    const std::string whole = text->substr(0, dot);
    // The fraction is brought to exactly two digits: "12" gives "00" and 1200, "12.5" gives "50"
    // and 1250.
    std::string fraction = dot == std::string::npos ? "" : text->substr(dot + 1);
    fraction.resize(2, '0');
    // The sign is read from the text, because "-0" parses to plain 0: "-0.50" must become 0 - 50 =
    // -50, not 50.
    const bool negative = !whole.empty() && whole[0] == '-';
    const int64_t units = std::stoll(whole) * 100;
    const int64_t part = std::stoll(fraction);
    return negative ? units - part : units + part;
}

// The reverse of Hundredths: 123456 gives "1234.56". The sign is written first and the value made
// positive, so that -5 comes out as "-0.05" rather than with a minus inside the fraction.
std::string Decimal(int64_t hundredths) {
    std::ostringstream out;
    if (hundredths < 0) {
        out << '-';
        hundredths = -hundredths;
    }
    out << hundredths / 100 << '.' << std::setw(2) << std::setfill('0') << hundredths % 100;
    return out.str();
}

// The step to floating point comes last, after all adding is done in integers.
nlohmann::json Figure(const std::optional<int64_t>& hundredths) {
    return hundredths ? nlohmann::json(static_cast<double>(*hundredths) / 100.0)
                      : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json ReportJson(const std::vector<ReportRow>& rows, const std::string& since,
                          const std::optional<std::string>& until) {
    nlohmann::json list = nlohmann::json::array();
    int64_t sales = 0;
    int64_t unknown = 0;
    // The totals start empty, not at 0: they take a value with the first row that has the figure,
    // and stay null in the JSON when no row has it. FormatReport follows the same rule, so both
    // outputs agree.
    std::optional<int64_t> litres;
    std::optional<int64_t> money;
    for (const ReportRow& row : rows) {
        const auto rowLitres = Hundredths(row.Litres);
        const auto rowMoney = Hundredths(row.Money);
        list.push_back({{"station", row.StationId},
                        {"product", row.Product ? nlohmann::json(*row.Product) : nullptr},
                        {"sales", row.Sales},
                        {"unknown", row.Unknown},
                        {"litres", Figure(rowLitres)},
                        {"money", Figure(rowMoney)}});
        sales += row.Sales;
        unknown += row.Unknown;
        if (rowLitres) {
            litres = litres.value_or(0) + *rowLitres;
        }
        if (rowMoney) {
            money = money.value_or(0) + *rowMoney;
        }
    }
    return {{"since", since},
            {"until", until ? nlohmann::json(*until) : nullptr},
            {"rows", std::move(list)},
            {"total",
             {{"sales", sales},
              {"unknown", unknown},
              {"litres", Figure(litres)},
              {"money", Figure(money)}}}};
}

bool IsDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    // Checking each digit position first means the stoi calls below cannot throw, and rejects
    // signs or spaces that stoi would accept.
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    // Century years are leap only when divisible by 400: 2000 has a 29 February, 2100 has not. For
    // 2024-02-29 the last day is 28 + 1 = 29, so it passes.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
    return day <= last;
}

// A NULL second parameter switches the upper bound off. sum() skips NULLs and yields NULL when a
// group has no value at all, which becomes an empty Litres or Money. A sale lacking only its money
// still adds its volume to the litres, yet counts once as unknown. The cast to numeric(16, 2)
// fixes two decimals, the form Hundredths reads.
std::vector<ReportRow> QueryReport(PgConnection& connection, const std::string& since,
                                   const std::optional<std::string>& until) {
    const PgResult result = connection.Exec(R"sql(
SELECT station_id, product, count(*),
       count(*) FILTER (WHERE volume IS NULL OR money IS NULL),
       sum(volume)::numeric(16, 2)::text, sum(money)::numeric(16, 2)::text
  FROM sales
 WHERE sale_day >= $1::date AND ($2::date IS NULL OR sale_day <= $2::date)
 GROUP BY station_id, product
 ORDER BY station_id, product NULLS LAST)sql",
                                            {since, until});
    std::vector<ReportRow> rows;
    rows.reserve(static_cast<std::size_t>(result.Rows()));
    for (int row = 0; row < result.Rows(); ++row) {
        rows.push_back({result.Text(row, 0), result.Value(row, 1), std::stoll(result.Text(row, 2)),
                        std::stoll(result.Text(row, 3)), result.Value(row, 4),
                        result.Value(row, 5)});
    }
    return rows;
}

std::string FormatReport(const std::vector<ReportRow>& rows, const std::string& since,
                         const std::optional<std::string>& until) {
    std::ostringstream out;
    out << "Sales closed from " << since << (until ? " to " + *until : std::string(" on"))
        << " (UTC days)\n";
    if (rows.empty()) {
        out << "no sales in this period\n";
        return out.str();
    }
    // Seven is the length of "station", "product" and "unknown", so the headings fit even when the
    // values are shorter.
    std::size_t station = 7;
    std::size_t product = 7;
    for (const ReportRow& row : rows) {
        station = std::max(station, row.StationId.size());
        product = std::max(product, row.Product.value_or("unknown").size());
    }
    // setw holds for one output only and is repeated per column, while left and right stick to the
    // stream, so each line sets both again.
    auto line = [&](const std::string& a, const std::string& b, const std::string& sales,
                    const std::string& litres, const std::string& money,
                    const std::string& unknown) {
        out << std::left << std::setw(static_cast<int>(station)) << a << "  "
            << std::setw(static_cast<int>(product)) << b << std::right << "  " << std::setw(7)
            << sales << "  " << std::setw(12) << litres << "  " << std::setw(14) << money << "  "
            << std::setw(7) << unknown << '\n';
    };
    line("station", "product", "sales", "litres", "money", "unknown");
    int64_t sales = 0;
    int64_t unknown = 0;
    std::optional<int64_t> litres;
    std::optional<int64_t> money;
    for (const ReportRow& row : rows) {
        line(row.StationId, row.Product.value_or("unknown"), std::to_string(row.Sales),
             row.Litres.value_or("unknown"), row.Money.value_or("unknown"),
             std::to_string(row.Unknown));
        sales += row.Sales;
        unknown += row.Unknown;
        if (const auto value = Hundredths(row.Litres)) {
            litres = litres.value_or(0) + *value;
        }
        if (const auto value = Hundredths(row.Money)) {
            money = money.value_or(0) + *value;
        }
    }
    line("total", "", std::to_string(sales), litres ? Decimal(*litres) : "unknown",
         money ? Decimal(*money) : "unknown", std::to_string(unknown));
    // The note explains why a row's sums may cover fewer sales than its sales column counts.
    if (unknown > 0) {
        out << unknown
            << " sale(s) with a volume or money nobody knows: counted in 'unknown', "
               "left out of the sums of that figure\n";
    }
    return out.str();
}

}  // namespace trivex::central
