// The journal's outbox as the sender sees it: its own SQLite connection to the station's
// journal file, rows read oldest sale first, removed once the back office has them.
//   CREATE TABLE outbox (sale_id INTEGER PRIMARY KEY, payload TEXT NOT NULL,
//                        queued_at TEXT NOT NULL)   -- written by the engine
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace trivex::central {

class OutboxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OutboxRow {
    int64_t SaleId = 0;
    std::string Payload;  // the finished Sale object as JSON
    std::string QueuedAt;
};

struct OutboxLag {
    int64_t Waiting = 0;                     // rows not yet in the back office
    std::optional<double> OldestAgeSeconds;  // empty when none waits
};

class Outbox {
public:
    // Opens the journal file (never creates it); throws OutboxError saying what failed.
    explicit Outbox(const std::filesystem::path& journal);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    Outbox(Outbox&&) = delete;
    Outbox& operator=(Outbox&&) = delete;

    // At most limit rows, lowest sale id first.
    [[nodiscard]] std::vector<OutboxRow> Next(std::size_t limit);
    // Removes these rows as they were read, in one transaction: a row the engine has
    // queued again since (a new payload for the same sale) stays for the next batch.
    void Remove(const std::vector<OutboxRow>& rows);
    // Rows waiting and the age of the oldest, by its queued_at.
    [[nodiscard]] OutboxLag Lag();
    // The journal's identity (meta.journal_id), empty for a journal older than identities.
    [[nodiscard]] std::string JournalId();

private:
    void Exec(const char* sql);
    [[noreturn]] void Fail(const std::string& what);

    std::filesystem::path FPath;
    sqlite3* FDb = nullptr;
};

}  // namespace trivex::central
