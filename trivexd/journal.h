// The sale journal: one SQLite file (WAL, synchronous=FULL) that is the truth about every
// sale. Each change is one transaction, with the events it produces (numbered as it
// commits: see "Event ids"), and the finished sale's row for the back office goes into the
// outbox in the transaction that closes it.
//
// Threads: every member may be called from any thread; writes are serialised on one
// connection, reads use a second one (WAL lets them run beside a write).
//
// Trouble (a full disk, a read-only or damaged file): a write that records what a dispenser
// did (WriteOrHold, WriteSoon) is never lost to it: it is held in memory, in order, and committed
// before anything else once the journal takes writes again (Retry, every half second while in
// trouble). Write raises instead, and Trouble() says what is wrong, for the refusal of new
// sales and for /healthz. Each change of trouble is logged once.
//
// Event ids: every event has an id of its own (the events table's seq column), given in the
// order the events go out. An event that records a change of a sale or a line (written in a
// transaction: Write, WriteOrHold) is durable with that transaction and gets its id as the
// transaction has committed. A dispenser's state (AppendStatusEvent) gets its id and goes
// out at once, and is written by a group commit on a thread of the journal's own, soon after
// and not durably by itself: a crash may lose it. Ids are never given twice, whatever crash
// comes between: they are given only below a bound kept in the file (meta
// event_ids_reserved_to), raised ahead, durably, by blocks of kIdBlock, so that a restart
// after a crash goes on above every id the crashed process may have given (the ids of events
// it lost are a gap). A clean close lowers the bound to the last id given. An event of a
// transaction whose id the crash lost is given a new id, above the bound, as the journal
// opens.
//
// Identity: a journal has a UUID made at its creation (meta.journal_id) and a schema version
// (PRAGMA user_version, raised by numbered migrations). One process per journal: see
// JournalLock.
//
// Keeping: sales (with their totalizer readings), the outbox and the prices are kept for
// ever. Events are the stream's resume log: PruneEvents deletes, once they are older than
// the retention, the events the journal need not keep (see PruneEvents), in small
// transactions of their own between the commits, and gives the freed pages back to the file
// system (auto_vacuum=INCREMENTAL, set on every new journal; an older journal is converted
// when it opens if it is small, else it reuses its freed pages and says how to convert it).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sale/sale.h"
#include "trivexd/journal_lock.h"
#include "trivexd/station.h"

struct sqlite3;

