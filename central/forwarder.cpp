/*
 * Runs a background thread that reads batches from the journal's outbox, stores them in PostgreSQL
 * and then deletes them locally. Run owns the outbox and the connection and decides on pauses,
 * resets and log lines; Pass handles one batch and reports trouble by throwing. Stop reaches the
 * thread through FStop, through FChanged, which ends a pause, and through FLive, which lets it
 * interrupt a statement. FMutex guards the figures that the sender writes and that Metrics and
 * Health copy through Figures. Lag reads the journal through a separate handle under FLagMutex, so
 * a slow read there does not block the sender's bookkeeping.
 */
#include "central/forwarder.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "central/migrations.h"
#include "central/sales.h"

namespace trivex::central {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRetryMin = 500ms;
constexpr const char* kInsufficientPrivilege = "42501";

// Splits the time into whole seconds for strftime and a remainder for the fraction: 1007 ms after
// the epoch gives 1 s and 7 ms, so 1970-01-01T00:00:01.007Z. gmtime_r fills a local tm because
// Health may run on several threads at once.
std::string Rfc3339(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    const auto seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::array<char, 32> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    const auto millis = static_cast<int>(ms.count() % 1000);
    std::string fraction = std::to_string(1000 + millis);  // "1007" for 7 ms
    fraction[0] = '.';
    return std::string(text.data(), length) + fraction + "Z";
}

}  // namespace

Forwarder::Forwarder(ForwarderOptions options) : FOptions(std::move(options)) {}

// The thread's lambda holds `this`, and destroying a std::thread that is still joinable terminates
// the process, so the join has to happen here.
Forwarder::~Forwarder() { Stop(); }

void Forwarder::Start() {
    if (FThread.joinable()) {
        return;
    }
    // Cleared before the thread exists; left true by an earlier Stop, it would make Run leave its
    // loop at once. This is what allows Start after Stop.
    FStop = false;
    FThread = std::thread([this] { Run(); });
}

void Forwarder::Stop() {
    {
        const std::lock_guard lock(FMutex);
        // Set under the mutex although it is atomic: Pause tests it under the same mutex, so the
        // notification cannot fall between that test and the wait.
        FStop = true;
        if (FLive != nullptr) {
            FLive->Interrupt();
        }
    }
    FChanged.notify_all();
    if (FThread.joinable()) {
        FThread.join();
    }
}

// Publishes the connection for Stop, or withdraws it with null. Withdraw it before the connection
// is destroyed: Stop calls Interrupt on this pointer while it holds the mutex, so after
// SetConnection(nullptr) returns no Interrupt can be using it.
void Forwarder::SetConnection(PgConnection* connection) {
    const std::lock_guard lock(FMutex);
    FLive = connection;
    FFigures.Connected = connection != nullptr;
}

void Forwarder::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(FMutex);
    // The predicate keeps the wait going through spurious wake-ups; only FStop or the full
    // duration ends it.
    FChanged.wait_for(lock, duration, [this] { return FStop.load(); });
}

void Forwarder::Failed(const std::string& what) {
    bool log = false;
    {
        const std::lock_guard lock(FMutex);
        ++FFigures.Failures;
        // Each failure is counted, but only a change of text is logged, so an outage repeating one
        // message gives one line. Run clears LastError after a good pass, so the same message is
        // logged again in the next outage.
        log = FFigures.LastError != what;
        FFigures.LastError = what;
    }
    FLinked = false;
    if (log && FOptions.Log) {
        FOptions.Log(true,
                     "central: " + what + "; the sales wait in the outbox and are sent again");
    }
}

