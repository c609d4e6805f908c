// Writes a station journal's outbox the way the engine does (the documented table, one row
// per finished sale), for tests and benchmarks of the sender that run without the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

struct sqlite3;

namespace trivex::central::testing {

class OutboxWriter {
public:
    // Creates the file (WAL, synchronous=FULL) and the outbox table when missing.
    explicit OutboxWriter(const std::filesystem::path& journal);
    ~OutboxWriter();
    OutboxWriter(const OutboxWriter&) = delete;
    OutboxWriter& operator=(const OutboxWriter&) = delete;
    OutboxWriter(OutboxWriter&&) = delete;
    OutboxWriter& operator=(OutboxWriter&&) = delete;

    void Queue(int64_t saleId, const std::string& payload,
               const std::string& queuedAt = "2026-12-18T18:40:12.345Z");
    void Queue(const nlohmann::json& sale) { Queue(sale["id"].get<int64_t>(), sale.dump()); }
    // Many sales in one transaction (benchmarks).
    void QueueMany(int64_t firstId, int64_t count);
    [[nodiscard]] int64_t Waiting();
    // The journal's identity, as trivexd keeps it (meta.journal_id).
    void SetJournalId(const std::string& id);

private:
    sqlite3* FDb = nullptr;
};

// A closed sale in the shape of the station's Sale object: volume or money preset by the
// id's parity, figures derived from the id so that every sale differs.
[[nodiscard]] nlohmann::json SampleSale(int64_t id);

}  // namespace trivex::central::testing
