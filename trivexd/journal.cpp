/*
 * Keeps sales, events, prices and an outbox in one SQLite file, written through one connection and
 * read through another. A change is a function run on a JournalWriter, either inside a transaction
 * (Commit) or recorded as steps that are replayed later (WriteSoon, WriteOrHold). Events get their
 * ids in memory from a range reserved in the file, are published, and wait in FPending until
 * FlushEvents writes them. While the file takes no writes, steps wait in FHeld and a retry thread
 * tries again; it also prunes old events. Locks go in the order FWriteMutex, FSeqMutex,
 * FPendingMutex.
 */
#include "trivexd/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>

#include "trivexd/figures.h"

namespace trivex::station {
namespace {

// The schema as it was before versions were numbered (user_version 0): migration 1.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS sales (
  id INTEGER PRIMARY KEY,
  line INTEGER NOT NULL, address INTEGER NOT NULL, nozzle INTEGER NOT NULL,
  grade INTEGER NOT NULL, product TEXT NOT NULL, price INTEGER NOT NULL,
  preset_kind TEXT NOT NULL, preset_value INTEGER NOT NULL, status TEXT NOT NULL,
  authorised_at TEXT, delivering_at TEXT, finished_at TEXT, closed_at TEXT,
  volume INTEGER, money INTEGER, reported_volume INTEGER,
  totalizer_before INTEGER, totalizer_after INTEGER,
  source TEXT, flags INTEGER NOT NULL DEFAULT 0,
  idempotency_key TEXT NOT NULL UNIQUE);
CREATE INDEX IF NOT EXISTS sales_open ON sales(status) WHERE status <> 'closed';
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY, type TEXT NOT NULL, data TEXT NOT NULL, at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS outbox (
  sale_id INTEGER PRIMARY KEY, payload TEXT NOT NULL, queued_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS prices (grade INTEGER PRIMARY KEY, price INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, at TEXT NOT NULL, text TEXT NOT NULL);
)";

// Free pages given back to the file system by one prune step, at most (128 KiB: each page
// moved is written again, with its parent's).
constexpr int64_t kVacuumPages = 32;

// Migration n brings a journal of user_version n - 1 to n. Append only; never edit one.
constexpr std::array<const char*, 5> kMigrations{
    kSchema,
    // 2: the journal's identity, and the fingerprint of the request behind each key.
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "ALTER TABLE sales ADD COLUMN fingerprint TEXT;",
    // 3: events get their ids as they go out (see "Event ids" in journal.h), not as their
    // rows are inserted; the ids given before stay theirs.
    "ALTER TABLE events ADD COLUMN seq INTEGER;"
    "UPDATE events SET seq = id;"
    "CREATE UNIQUE INDEX events_seq ON events(seq);",
    // 4: where an open sale stands in the sale's own states (held, starting, started ...),
    // which a restart continues from; null for sales journaled before (taken from status).
    "ALTER TABLE sales ADD COLUMN phase TEXT;",
    // 5: the notes table, never written.
    "DROP TABLE IF EXISTS notes;",
};

// The group commit: a moment for the status events that come together (the answers of one
// poll, a line's dispensers going offline) to go in one transaction, and the wait before
// trying again when the journal cannot take them.
constexpr std::chrono::milliseconds kGroupDelay{10};
constexpr std::chrono::milliseconds kGroupRetry{500};

// SQLite's extended codes keep the primary code in their low byte, so the mask serves both kinds:
// SQLITE_IOERR_FSYNC is 1034, and 1034 & 0xFF gives 10, which is SQLITE_IOERR. A code without a
// case becomes Other, which IsTrouble does not count as trouble.
JournalCause CauseOf(int code) {
    switch (code & 0xFF) {
        case SQLITE_FULL:
            return JournalCause::DiskFull;
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return JournalCause::ReadOnly;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return JournalCause::Damaged;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            return JournalCause::Io;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return JournalCause::Busy;
        case SQLITE_CONSTRAINT:
            return JournalCause::Constraint;
        default:
            return JournalCause::Other;
    }
}

// Trouble of the journal itself, as opposed to a write it refuses (a constraint).
bool IsTrouble(JournalCause cause) {
    // Decides what becomes of a failed write that can wait: trouble keeps it in FHeld or FPending
    // for another try, while any other cause has it raised or dropped, since waiting would not
    // help and would hold up the writes behind it.
    return cause != JournalCause::Constraint && cause != JournalCause::Other;
}

std::string Advice(JournalCause cause) {
    switch (cause) {
        case JournalCause::DiskFull:
            return "free space on its disk";
        case JournalCause::ReadOnly:
            return "make the file and its folder writable by the service (is the disk mounted "
                   "read-only?)";
        case JournalCause::Damaged:
            return "stop the service, keep a copy of the file and repair it (sqlite3 .recover)";
        case JournalCause::Io:
            return "check the disk (dmesg)";
        case JournalCause::Busy:
            return "check that no other program writes it";
        case JournalCause::Constraint:
        case JournalCause::Other:
            break;
    }
    return "check that the disk is not full and the file is not damaged";
}

// An event's data as the journal keeps it.
std::string Text(const nlohmann::json& data) {
    // The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw, so an
    // event with bad bytes in its text can still be kept.
    return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A version 4 UUID.
std::string NewUuid() {
    std::random_device random;
    std::array<uint8_t, 16> bytes{};
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    // The high half of byte 6 carries the version and the top two bits of byte 8 the variant; the
    // other 122 bits stay random. For example 0xAB becomes 0x4B in byte 6, and 0xF3 becomes 0xB3
    // in byte 8.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0FU) | 0x40U);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3FU) | 0x80U);
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A dash goes before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits,
        // 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(kDigits[bytes[i] >> 4U]);
        text.push_back(kDigits[bytes[i] & 0x0FU]);
    }
    return text;
}

// The journal's files are the owner's alone, whatever the umask (SQLite gives its -wal and
// -shm files the mode of the database file).
void Restrict(const std::filesystem::path& file) {
    // A missing file is created here with mode 0600, so that SQLite finds it already restricted.
    // The mode given to open counts for a new file alone, hence the fchmod for one that was there.
    // A symbolic link in the file's place makes the open fail. A failure is passed over: on a
    // read-only disk the modes stay as they are, and Open tells of a file that cannot be opened.
    const int fd = ::open(  // NOLINT(cppcoreguidelines-pro-type-vararg): open(2) takes the mode so
        file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path other = file.string() + suffix;
        if (std::filesystem::exists(other)) {
            (void)::chmod(other.c_str(), 0600);
        }
    }
}

// The order is a contract with ReadSale, which reads by position from 0 (id) to 23 (phase).
// BindSale uses the same numbers from 1 to 23 for its parameters, because id comes first here and
// is not among them. A new column goes at the end, in the three places and in the INSERT and
// UPDATE texts.
constexpr const char* kSaleColumns =
    "id, line, address, nozzle, grade, product, price, preset_kind, preset_value, status, "
    "authorised_at, delivering_at, finished_at, closed_at, volume, money, reported_volume, "
    "totalizer_before, totalizer_after, source, flags, idempotency_key, fingerprint, phase";

// Owns one prepared statement from construction to destruction. It must go before its connection
// is closed, since sqlite3_close refuses a connection that still has statements. Failures of
// prepare, bind and step are raised as JournalError, so callers need no result codes.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : FDb(db) {
        // When this throws, the destructor does not run; nothing leaks, as SQLite leaves the
        // statement null when it cannot prepare it.
        if (sqlite3_prepare_v2(db, sql, -1, &FStatement, nullptr) != SQLITE_OK) {
            throw JournalError(
                std::string("the journal cannot prepare a statement: ") + sqlite3_errmsg(db),
                CauseOf(sqlite3_extended_errcode(db)));
        }
    }
    ~Statement() { sqlite3_finalize(FStatement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& Bind(int index, int64_t value) {
        Check(sqlite3_bind_int64(FStatement, index, value));
        return *this;
    }
    Statement& Bind(int index, const std::string& value) {
        // SQLITE_TRANSIENT has SQLite copy the text at once, so temporaries such as NowText() may
        // be bound. An empty string stays an empty string here, as the NOT NULL columns need;
        // BindText is for those that may be null.
        Check(sqlite3_bind_text(FStatement, index, value.c_str(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& Bind(int index, std::optional<int64_t> value) {
        Check(value ? sqlite3_bind_int64(FStatement, index, *value)
                    : sqlite3_bind_null(FStatement, index));
        return *this;
    }
    Statement& BindText(int index, const std::string& value) {
        // Empty goes into the file as NULL, and Text() reads NULL back as empty, so a moment that
        // has not come yet looks the same before and after the journal.
        Check(value.empty() ? sqlite3_bind_null(FStatement, index)
                            : sqlite3_bind_text(FStatement, index, value.c_str(),
                                                static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Ready to run again, with new bindings.
    void Reset() { sqlite3_reset(FStatement); }
    // True while there is a row.
    bool Step() {
        // A statement that returns no rows, such as an INSERT, does its whole work in one call and
        // gives false. Other results than a row or the end are raised, with the cause taken from
        // the step's own code.
        const int result = sqlite3_step(FStatement);
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result != SQLITE_DONE) {
            throw JournalError(
                std::string("the journal cannot be written or read: ") + sqlite3_errmsg(FDb),
                CauseOf(result));
        }
        return false;
    }
    [[nodiscard]] int64_t Int(int column) const { return sqlite3_column_int64(FStatement, column); }
    [[nodiscard]] std::optional<int64_t> MaybeInt(int column) const {
        if (sqlite3_column_type(FStatement, column) == SQLITE_NULL) {
            return std::nullopt;
        }
        return Int(column);
    }
    [[nodiscard]] std::string Text(int column) const {
        // The pointer belongs to SQLite and lasts until the next step, reset or finalize, so the
        // text is copied out here.
        const auto* text = sqlite3_column_text(FStatement, column);
        return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
    }

private:
    void Check(int result) const {
        if (result != SQLITE_OK) {
            throw JournalError(std::string("the journal cannot bind a value: ") +
                               sqlite3_errmsg(FDb));
        }
    }
    sqlite3* FDb;
    sqlite3_stmt* FStatement = nullptr;
};

// Runs one or more statements separated by semicolons and stops at the first that fails; rows they
// return are ignored. It opens no transaction itself, so statements before the failing one stay
// done unless the caller has begun one.
void Exec(sqlite3* db, const char* sql, const std::filesystem::path& file) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // The message is SQLite's memory: it is copied before sqlite3_free, which takes a null
        // pointer as well.
        std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        const JournalCause cause = CauseOf(sqlite3_extended_errcode(db));
        throw JournalError(
            "the journal " + file.string() + " failed: " + text + "; " + Advice(cause), cause);
    }
}

sqlite3* Open(const std::filesystem::path& file, bool readOnly = false) {
    sqlite3* db = nullptr;
    // Read-only (the disk is): nobody can write the file, so it is read as it stands.
    const std::string name = readOnly ? "file:" + file.string() + "?immutable=1" : file.string();
    // SQLITE_OPEN_FULLMUTEX makes the connection serialised, since threads of the service share
    // it. Opened for reading and writing, a file that the system protects from writing is opened
    // read-only by SQLite without an error; the constructor asks sqlite3_db_readonly for that
    // reason.
    const int result = sqlite3_open_v2(name.c_str(), &db,
                                       (readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                                           SQLITE_OPEN_FULLMUTEX,
                                       nullptr);
    if (result != SQLITE_OK) {
        std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        // SQLite may hand out a connection even when the open fails, so that the message can be
        // read from it, and it has to be closed. Closing null does nothing.
        sqlite3_close(db);
        throw JournalError("cannot open the journal " + file.string() + ": " + why +
                           "; check that its folder exists and the service may write there");
    }
    // Another connection's write lock is waited for up to 10 s before SQLITE_BUSY comes back.
    sqlite3_busy_timeout(db, 10000);
    // A page cache of 512 KiB per connection instead of 2 MiB: the journal appends, and reads
    // go by index to a few rows.
    (void)sqlite3_exec(db, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
    return db;
}

// Runs `write` in one transaction of the connection: committed, or rolled back and raised.
void InTransaction(sqlite3* db, const std::filesystem::path& file,
                   const std::function<void()>& write) {
    // IMMEDIATE takes the write lock at the start, so the wait for another writer happens here and
    // not halfway through the writes. It stands outside the try because a failed BEGIN leaves
    // nothing to roll back. Transactions do not nest: the caller must have none open on this
    // connection.
    Exec(db, "BEGIN IMMEDIATE", file);
    try {
        write();
        Exec(db, "COMMIT", file);
    } catch (...) {
        // SQLite may have rolled back by itself after some errors; this then fails without effect,
        // and the first error is the one raised.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Puts a connection back to synchronous=FULL as it goes out of scope, after a write that
// need not be durable by itself (the next durable commit syncs it).
class DurableAfter {
public:
    explicit DurableAfter(sqlite3* db) : FDb(db) {}
    // Has to run after COMMIT or ROLLBACK, as SQLite does not change this setting inside a
    // transaction: the object is declared before the transaction begins. The result is not looked
    // at, since a destructor has nobody to tell.
    ~DurableAfter() { sqlite3_exec(FDb, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr); }
    DurableAfter(const DurableAfter&) = delete;
    DurableAfter& operator=(const DurableAfter&) = delete;
    DurableAfter(DurableAfter&&) = delete;
    DurableAfter& operator=(DurableAfter&&) = delete;

private:
    sqlite3* FDb;
};

const char* KindName(bool money) { return money ? "money" : "volume"; }

// The reverse of StatusName. A word it does not know reads as Authorised, so such a sale counts as
// open and not as done.
SaleStatus StatusFromName(const std::string& name) {
    if (name == "delivering") {
        return SaleStatus::Delivering;
    }
    if (name == "finished") {
        return SaleStatus::Finished;
    }
    if (name == "closed") {
        return SaleStatus::Closed;
    }
    if (name == "expired") {
        return SaleStatus::Expired;
    }
    return SaleStatus::Authorised;
}

// Expects a row selected with kSaleColumns, after a Step that returned true. NULL becomes an empty
// string or an empty optional, so an amount that was not read stays apart from a zero.
SaleRecord ReadSale(const Statement& row) {
    SaleRecord sale;
    sale.Id = static_cast<uint64_t>(row.Int(0));
    sale.Line = static_cast<int>(row.Int(1));
    sale.Address = static_cast<int>(row.Int(2));
    sale.Nozzle = static_cast<int>(row.Int(3));
    sale.Grade = static_cast<int>(row.Int(4));
    sale.Product = row.Text(5);
    sale.Price = row.Int(6);
    sale.MoneyPreset = row.Text(7) == "money";
    sale.PresetValue = row.Int(8);
    sale.Status = StatusFromName(row.Text(9));
    sale.AuthorisedAt = row.Text(10);
    sale.DeliveringAt = row.Text(11);
    sale.FinishedAt = row.Text(12);
    sale.ClosedAt = row.Text(13);
    sale.Volume = row.MaybeInt(14);
    sale.Money = row.MaybeInt(15);
    sale.ReportedVolume = row.MaybeInt(16);
    sale.TotalizerBefore = row.MaybeInt(17);
    sale.TotalizerAfter = row.MaybeInt(18);
    sale.Source = row.Text(19);
    sale.Flags = static_cast<unsigned>(row.Int(20));
    sale.IdempotencyKey = row.Text(21);
    sale.Fingerprint = row.Text(22);
    sale.Phase = row.Text(23);
    return sale;
}

// Fills parameters 1 to 23, which InsertSale and UpdateSale name in the same order. The id is left
// out: an insert lets SQLite choose it, and an update binds it as parameter 24.
void BindSale(Statement& statement, const SaleRecord& sale) {
    statement.Bind(1, int64_t{sale.Line})
        .Bind(2, int64_t{sale.Address})
        .Bind(3, int64_t{sale.Nozzle})
        .Bind(4, int64_t{sale.Grade})
        .Bind(5, sale.Product)
        .Bind(6, sale.Price)
        .Bind(7, std::string(KindName(sale.MoneyPreset)))
        .Bind(8, sale.PresetValue)
        .Bind(9, std::string(StatusName(sale.Status)))
        .BindText(10, sale.AuthorisedAt)
        .BindText(11, sale.DeliveringAt)
        .BindText(12, sale.FinishedAt)
        .BindText(13, sale.ClosedAt)
        .Bind(14, sale.Volume)
        .Bind(15, sale.Money)
        .Bind(16, sale.ReportedVolume)
        .Bind(17, sale.TotalizerBefore)
        .Bind(18, sale.TotalizerAfter)
        .BindText(19, sale.Source)
        .Bind(20, int64_t{sale.Flags})
        .Bind(21, sale.IdempotencyKey)
        .BindText(22, sale.Fingerprint)
        .BindText(23, sale.Phase);
}

}  // namespace

const char* CauseName(JournalCause cause) noexcept {
    switch (cause) {
        case JournalCause::DiskFull:
            return "disk full";
        case JournalCause::ReadOnly:
            return "read-only";
        case JournalCause::Damaged:
            return "damaged";
        case JournalCause::Io:
            return "I/O error";
        case JournalCause::Busy:
            return "busy";
        case JournalCause::Constraint:
            return "constraint";
        case JournalCause::Other:
            break;
    }
    return "failure";
}

// These words are stored in the status column and compared as text by StatusFromName, by the
// sales_open index and by OpenSales. Changing one needs a migration of the rows already written.
const char* StatusName(SaleStatus status) noexcept {
    switch (status) {
        case SaleStatus::Authorised:
            return "authorised";
        case SaleStatus::Delivering:
            return "delivering";
        case SaleStatus::Finished:
            return "finished";
        case SaleStatus::Closed:
            return "closed";
        case SaleStatus::Expired:
            return "expired";
    }
    return "authorised";
}

// Prices, presets, volumes and money are whole hundredths in the record and go out through
// Hundredths; the totalizers are raw counts and are scaled by totalizerUnit. Values that are
// absent stay null in the JSON instead of becoming 0.
nlohmann::json SaleJson(const SaleRecord& sale, double totalizerUnit) {
    auto litres = [totalizerUnit](std::optional<int64_t> counts) -> nlohmann::json {
        if (!counts) {
            return nullptr;
        }
        // Rounded to hundredths: 12346 counts of 0.001 make 12.346, times 100 is 1234.6, rounded
        // 1235, which gives 12.35.
        return std::round(static_cast<double>(*counts) * totalizerUnit * 100.0) / 100.0;
    };
    nlohmann::json states = nlohmann::json::array();
    // ClosedAt holds the moment of the end for both kinds of end, so the status chooses its name.
    // Moments that have not come are empty and left out below, and the order of this table is the
    // order in the result.
    const std::pair<const char*, const std::string*> moments[] = {
        {"authorised", &sale.AuthorisedAt},
        {"delivering", &sale.DeliveringAt},
        {"finished", &sale.FinishedAt},
        {sale.Status == SaleStatus::Expired ? "expired" : "closed", &sale.ClosedAt}};
    for (const auto& [name, at] : moments) {
        if (!at->empty()) {
            states.push_back({{"state", name}, {"at", *at}});
        }
    }
    nlohmann::json flags = nlohmann::json::array();
    for (const auto& name : sale::FlagNames(sale.Flags)) {
        flags.push_back(name);
    }
    return {
        {"id", sale.Id},
        {"line", sale.Line},
        {"address", sale.Address},
        {"nozzle", sale.Nozzle},
        {"grade", sale.Grade},
        {"product", sale.Product},
        {"price", Hundredths(sale.Price)},
        {"preset", {{"kind", KindName(sale.MoneyPreset)}, {"value", Hundredths(sale.PresetValue)}}},
        {"status", StatusName(sale.Status)},
        {"states", states},
        {"volume", Hundredths(sale.Volume)},
        {"money", Hundredths(sale.Money)},
        {"reported_volume", Hundredths(sale.ReportedVolume)},
        {"totalizer_before", litres(sale.TotalizerBefore)},
        {"totalizer_after", litres(sale.TotalizerAfter)},
        {"source", sale.Source.empty() ? nlohmann::json(nullptr) : nlohmann::json(sale.Source)},
        {"flags", flags},
        {"idempotency_key", sale.IdempotencyKey}};
}

uint64_t JournalWriter::InsertSale(const SaleRecord& sale) {
    // The caller needs the id, and that exists once the row is inserted, so a recorded insert
    // would have nothing to return.
    if (Recording()) {
        throw std::logic_error("a new sale is never held: write it with Journal::Write");
    }
    Statement insert(FDb,
                     "INSERT INTO sales (line, address, nozzle, grade, product, price, "
                     "preset_kind, preset_value, status, authorised_at, delivering_at, "
                     "finished_at, closed_at, volume, money, reported_volume, totalizer_before, "
                     "totalizer_after, source, flags, idempotency_key, fingerprint, phase) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
                     "?18, ?19, ?20, ?21, ?22, ?23)");
    BindSale(insert, sale);
    // The idempotency key is UNIQUE: a second sale with the same key fails here with the cause
    // Constraint, and the transaction around it is rolled back.
    insert.Step();
    return static_cast<uint64_t>(sqlite3_last_insert_rowid(FDb));
}

void JournalWriter::UpdateSale(const SaleRecord& sale) {
    if (Recording()) {
        // The step keeps its own copy of the sale as it is now, so later changes by the caller do
        // not reach it. On replay it gets a writer with a connection and goes on below.
        FSteps.emplace_back([sale](JournalWriter& w) { w.UpdateSale(sale); });
        return;
    }
    Statement update(FDb,
                     "UPDATE sales SET line = ?1, address = ?2, nozzle = ?3, grade = ?4, "
                     "product = ?5, price = ?6, preset_kind = ?7, preset_value = ?8, status = ?9, "
                     "authorised_at = ?10, delivering_at = ?11, finished_at = ?12, "
                     "closed_at = ?13, volume = ?14, money = ?15, reported_volume = ?16, "
                     "totalizer_before = ?17, totalizer_after = ?18, source = ?19, flags = ?20, "
                     "idempotency_key = ?21, fingerprint = ?22, phase = ?23 WHERE id = ?24");
    BindSale(update, sale);
    // The sale must have the id InsertSale returned. An id that is not in the table changes no row
    // and raises nothing.
    update.Bind(24, static_cast<int64_t>(sale.Id));
    update.Step();
}

// Inserts the event without a seq and remembers its row; Number gives the id once the transaction
// has committed, so a rolled-back write uses up none. NowText() is taken when the row is inserted,
// so an event that was recorded and held carries the time of its writing.
void JournalWriter::AppendEvent(const std::string& type, nlohmann::json data) {
    if (Recording()) {
        // The lambda passes its data on as a copy, so the step is still whole if the commit fails
        // and it has to be replayed again.
        FSteps.emplace_back(
            [type, data = std::move(data)](JournalWriter& w) { w.AppendEvent(type, data); });
        return;
    }
    Statement insert(FDb, "INSERT INTO events (type, data, at) VALUES (?1, ?2, ?3)");
    insert.Bind(1, type).Bind(2, data.dump()).Bind(3, NowText());
    insert.Step();
    FEvents.push_back(Event{std::nullopt, type, std::move(data)});
    // FRows runs parallel to FEvents: Number pairs them by index. The row id has to be read before
    // another insert on this connection replaces it.
    FRows.push_back(sqlite3_last_insert_rowid(FDb));
}

void JournalWriter::QueueOutbox(uint64_t saleId, const std::string& payload) {
    if (Recording()) {
        FSteps.emplace_back(
            [saleId, payload](JournalWriter& w) { w.QueueOutbox(saleId, payload); });
        return;
    }
    // The sale's id is the key, so a sale has one row at most: a later payload replaces the one
    // still waiting, along with its time.
    Statement insert(
        FDb, "INSERT OR REPLACE INTO outbox (sale_id, payload, queued_at) VALUES (?1, ?2, ?3)");
    insert.Bind(1, static_cast<int64_t>(saleId)).Bind(2, payload).Bind(3, NowText());
    insert.Step();
}

void JournalWriter::SetPrice(int grade, int64_t price) {
    if (Recording()) {
        FSteps.emplace_back([grade, price](JournalWriter& w) { w.SetPrice(grade, price); });
        return;
    }
    // One row for a grade, holding its latest price; older prices are not kept here.
    Statement upsert(FDb, "INSERT OR REPLACE INTO prices (grade, price) VALUES (?1, ?2)");
    upsert.Bind(1, int64_t{grade}).Bind(2, price);
    upsert.Step();
}

Journal::Journal(const std::filesystem::path& file, JournalOptions options)
    : FFile(file),
      FLock(options.Lock ? std::move(options.Lock) : std::make_shared<JournalLock>(file)) {
    std::error_code error;
    // Looked at before Restrict, which creates a missing file. A journal known to the lock but
    // gone from the disk stops the start, because an empty one in its place would give out the
    // same sale ids again.
    const bool missing = !std::filesystem::exists(file, error);
    const bool empty = !missing && std::filesystem::file_size(file, error) == 0;
    if ((missing || empty) && !FLock->KnownJournal().empty() && !options.NewJournal) {
        throw JournalError("the journal " + file.string() +
                           (missing ? " is missing" : " is empty") + ", but journal " +
                           FLock->KnownJournal() + " was kept there (" + FLock->File().string() +
                           " says so): restore it from a copy, or start with --new-journal to "
                           "begin a new journal, whose sale ids start at 1 again");
    }
    // Done while this journal has no connection to the file yet: closing another descriptor of it
    // would drop the POSIX locks that SQLite holds on it for this process.
    Restrict(file);
    FWriter = Open(file);
    try {
        // The writer was asked for read and write access; read-only here means the system did not
        // grant it. The journal then serves reads, writes nothing and starts no group thread.
        const bool readOnly = sqlite3_db_readonly(FWriter, "main") == 1;
        if (!readOnly) {
            // Takes effect on a new file (before its first table); an older journal is
            // converted below, or told how to be.
            Exec(FWriter,
                 "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL; "
                 "PRAGMA synchronous=FULL;",
                 file);
            // The order matters: OpenIds reads the meta table and the seq column, which migrations
            // 2 and 3 add.
            Migrate();
            ConvertToIncrementalVacuum(options.ConvertAtOpenBytes);
            OpenIds();
        }
        // A second connection for queries. In WAL mode its reads see the last commit and do not
        // wait for a write under way on FWriter. It opens after the migrations, so its queries
        // find the current schema.
        FReader = Open(file, readOnly);
        {
            Statement id(FReader, "SELECT value FROM meta WHERE key = 'journal_id'");
            if (id.Step()) {
                FId = id.Text(0);
            }
        }
        if (readOnly) {
            try {
                Statement last(FReader, "SELECT COALESCE(MAX(seq), 0) FROM events");
                FNextId = last.Step() ? static_cast<uint64_t>(last.Int(0)) + 1 : 1;
            } catch (const JournalError&) {
                FNextId = 1;  // a journal of an older schema: it has no ids to give
            }
            FBound = FNextId - 1;  // nothing may be given: the bound cannot be raised
            Troubled(JournalError(
                "the journal " + file.string() + " is read-only; " + Advice(JournalCause::ReadOnly),
                JournalCause::ReadOnly));
        } else {
            // A damaged page is found now, not at the first sale it refuses; in a big journal
            // (the check reads every page) just after the start, on the journal's thread.
            std::error_code size;
            // If the size cannot be read, file_size returns its largest value and sets the error,
            // which is tested too: the pages are then checked here. Otherwise the flag leaves the
            // check to the thread that RetryEvery starts.
            if (std::filesystem::file_size(file, size) <= options.CheckAtOpenBytes || size) {
                CheckPages();
            } else {
                FCheckPending = true;
            }
            FLock->Record(FId);
            // Started last, when the connections and ids it uses are ready. A throw after this
            // point would destroy a running std::thread and end the process.
            FGroupThread = std::thread([this] { GroupCommits(); });
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the connections are closed
        // here.
        sqlite3_close(FReader);
        sqlite3_close(FWriter);
        throw;
    }
}

int Journal::SchemaVersion() noexcept { return static_cast<int>(kMigrations.size()); }

// Brings the file up to SchemaVersion() one migration at a time. A journal at user_version 2 runs
// kMigrations[2], becomes 3, and goes on to 5. A new file starts at 0 and runs them all; an old
// one without a version passes the first unchanged, as that creates only what does not exist.
void Journal::Migrate() {
    int version = 0;
    {
        Statement read(FWriter, "PRAGMA user_version");
        if (read.Step()) {
            version = static_cast<int>(read.Int(0));
        }
    }
    if (version > SchemaVersion()) {
        throw JournalError("the journal " + FFile.string() + " has schema version " +
                           std::to_string(version) + ", newer than this trivexd's (" +
                           std::to_string(SchemaVersion()) + "); run the newer trivexd");
    }
    for (; version < SchemaVersion(); ++version) {
        Exec(FWriter, "BEGIN IMMEDIATE", FFile);
        try {
            Exec(FWriter, kMigrations[static_cast<std::size_t>(version)], FFile);
            Exec(FWriter, ("PRAGMA user_version = " + std::to_string(version + 1)).c_str(), FFile);
            Exec(FWriter, "COMMIT", FFile);
        } catch (...) {
            sqlite3_exec(FWriter, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    // Kept out of the numbered migrations: an index changes no row, and any version of the
    // schema can have it. LastTotalizers goes by it from nozzle to nozzle.
    Exec(FWriter, "CREATE INDEX IF NOT EXISTS sales_nozzle ON sales(line, address, nozzle, id)",
         FFile);
    Statement id(FWriter, "SELECT value FROM meta WHERE key = 'journal_id'");
    // The id is made once and stays with the file. The constructor hands it to the lock, which
    // tells from it later that a journal was kept here.
    if (!id.Step()) {
        Statement insert(FWriter, "INSERT INTO meta (key, value) VALUES ('journal_id', ?1)");
        insert.Bind(1, NewUuid());
        insert.Step();
    }
}

// Reports damage through Troubled and does not throw, so the journal opens and can still be read.
// A failure to open or to run the check counts as a verdict too. Called by the constructor for a
// small file and by the retry thread for a big one.
void Journal::CheckPages() {
    // A connection of its own: the reads of the API go on meanwhile.
    sqlite3* db = nullptr;
    std::string verdict;
    try {
        db = Open(FFile, false);
        // The 1 stops the check at the first problem found. A sound file gives a single row with
        // the text ok.
        Statement check(db, "PRAGMA quick_check(1)");
        if (check.Step()) {
            verdict = check.Text(0);
        }
    } catch (const JournalError& error) {
        verdict = error.what();
    }
    // The statement is gone with the end of the try block, as sqlite3_close needs.
    sqlite3_close(db);
    if (!verdict.empty() && verdict != "ok") {
        Troubled(JournalError("the journal " + FFile.string() + " is damaged: " + verdict + "; " +
                                  Advice(JournalCause::Damaged),
                              JournalCause::Damaged));
    }
}

// The auto_vacuum mode of a file that has tables changes only by a VACUUM. That is done here if
// the file is small enough and its disk has room; otherwise the log says how to have it done. A
// failed rebuild does not stop the start, since the journal works without it. Sale and event ids
// survive a VACUUM because they are INTEGER PRIMARY KEYs.
void Journal::ConvertToIncrementalVacuum(int64_t convertAtOpenBytes) {
    const auto pragma = [this](const char* sql) {
        // The statement is finalized when the lambda returns: VACUUM fails while another statement
        // on the connection is still running.
        Statement read(FWriter, sql);
        return read.Step() ? read.Int(0) : int64_t{0};
    };
    if (pragma("PRAGMA auto_vacuum") != 0) {
        return;  // incremental (or full): freed pages go back to the disk
    }
    const int64_t bytes = pragma("PRAGMA page_count") * pragma("PRAGMA page_size");
    // Rounded up to whole MiB: one byte shows as 1, and 3.5 MiB as 4.
    const int64_t mib = (bytes + (1 << 20) - 1) >> 20U;
    // VACUUM writes a whole copy, and the WAL holds another until its checkpoint.
    const int64_t needed = 2 * bytes + (int64_t{16} << 20U);
    std::error_code error;
    const auto folder = FFile.has_parent_path() ? FFile.parent_path() : ".";
    const auto space = std::filesystem::space(folder, error);
    const bool room = !error && static_cast<int64_t>(space.available) >= needed;
    if (bytes <= convertAtOpenBytes && room) {
        try {
            Exec(FWriter, "VACUUM", FFile);  // takes the auto_vacuum set at the opening
            std::cerr << "trivexd: the journal " << FFile.string() << " (" << mib
                      << " MiB) was rebuilt with incremental vacuum: the space of pruned events "
                         "now goes back to its disk\n";
        } catch (const JournalError& failure) {
            std::cerr << "trivexd: the journal " << FFile.string()
                      << " could not be rebuilt with incremental vacuum (" << failure.what()
                      << "); it reuses the space of pruned events instead\n";
        }
        return;
    }
    std::cerr << "trivexd: the journal " << FFile.string() << " (" << mib
              << " MiB) was made before incremental vacuum: it reuses the space of pruned "
                 "events but does not shrink; to let it shrink, start the service once with "
                 "--convert-journal, with "
              << (needed >> 20U) << " MiB free on its disk" << (room ? "" : " (not there now)")
              << "\n";
}

// The retry thread ends first, since it may be writing or pruning, then the group thread; with
// both gone the rest of FPending is written and the connections are closed. A journal opened
// read-only has no group thread and skips that last write.
Journal::~Journal() {
    {
        const std::lock_guard lock(FRetryMutex);
        // Set under the mutex, so the thread cannot miss the wake-up between its test of the flag
        // and its wait.
        FRetryStop = true;
    }
    FRetryWake.notify_all();
    if (FRetryThread.joinable()) {
        FRetryThread.join();
    }
    if (FGroupThread.joinable()) {
        {
            const std::lock_guard lock(FPendingMutex);
            FGroupStop = true;
        }
        FPendingWake.notify_all();
        FGroupThread.join();
        // A clean close: every id given is in the file, so the next open goes on from the
        // last (a crash leaves the bound above, and the next open goes on from there).
        try {
            // If the flush fails because of trouble, the bound stays where it was, above the ids
            // whose events are not in the file, and the next open skips them.
            if (FlushEvents()) {
                const std::lock_guard write(FWriteMutex);
                const std::lock_guard seq(FSeqMutex);
                // Lowers the bound to the last id given. With 1040 given and 2000 reserved, 1040
                // is written and the next open starts at 1041 instead of 2001.
                if (FBound >= FNextId) {
                    InTransaction(FWriter, FFile, [this] { WriteBound(FNextId - 1); });
                }
            }
        } catch (const std::exception& error) {
            std::cerr << "trivexd: the journal " << FFile.string()
                      << " could not write its last events as it closed: " << error.what() << "\n";
        }
    }
    sqlite3_close(FCheckpointer);
    sqlite3_close(FReader);
    sqlite3_close(FWriter);
}

// Runs one write in one transaction and then numbers and publishes its events. The caller holds
// FWriteMutex, which guards FWriter. On a failure the transaction is rolled back, counted in the
// metrics and raised, and no event of it has been given an id. The events returned can lack ids if
// Number could not raise the bound.
std::vector<Event> Journal::Commit(const std::function<void(JournalWriter&)>& write) {
    JournalWriter writer(FWriter);
    Exec(FWriter, "BEGIN IMMEDIATE", FFile);
    std::optional<uint64_t> bound;
    try {
        write(writer);
        if (!writer.FEvents.empty()) {
            {
                const std::lock_guard seq(FSeqMutex);
                // Asked for before the COMMIT, so that a bound that is due goes out with the sale
                // and costs no transaction of its own. FSeqMutex is released again during the
                // commit, so that AppendStatusEvent does not wait for the disk.
                bound = BoundDue(writer.FEvents.size());
            }
            if (bound) {
                WriteBound(*bound);
            }
        }
    } catch (...) {
        sqlite3_exec(FWriter, "ROLLBACK", nullptr, nullptr, nullptr);
        const std::lock_guard metrics(FMetricsMutex);
        ++FMetrics.Failures;
        throw;
    }
    // The clock runs over the COMMIT alone, where the sync to the disk happens, not over the
    // statements of the write.
    const auto started = std::chrono::steady_clock::now();
    try {
        Exec(FWriter, "COMMIT", FFile);
    } catch (...) {
        sqlite3_exec(FWriter, "ROLLBACK", nullptr, nullptr, nullptr);
        const std::lock_guard metrics(FMetricsMutex);
        ++FMetrics.Failures;
        throw;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    {
        const std::lock_guard metrics(FMetricsMutex);
        ++FMetrics.Commits;
        FMetrics.CommitSeconds += ms / 1000.0;
        // Finds the first limit that is not below the time. With limits of 5 and 10, for example,
        // 7 ms goes into bucket 1, and 12 ms into the last bucket, which has no limit.
        std::size_t bucket = 0;
        while (bucket < kCommitBucketMs.size() && ms > kCommitBucketMs[bucket]) {
            ++bucket;
        }
        ++FMetrics.Buckets[bucket];
    }
    if (!writer.FEvents.empty()) {
        if (bound) {
            const std::lock_guard seq(FSeqMutex);
            // Raised in memory after the commit that made it durable: ids above the old bound may
            // be given from here on.
            FBound = std::max(FBound, *bound);
        }
        Number(writer.FEvents, writer.FRows);
    }
    return std::move(writer.FEvents);
}

// The caller holds FSeqMutex. Nothing is due while half a block would be left after `more` further
// ids. With a block of 1000, FNextId 101, FBound 1100 and more 2, 603 is needed and 1100 is
// enough; at FNextId 700 it takes 1202, so the new bound is 1702.
std::optional<uint64_t> Journal::BoundDue(uint64_t more) const {
    if (FBound >= FNextId + more + kIdBlock / 2) {
        return std::nullopt;
    }
    return FNextId + more + kIdBlock;
}

// Belongs inside a transaction on FWriter. The caller raises FBound after the commit: an id above
// the bound in the file could be given a second time after a crash.
void Journal::WriteBound(uint64_t bound) {
    Statement write(
        FWriter, "INSERT OR REPLACE INTO meta (key, value) VALUES ('event_ids_reserved_to', ?1)");
    write.Bind(1, std::to_string(bound));
    write.Step();
}

// Sets where event ids go on, before any thread runs, which is why it takes no lock. The first new
// id lies above both the highest one in the file and the reserved bound: with 950 written and 2000
// reserved, 2001 is next, since ids up to 2000 may have been given and seen before a crash.
void Journal::OpenIds() {
    const auto value = [this](const char* sql) {
        Statement read(FWriter, sql);
        return read.Step() ? static_cast<uint64_t>(read.Int(0)) : uint64_t{0};
    };
    uint64_t last = std::max(value("SELECT COALESCE(MAX(seq), 0) FROM events"),
                             value("SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM meta "
                                   "WHERE key = 'event_ids_reserved_to'), 0)"));
    FNextId = last + 1;
    // With the bound just below FNextId no id can be given, which is the state that remains if the
    // transaction below fails.
    FBound = last;  // until the raise below commits
    try {
        InTransaction(FWriter, FFile, [&] {
            // Events of transactions that committed before a crash took the ids they were
            // given (and maybe seen with): they go on above every id given before.
            std::vector<int64_t> rows;
            {
                Statement unnumbered(FWriter,
                                     "SELECT id FROM events WHERE seq IS NULL ORDER BY id");
                while (unnumbered.Step()) {
                    rows.push_back(unnumbered.Int(0));
                }
            }
            // The rows were collected first because the updates change the very column that the
            // select goes by.
            Statement number(FWriter, "UPDATE events SET seq = ?1 WHERE id = ?2");
            for (const int64_t row : rows) {
                number.Bind(1, static_cast<int64_t>(++last)).Bind(2, row);
                number.Step();
                number.Reset();
            }
            WriteBound(last + kIdBlock);
        });
    } catch (const JournalError& error) {
        // The file takes no writes (a full disk): no id is given until a commit raises the
        // bound, and events without one go out live.
        if (IsTrouble(error.Cause)) {
            Troubled(error);
        }
        return;
    }
    // Assigned after the commit. In a transaction that is rolled back `last` may have moved on,
    // while FNextId and FBound keep the values set above.
    FNextId = last + 1;
    FBound = last + kIdBlock;
}

// Gives ids to the events of a committed write and publishes them. The caller holds FWriteMutex
// and has no transaction open, since raising the bound begins one. FSeqMutex is held throughout,
// so the events of one write get consecutive ids with no status event in between.
void Journal::Number(std::vector<Event>& events, const std::vector<int64_t>& rows) {
    {
        const std::lock_guard seq(FSeqMutex);
        // The last id needed is FNextId + size - 1. With FNextId 99 and a bound of 100, two events
        // fit (99 and 100); three would need 101, and the bound is raised first.
        if (FNextId + events.size() > FBound + 1) {
            // Status events took more than half a block of ids during this commit: the bound
            // is raised now, durably, before an id past it is given.
            const uint64_t bound = FNextId + events.size() + kIdBlock;
            try {
                InTransaction(FWriter, FFile, [this, bound] { WriteBound(bound); });
                FBound = bound;
            } catch (const JournalError& error) {
                // Committed, not numbered: the events get their ids at the next open.
                std::cerr << "trivexd: the journal " << FFile.string()
                          << " cannot raise its event ids' bound (" << error.what()
                          << "); events just written go out after the next start\n";
                return;
            }
        }
        {
            const std::lock_guard pending(FPendingMutex);
            for (std::size_t i = 0; i < events.size(); ++i) {
                events[i].Id = FNextId++;
                // The row number tells FlushEvents that the event is in the file already and lacks
                // just its seq; the time stays empty because the row has it.
                FPending.push_back(
                    Pending{*events[i].Id, events[i].Type, Text(events[i].Data), rows[i], {}});
            }
        }
        // Called with FSeqMutex held, as in AppendStatusEvent, so the listener gets the events in
        // the order of their ids. It should be quick: whoever needs an id waits for it.
        if (FPublished) {
            FPublished(events);
        }
    }
    FPendingWake.notify_one();
}

// Gives a status event its id and publishes it without touching the file; the group thread writes
// it a little later. A crash in between loses the event but not the uniqueness of its id, since
// the bound in the file lies above it.
Event Journal::AppendStatusEvent(const std::string& type, nlohmann::json data) {
    Event event{std::nullopt, type, std::move(data)};
    // Made before the locks, which every line's worker takes.
    Pending item{0, type, Text(event.Data), 0, NowText()};
    bool dropped = false;
    {
        const std::lock_guard seq(FSeqMutex);
        // The reserved ids are used up, for example FNextId 501 with a bound of 500. The event
        // goes back without an id, neither published nor queued.
        if (FNextId > FBound) {
            return event;
        }
        event.Id = FNextId++;
        item.Id = *event.Id;
        {
            const std::lock_guard pending(FPendingMutex);
            FPending.push_back(std::move(item));
            // Keeps the memory bounded while the file takes no writes: the oldest entry makes room
            // for the new one. The log gets a line for the first drop and then for one in 10,000,
            // written after the locks are released.
            if (FPending.size() > kPendingLimit) {
                FPending.pop_front();
                dropped = FDropped++ % 10'000 == 0;
            }
        }
        if (FPublished) {
            FPublished(std::vector<Event>{event});
        }
    }
    FPendingWake.notify_one();
    if (dropped) {
        std::cerr << "trivexd: the journal " << FFile.string() << " has not taken the "
                  << kPendingLimit
                  << " dispenser states that wait for it; the oldest are dropped from the file "
                     "(the event stream had them)\n";
    }
    return event;
}

// Writes what waits in memory: first the held and recorded changes, then the events in FPending,
// with a raise of the bound if one is due. False means that the journal is in trouble and the
// events are still waiting; true also covers a group that the file refused.
bool Journal::FlushEvents() {
    const std::lock_guard lock(FWriteMutex);
    TakeSoon();
    if (std::vector<Event> committed; !CommitHeld(committed)) {
        return false;  // what the dispensers did to sales goes first
    }
    std::vector<Pending> batch;
    {
        const std::lock_guard pending(FPendingMutex);
        // Copied, not moved: the events stay in FPending until the commit, so that EventsBetween
        // finds them in one place or the other at any moment.
        batch.assign(FPending.begin(), FPending.end());
    }
    std::optional<uint64_t> bound;
    {
        const std::lock_guard seq(FSeqMutex);
        bound = BoundDue(0);
    }
    // A bound can be due with no event waiting; it is then written alone, ahead of need.
    if (batch.empty() && !bound) {
        return true;
    }
    // Status events need not be durable by themselves (the next durable commit syncs them);
    // a raised bound must be, before an id past the old one is given.
    if (!bound) {
        Exec(FWriter, "PRAGMA synchronous=NORMAL", FFile);
    }
    // Declared before the transaction, so its destructor runs after the commit or rollback, when
    // SQLite accepts the change back to FULL.
    const DurableAfter durable(FWriter);
    try {
        InTransaction(FWriter, FFile, [&] {
            Statement insert(FWriter,
                             "INSERT INTO events (seq, type, data, at) VALUES (?1, ?2, ?3, ?4)");
            Statement number(FWriter, "UPDATE events SET seq = ?1 WHERE id = ?2");
            for (const auto& item : batch) {
                const auto id = static_cast<int64_t>(item.Id);
                // Row 0 marks a status event, which is inserted whole. The others were inserted by
                // their own transaction and get their seq now.
                if (item.Row == 0) {
                    insert.Bind(1, id).Bind(2, item.Type).Bind(3, item.Data).Bind(4, item.At);
                    insert.Step();
                    insert.Reset();
                } else {
                    number.Bind(1, id).Bind(2, item.Row);
                    number.Step();
                    number.Reset();
                }
            }
            if (bound) {
                WriteBound(*bound);
            }
        });
    } catch (const JournalError& error) {
        if (IsTrouble(error.Cause)) {
            Troubled(error);
            return false;
        }
        // The file refuses the batch itself: waiting would hold every later one.
        std::cerr << "trivexd: the journal " << FFile.string()
                  << " refused a group of status events, which are dropped from the file: "
                  << error.what() << "\n";
    }
    if (bound) {
        const std::lock_guard seq(FSeqMutex);
        FBound = std::max(FBound, *bound);
    }
    if (!batch.empty()) {
        const uint64_t last = batch.back().Id;
        const std::lock_guard pending(FPendingMutex);
        // Goes by id and not by count: events added during the transaction have higher ids and
        // stay, and AppendStatusEvent may have dropped some from the front meanwhile. FPending is
        // in id order, so the test of the front is enough.
        while (!FPending.empty() && FPending.front().Id <= last) {
            FPending.pop_front();
        }
    }
    return true;
}

// The body of the group thread. It sleeps until something waits, lets a group gather, and writes
// it with FlushEvents. Exceptions are caught inside the loop, since one that left the thread would
// end the process.
void Journal::GroupCommits() {
    std::unique_lock lock(FPendingMutex);
    while (true) {
        FPendingWake.wait(lock,
                          [this] { return FGroupStop || !FPending.empty() || !FSoon.empty(); });
        if (FGroupStop) {
            return;  // the destructor writes what is left
        }
        if (FSoon.empty()) {  // a sale's change goes at once
            // The predicate looks at the stop flag alone, so further events do not cut the 10 ms
            // short: those that arrive meanwhile share one transaction and are copied together.
            FPendingWake.wait_for(lock, kGroupDelay, [this] { return FGroupStop; });
        }
        // FlushEvents takes FWriteMutex first and FPendingMutex after it. Keeping this lock would
        // turn that order round and could deadlock with a writer.
        lock.unlock();
        bool done = false;
        try {
            done = FlushEvents();
        } catch (const std::exception& error) {
            std::cerr << "trivexd: the journal " << FFile.string()
                      << " cannot write status events: " << error.what() << "\n";
        }
        lock.lock();
        if (!done) {
            // What could not be written still waits, so the wait at the top would return at once;
            // this pause keeps the loop from spinning.
            FPendingWake.wait_for(lock, kGroupRetry, [this] { return FGroupStop; });
        }
    }
}

// Lets the caller go on without waiting for the disk. The function itself runs now, on the
// caller's thread, against a writer without a connection that records steps; only those run later.
// It cannot insert a sale, because InsertSale throws while recording.
void Journal::WriteSoon(const std::function<void(JournalWriter&)>& write) {
    JournalWriter recorder(nullptr);
    write(recorder);
    {
        const std::lock_guard pending(FPendingMutex);
        FSoon.push_back(std::move(recorder.FSteps));
    }
    FPendingWake.notify_one();
}

// The caller holds FWriteMutex, which guards FHeld. Calling this ahead of a write puts the changes
// given to WriteSoon before it, in the order they were given.
void Journal::TakeSoon() {
    const std::lock_guard pending(FPendingMutex);
    while (!FSoon.empty()) {
        FHeld.push_back(std::move(FSoon.front()));
        FSoon.pop_front();
    }
}

// For writes whose caller must know the outcome: it returns after the commit or throws, and
// nothing of a failed write is kept. The events returned begin with those of older held writes
// that were committed on the way.
std::vector<Event> Journal::Write(const std::function<void(JournalWriter&)>& write) {
    const std::lock_guard lock(FWriteMutex);
    TakeSoon();
    std::vector<Event> events;
    // Older changes go first. If they cannot, the new write is not even run, as it would overtake
    // them, and the error carries the trouble already known.
    if (!CommitHeld(events)) {
        const auto trouble = Trouble();
        throw JournalError(trouble ? trouble->Detail : "the journal cannot be written",
                           trouble ? trouble->Cause : JournalCause::Other);
    }
    try {
        auto mine = Commit(write);
        events.insert(events.end(), std::make_move_iterator(mine.begin()),
                      std::make_move_iterator(mine.end()));
    } catch (const JournalError& error) {
        // A refusal such as a duplicate key concerns this write alone and does not mark the
        // journal as troubled. The caller gets the error in both cases.
        if (IsTrouble(error.Cause)) {
            Troubled(error);
        }
        throw;
    }
    Untroubled();
    return events;
}

// For changes that have happened already and must not be lost: on trouble the recorded steps join
// FHeld and the call returns normally, without events for them. A write that the file itself
// refuses is still raised. As in WriteSoon, the function runs once, while recording, so it cannot
// insert a sale.
std::vector<Event> Journal::WriteOrHold(const std::function<void(JournalWriter&)>& write) {
    JournalWriter recorder(nullptr);
    write(recorder);
    auto steps = std::move(recorder.FSteps);
    const std::lock_guard lock(FWriteMutex);
    TakeSoon();
    std::vector<Event> events;
    if (!CommitHeld(events)) {
        FHeld.push_back(std::move(steps));
        const std::lock_guard trouble(FTroubleMutex);
        if (FTrouble) {
            // CommitHeld set the count through Troubled before this write was added, so it is
            // brought up to date here.
            FTrouble->Held = FHeld.size();
        }
        return events;
    }
    try {
        auto mine = Commit([&](JournalWriter& w) {
            for (const auto& step : steps) {
                step(w);
            }
        });
        events.insert(events.end(), std::make_move_iterator(mine.begin()),
                      std::make_move_iterator(mine.end()));
    } catch (const JournalError& error) {
        if (!IsTrouble(error.Cause)) {
            throw;
        }
        // Added before Troubled is called, which takes the length of FHeld for its count.
        FHeld.push_back(std::move(steps));
        Troubled(error);
        return events;
    }
    Untroubled();
    return events;
}

// Commits the held writes oldest first, one transaction for each, and appends their events. The
// caller holds FWriteMutex. False means that trouble stopped it: the write that failed and those
// behind it stay in order for the next try, while the ones before it are done and their events are
// in `events`.
bool Journal::CommitHeld(std::vector<Event>& events) {
    while (!FHeld.empty()) {
        try {
            auto done = Commit([&](JournalWriter& w) {
                for (const auto& step : FHeld.front()) {
                    step(w);
                }
            });
            events.insert(events.end(), std::make_move_iterator(done.begin()),
                          std::make_move_iterator(done.end()));
        } catch (const JournalError& error) {
            if (IsTrouble(error.Cause)) {
                Troubled(error);
                return false;
            }
            // The file refuses this one itself: holding it would hold every later one.
            std::cerr << "trivexd: a held journal write is refused and dropped: " << error.what()
                      << "\n";
        }
        // Removed once it is committed or refused, not before: a write that met trouble has
        // returned above and stays at the front.
        FHeld.pop_front();
    }
    return true;
}

// Tries to end a trouble: the held writes go first, then a probe. True means that the journal is
// not in trouble when the call returns.
bool Journal::Retry() {
    const std::lock_guard lock(FWriteMutex);
    TakeSoon();
    if (!Trouble()) {
        return true;
    }
    std::vector<Event> events;
    if (!CommitHeld(events)) {
        return false;
    }
    // The probe goes through Commit like a real write, up to the sync to the disk, and replaces
    // one and the same row, so repeated tries do not make the file grow.
    try {
        // Nothing held: a small write shows whether the journal takes them again.
        (void)Commit([](JournalWriter& w) {
            Statement probe(w.FDb,
                            "INSERT OR REPLACE INTO meta (key, value) VALUES ('written_at', ?1)");
            probe.Bind(1, NowText());
            probe.Step();
        });
    } catch (const JournalError& error) {
        Troubled(error);
        return false;
    }
    Untroubled();
    return true;
}

std::optional<JournalTrouble> Journal::Trouble() const {
    const std::lock_guard lock(FTroubleMutex);
    return FTrouble;
}

void Journal::OnCommit(std::function<void(const std::vector<Event>&)> published) {
    // Both mutexes are held where the listener is called from Number, and FSeqMutex where it is
    // called from AppendStatusEvent, so an old listener is not running any more when this returns.
    const std::lock_guard lock(FWriteMutex);
    const std::lock_guard seq(FSeqMutex);
    FPublished = std::move(published);
}

void Journal::Troubled(const JournalError& error) {
    // A connection opened read-only fails its writes in other words ("unable to open").
    const JournalCause cause = FWriter != nullptr && sqlite3_db_readonly(FWriter, "main") == 1
                                   ? JournalCause::ReadOnly
                                   : error.Cause;
    const std::lock_guard lock(FTroubleMutex);
    // A trouble is logged and dated when it begins or its cause changes. The retries that fail in
    // the same way just bring the count of held writes up to date, so they do not fill the log.
    const bool changed = !FTrouble || FTrouble->Cause != cause;
    if (changed) {
        FTrouble = JournalTrouble{cause, error.what(), NowText(), 0};
        std::cerr << "trivexd: the journal " << FFile.string() << " cannot take writes ("
                  << CauseName(cause) << "): " << error.what()
                  << "; new sales are refused and what the dispensers do is kept in memory until "
                     "it can\n";
    }
    FTrouble->Held = FHeld.size();
}

// Called after a commit has gone through. The log gets its line only if there was a trouble to
// end.
void Journal::Untroubled() {
    const std::lock_guard lock(FTroubleMutex);
    if (FTrouble) {
        std::cerr << "trivexd: the journal " << FFile.string()
                  << " takes writes again; what was kept in memory is written\n";
        FTrouble.reset();
    }
}

// Starts the thread that does the slow upkeep: the page check left over from the opening, the
// retries and the pruning. A second call does nothing and leaves the first interval in force.
void Journal::RetryEvery(std::chrono::milliseconds every) {
    if (FRetryThread.joinable()) {
        return;
    }
    FRetryThread = std::thread([this, every] {
        auto due = std::chrono::steady_clock::now();
        PruneStep round;
        bool more = false;  // a round of prune steps is under way
        std::chrono::steady_clock::duration pause = kPrunePause;
        std::unique_lock lock(FRetryMutex);
        // Returns true when a stop is asked for, which ends the loop. Between the steps of a prune
        // round the wait is the short pause, otherwise the interval given by the caller.
        while (!FRetryWake.wait_for(lock, more ? pause : std::chrono::steady_clock::duration(every),
                                    [this] { return FRetryStop; })) {
            // Read under the mutex that KeepEventsFor takes. The lock is then released for the
            // work, so that setters and the destructor's flag do not wait for a long step.
            const auto keep = FKeepEvents;
            lock.unlock();
            if (FCheckPending.exchange(false)) {
                CheckPages();
            }
            // Retrying comes before pruning: nothing is pruned while the journal is in trouble,
            // and a round under way is broken off. The next one goes on from the place kept in the
            // file.
            if (Trouble()) {
                (void)Retry();
                more = false;
            } else if (keep.count() > 0 && (more || std::chrono::steady_clock::now() >= due)) {
                more = PruneRound(keep, round, pause);
                if (!more) {
                    due = std::chrono::steady_clock::now() + kPruneEvery;
                }
            }
            lock.lock();
        }
    });
}

// Zero turns the pruning off, as the retry thread prunes for a positive time alone. A new value
// counts from that thread's next turn.
void Journal::KeepEventsFor(std::chrono::seconds keep) {
    const std::lock_guard lock(FRetryMutex);
    FKeepEvents = keep;
}

// The listener runs on the retry thread at the end of a round that deleted something. It is called
// as a copy, without FRetryMutex.
void Journal::OnPruned(std::function<void(const PruneStep&)> pruned) {
    const std::lock_guard lock(FRetryMutex);
    FPruned = std::move(pruned);
}

// Does one step and adds it to the totals of the round. True asks for another step after `pause`;
// false ends the round, and the caller sets the time of the next one.
bool Journal::PruneRound(std::chrono::seconds keep, PruneStep& round,
                         std::chrono::steady_clock::duration& pause) {
    PruneStep step;
    try {
        step = PruneEvents(WallClock::now() - keep);
    } catch (const JournalError& error) {
        // A failure that repeats with the same text is logged once; a step that succeeds clears
        // the memory of it, so that a later one is told again.
        if (error.what() != FPruneFailure) {
            FPruneFailure = error.what();
            std::cerr << "trivexd: the journal " << FFile.string()
                      << " cannot prune its old events: " << error.what() << "; tried again in "
                      << kPruneEvery.count() << " minutes\n";
        }
        round = {};
        return false;
    }
    FPruneFailure.clear();
    round.Examined += step.Examined;
    round.Deleted += step.Deleted;
    round.PagesReleased += step.PagesReleased;
    if (step.More) {
        pause = PauseAfter(step);
        return true;
    }
    if (round.Deleted > 0) {
        // Whole days are shown as days: 2592000 s is 30 days, while 90000 s leaves a rest of 3600
        // and is shown in seconds.
        const std::string age = keep.count() % 86400 == 0
                                    ? std::to_string(keep.count() / 86400) + " days"
                                    : std::to_string(keep.count()) + " s";
        std::cerr << "trivexd: the journal " << FFile.string() << " pruned " << round.Deleted
                  << " events older than " << age
                  << " (dispensers' states and sales' states before their end) and gave "
                  << round.PagesReleased << " pages back to its disk\n";
        std::function<void(const PruneStep&)> pruned;
        {
            const std::lock_guard lock(FRetryMutex);
            pruned = FPruned;
        }
        if (pruned) {
            pruned(round);
        }
    }
    round = {};
    return false;
}

std::chrono::steady_clock::duration Journal::PauseAfter(const PruneStep& step) {
    // Four times the length of the step, so pruning takes a fifth of the time at most: a step of
    // 50 ms is followed by a pause of 200 ms at least. Deliveries get the writer in between.
    return std::max<std::chrono::steady_clock::duration>(kPrunePause, 4 * step.Took);
}

// One prune step with its checkpoint. When the waiting events cannot be written, it deletes
// nothing and returns an empty step, whose More ends the round.
PruneStep Journal::PruneEvents(std::chrono::system_clock::time_point before, std::size_t batch) {
    const auto started = std::chrono::steady_clock::now();
    // The ids that wait for the group commit go into the file first: a replay must not find
    // an event there that the step has deleted.
    if (!FlushEvents()) {
        return {};
    }
    PruneStep step = PruneLocked(before, batch);
    // The pages the step wrote go into the file now, from a connection of its own, beside the
    // deliveries' commits (a passive checkpoint takes no lock a writer waits for), so that
    // no delivery's commit has to copy them.
    const std::lock_guard lock(FCheckpointMutex);
    // Opened at the first step and kept for the later ones; FCheckpointMutex guards both the
    // pointer and its use. FWriteMutex is free again by now, so commits go on during the
    // checkpoint.
    if (FCheckpointer == nullptr) {
        FCheckpointer = Open(FFile);
    }
    (void)sqlite3_wal_checkpoint_v2(FCheckpointer, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                    nullptr);
    // Covers the flush, the deletes, the checkpoint and the waits for locks, so PauseAfter gives
    // longer pauses on a busy or slow disk.
    step.Took = std::chrono::steady_clock::now() - started;
    return step;
}

// Examines up to `batch` old events in row order, deletes those of dispensers and of sales not yet
// ended, and gives some free pages back. Events of other types and the final ones of sales stay.
// Work and place are committed together under FWriteMutex.
PruneStep Journal::PruneLocked(std::chrono::system_clock::time_point before, std::size_t batch) {
    // Times are compared as text, in SQL columns and here, which holds as long as TimeText and
    // NowText write them in one form that sorts by time.
    const std::string cutoff = TimeText(before);
    const std::lock_guard lock(FWriteMutex);
    PruneStep step;
    if (!FHeld.empty()) {
        return step;  // what the dispensers did goes first
    }
    const auto started = std::chrono::steady_clock::now();
    // The place is read from the file once and then kept in memory. It is a row number, not an
    // event id, and 0 starts at the first row.
    if (!FPrunedTo) {
        Statement read(FWriter,
                       "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'events_pruned_to'");
        FPrunedTo = read.Step() ? read.Int(0) : 0;
    }
    // A prune step need not be durable by itself: the next commit syncs it, and one lost to a
    // power cut is done again. Every other commit stays synchronous=FULL.
    Exec(FWriter, "PRAGMA synchronous=NORMAL", FFile);
    const DurableAfter durable(FWriter);
    int64_t cursor = *FPrunedTo;
    bool reached = false;
    Exec(FWriter, "BEGIN IMMEDIATE", FFile);
    try {
        std::vector<int64_t> doomed;
        {
            // The newest row stays whatever its age: a new row never takes its number (the
            // group commit gives ids to rows by their number).
            Statement select(FWriter,
                             "SELECT id, at, type, CASE WHEN type = 'sale' THEN "
                             "json_extract(data, '$.status') END FROM events WHERE id > ?1 AND "
                             "id < (SELECT MAX(id) FROM events) ORDER BY id LIMIT ?2");
            select.Bind(1, cursor).Bind(2, static_cast<int64_t>(batch));
            while (select.Step()) {
                // Rows are in the order of their insertion, so the first one young enough ends the
                // search. The cursor stays before it and the next round looks at it again.
                if (select.Text(1) >= cutoff) {
                    reached = true;  // in the resume window, as is every later one
                    break;
                }
                ++step.Examined;
                cursor = select.Int(0);
                const std::string type = select.Text(2);
                const std::string status = select.Text(3);
                // With old rows 11 (dispenser), 12 (sale, closed) and 13 (sale, delivering) and a
                // batch of 3, rows 11 and 13 are marked, 12 stays, and the cursor moves to 13 so
                // that none of them is examined again.
                if (type == "dispenser" ||
                    (type == "sale" && status != "closed" && status != "expired")) {
                    doomed.push_back(cursor);
                }
            }
        }
        {
            Statement remove(FWriter, "DELETE FROM events WHERE id = ?1");
            // Deleted after the select has ended, so that no row goes while the search is still
            // reading the table.
            for (const int64_t id : doomed) {
                remove.Bind(1, id);
                remove.Step();
                remove.Reset();
            }
        }
        step.Deleted = doomed.size();
        // Written in the same transaction as the deletes, and left out when the step got no
        // further.
        if (cursor != *FPrunedTo) {
            Statement mark(FWriter,
                           "INSERT OR REPLACE INTO meta (key, value) VALUES ('events_pruned_to', "
                           "?1)");
            mark.Bind(1, std::to_string(cursor));
            mark.Step();
        }
        const auto pragma = [this](const char* sql) {
            Statement read(FWriter, sql);
            return read.Step() ? read.Int(0) : int64_t{0};
        };
        const int64_t free = pragma("PRAGMA freelist_count");
        if (free > 0 && pragma("PRAGMA auto_vacuum") != 0) {
            // A bounded number of pages keeps the transaction short. With 100 pages free, 32 go
            // back now and 68 stay; a step that released the full number sets More, so that the
            // next one takes the rest up.
            const int64_t pages = std::min<int64_t>(free, kVacuumPages);
            Exec(FWriter, ("PRAGMA incremental_vacuum(" + std::to_string(pages) + ")").c_str(),
                 FFile);
            step.PagesReleased = free - pragma("PRAGMA freelist_count");
        }
        Exec(FWriter, "COMMIT", FFile);
    } catch (...) {
        sqlite3_exec(FWriter, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // Moved on after the commit, so that memory does not run ahead of the file if the transaction
    // is rolled back.
    FPrunedTo = cursor;
    // Free pages left over: the next step gives more of them back.
    step.More = (!reached && step.Examined == batch) || step.PagesReleased == kVacuumPages;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::lock_guard metrics(FMetricsMutex);
    FMetrics.PrunedEvents += step.Deleted;
    ++FMetrics.PruneSteps;
    FMetrics.PruneSeconds += seconds;
    return step;
}

// Reads through FReader under FReadMutex, like the other queries, and so sees what has been
// committed: a change that is still held or recorded does not show. An unknown id gives nullopt.
std::optional<SaleRecord> Journal::SaleById(uint64_t id) const {
    const std::lock_guard lock(FReadMutex);
    Statement select(FReader,
                     (std::string("SELECT ") + kSaleColumns + " FROM sales WHERE id = ?1").c_str());
    select.Bind(1, static_cast<int64_t>(id));
    if (select.Step()) {
        return ReadSale(select);
    }
    return std::nullopt;
}

std::optional<SaleRecord> Journal::SaleByKey(const std::string& key) const {
    const std::lock_guard lock(FReadMutex);
    Statement select(
        FReader,
        (std::string("SELECT ") + kSaleColumns + " FROM sales WHERE idempotency_key = ?1").c_str());
    // The column is UNIQUE, so there is one sale at most, and the lookup goes by the index that
    // SQLite keeps for that.
    select.Bind(1, key);
    if (select.Step()) {
        return ReadSale(select);
    }
    return std::nullopt;
}

// A page of sales in id order. The last id of one page serves as `after` for the next, so sales
// added meanwhile do not shift the pages.
std::vector<SaleRecord> Journal::SalesAfter(uint64_t after, std::size_t limit) const {
    const std::lock_guard lock(FReadMutex);
    Statement select(FReader, (std::string("SELECT ") + kSaleColumns +
                               " FROM sales WHERE id > ?1 ORDER BY id LIMIT ?2")
                                  .c_str());
    select.Bind(1, static_cast<int64_t>(after)).Bind(2, static_cast<int64_t>(limit));
    std::vector<SaleRecord> sales;
    while (select.Step()) {
        sales.push_back(ReadSale(select));
    }
    return sales;
}

std::vector<SaleRecord> Journal::OpenSales() const {
    const std::lock_guard lock(FReadMutex);
    // INDEXED BY makes the preparation fail if the index cannot serve the query. The term status
    // <> 'closed' has to stay as the index has it; expired sales are in the index and are filtered
    // out by the second term.
    Statement select(FReader, (std::string("SELECT ") + kSaleColumns +
                               // By the open sales' index, not a scan of every sale in id
                               // order (which SQLite picks to save the sort).
                               " FROM sales INDEXED BY sales_open WHERE status <> 'closed' "
                               "AND status <> 'expired' ORDER BY id")
                                  .c_str());
    std::vector<SaleRecord> sales;
    while (select.Step()) {
        sales.push_back(ReadSale(select));
    }
    return sales;
}

// Takes for each nozzle the newest sale that has a totalizer reading. Nozzles without one are left
// out, and the result is in the order of line, address and nozzle.
std::vector<TotalizerReading> Journal::LastTotalizers() const {
    const std::lock_guard lock(FReadMutex);
    // From nozzle to nozzle by the index (line, address, nozzle, id): a few seeks per nozzle,
    // however many sales the journal keeps. (A row value (line, address, nozzle) > (...)
    // would step over every sale of the nozzle before; these seek past them.)
    Statement sameDispenser(FReader,
                            "SELECT line, address, nozzle FROM sales WHERE line = ?1 AND "
                            "address = ?2 AND nozzle > ?3 ORDER BY nozzle LIMIT 1");
    Statement sameLine(FReader,
                       "SELECT line, address, nozzle FROM sales WHERE line = ?1 AND address > ?2 "
                       "ORDER BY address, nozzle LIMIT 1");
    Statement laterLine(FReader,
                        "SELECT line, address, nozzle FROM sales WHERE line > ?1 ORDER BY line, "
                        "address, nozzle LIMIT 1");
    Statement last(FReader,
                   "SELECT totalizer_before, authorised_at, totalizer_after, COALESCE(closed_at, "
                   "finished_at, delivering_at, authorised_at) FROM sales WHERE line = ?1 AND "
                   "address = ?2 AND nozzle = ?3 AND (totalizer_before IS NOT NULL OR "
                   "totalizer_after IS NOT NULL) ORDER BY id DESC LIMIT 1");
    std::vector<TotalizerReading> readings;
    TotalizerReading at;
    // Starts below the first line: the first two queries find nothing for line -1, and the third
    // goes to the lowest line there is.
    at.Line = -1;
    // Moves `at` to the row the statement finds and leaves it as it was when there is none, so
    // that the next statement can start from the same place. `bound` is the number of leading keys
    // the statement takes.
    const auto next = [&](Statement& statement, int bound) {
        statement.Reset();
        const std::array<int64_t, 3> keys{at.Line, at.Address, at.Nozzle};
        for (int i = 0; i < bound; ++i) {
            statement.Bind(i + 1, keys[static_cast<std::size_t>(i)]);
        }
        if (!statement.Step()) {
            return false;
        }
        at.Line = static_cast<int>(statement.Int(0));
        at.Address = static_cast<int>(statement.Int(1));
        at.Nozzle = static_cast<int>(statement.Int(2));
        return true;
    };
    while (next(sameDispenser, 3) || next(sameLine, 2) || next(laterLine, 1)) {
        last.Reset();
        last.Bind(1, int64_t{at.Line}).Bind(2, int64_t{at.Address}).Bind(3, int64_t{at.Nozzle});
        if (!last.Step()) {
            continue;  // no sale of this nozzle read its totalizer
        }
        TotalizerReading reading = at;
        // The reading after the delivery is the later one and is preferred, with the latest moment
        // the sale has. Without it the reading from before counts, dated by the authorisation; the
        // query makes sure that one of the two is there.
        if (const auto after = last.MaybeInt(2)) {
            reading.Counts = *after;
            reading.At = last.Text(3);
        } else {
            reading.Counts = last.Int(0);
            reading.At = last.Text(1);
        }
        readings.push_back(std::move(reading));
    }
    return readings;
}

std::map<int, int64_t> Journal::Prices() const {
    const std::lock_guard lock(FReadMutex);
    Statement select(FReader, "SELECT grade, price FROM prices");
    std::map<int, int64_t> prices;
    while (select.Step()) {
        prices[static_cast<int>(select.Int(0))] = select.Int(1);
    }
    return prices;
}

// Gives the events with after < id <= upTo in id order, at most `limit` of them. Each of the two
// sources is cut at `limit` by itself, which is enough: the first `limit` of the merged list
// cannot need more from either.
std::vector<Event> Journal::EventsBetween(uint64_t after, uint64_t upTo, std::size_t limit) const {
    // What waits for the group commit first, then the file: an event leaves the first only
    // once it is in the second, so each one given before the call is in one of them. Both
    // come in the order of the ids; they are merged, an event in both taken once.
    std::vector<Pending> copied;  // the lock held for copies only: the line workers take it
    {
        const std::lock_guard pending(FPendingMutex);
        for (const auto& item : FPending) {
            // FPending is in id order, so the first id past the end finishes the search.
            if (item.Id > upTo || copied.size() >= limit) {
                break;
            }
            if (item.Id > after) {
                copied.push_back(item);
            }
        }
    }
    std::vector<Event> waiting;
    waiting.reserve(copied.size());
    for (auto& item : copied) {
        // Parsed without exceptions: text that is not JSON gives a discarded value instead of
        // breaking off the whole replay.
        waiting.push_back(
            Event{item.Id, std::move(item.Type), nlohmann::json::parse(item.Data, nullptr, false)});
    }
    std::vector<Event> written;
    {
        const std::lock_guard lock(FReadMutex);
        Statement select(FReader,
                         "SELECT seq, type, data FROM events WHERE seq > ?1 AND seq <= ?2 ORDER "
                         "BY seq LIMIT ?3");
        // SQLite's integers are signed. An upTo of the largest uint64_t, meaning no end, would
        // become -1 in the cast and match nothing, so the values are capped first.
        constexpr auto kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        select.Bind(1, static_cast<int64_t>(std::min(after, kMost)))
            .Bind(2, static_cast<int64_t>(std::min(upTo, kMost)))
            .Bind(3, static_cast<int64_t>(std::min<uint64_t>(limit, kMost)));
        while (select.Step()) {
            written.push_back(Event{static_cast<uint64_t>(select.Int(0)), select.Text(1),
                                    nlohmann::json::parse(select.Text(2), nullptr, false)});
        }
    }
    std::vector<Event> events;
    std::size_t w = 0;
    std::size_t d = 0;
    // With 8, 9, 10 waiting and 6, 7, 8 written, the result is 6, 7, 8, 9, 10: at 8 the file's
    // copy is taken and the waiting one is passed over.
    while (events.size() < limit && (w < waiting.size() || d < written.size())) {
        const bool fromFile =
            w == waiting.size() || (d < written.size() && *written[d].Id <= *waiting[w].Id);
        if (fromFile) {
            if (w < waiting.size() && *waiting[w].Id == *written[d].Id) {
                ++w;  // in both: written as it was read
            }
            events.push_back(written[d++]);
        } else {
            events.push_back(waiting[w++]);
        }
    }
    return events;
}

// Memory is asked first and the file second, for the same reason as in EventsBetween: an event
// that moves between the two is then seen at least once. Without any event the result is 0.
uint64_t Journal::LastEventId() const {
    uint64_t last = 0;
    {
        const std::lock_guard pending(FPendingMutex);
        if (!FPending.empty()) {
            last = FPending.back().Id;
        }
    }
    const std::lock_guard lock(FReadMutex);
    Statement select(FReader, "SELECT COALESCE(MAX(seq), 0) FROM events");
    select.Step();
    return std::max(last, static_cast<uint64_t>(select.Int(0)));
}

JournalMetrics Journal::Metrics() const {
    // Copied under the lock, so the counts and sums of one answer belong together.
    const std::lock_guard lock(FMetricsMutex);
    return FMetrics;
}

}  // namespace trivex::station
