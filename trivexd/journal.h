// The sale journal: one SQLite file (WAL, synchronous=FULL) that is the truth about every
// sale. Each change is one transaction; the events it produces get their sequence numbers
// (the events table's ids) in the same transaction, and the finished sale's row for the
// back office goes into the outbox in the transaction that closes it.
//
// Threads: every member may be called from any thread; writes are serialised on one
// connection, reads use a second one (WAL lets them run beside a write).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sale/sale.h"
#include "trivexd/station.h"

struct sqlite3;

namespace trivex::station {

// Raised when the journal cannot be opened, read or written; says which file and why.
class JournalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Expired: authorised, and no delivery followed within the authorisation's time; ends billing
// nothing, like Closed.
enum class SaleStatus : uint8_t { Authorised, Delivering, Finished, Closed, Expired };
[[nodiscard]] const char* StatusName(SaleStatus status) noexcept;

// Flags of a sale, as a bit set: the sale module's (sale/sale.h), whose names the API shows.
using sale::kFlagDisagree;
using sale::kFlagOutage;
using sale::kFlagOverran;
using sale::kFlagShort;
using sale::kFlagStopped;

struct SaleRecord {
    uint64_t Id = 0;
    int Line = 0;
    int Address = 0;
    int Nozzle = 0;
    int Grade = 0;
    std::string Product;
    int64_t Price = 0;  // hundredths
    bool MoneyPreset = false;
    int64_t PresetValue = 0;  // hundredths of a litre or of money
    SaleStatus Status = SaleStatus::Authorised;
    std::string AuthorisedAt, DeliveringAt, FinishedAt, ClosedAt;  // empty: not yet
    std::optional<int64_t> Volume, Money;                          // final, hundredths
    std::optional<int64_t> ReportedVolume;                   // the dispenser's own final figure
    std::optional<int64_t> TotalizerBefore, TotalizerAfter;  // counts
    std::string Source;  // "report", "close", "totalizer", or empty
    unsigned Flags = 0;
    std::string IdempotencyKey;
};

// A nozzle's totalizer as a sale last read it.
struct TotalizerReading {
    int Line = 0;
    int Address = 0;
    int Nozzle = 0;
    int64_t Counts = 0;
    std::string At;  // when the sale read it
};

// The Sale object of the API.
[[nodiscard]] nlohmann::json SaleJson(const SaleRecord& sale, double totalizerUnit);

// What a transaction writes. Its events are numbered in the transaction.
class JournalWriter {
public:
    uint64_t InsertSale(const SaleRecord& sale);
    void UpdateSale(const SaleRecord& sale);
    void AppendEvent(const std::string& type, nlohmann::json data);
    void QueueOutbox(uint64_t saleId, const std::string& payload);
    void SetPrice(int grade, int64_t price);

private:
    friend class Journal;
    explicit JournalWriter(sqlite3* db) : FDb(db) {}
    sqlite3* FDb;
    std::vector<Event> FEvents;
};

struct JournalMetrics {
    uint64_t Commits = 0;
    uint64_t Failures = 0;
    double CommitSeconds = 0.0;         // sum of the time each commit took
    std::array<uint64_t, 8> Buckets{};  // commits taking <= 1, 2, 5, 10, 20, 50, 100 ms, more
};
inline constexpr std::array<double, 7> kCommitBucketMs{1, 2, 5, 10, 20, 50, 100};

class Journal {
public:
    // Opens (creating when missing) the file and its tables. Raises JournalError.
    explicit Journal(const std::filesystem::path& file);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    Journal(Journal&&) = delete;
    Journal& operator=(Journal&&) = delete;

    // Runs `write` in one transaction and commits it (durably) before returning the events
    // it appended, with their ids. Raises JournalError (rolled back) when the write fails,
    // and passes on what `write` raised (rolled back too).
    std::vector<Event> Write(const std::function<void(JournalWriter&)>& write);

    [[nodiscard]] std::optional<SaleRecord> SaleById(uint64_t id) const;
    [[nodiscard]] std::optional<SaleRecord> SaleByKey(const std::string& key) const;
    [[nodiscard]] std::vector<SaleRecord> SalesAfter(uint64_t after, std::size_t limit) const;
    [[nodiscard]] std::vector<SaleRecord> OpenSales() const;
    // Every nozzle's latest totalizer reading that a sale recorded: the last sale of the
    // nozzle that has one, its reading after the close or else its reading before the start.
    [[nodiscard]] std::vector<TotalizerReading> LastTotalizers() const;
    [[nodiscard]] std::map<int, int64_t> Prices() const;
    // Journaled events with after < id <= upTo, oldest first, at most limit.
    [[nodiscard]] std::vector<Event> EventsBetween(uint64_t after, uint64_t upTo,
                                                   std::size_t limit) const;
    [[nodiscard]] uint64_t LastEventId() const;
    [[nodiscard]] JournalMetrics Metrics() const;
    [[nodiscard]] const std::filesystem::path& File() const noexcept { return FFile; }

private:
    std::filesystem::path FFile;
    sqlite3* FWriter = nullptr;
    sqlite3* FReader = nullptr;
    mutable std::mutex FWriteMutex;
    mutable std::mutex FReadMutex;
    mutable std::mutex FMetricsMutex;
    JournalMetrics FMetrics;
};

}  // namespace trivex::station
