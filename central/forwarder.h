// The sender: one thread that moves finished sales from the journal's outbox to the back
// office's PostgreSQL server. Each batch goes in one PostgreSQL transaction, idempotent on
// (station_id, sale_id); its outbox rows are removed only after that commit, so a crash in
// between sends the batch again and it lands once. Any failure (link down, server restarting,
// a transaction refused) is retried after a pause that doubles up to the configured maximum;
// the station's own work never waits on the back office.
//
// Threads: Start and Stop from the owner's thread; Lag, Metrics and Health from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "central/config.h"
#include "central/outbox.h"
#include "central/pg.h"

namespace trivex::central {

struct ForwarderOptions {
    CentralConfig Config;
    std::filesystem::path Journal;  // the station's SQLite journal, with its outbox table
    // One line per change of the link's state (up, failing and why, up again); the service
    // writes them to its log, `problem` true for a failure. Never carries the password.
    std::function<void(bool problem, const std::string&)> Log;
    // Called after a batch's PostgreSQL commit and before its outbox rows are removed
    // (tests: a crash at the worst moment).
    std::function<void()> AfterCommit;
};

// What the sender has done since it started.
struct ForwarderFigures {
    uint64_t Forwarded = 0;   // sales new to the back office
    uint64_t Duplicates = 0;  // sales the back office had already (a batch sent again)
    uint64_t Rejected = 0;    // payloads kept in rejected_sales
    // Of those: sale ids the back office had from this journal with other figures (a journal
    // restored from an old copy, say): never taken as duplicates; /healthz is degraded.
    uint64_t Conflicts = 0;
    uint64_t Batches = 0;
    uint64_t Failures = 0;  // failed attempts (each followed by a pause)
    bool Connected = false;
    std::string LastError;  // empty once an attempt succeeded
    std::optional<std::chrono::system_clock::time_point> LastSuccess;
};

class Forwarder {
public:
    explicit Forwarder(ForwarderOptions options);
    ~Forwarder();  // stops
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;
    Forwarder(Forwarder&&) = delete;
    Forwarder& operator=(Forwarder&&) = delete;

    void Start();
    // Ends the thread: a statement in flight is interrupted (its transaction rolled back);
    // rows not yet removed stay in the outbox for the next start. A connection being set up
    // is waited for (at most its 10 s connect timeout).
    void Stop();

    [[nodiscard]] ForwarderFigures Figures() const;
    // Rows waiting and the oldest's age, read now from the journal; empty when the journal
    // cannot be read (the figure is unknown, not 0).
    [[nodiscard]] std::optional<OutboxLag> Lag() const;
    // Prometheus text: trivex_central_* figures.
    [[nodiscard]] std::string Metrics() const;
    // {"central": {"status": "ok" | "failing" | "starting", "waiting": n, ...}}, without the
    // error's text (it is logged): /healthz needs no token.
    [[nodiscard]] nlohmann::json Health() const;

    // Waits until at least `sales` sales were delivered (new or duplicates) since the start,
    // at most `bound`; true when they were.
    bool WaitDelivered(uint64_t sales, std::chrono::milliseconds bound) const;

private:
    void Run();
    void Pass(std::unique_ptr<PgConnection>& connection, Outbox& outbox, bool& more);
    void Pause(std::chrono::milliseconds duration);
    void Failed(const std::string& what);
    void SetConnection(PgConnection* connection);

    ForwarderOptions FOptions;
    std::thread FThread;
    std::atomic<bool> FStop{false};

    mutable std::mutex FMutex;
    mutable std::condition_variable FChanged;
    ForwarderFigures FFigures;
    PgConnection* FLive = nullptr;  // for Stop's cancel; guarded by FMutex
    bool FLinked = false;           // the last pass went through (sender thread only)

    mutable std::mutex FLagMutex;
    mutable std::unique_ptr<Outbox> FLagReader;  // its own connection, for the HTTP threads
};

}  // namespace trivex::central
