#include "trivexd/journal.h"

#include <sqlite3.h>

#include <cmath>

#include "trivexd/figures.h"

namespace trivex::station {
namespace {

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
)";

// The sale columns, in the order ReadSale reads them and BindSale binds them (id first, then
// ?1 .. ?21): the one list the SELECT, INSERT and UPDATE statements are made from.
constexpr std::array<const char*, 22> kSaleColumnNames{"id",
                                                       "line",
                                                       "address",
                                                       "nozzle",
                                                       "grade",
                                                       "product",
                                                       "price",
                                                       "preset_kind",
                                                       "preset_value",
                                                       "status",
                                                       "authorised_at",
                                                       "delivering_at",
                                                       "finished_at",
                                                       "closed_at",
                                                       "volume",
                                                       "money",
                                                       "reported_volume",
                                                       "totalizer_before",
                                                       "totalizer_after",
                                                       "source",
                                                       "flags",
                                                       "idempotency_key"};

std::string SaleColumns() {
    std::string list;
    for (const char* name : kSaleColumnNames) {
        list += list.empty() ? "" : ", ";
        list += name;
    }
    return list;
}

const std::string& InsertSaleSql() {
    static const std::string sql = [] {
        std::string names;
        std::string values;
        for (std::size_t i = 1; i < kSaleColumnNames.size(); ++i) {
            names += (i == 1 ? "" : ", ") + std::string(kSaleColumnNames[i]);
            values += (i == 1 ? "?" : ", ?") + std::to_string(i);
        }
        return "INSERT INTO sales (" + names + ") VALUES (" + values + ")";
    }();
    return sql;
}

const std::string& UpdateSaleSql() {
    static const std::string sql = [] {
        std::string sets;
        for (std::size_t i = 1; i < kSaleColumnNames.size(); ++i) {
            sets += (i == 1 ? "" : ", ") + std::string(kSaleColumnNames[i]) + " = ?" +
                    std::to_string(i);
        }
        return "UPDATE sales SET " + sets + " WHERE id = ?" +
               std::to_string(kSaleColumnNames.size());
    }();
    return sql;
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : FDb(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &FStatement, nullptr) != SQLITE_OK) {
            throw JournalError(std::string("the journal cannot prepare a statement: ") +
                               sqlite3_errmsg(db));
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
        Check(value.empty() ? sqlite3_bind_null(FStatement, index)
                            : sqlite3_bind_text(FStatement, index, value.c_str(),
                                                static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // True while there is a row.
    bool Step() {
        const int result = sqlite3_step(FStatement);
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result != SQLITE_DONE) {
            throw JournalError(std::string("the journal cannot be written or read: ") +
                               sqlite3_errmsg(FDb));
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

void Exec(sqlite3* db, const char* sql, const std::filesystem::path& file) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw JournalError("the journal " + file.string() + " failed: " + text +
                           "; check that the disk is not full and the file is not damaged");
    }
}

sqlite3* Open(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    const int result = sqlite3_open_v2(
        file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (result != SQLITE_OK) {
        std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        sqlite3_close(db);
        throw JournalError("cannot open the journal " + file.string() + ": " + why +
                           "; check that its folder exists and the service may write there");
    }
    sqlite3_busy_timeout(db, 10000);
    // A page cache of 512 KiB per connection instead of 2 MiB: the journal appends, and reads
    // go by index to a few rows.
    (void)sqlite3_exec(db, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
    return db;
}

const char* KindName(bool money) { return money ? "money" : "volume"; }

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
    return sale;
}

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
        .Bind(21, sale.IdempotencyKey);
}

}  // namespace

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

nlohmann::json SaleJson(const SaleRecord& sale, double totalizerUnit) {
    auto litres = [totalizerUnit](std::optional<int64_t> counts) -> nlohmann::json {
        if (!counts) {
            return nullptr;
        }
        return std::round(static_cast<double>(*counts) * totalizerUnit * 100.0) / 100.0;
    };
    nlohmann::json states = nlohmann::json::array();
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
    Statement insert(FDb, InsertSaleSql().c_str());
    BindSale(insert, sale);
    insert.Step();
    return static_cast<uint64_t>(sqlite3_last_insert_rowid(FDb));
}

void JournalWriter::UpdateSale(const SaleRecord& sale) {
    Statement update(FDb, UpdateSaleSql().c_str());
    BindSale(update, sale);
    update.Bind(static_cast<int>(kSaleColumnNames.size()), static_cast<int64_t>(sale.Id));
    update.Step();
}

void JournalWriter::AppendEvent(const std::string& type, nlohmann::json data) {
    Statement insert(FDb, "INSERT INTO events (type, data, at) VALUES (?1, ?2, ?3)");
    insert.Bind(1, type).Bind(2, data.dump()).Bind(3, NowText());
    insert.Step();
    FEvents.push_back(
        Event{static_cast<uint64_t>(sqlite3_last_insert_rowid(FDb)), type, std::move(data)});
}

void JournalWriter::QueueOutbox(uint64_t saleId, const std::string& payload) {
    Statement insert(
        FDb, "INSERT OR REPLACE INTO outbox (sale_id, payload, queued_at) VALUES (?1, ?2, ?3)");
    insert.Bind(1, static_cast<int64_t>(saleId)).Bind(2, payload).Bind(3, NowText());
    insert.Step();
}

void JournalWriter::SetPrice(int grade, int64_t price) {
    Statement upsert(FDb, "INSERT OR REPLACE INTO prices (grade, price) VALUES (?1, ?2)");
    upsert.Bind(1, int64_t{grade}).Bind(2, price);
    upsert.Step();
}

Journal::Journal(const std::filesystem::path& file) : FFile(file), FWriter(Open(file)) {
    try {
        Exec(FWriter, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", file);
        Exec(FWriter, kSchema, file);
        FReader = Open(file);
    } catch (...) {
        sqlite3_close(FWriter);
        throw;
    }
}

Journal::~Journal() {
    sqlite3_close(FReader);
    sqlite3_close(FWriter);
}

std::vector<Event> Journal::Write(const std::function<void(JournalWriter&)>& write) {
    const std::lock_guard lock(FWriteMutex);
    JournalWriter writer(FWriter);
    Exec(FWriter, "BEGIN IMMEDIATE", FFile);
    try {
        write(writer);
    } catch (...) {
        sqlite3_exec(FWriter, "ROLLBACK", nullptr, nullptr, nullptr);
        const std::lock_guard metrics(FMetricsMutex);
        ++FMetrics.Failures;
        throw;
    }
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
        std::size_t bucket = 0;
        while (bucket < kCommitBucketMs.size() && ms > kCommitBucketMs[bucket]) {
            ++bucket;
        }
        ++FMetrics.Buckets[bucket];
    }
    return std::move(writer.FEvents);
}

std::optional<SaleRecord> Journal::SaleById(uint64_t id) const {
    const std::lock_guard lock(FReadMutex);
    Statement select(FReader, ("SELECT " + SaleColumns() + " FROM sales WHERE id = ?1").c_str());
    select.Bind(1, static_cast<int64_t>(id));
    if (select.Step()) {
        return ReadSale(select);
    }
    return std::nullopt;
}

std::optional<SaleRecord> Journal::SaleByKey(const std::string& key) const {
    const std::lock_guard lock(FReadMutex);
    Statement select(
        FReader, ("SELECT " + SaleColumns() + " FROM sales WHERE idempotency_key = ?1").c_str());
    select.Bind(1, key);
    if (select.Step()) {
        return ReadSale(select);
    }
    return std::nullopt;
}

std::vector<SaleRecord> Journal::SalesAfter(uint64_t after, std::size_t limit) const {
    const std::lock_guard lock(FReadMutex);
    Statement select(
        FReader,
        ("SELECT " + SaleColumns() + " FROM sales WHERE id > ?1 ORDER BY id LIMIT ?2").c_str());
    select.Bind(1, static_cast<int64_t>(after)).Bind(2, static_cast<int64_t>(limit));
    std::vector<SaleRecord> sales;
    while (select.Step()) {
        sales.push_back(ReadSale(select));
    }
    return sales;
}

std::vector<SaleRecord> Journal::OpenSales() const {
    const std::lock_guard lock(FReadMutex);
    Statement select(FReader, ("SELECT " + SaleColumns() +
                               " FROM sales WHERE status NOT IN ('closed', 'expired') ORDER BY id")
                                  .c_str());
    std::vector<SaleRecord> sales;
    while (select.Step()) {
        sales.push_back(ReadSale(select));
    }
    return sales;
}

std::vector<TotalizerReading> Journal::LastTotalizers() const {
    const std::lock_guard lock(FReadMutex);
    // SQLite takes the bare columns of a MAX() aggregate from the row that has the maximum.
    Statement select(FReader,
                     "SELECT line, address, nozzle, MAX(id), totalizer_before, authorised_at, "
                     "totalizer_after, COALESCE(closed_at, finished_at, delivering_at, "
                     "authorised_at) FROM sales WHERE totalizer_before IS NOT NULL OR "
                     "totalizer_after IS NOT NULL GROUP BY line, address, nozzle");
    std::vector<TotalizerReading> readings;
    while (select.Step()) {
        TotalizerReading reading;
        reading.Line = static_cast<int>(select.Int(0));
        reading.Address = static_cast<int>(select.Int(1));
        reading.Nozzle = static_cast<int>(select.Int(2));
        if (const auto after = select.MaybeInt(6)) {
            reading.Counts = *after;
            reading.At = select.Text(7);
        } else {
            reading.Counts = select.Int(4);
            reading.At = select.Text(5);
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

std::vector<Event> Journal::EventsBetween(uint64_t after, uint64_t upTo, std::size_t limit) const {
    const std::lock_guard lock(FReadMutex);
    Statement select(FReader,
                     "SELECT id, type, data FROM events WHERE id > ?1 AND id <= ?2 ORDER BY id "
                     "LIMIT ?3");
    select.Bind(1, static_cast<int64_t>(after))
        .Bind(2, static_cast<int64_t>(upTo))
        .Bind(3, static_cast<int64_t>(limit));
    std::vector<Event> events;
    while (select.Step()) {
        events.push_back(Event{static_cast<uint64_t>(select.Int(0)), select.Text(1),
                               nlohmann::json::parse(select.Text(2), nullptr, false)});
    }
    return events;
}

uint64_t Journal::LastEventId() const {
    const std::lock_guard lock(FReadMutex);
    Statement select(FReader, "SELECT COALESCE(MAX(id), 0) FROM events");
    select.Step();
    return static_cast<uint64_t>(select.Int(0));
}

JournalMetrics Journal::Metrics() const {
    const std::lock_guard lock(FMetricsMutex);
    return FMetrics;
}

}  // namespace trivex::station