namespace trivex::station {

// Why the journal failed, as a person would say it.
enum class JournalCause : uint8_t { Other, DiskFull, ReadOnly, Damaged, Io, Busy, Constraint };
[[nodiscard]] const char* CauseName(JournalCause cause) noexcept;

// Raised when the journal cannot be opened, read or written; says which file and why.
class JournalError : public std::runtime_error {
public:
    explicit JournalError(const std::string& what, JournalCause cause = JournalCause::Other)
        : std::runtime_error(what), Cause(cause) {}
    JournalCause Cause;
};

// The journal cannot take writes: why, since when, and how many writes wait in memory.
struct JournalTrouble {
    JournalCause Cause = JournalCause::Other;
    std::string Detail;  // SQLite's words and what to do
    std::string Since;
    std::size_t Held = 0;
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
    std::string Fingerprint;  // the request that made it (line, dispenser, body), for the key
    // The sale module's state (sale::StateName: "prepaid", "starting", "authorised" ...), which
    // a restart continues from; empty for a sale journaled before it was kept.
    std::string Phase;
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

// What a transaction writes. Its events are numbered once it has committed. A writer given to
// WriteOrHold records the steps first (so that they can wait in memory) and writes them after.
class JournalWriter {
public:
    uint64_t InsertSale(const SaleRecord& sale);
    void UpdateSale(const SaleRecord& sale);
    void AppendEvent(const std::string& type, nlohmann::json data);
    void QueueOutbox(uint64_t saleId, const std::string& payload);
    void SetPrice(int grade, int64_t price);

private:
    friend class Journal;
    using Step = std::function<void(JournalWriter&)>;
    explicit JournalWriter(sqlite3* db) : FDb(db) {}
    [[nodiscard]] bool Recording() const noexcept { return FDb == nullptr; }
    sqlite3* FDb;                // null: records the steps
    std::vector<Event> FEvents;  // numbered once committed
    std::vector<int64_t> FRows;  // their rows
    std::vector<Step> FSteps;
};

struct JournalMetrics {
    uint64_t Commits = 0;
    uint64_t Failures = 0;
    double CommitSeconds = 0.0;         // sum of the time each commit took
    std::array<uint64_t, 8> Buckets{};  // commits taking <= 1, 2, 5, 10, 20, 50, 100 ms, more
    uint64_t PrunedEvents = 0;
    uint64_t PruneSteps = 0;
    double PruneSeconds = 0.0;  // sum of the time each prune step held the journal
};
inline constexpr std::array<double, 7> kCommitBucketMs{1, 2, 5, 10, 20, 50, 100};

// What one prune step did.
struct PruneStep {
    std::size_t Examined = 0;  // events looked at (each at most once, over the steps)
    std::size_t Deleted = 0;
    int64_t PagesReleased = 0;                   // free pages given back to the file system
    bool More = false;                           // older events remain to be looked at: step again
    std::chrono::steady_clock::duration Took{};  // the step with its checkpoint
};
// Events looked at in one prune step: the step's transaction stays around a millisecond.
inline constexpr std::size_t kPruneBatch = 128;
// How long events are kept by default (the event stream's resume window).
inline constexpr std::chrono::seconds kDefaultEventRetention{std::chrono::hours(24 * 30)};

struct JournalOptions {
    // The lock, when the caller took it before anything else; else the journal takes it.
    std::shared_ptr<JournalLock> Lock;
    // A missing or empty file where a journal was kept (its lock file names it) is refused
    // unless this is set (--new-journal).
    bool NewJournal = false;
    // A journal made before incremental vacuum (auto_vacuum=NONE) is rebuilt when it opens
    // (VACUUM) if it is at most this big and its disk has room for two copies; a bigger one
    // reuses the pages pruning frees, and the log says how to convert it offline.
    int64_t ConvertAtOpenBytes = int64_t{64} << 20U;
    // The check of every page (PRAGMA quick_check) runs as the journal opens when its file is
    // at most this big, else on RetryEvery's thread just after (so that a big journal does
    // not hold the start).
    uintmax_t CheckAtOpenBytes = uintmax_t{64} << 20U;
};

class Journal {
public:
    // Takes the lock, opens (creating when missing) the file and brings its schema to this
    // version. Raises JournalError. A journal that opens but cannot be written (read-only,
    // damaged) opens in trouble.
    explicit Journal(const std::filesystem::path& file, JournalOptions options = {});
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    Journal(Journal&&) = delete;
    Journal& operator=(Journal&&) = delete;

