// Sales in the central database: the check of an outbox payload, the batch insert that
// makes a resent sale land once, and the stored sale read back as the station's Sale object.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "central/pg.h"

namespace trivex::central {

// Why a payload cannot be stored as the sale saleId (not the Sale object of trivexd/API.md,
// a field of the wrong kind or out of the columns' range), or empty when it can.
[[nodiscard]] std::optional<std::string> PayloadProblem(const nlohmann::json& sale, int64_t saleId);

// Inserts checked sales (a JSON array of Sale objects) of one station with their totalizer
// readings, ON CONFLICT (station_id, sale_id) DO NOTHING, in the caller's transaction.
// Returns how many were new.
int64_t InsertSales(PgConnection& connection, const std::string& stationId,
                    const nlohmann::json& sales);

// Keeps a payload that cannot be a sale, whole, with the reason (once per sale).
void InsertRejected(PgConnection& connection, const std::string& stationId, int64_t saleId,
                    const std::string& payload, const std::string& reason);

// The bytes as valid UTF-8 without NUL: every other byte written as \xNN.
[[nodiscard]] std::string PrintableUtf8(std::string_view bytes);

// Makes sure the station has its row (first and last seen); throws PgError.
void RegisterStation(PgConnection& connection, const std::string& stationId);

// A stored sale as the station's Sale object (the fields of a newer station that have no
// column yet included), or empty when there is none.
[[nodiscard]] std::optional<nlohmann::json> LoadSale(PgConnection& connection,
                                                     const std::string& stationId, int64_t saleId);

}  // namespace trivex::central
