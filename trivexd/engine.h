// The station engine: the Station that clients see. It owns the serial port, the one
// driver object, a worker per line, the journal and the event stream.
//
// Start-up, after a crash or a power loss included: the journal's open sales go back to their
// dispensers before any line is opened, and the init of the channel (which resets
// dispensers 1 and 2) is not sent to an address that has one (see GuardedPort), so a
// delivery still running is followed to its end. Each line's grade prices are sent again to
// every dispenser once it is idle (the service cannot know what a dispenser holds after a
// restart); a dispenser that still holds the authorisation or the preset of a journaled sale
// keeps it, and the sale goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loader/library.h"
#include "serial/serial_port.h"
#include "trivexd/config.h"
#include "trivexd/event_log.h"
#include "trivexd/events.h"
#include "trivexd/guarded_port.h"
#include "trivexd/journal.h"
#include "trivexd/line_worker.h"
#include "trivexd/prices.h"
#include "trivexd/station.h"

namespace trivex::station {

// A failure to start: says what failed and what to do.
class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Engine final : public Station {
public:
    // How often the lines' health counters go to the event stream (a live `health` event per
    // line whose counters moved).
    static constexpr std::chrono::seconds kHealthEvery{2};

    // Opens the journal (JournalError) and loads the driver from the library; opens no line.
    Engine(Config config, std::shared_ptr<loader::DriverLibrary> library,
           JournalOptions journal = {});
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    Engine(Engine&&) = delete;
    Engine& operator=(Engine&&) = delete;

    // Assigns the lines, starts a worker per line and waits until each has tried to open its
    // channel. Raises StartError when a line cannot be assigned (a bad device, or a line
    // another program holds). A line that opens but does not answer yet is not an error:
    // its dispensers show offline and the worker keeps trying.
    void Start();
    void Stop();

    // True when every line's worker went round its loop within `within`: none hangs in the
    // driver or the port (the service's watchdog).
    [[nodiscard]] bool Alive(std::chrono::steady_clock::duration within) const;

    [[nodiscard]] const Config& Settings() const noexcept { return FConfig; }
    [[nodiscard]] Journal& Records() noexcept { return FJournal; }

    // --- Station ---
    [[nodiscard]] nlohmann::json Dispensers() const override;
    [[nodiscard]] std::string DispensersText() const override;
    [[nodiscard]] SharedText DispensersDocument() const override;
    [[nodiscard]] nlohmann::json Dispenser(int line, int address) const override;
    Authorised Authorise(int line, int address, const AuthoriseRequest& request) override;
    nlohmann::json Stop(int line, int address) override;
    nlohmann::json Close(int line, int address) override;
    [[nodiscard]] nlohmann::json Prices() const override;
    nlohmann::json SetPrice(int grade, double price) override;
    [[nodiscard]] nlohmann::json Sales(std::optional<uint64_t> after,
                                       std::size_t limit) const override;
    [[nodiscard]] nlohmann::json Sale(uint64_t id) const override;
    [[nodiscard]] nlohmann::json Totalizers() const override;
    [[nodiscard]] nlohmann::json Lines() const override;
    std::unique_ptr<Subscription> Subscribe(std::optional<uint64_t> lastEventId) override;
    [[nodiscard]] std::string Metrics() const override;
    [[nodiscard]] nlohmann::json Health() const override;

private:
    LineWorker& Worker(int line) const;
    nlohmann::json PriceJson(int grade) const;
    void PriceApplied(int grade);
    void ReportHealth();

    Config FConfig;
    std::shared_ptr<loader::DriverLibrary> FLibrary;
    Journal FJournal;
    PriceBook FPrices;
    EventLog FEventLog;  // before the hub, which calls it
    EventHub FHub;
    serial::SerialPort FSerial;
    GuardedPort FPort;
    TDZ47* FDriver = nullptr;
    // The dispensers' list as last built, and the count of changes it was built after.
    std::atomic<uint64_t> FDispensersVersion{0};
    mutable std::mutex FDocumentMutex;
    mutable std::shared_ptr<const std::string> FDocument;
    // A list that no answer holds any more comes back here, and the next list is built in
    // its storage: a list built after each change then costs no new pages. One is kept.
    struct DocumentSpare {
        std::mutex Lock;
        std::unique_ptr<std::string> Text;
    };
    std::shared_ptr<DocumentSpare> FDocumentSpare = std::make_shared<DocumentSpare>();
    mutable uint64_t FDocumentVersion = 0;
    std::string FDocumentEpoch;  // this run's part of the list's entity tags
    std::unique_ptr<EngineContext> FContext;
    std::vector<std::unique_ptr<LineWorker>> FWorkers;
    std::mutex FPriceMutex;  // one price change at a time
    // Idempotency keys of the authorisations running now, with their requests' fingerprints.
    std::mutex FKeysMutex;
    std::map<std::string, std::string> FKeysRunning;
    bool FStarted = false;
    std::mutex FHealthMutex;
    std::condition_variable FHealthWake;
    bool FHealthStop = false;
    std::thread FHealthThread;
};

}  // namespace trivex::station