    // Runs `write` in one transaction and commits it (durably) before returning the events
    // it appended, with their ids. Raises JournalError (rolled back) when the write fails,
    // and passes on what `write` raised (rolled back too).
    // Writes held before go first; while they cannot, this raises without trying.
    std::vector<Event> Write(const std::function<void(JournalWriter&)>& write);
    // The same for a write that must not be lost (what a dispenser did to a sale in flight):
    // when the journal cannot take it now, it is held in memory, in order, and committed
    // before anything else once it can. Returns the events committed now (held ones first);
    // raises only what `write` raises, or JournalError for a write the file refuses itself
    // (a constraint). `write` must not insert a sale.
    std::vector<Event> WriteOrHold(const std::function<void(JournalWriter&)>& write);
    // The same for a write whose caller need not wait for it (what a dispenser did, seen on
    // its line's thread): recorded now and committed, durably, by the journal's own thread a
    // moment later, before any write that comes after it; held like WriteOrHold's while the
    // journal cannot take it. Its events go out (OnCommit) once committed. Raises only what
    // `write` raises as it is recorded. `write` must not insert a sale.
    void WriteSoon(const std::function<void(JournalWriter&)>& write);
    // Commits the held writes (or, with none, tries a small write) and clears the trouble
    // when it works. True when the journal takes writes.
    bool Retry();
    [[nodiscard]] std::optional<JournalTrouble> Trouble() const;
    // Called with the events of each commit, in commit order, before the commit returns, and
    // with each status event as it is appended: always in the order of their ids, which it
    // must not wait to hand on.
    void OnCommit(std::function<void(const std::vector<Event>&)> published);
    // A dispenser's state, which need not be durable: numbered and handed to OnCommit's
    // function at once, written to the file by the group commit soon after (not synced by
    // itself: the next durable commit syncs it). Never waits for a commit. Returns the
    // event; without an id when no id may be given now (the journal cannot raise its bound:
    // see "Event ids"), and then it was neither handed on nor kept: the caller publishes it
    // as a live event.
    Event AppendStatusEvent(const std::string& type, nlohmann::json data);
    // Writes what waits for the group commit now, on the caller's thread. True when nothing
    // waits any more; false when the journal cannot take it (it waits on).
    bool FlushEvents();
    // Ids raised ahead by this many at a time.
    static constexpr uint64_t kIdBlock = 65536;
    // Status events that wait for the group commit, at most: beyond it (the journal cannot
    // take writes for long) the oldest is dropped from the file, never from the stream.
    static constexpr std::size_t kPendingLimit = 10'000;
    // Retries every `every` while in trouble, on a thread of its own, until destroyed. The
    // same thread prunes the events (KeepEventsFor) while the journal is not in trouble.
    void RetryEvery(std::chrono::milliseconds every);
    // Events older than `keep` are pruned by RetryEvery's thread: a step at once, steps one
    // after another (with a pause between, PauseAfter, so that commits go first) while older
    // events remain, then a look every kPruneEvery. Zero: nothing is pruned.
    void KeepEventsFor(std::chrono::seconds keep);
    // Called on that thread after each round of steps that deleted something (a round ends
    // when no older event remains), with the round's totals.
    void OnPruned(std::function<void(const PruneStep&)> pruned);
    static constexpr std::chrono::minutes kPruneEvery{10};
    static constexpr std::chrono::milliseconds kPrunePause{20};
    // The pause after a step while older events remain: at least kPrunePause, and four times
    // what the step took, so that a catch-up (a journal pruned for the first time) takes at
    // most a fifth of the disk from the deliveries.
    [[nodiscard]] static std::chrono::steady_clock::duration PauseAfter(const PruneStep& step);
    // One prune step, in a transaction of its own (never inside another's commit): looks at
    // up to `batch` events, oldest first, among those written before `before`, and deletes
    // each one the journal need not keep: a dispenser's state, and a sale's state before its
    // end. It keeps a sale's last event (closed or expired), line and price events (their
    // only record),
    // every event written at or after `before` (the stream's resume window), and the newest
    // event whatever its age (ids are never given twice). Then gives up to 32 free pages back
    // to the file system, and copies the step's pages into the file (a passive checkpoint,
    // from a connection of its own, after the step let the writers go). The step is not
    // synced to the disk by itself (a step lost to a power cut is done again); the next
    // commit syncs it. Raises JournalError; does nothing while writes are held.
    PruneStep PruneEvents(std::chrono::system_clock::time_point before,
                          std::size_t batch = kPruneBatch);
    [[nodiscard]] const std::string& Id() const noexcept { return FId; }
    [[nodiscard]] static int SchemaVersion() noexcept;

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
    // The last id given to an event (written to the file or waiting for the group commit).
    [[nodiscard]] uint64_t LastEventId() const;
    [[nodiscard]] JournalMetrics Metrics() const;
    [[nodiscard]] const std::filesystem::path& File() const noexcept { return FFile; }

private:
    std::vector<Event> Commit(const std::function<void(JournalWriter&)>& write);
    void TakeSoon();  // WriteSoon's writes behind the held ones (FWriteMutex held)
    bool CommitHeld(std::vector<Event>& events);
    void Troubled(const JournalError& error);
    void Untroubled();
    void Migrate();
    void ConvertToIncrementalVacuum(int64_t convertAtOpenBytes);
    void CheckPages();
    PruneStep PruneLocked(std::chrono::system_clock::time_point before, std::size_t batch);
    bool PruneRound(std::chrono::seconds keep, PruneStep& round,
                    std::chrono::steady_clock::duration& pause);
    // The ids: numbers the events a crash left without one, and raises the bound (at open).
    void OpenIds();
    // Gives the committed events of a transaction their ids, hands them on and has the group
    // commit write the ids (FWriteMutex held).
    void Number(std::vector<Event>& events, const std::vector<int64_t>& rows);
    // A bound to write with the next commit (FSeqMutex held), or none while the one kept is
    // far enough ahead of the ids given; `more`: ids about to be given.
    [[nodiscard]] std::optional<uint64_t> BoundDue(uint64_t more) const;
    void WriteBound(uint64_t bound);  // in the open transaction
    void GroupCommits();              // the group commit's thread