void Forwarder::Run() {
    std::unique_ptr<Outbox> outbox;
    std::unique_ptr<PgConnection> connection;
    // Seeded per thread, so that stations started together do not draw the same pauses.
    std::minstd_rand random(std::random_device{}());
    std::chrono::milliseconds pause = kRetryMin;
    uint64_t failuresBefore = 0;
    while (!FStop) {
        bool more = false;
        std::string failure;
        try {
            // Opened inside the try, so a journal that cannot be opened counts as a failed attempt
            // and is tried again after the pause.
            if (!outbox) {
                outbox = std::make_unique<Outbox>(FOptions.Journal);
            }
            Pass(connection, *outbox, more);
            pause = kRetryMin;
        } catch (const PgError& error) {
            failure = std::string("the back office's PostgreSQL server: ") + error.what();
            // Withdrawn from Stop first, destroyed second. With the pointer empty, the next Pass
            // connects anew and runs the migrations again.
            SetConnection(nullptr);
            connection.reset();
        } catch (const OutboxError& error) {
            // Only the journal's handle is dropped; the PostgreSQL connection did not cause this
            // and stays open for the next pass.
            failure = error.what();
            outbox.reset();
        } catch (const ConfigError& error) {
            failure = error.what();
        } catch (const std::exception& error) {
            failure = error.what();
            SetConnection(nullptr);
            connection.reset();
        }
        // Checked before the failure is recorded: Stop's Interrupt makes the running statement
        // fail, and a requested shutdown should not count as a failed attempt.
        if (FStop) {
            break;
        }
        if (!failure.empty()) {
            Failed(failure);
            // Spread the retries of many stations that lost the same server at once.
            std::uniform_int_distribution<int64_t> spread(pause.count() * 3 / 4, pause.count());
            // The pause is drawn from the upper quarter of the current step: 375 to 500 ms for the
            // first failure, 750 to 1000 ms for the second.
            Pause(std::chrono::milliseconds(spread(random)));
            // Doubles up to RetryMax. The inner max keeps the ceiling at 500 ms or more, even when
            // RetryMax is configured lower.
            pause = std::min(pause * 2, std::max(FOptions.Config.RetryMax, kRetryMin));
            continue;
        }
        // Copied under the lock, then compared with the count at the last good pass: 3 now against
        // 0 then is logged as "again after 3 failed attempt(s)", while equal counts mean a first
        // link and add nothing.
        uint64_t failures = 0;
        {
            const std::lock_guard lock(FMutex);
            failures = FFigures.Failures;
            FFigures.LastError.clear();
        }
        // The link is up once a pass went through, not when a connection opened: a server
        // that takes connections and refuses the inserts is not a link.
        if (!FLinked && FOptions.Log) {
            FOptions.Log(false,
                         "central: forwarding to the back office as station " +
                             FOptions.Config.StationId +
                             (failures == failuresBefore
                                  ? std::string()
                                  : " again after " + std::to_string(failures - failuresBefore) +
                                        " failed attempt(s)"));
        }
        FLinked = true;
        failuresBefore = failures;
        // After a full batch the next pass follows at once, so a backlog drains without waiting
        // Poll between batches.
        if (!more) {
            Pause(FOptions.Config.Poll);
        }
    }
    // The local connection is destroyed when this function returns, so Stop's pointer has to be
    // cleared first.
    SetConnection(nullptr);
}

