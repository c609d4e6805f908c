/*
 * Fills a SQLite journal's outbox with made-up sales. The constructor opens the file and creates
 * the table, and every later call works through that one connection, which the destructor closes.
 * SampleSale builds a sale from its id alone, so a test can rebuild the expected JSON instead of
 * storing it. Queue writes one row per sale id, QueueMany wraps many such writes in one
 * transaction, and Waiting counts the rows left.
 */
#include "outbox_writer.h"

#include <sqlite3.h>

#include <stdexcept>

namespace trivex::central::testing {

namespace {

// For statements that return no rows and take no parameters. The message is copied into a string
// before sqlite3_free releases SQLite's buffer, and the SQL goes into the exception to show which
// step failed.
void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "unknown";
        sqlite3_free(error);
        throw std::runtime_error("sqlite: " + sql + ": " + message);
    }
}

}  // namespace

OutboxWriter::OutboxWriter(const std::filesystem::path& journal) {
    if (sqlite3_open(journal.c_str(), &FDb) != SQLITE_OK) {
        throw std::runtime_error("cannot open " + journal.string());
    }
    // Set before the first statement, so that even the switch to WAL waits up to 10 s for another
    // connection's lock instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(FDb, 10'000);
    Exec(FDb, "PRAGMA journal_mode=WAL");
    // WAL mode stays in the file, but synchronous belongs to the connection and has to be set at
    // each open.
    Exec(FDb, "PRAGMA synchronous=FULL");
    Exec(FDb,
         "CREATE TABLE IF NOT EXISTS outbox (sale_id INTEGER PRIMARY KEY, payload TEXT NOT NULL, "
         "queued_at TEXT NOT NULL)");
}

OutboxWriter::~OutboxWriter() { sqlite3_close(FDb); }

void OutboxWriter::SetJournalId(const std::string& id) {
    // The table is made here and not in the constructor, so a journal without an identity can be
    // had by not calling this. A second call replaces the id, since key is the primary key.
    Exec(FDb, "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    Exec(FDb, "INSERT OR REPLACE INTO meta (key, value) VALUES ('journal_id', '" + id + "')");
}

// A sale id queued twice replaces its first row, so Waiting() counts it once.
void OutboxWriter::Queue(int64_t saleId, const std::string& payload, const std::string& queuedAt) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(
        FDb, "INSERT OR REPLACE INTO outbox (sale_id, payload, queued_at) VALUES (?, ?, ?)", -1,
        &statement, nullptr);
    sqlite3_bind_int64(statement, 1, saleId);
    sqlite3_bind_text(statement, 2, payload.data(), static_cast<int>(payload.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, queuedAt.data(), static_cast<int>(queuedAt.size()),
                      SQLITE_TRANSIENT);
    const int result = sqlite3_step(statement);
    // Finalized before the result is checked, so that the throw below leaves no open statement
    // behind.
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) {
        throw std::runtime_error("cannot queue sale " + std::to_string(saleId) + ": " +
                                 sqlite3_errmsg(FDb));
    }
}

void OutboxWriter::QueueMany(int64_t firstId, int64_t count) {
    // With synchronous=FULL each commit is flushed to disk; one transaction pays for that once
    // instead of once per sale. QueueMany(1, 3) queues ids 1, 2 and 3.
    Exec(FDb, "BEGIN");
    for (int64_t id = firstId; id < firstId + count; ++id) {
        Queue(id, SampleSale(id).dump());
    }
    Exec(FDb, "COMMIT");
}

int64_t OutboxWriter::Waiting() {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(FDb, "SELECT count(*) FROM outbox", -1, &statement, nullptr);
    // count(*) gives exactly one row even for an empty table, so a single step is enough.
    sqlite3_step(statement);
    const int64_t count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
}

nlohmann::json SampleSale(int64_t id) {
    const bool byVolume = id % 2 == 0;
    // Every figure in hundredths, as the driver keeps them.
    const int64_t volume = 500 + (id * 37) % 4000;  // 5.00 to 44.99 l
    const int64_t price = 4990 + 100 * (id % 3);
    // Hundredths times hundredths gives ten-thousandths; adding 50 before dividing by 100 rounds
    // half up. For id 2: volume 574, price 5190, product 2979060, money 29791, that is 297.91.
    const int64_t money = (volume * price + 50) / 100;
    const int64_t before = 100'000 + id * 100;
    auto figure = [](int64_t hundredths) { return static_cast<double>(hundredths) / 100.0; };
    nlohmann::json preset = byVolume ? nlohmann::json{{"kind", "volume"}, {"value", figure(volume)}}
                                     : nlohmann::json{{"kind", "money"}, {"value", 1000.0}};
    // A braced list whose elements are all pairs starting with a string becomes a JSON object;
    // states holds objects and so becomes an array. The two totalizer readings differ by exactly
    // the sale's volume.
    return {{"id", id},
            {"line", 1 + id % 2},
            {"address", 1 + id % 4},
            {"nozzle", 1 + id % 3},
            {"grade", 1 + id % 3},
            {"product", id % 3 == 0 ? "A-95" : (id % 3 == 1 ? "A-92" : "DT")},
            {"price", figure(price)},
            {"preset", preset},
            {"status", "closed"},
            {"states",
             {{{"state", "authorised"}, {"at", "2026-12-18T10:00:00.000Z"}},
              {{"state", "delivering"}, {"at", "2026-12-18T10:00:05.120Z"}},
              {{"state", "finished"}, {"at", "2026-12-18T10:01:10.500Z"}},
              {{"state", "closed"}, {"at", "2026-12-18T10:01:11.250Z"}}}},
            {"volume", figure(volume)},
            {"money", figure(money)},
            {"reported_volume", figure(volume)},
            {"totalizer_before", figure(before)},
            {"totalizer_after", figure(before + volume)},
            {"source", "report"},
            {"flags", nlohmann::json::array()},
            {"idempotency_key", "key-" + std::to_string(id)}};
}

}  // namespace trivex::central::testing