    std::filesystem::path FFile;
    std::shared_ptr<JournalLock> FLock;
    std::string FId;
    sqlite3* FWriter = nullptr;
    sqlite3* FReader = nullptr;
    std::mutex FCheckpointMutex;
    sqlite3* FCheckpointer = nullptr;  // the prune's checkpoints, opened at the first
    mutable std::mutex FWriteMutex;
    mutable std::mutex FReadMutex;
    mutable std::mutex FMetricsMutex;
    JournalMetrics FMetrics;
    std::deque<std::vector<JournalWriter::Step>> FHeld;  // under FWriteMutex
    std::function<void(const std::vector<Event>&)> FPublished;
    mutable std::mutex FTroubleMutex;
    std::optional<JournalTrouble> FTrouble;
    std::mutex FRetryMutex;
    std::condition_variable FRetryWake;
    bool FRetryStop = false;
    std::chrono::seconds FKeepEvents{0};  // under FRetryMutex
    std::atomic<bool> FCheckPending{false};
    std::optional<int64_t> FPrunedTo;               // under FWriteMutex: events up to it looked at
    std::function<void(const PruneStep&)> FPruned;  // under FRetryMutex
    std::string FPruneFailure;                      // the last prune failure logged (FRetryThread)
    std::thread FRetryThread;

    // Ids (see "Event ids").
    mutable std::mutex FSeqMutex;  // taken after FWriteMutex, before FPendingMutex
    uint64_t FNextId = 1;          // under FSeqMutex: the next id to give
    uint64_t FBound = 0;           // under FSeqMutex: ids up to it may be given (kept in the file)
    // What waits for the group commit, in the order of the ids: a status event to insert
    // (Row 0), or the id of a committed transaction's event to set (its row).
    struct Pending {
        uint64_t Id = 0;
        std::string Type;
        std::string Data;  // as text: a tenth of the memory of the JSON
        int64_t Row = 0;
        std::string At;
    };
    mutable std::mutex FPendingMutex;
    std::deque<Pending> FPending;                        // under FPendingMutex
    std::deque<std::vector<JournalWriter::Step>> FSoon;  // under FPendingMutex: WriteSoon's
    std::condition_variable FPendingWake;
    bool FGroupStop = false;  // under FPendingMutex
    uint64_t FDropped = 0;    // under FPendingMutex: status events dropped over kPendingLimit
    std::thread FGroupThread;
};

}  // namespace trivex::station
