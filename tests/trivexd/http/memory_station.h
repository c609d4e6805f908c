// A small station held in memory, for the HTTP layer's own tests (the engine's station is
// tested through the trivexd process): two lines of two dispensers, grades 1 to 3, sales
// and a journal of events. It keeps the contract's rules that the HTTP layer relies on
// (Problems with their statuses, idempotency keys, replay then live events) and counts every
// call that would reach a dispenser.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "trivexd/station.h"

namespace trivex::station::test {

class MemoryStation : public Station {
public:
    MemoryStation();

    [[nodiscard]] nlohmann::json Dispensers() const override;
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

    // The simulated customer: delivery of the authorised preset at once, to its end.
    void Deliver(int line, int address);
    // A progress event (no id) for every subscriber.
    void Progress(int line, int address, double litres);
    void SetLineUp(int line, bool up);

    // Calls that would have sent something to a dispenser.
    [[nodiscard]] int Commands() const { return commands_.load(); }
    // Journaled events so far.
    [[nodiscard]] uint64_t LastEventId() const;

private:
    struct Pump {
        std::string State = "idle";
        std::optional<uint64_t> SaleId;
    };
    class Feed;

    void Publish(Event event);  // journals it when it has an id
    nlohmann::json PumpJson(int line, int address) const;
    Pump& Find(int line, int address);
    [[nodiscard]] const Pump& Find(int line, int address) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<int, int>, Pump> pumps_;
    std::map<int, bool> lineUp_;
    std::map<int, double> prices_;
    std::map<uint64_t, nlohmann::json> sales_;
    std::map<std::string, uint64_t> keys_;
    std::map<const Subscription*, std::function<void()>> ready_;  // the feeds' OnReady
    std::vector<Event> log_;  // every event in order, journaled (with an id) or not
    uint64_t nextEventId_ = 1;
    uint64_t nextSaleId_ = 1;
    std::atomic<int> commands_{0};
};

}  // namespace trivex::station::test