void Forwarder::Pass(std::unique_ptr<PgConnection>& connection, Outbox& outbox, bool& more) {
    const CentralConfig& config = FOptions.Config;
    if (!connection) {
        connection = std::make_unique<PgConnection>(ConnectionParameters(config));
        SetConnection(connection.get());
        // A Stop that ran while the connection was being made found FLive null and interrupted
        // nothing. This check catches that case; a later Stop finds the pointer set by the line
        // above.
        if (FStop) {
            return;
        }
        // On every new connection: a database dropped and made again, or restored from an
        // older dump, gets its schema back (a current schema costs one short transaction).
        std::string applied;
        try {
            for (const int version : Migrate(*connection)) {
                applied += (applied.empty() ? "" : ", ") + std::to_string(version);
            }
        } catch (const PgError& error) {
            // Only a missing privilege gets the advice to run the command. SqlState is passed on,
            // so callers can still tell the cause.
            if (error.SqlState == kInsufficientPrivilege) {
                throw PgError(std::string(error.what()) +
                                  " (the back office's schema is missing or older than this "
                                  "station and its user may not change it: run "
                                  "`trivex-central migrate` as the schema's owner)",
                              error.SqlState);
            }
            throw;
        }
        RegisterStation(*connection, config.StationId);
        if (!applied.empty() && FOptions.Log) {
            FOptions.Log(false, "central: schema migrations applied: " + applied);
        }
    }

    // Next finishes its query before it returns, so no read of the journal stays open while the
    // server works on the batch.
    const std::vector<OutboxRow> rows = outbox.Next(config.BatchSize);
    // A full batch suggests more rows. With a batch size of 100, exactly 100 waiting rows cost one
    // extra pass that finds nothing.
    more = rows.size() == config.BatchSize;
    {
        const std::lock_guard lock(FMutex);
        FFigures.LastSuccess = std::chrono::system_clock::now();
    }
    if (rows.empty()) {
        return;
    }

    json sales = json::array();
    // The pointers refer to elements of `rows`, which is const and lives to the end of this
    // function, so they stay valid through the logging below.
    std::vector<std::pair<const OutboxRow*, std::string>> rejected;
    for (const OutboxRow& row : rows) {
        // With exceptions off, bad text yields a discarded value. One unreadable payload is then
        // set aside as rejected instead of failing the batch, which would block the outbox on
        // every retry.
        json sale = json::parse(row.Payload, nullptr, false);
        if (sale.is_discarded()) {
            rejected.emplace_back(&row, "the payload is not JSON");
        } else if (auto problem = PayloadProblem(sale, row.SaleId)) {
            rejected.emplace_back(&row, std::move(*problem));
        } else {
            sales.push_back(std::move(sale));
        }
    }

    const std::string journalId = outbox.JournalId();
    int64_t fresh = 0;
    std::size_t conflicts = 0;
    connection->Exec("BEGIN");
    try {
        if (!sales.empty()) {
            const InsertedSales inserted =
                InsertSales(*connection, config.StationId, sales, journalId);
            fresh = inserted.Fresh;
            conflicts = inserted.Conflicting.size();
            // InsertSales names conflicts by id only, so the row is looked up again for its
            // original payload, which goes to rejected_sales with the reason.
            for (const int64_t id : inserted.Conflicting) {
                const auto row = std::find_if(rows.begin(), rows.end(),
                                              [id](const OutboxRow& r) { return r.SaleId == id; });
                if (row != rows.end()) {
                    rejected.emplace_back(
                        &*row, "sale " + std::to_string(id) + " of journal " +
                                   (journalId.empty() ? std::string("(no identity)") : journalId) +
                                   " was received before with other figures; the first is kept "
                                   "in sales, this one here: check the station's journal (was it "
                                   "restored from an old copy?)");
                }
            }
        }
        // Stored in the same transaction as the sales: once COMMIT succeeds, each row of the batch
        // is held by the server in one form or another, and the whole batch may leave the outbox.
        for (const auto& [row, reason] : rejected) {
            InsertRejected(*connection, config.StationId, row->SaleId, row->Payload, reason,
                           journalId);
        }
        connection->Exec("UPDATE stations SET last_seen = now() WHERE station_id = $1",
                         {config.StationId});
        connection->Exec("COMMIT");
    } catch (...) {
        // On a broken connection a ROLLBACK could not be delivered. If the ROLLBACK itself fails,
        // the inner catch drops that error and the rethrow below still carries the first one.
        if (!connection->Broken()) {
            try {
                connection->Exec("ROLLBACK");
            } catch (const PgError&) {  // NOLINT(bugprone-empty-catch): the first error is reported
            }
        }
        throw;
    }
    if (FOptions.AfterCommit) {
        FOptions.AfterCommit();
    }
    // Comes after the commit and before the figures. If it throws, this pass counts nothing, and
    // the batch sent again is counted as duplicates.
    outbox.Remove(rows);
    if (!rejected.empty() && FOptions.Log) {
        for (const auto& [row, reason] : rejected) {
            FOptions.Log(true, "central: sale " + std::to_string(row->SaleId) +
                                   " kept in the back office's rejected_sales: " + reason);
        }
    }
    {
        const std::lock_guard lock(FMutex);
        const auto sent = static_cast<uint64_t>(sales.size());
        FFigures.Forwarded += static_cast<uint64_t>(fresh);
        // `sent` leaves out payloads refused before the insert but includes conflicts. Of 12 rows
        // with 2 refused, 10 are sent; 6 fresh and 1 conflict leave 3 duplicates. Rejected grows
        // by 3, so the three totals add up to 12 again.
        FFigures.Duplicates += sent - static_cast<uint64_t>(fresh) - conflicts;
        FFigures.Rejected += rejected.size();
        FFigures.Conflicts += conflicts;
        ++FFigures.Batches;
        FFigures.LastSuccess = std::chrono::system_clock::now();
    }
    FChanged.notify_all();
}

ForwarderFigures Forwarder::Figures() const {
    const std::lock_guard lock(FMutex);
    return FFigures;
}

// Rejected rows count as delivered too, since they also leave the outbox. The totals run over the
// object's whole life, so pass a cumulative number, not an increment.
bool Forwarder::WaitDelivered(uint64_t sales, std::chrono::milliseconds bound) const {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, bound, [&] {
        return FFigures.Forwarded + FFigures.Duplicates + FFigures.Rejected >= sales;
    });
}

