// Sales in the central database: the check of an outbox payload, the batch insert that
// makes a resent sale land once, and the stored sale read back as the station's Sale object.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "central/pg.h"

namespace trivex::central {

// Why a payload cannot be stored as the sale saleId (not the Sale object of trivexd/API.md,
// a field of the wrong kind or out of the columns' range), or empty when it can.
[[nodiscard]] std::optional<std::string> PayloadProblem(const nlohmann::json& sale, int64_t saleId);

// What a batch insert did: the sales that were new, and the ids of those the back office had
// under the same station, journal and id with other figures (never taken as duplicates).
struct InsertedSales {
    int64_t Fresh = 0;
    std::vector<int64_t> Conflicting;
};

// Inserts checked sales (a JSON array of Sale objects) of one station's journal with their
// totalizer readings, ON CONFLICT (station_id, journal_id, sale_id) DO NOTHING, in the
// caller's transaction.
InsertedSales InsertSales(PgConnection& connection, const std::string& stationId,
                          const nlohmann::json& sales, const std::string& journalId = {});

// Keeps a payload that cannot be a sale, whole, with the reason (once per sale and reason).
void InsertRejected(PgConnection& connection, const std::string& stationId, int64_t saleId,
                    const std::string& payload, const std::string& reason,
                    const std::string& journalId = {});

// The bytes as valid UTF-8 without NUL: every other byte written as \xNN.
[[nodiscard]] std::string PrintableUtf8(std::string_view bytes);

// Makes sure the station has its row (first and last seen); throws PgError.
void RegisterStation(PgConnection& connection, const std::string& stationId);

// A stored sale as the station's Sale object (the fields of a newer station that have no
// column yet included), or empty when there is none.
// journalId empty: the sale of any of the station's journals, the one received last.
[[nodiscard]] std::optional<nlohmann::json> LoadSale(PgConnection& connection,
                                                     const std::string& stationId, int64_t saleId,
                                                     const std::string& journalId = {});

}  // namespace trivex::central
