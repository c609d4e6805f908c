/*
 * Reads and empties the outbox table of the station's SQLite journal. Next returns the oldest ids,
 * the caller delivers them, and Remove deletes just those rows in one transaction. Lag and
 * JournalId are plain reads. SQLite errors mostly surface as OutboxError through Fail, and an
 * object serves one thread at a time.
 */
#include "central/outbox.h"

#include <sqlite3.h>

#include <memory>

namespace trivex::central {

namespace {

struct Finalize {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// The writer (the engine) holds its lock for one commit at a time: wait for it, boundedly.
constexpr int kBusyMs = 10'000;

// The text is fetched before its length, since sqlite3_column_bytes then refers to the converted
// text. Using the length keeps embedded zero bytes; NULL becomes an empty string.
std::string Column(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text != nullptr
               ? std::string(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
               : std::string();
}

}  // namespace

Outbox::Outbox(const std::filesystem::path& journal) : FPath(journal) {
    // Without the CREATE flag a missing journal is an error and no empty one is made.
    const int result = sqlite3_open_v2(journal.c_str(), &FDb,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result != SQLITE_OK) {
        // Copied before the close, which frees the handle's message. The handle can be null if
        // SQLite could not allocate it.
        const std::string message = FDb != nullptr ? sqlite3_errmsg(FDb) : sqlite3_errstr(result);
        sqlite3_close(FDb);
        FDb = nullptr;
        throw OutboxError("cannot open the journal " + journal.string() + ": " + message);
    }
    sqlite3_busy_timeout(FDb, kBusyMs);
    Exec("PRAGMA synchronous=FULL");
}

Outbox::~Outbox() { sqlite3_close(FDb); }

void Outbox::Fail(const std::string& what) {
    throw OutboxError(what + " in the journal " + FPath.string() + ": " + sqlite3_errmsg(FDb));
}

void Outbox::Exec(const char* sql) {
    if (sqlite3_exec(FDb, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(std::string("cannot run ") + sql);
    }
}

std::vector<OutboxRow> Outbox::Next(std::size_t limit) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(
            FDb, "SELECT sale_id, payload, queued_at FROM outbox ORDER BY sale_id LIMIT ?", -1,
            &raw, nullptr) != SQLITE_OK) {
        Fail("cannot read the outbox");
    }
    const Statement statement(raw);
    sqlite3_bind_int64(raw, 1, static_cast<sqlite3_int64>(limit));
    std::vector<OutboxRow> rows;
    int step = 0;
    while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
        rows.push_back({sqlite3_column_int64(raw, 0), Column(raw, 1), Column(raw, 2)});
    }
    if (step != SQLITE_DONE) {
        Fail("cannot read the outbox");
    }
    return rows;
}

void Outbox::Remove(const std::vector<OutboxRow>& rows) {
    // Takes the write lock at the start, so waiting for the engine happens here, before any row is
    // deleted.
    Exec("BEGIN IMMEDIATE");
    try {
        sqlite3_stmt* raw = nullptr;
        // Matching the payload as well protects a row rewritten after it was read: if sale 7 was
        // sent as A and now holds B, nothing is deleted and B goes out later.
        if (sqlite3_prepare_v2(FDb, "DELETE FROM outbox WHERE sale_id = ? AND payload = ?", -1,
                               &raw, nullptr) != SQLITE_OK) {
            Fail("cannot remove sent rows from the outbox");
        }
        const Statement statement(raw);
        for (const OutboxRow& row : rows) {
            sqlite3_bind_int64(raw, 1, row.SaleId);
            sqlite3_bind_text(raw, 2, row.Payload.data(), static_cast<int>(row.Payload.size()),
                              SQLITE_STATIC);
            if (sqlite3_step(raw) != SQLITE_DONE) {
                Fail("cannot remove sent rows from the outbox");
            }
            // A stepped statement has to be reset before new values can be bound to it.
            sqlite3_reset(raw);
        }
        Exec("COMMIT");
    } catch (...) {
        // Called directly, since Exec would throw on failure and replace the first error.
        sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Julian days differ by fractions of a day, so half a day times 86400 gives 43200 seconds. On an
// empty table min() is NULL and the age stays unset.
OutboxLag Outbox::Lag() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(FDb,
                           "SELECT count(*), (julianday('now') - julianday(min(queued_at))) * "
                           "86400.0 FROM outbox",
                           -1, &raw, nullptr) != SQLITE_OK) {
        Fail("cannot count the outbox");
    }
    const Statement statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) {
        Fail("cannot count the outbox");
    }
    OutboxLag lag;
    lag.Waiting = sqlite3_column_int64(raw, 0);
    if (sqlite3_column_type(raw, 1) != SQLITE_NULL) {
        // A clock set back after queuing would give a negative age.
        lag.OldestAgeSeconds = std::max(0.0, sqlite3_column_double(raw, 1));
    }
    return lag;
}

std::string Outbox::JournalId() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(FDb, "SELECT value FROM meta WHERE key = 'journal_id'", -1, &raw,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return {};  // no meta table: a journal of before identities
    }
    const Statement statement(raw);
    // A journal with the table but no such entry also yields an empty identity.
    return sqlite3_step(raw) == SQLITE_ROW ? Column(raw, 0) : std::string();
}

}  // namespace trivex::central