std::optional<OutboxLag> Forwarder::Lag() const {
    const std::lock_guard lock(FLagMutex);
    try {
        // Opened on first use and kept for later calls. The handle is opened without SQLite's own
        // locking, so FLagMutex must be held for as long as it is in use.
        if (!FLagReader) {
            FLagReader = std::make_unique<Outbox>(FOptions.Journal);
        }
        return FLagReader->Lag();
    } catch (const OutboxError&) {
        // Dropped so that the next call opens the journal afresh instead of repeating the error on
        // a stale handle.
        FLagReader.reset();
        return std::nullopt;
    }
}

std::string Forwarder::Metrics() const {
    const ForwarderFigures figures = Figures();
    const std::optional<OutboxLag> lag = Lag();
    std::ostringstream out;
    auto metric = [&](const char* name, const char* type, const char* help, const auto& value) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n'
            << name << ' ' << value << '\n';
    };
    // Unknown figures are left out rather than shown as 0.
    if (lag) {
        metric("trivex_central_outbox_rows", "gauge",
               "Finished sales waiting in the outbox for the back office.", lag->Waiting);
        // Rows may wait with an age that could not be computed from queued_at; the age is then
        // omitted, because 0 would claim that nothing waits.
        if (lag->OldestAgeSeconds || lag->Waiting == 0) {
            metric("trivex_central_outbox_oldest_seconds", "gauge",
                   "Age of the oldest sale waiting in the outbox (0 when none waits).",
                   lag->OldestAgeSeconds.value_or(0.0));
        }
    }
    metric("trivex_central_forwarded_total", "counter", "Sales the back office took as new.",
           figures.Forwarded);
    metric("trivex_central_duplicates_total", "counter",
           "Sales sent again that the back office already had.", figures.Duplicates);
    metric("trivex_central_rejected_total", "counter",
           "Outbox rows kept in the back office's rejected_sales.", figures.Rejected);
    metric("trivex_central_conflicts_total", "counter",
           "Sale ids received again with other figures (kept in rejected_sales).",
           figures.Conflicts);
    metric("trivex_central_batches_total", "counter", "Batches committed by the back office.",
           figures.Batches);
    metric("trivex_central_failures_total", "counter",
           "Failed attempts to reach the back office or to store a batch.", figures.Failures);
    metric("trivex_central_connected", "gauge",
           "1 while the sender holds a connection to the back office.", figures.Connected ? 1 : 0);
    if (figures.LastSuccess) {
        metric("trivex_central_last_success_timestamp_seconds", "gauge",
               "When the sender last reached the back office (Unix time).",
               std::chrono::duration_cast<std::chrono::seconds>(
                   figures.LastSuccess->time_since_epoch())
                   .count());
    }
    return out.str();
}

json Forwarder::Health() const {
    const ForwarderFigures figures = Figures();
    const std::optional<OutboxLag> lag = Lag();
    json central = json::object();
    // Tested before LastSuccess, which keeps its value from earlier passes and would otherwise
    // report "ok" during an outage.
    if (!figures.LastError.empty()) {
        central["status"] = "failing";
    } else if (figures.LastSuccess) {
        central["status"] = "ok";
    } else {
        central["status"] = "starting";
    }
    central["station_id"] = FOptions.Config.StationId;
    central["connected"] = figures.Connected;
    central["waiting"] = lag ? json(lag->Waiting) : json(nullptr);
    central["oldest_age_seconds"] =
        lag && lag->OldestAgeSeconds ? json(*lag->OldestAgeSeconds) : json(nullptr);
    // An empty outbox has no oldest row but a known age of 0; null is kept for an age that is
    // unknown.
    if (lag && !lag->OldestAgeSeconds && lag->Waiting == 0) {
        central["oldest_age_seconds"] = 0;
    }
    central["forwarded"] = figures.Forwarded;
    central["last_success"] =
        figures.LastSuccess ? json(Rfc3339(*figures.LastSuccess)) : json(nullptr);
    central["conflicts"] = figures.Conflicts;
    // /healthz answers without a token: why it fails (server names, user names) is in the
    // service's log, not here.
    json health{{"central", central}};
    // Conflicts is not reset by later good batches, so the status stays degraded for the life of
    // this object.
    if (figures.Conflicts > 0) {
        health["status"] = "degraded";  // a sale the back office could not take as it came
    }
    return health;
}

}  // namespace trivex::central
