/*
 * Simulates a small station in memory: pumps, prices, sales and lines, with an event log that
 * subscribers read. A sale runs from Authorise through Deliver or Stop to Close, and each step
 * checks the pump's state, changes the maps and publishes the result. Publish appends to log_ and
 * wakes the feeds, each of which reads the log at its own position. Public methods that touch
 * shared state take mutex_ themselves; Find, PumpJson and Publish expect it to be held already.
 */
#include "tests/trivexd/http/memory_station.h"

#include <cmath>

namespace trivex::station::test {

namespace {

// One fixed time for every timestamp keeps the JSON the same from run to run.
constexpr const char* kTime = "2026-12-18T18:40:12.345Z";

Problem NoDispenser(int line, int address) {
    return {
        ErrorKind::NotFound, "No such dispenser",
        "there is no dispenser " + std::to_string(address) + " on line " + std::to_string(line)};
}

// An absent value passes, and both bounds are inclusive: with high at 99.99, 0 and 99.99 are
// accepted and 100 throws.
void Range(std::optional<double> value, double high, const char* field, const char* accepted) {
    if (value && (*value < 0 || *value > high)) {
        throw Problem(ErrorKind::BadField, "Invalid request",
                      std::string(field) + " is out of range", field, accepted);
    }
}

}  // namespace

// A reader's position in the station's log. It keeps an index, which stays valid as the log grows,
// and a plain reference to the station, so the station must outlive it.
class MemoryStation::Feed : public Subscription {
public:
    Feed(MemoryStation& station, std::size_t from, std::size_t replayEnd)
        : station_(station), next_(from), replayEnd_(replayEnd) {}
    ~Feed() override {
        // Unregisters under the lock, so Publish cannot be calling this feed's callback while the
        // feed goes away.
        const std::lock_guard lock(station_.mutex_);
        station_.ready_.erase(this);
    }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;
    Feed(Feed&&) = delete;
    Feed& operator=(Feed&&) = delete;

    bool OnReady(const std::function<void()>& ready) override {
        {
            const std::lock_guard lock(station_.mutex_);
            station_.ready_[this] = ready;
        }
        // Called once straight away, since replayed events may already be waiting and no later
        // Publish would announce them. The lock is released first.
        ready();
        return true;
    }

    std::optional<Event> Next(std::chrono::milliseconds wait) override {
        std::unique_lock lock(station_.mutex_);
        // Fixed once, so wake-ups that bring nothing to return do not stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            while (next_ < station_.log_.size()) {
                const Event& event = station_.log_[next_++];
                // Events without an id are skipped in the replayed part and delivered live. next_
                // is already one past the event: with replayEnd_ at 5, a progress event at index 4
                // gives next_ 5 and is skipped, while one at index 5 gives 6 and is returned.
                if (event.Id || next_ > replayEnd_) {
                    return event;
                }
            }
            // An event may land just as the wait times out, so the feed gives up only if nothing
            // is left unread.
            if (station_.changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                next_ >= station_.log_.size()) {
                return std::nullopt;
            }
        }
    }

private:
    MemoryStation& station_;
    std::size_t next_;
    std::size_t replayEnd_;
};

MemoryStation::MemoryStation() {
    // Two lines with two dispensers each, all lines up, and three grades on sale.
    for (int line = 1; line <= 2; ++line) {
        lineUp_[line] = true;
        for (int address = 1; address <= 2; ++address) {
            pumps_[{line, address}] = Pump{};
        }
    }
    prices_ = {{1, 52.50}, {2, 49.90}, {3, 61.00}};
}

MemoryStation::Pump& MemoryStation::Find(int line, int address) {
    const auto found = pumps_.find({line, address});
    // Throws instead of inserting, so a wrong address never creates a pump.
    if (found == pumps_.end()) {
        throw NoDispenser(line, address);
    }
    return found->second;
}

const MemoryStation::Pump& MemoryStation::Find(int line, int address) const {
    const auto found = pumps_.find({line, address});
    if (found == pumps_.end()) {
        throw NoDispenser(line, address);
    }
    return found->second;
}

// Needs mutex_ held by the caller and throws for an unknown dispenser. The nozzles are built from
// the price table, one per grade, so a new price shows at once. The preset comes from the pump's
// current sale and is null without one.
nlohmann::json MemoryStation::PumpJson(int line, int address) const {
    const Pump& pump = Find(line, address);
    nlohmann::json nozzles = nlohmann::json::array();
    for (const auto& [grade, price] : prices_) {
        nozzles.push_back({{"nozzle", grade},
                           {"product", "A-9" + std::to_string(grade)},
                           {"grade", grade},
                           {"price", price}});
    }
    nlohmann::json sale = nullptr;
    nlohmann::json preset = nullptr;
    if (pump.SaleId) {
        sale = *pump.SaleId;
        preset = sales_.at(*pump.SaleId)["preset"];
    }
    return {{"line", line},           {"address", address}, {"state", pump.State},
            {"since", kTime},         {"nozzle", nullptr},  {"product", nullptr},
            {"preset", preset},       {"litres", nullptr},  {"money", nullptr},
            {"flow_lpm", nullptr},    {"percent", nullptr}, {"sale_id", sale},
            {"price_pending", false}, {"nozzles", nozzles}};
}

void MemoryStation::Publish(Event event) {
    // Progress events take no number, so ids stay consecutive over the events that can be
    // replayed.
    if (event.Type != "progress") {
        event.Id = nextEventId_++;
    }
    log_.push_back(std::move(event));
    changed_.notify_all();
    // The callbacks run with mutex_ held, so one must not wait for another thread that needs the
    // station.
    for (const auto& [feed, ready] : ready_) {
        ready();
    }
}

nlohmann::json MemoryStation::Dispensers() const {
    const std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, pump] : pumps_) {
        list.push_back(PumpJson(key.first, key.second));
    }
    return {{"dispensers", list}};
}

nlohmann::json MemoryStation::Dispenser(int line, int address) const {
    const std::lock_guard lock(mutex_);
    return PumpJson(line, address);
}

// All checks come before the first change, so a refused request leaves no sale, no key and no
// event behind.
Authorised MemoryStation::Authorise(int line, int address, const AuthoriseRequest& request) {
    const std::lock_guard lock(mutex_);
    Pump& pump = Find(line, address);
    // A repeated key returns the stored sale as it stands now, with false for "not new". This
    // comes before the range, line and state checks, so a retry succeeds even when the pump is
    // already busy with that sale or the line has gone down.
    if (const auto seen = keys_.find(request.IdempotencyKey); seen != keys_.end()) {
        return {sales_.at(seen->second), false};
    }
    if (request.Nozzle < 1 || request.Nozzle > 5) {
        throw Problem(ErrorKind::BadField, "Invalid request", "nozzle is out of range", "nozzle",
                      "a whole number from 1 to 5");
    }
    Range(request.Volume, 999.99, "volume", "0.00 to 999.99 litres");
    Range(request.Money, 9999.99, "money", "0.00 to 9999.99");
    Range(request.Price, 99.99, "price", "0.00 to 99.99");
    if (!lineUp_.at(line)) {
        throw Problem(ErrorKind::Unavailable, "Line down",
                      "line " + std::to_string(line) + " is down since " + kTime);
    }
    if (pump.State != "idle" && pump.State != "calling") {
        throw Problem(ErrorKind::WrongState, "Not ready", "the dispenser is " + pump.State);
    }
    ++commands_;
    const uint64_t id = nextSaleId_++;
    // Nozzles 4 and 5 fall back to grade 1, which keeps the price lookup within the three grades
    // in the table.
    const int grade = request.Nozzle <= 3 ? request.Nozzle : 1;
    const double price = request.Price.value_or(prices_.at(grade));
    nlohmann::json sale = {
        {"id", id},
        {"line", line},
        {"address", address},
        {"nozzle", request.Nozzle},
        {"grade", grade},
        {"product", "A-9" + std::to_string(grade)},
        {"price", price},
        {"preset",
         {{"kind", request.Volume ? "volume" : "money"},
          {"value", request.Volume.value_or(request.Money.value_or(0))}}},
        {"status", "authorised"},
        {"states", nlohmann::json::array({{{"state", "authorised"}, {"at", kTime}}})},
        {"volume", nullptr},
        {"money", nullptr},
        {"reported_volume", nullptr},
        {"totalizer_before", 100.0},
        {"totalizer_after", nullptr},
        {"source", nullptr},
        {"flags", nlohmann::json::array()},
        {"idempotency_key", request.IdempotencyKey}};
    // Stored before the dispenser event is built, because PumpJson looks up the sale through the
    // pump's SaleId.
    sales_[id] = sale;
    keys_[request.IdempotencyKey] = id;
    pump.State = "authorised";
    pump.SaleId = id;
    Publish({std::nullopt, "sale", sale});
    Publish({std::nullopt, "dispenser", PumpJson(line, address)});
    return {sale, true};
}

// Completes the pump's current sale as if the whole preset had been dispensed. The pump must have
// a sale, or value() throws; its state is not checked.
void MemoryStation::Deliver(int line, int address) {
    const std::lock_guard lock(mutex_);
    Pump& pump = Find(line, address);
    nlohmann::json& sale = sales_.at(pump.SaleId.value());
    const double price = sale["price"].get<double>();
    const double preset = sale["preset"]["value"].get<double>();
    // A money preset is turned into litres, rounded down to 0.01 so the sale does not exceed it.
    // For 1000 at 52.50, 19.047 becomes 19.04 litres, and the money below comes to 999.60.
    const double volume =
        sale["preset"]["kind"] == "volume" ? preset : std::floor(preset / price * 100) / 100;
    sale["status"] = "finished";
    sale["states"].push_back({{"state", "finished"}, {"at", kTime}});
    sale["volume"] = volume;
    sale["reported_volume"] = volume;
    sale["money"] = std::round(volume * price * 100) / 100;
    sale["source"] = "report";
    pump.State = "finished";
    Publish({std::nullopt, "sale", sale});
    Publish({std::nullopt, "dispenser", PumpJson(line, address)});
}

// Publishes a reading without storing it or looking up the pump, so neither the sale nor the
// dispenser's JSON changes.
void MemoryStation::Progress(int line, int address, double litres) {
    const std::lock_guard lock(mutex_);
    Publish({std::nullopt,
             "progress",
             {{"line", line},
              {"address", address},
              {"litres", litres},
              {"money", nullptr},
              {"flow_lpm", nullptr},
              {"percent", nullptr}}});
}

void MemoryStation::SetLineUp(int line, bool up) {
    const std::lock_guard lock(mutex_);
    // Throws for an unknown line instead of adding it. Pumps and sales keep their state; Authorise
    // and Stop refuse to work while the flag is false.
    lineUp_.at(line) = up;
    nlohmann::json lineJson = {{"channel", line},
                               {"device", "/dev/pts/9"},
                               {"up", up},
                               {"since", kTime},
                               {"health",
                                {{"exchanges", 0},
                                 {"successes", 0},
                                 {"retries", 0},
                                 {"timeouts", 0},
                                 {"rejected", 0},
                                 {"io_errors", 0},
                                 {"reopenings", 0},
                                 {"noise_bytes", 0},
                                 {"stale_bytes", 0},
                                 {"foreign", 0}}}};
    Publish({std::nullopt, "line", lineJson});
}

nlohmann::json MemoryStation::Stop(int line, int address) {
    const std::lock_guard lock(mutex_);
    Pump& pump = Find(line, address);
    if (!lineUp_.at(line)) {
        throw Problem(ErrorKind::Unavailable, "Line down",
                      "line " + std::to_string(line) + " is down");
    }
    if (pump.State != "authorised" && pump.State != "delivering") {
        throw Problem(ErrorKind::WrongState, "Not delivering", "the dispenser is " + pump.State);
    }
    ++commands_;
    nlohmann::json& sale = sales_.at(pump.SaleId.value());
    // The sale keeps its status and null volume, and the pump keeps its SaleId, so that Close can
    // find the sale and settle it. Only a dispenser event goes out here.
    sale["flags"].push_back("stopped");
    pump.State = "finished";
    Publish({std::nullopt, "dispenser", PumpJson(line, address)});
    return PumpJson(line, address);
}

// Works from the finished state only, whether Deliver or Stop led there, and does not ask whether
// the line is up.
nlohmann::json MemoryStation::Close(int line, int address) {
    const std::lock_guard lock(mutex_);
    Pump& pump = Find(line, address);
    if (pump.State != "finished") {
        throw Problem(ErrorKind::WrongState, "Nothing to close", "the dispenser is " + pump.State);
    }
    ++commands_;
    nlohmann::json& sale = sales_.at(pump.SaleId.value());
    sale["status"] = "closed";
    sale["states"].push_back({{"state", "closed"}, {"at", kTime}});
    // Still null when the sale was stopped before any delivery, so it is closed with zero volume
    // and money.
    if (sale["volume"].is_null()) {
        sale["volume"] = 0.0;
        sale["money"] = 0.0;
        sale["source"] = "close";
    }
    // 100.0 matches the totalizer_before set in Authorise: after 19.04 litres this gives 119.04.
    sale["totalizer_after"] = 100.0 + sale["volume"].get<double>();
    pump.State = "idle";
    // Cleared before publishing, so the dispenser event already shows an idle pump with no sale or
    // preset.
    pump.SaleId.reset();
    Publish({std::nullopt, "sale", sale});
    Publish({std::nullopt, "dispenser", PumpJson(line, address)});
    return sale;
}

nlohmann::json MemoryStation::Prices() const {
    const std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [grade, price] : prices_) {
        list.push_back({{"grade", grade}, {"price", price}, {"pending", nlohmann::json::array()}});
    }
    return {{"prices", list}};
}

nlohmann::json MemoryStation::SetPrice(int grade, double price) {
    const std::lock_guard lock(mutex_);
    // Checked first, so an unknown grade is reported as not found whatever the price, and the
    // assignment below can only overwrite an entry.
    if (!prices_.contains(grade)) {
        throw Problem(ErrorKind::NotFound, "No such grade",
                      "grade " + std::to_string(grade) + " is not sold here");
    }
    Range(price, 99.99, "price", "0.00 to 99.99");
    ++commands_;
    // Takes effect at once, hence the empty pending list. Sales already authorised keep the price
    // copied into them.
    prices_[grade] = price;
    nlohmann::json result = {
        {"grade", grade}, {"price", price}, {"pending", nlohmann::json::array()}};
    Publish({std::nullopt, "price", result});
    return result;
}

nlohmann::json MemoryStation::Sales(std::optional<uint64_t> after, std::size_t limit) const {
    const std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json next = nullptr;
    // The start is exclusive, so a caller can pass the returned next as after. With sales 1 to 5,
    // after 1 and limit 2, the page holds 2 and 3 and next is 3.
    for (auto it = sales_.upper_bound(after.value_or(0)); it != sales_.end(); ++it) {
        // Reached only when one more sale exists, so next stays null on the last page even if that
        // page is full.
        if (list.size() == limit) {
            next = list.back()["id"];
            break;
        }
        list.push_back(it->second);
    }
    return {{"sales", list}, {"next", next}};
}

nlohmann::json MemoryStation::Sale(uint64_t id) const {
    const std::lock_guard lock(mutex_);
    const auto found = sales_.find(id);
    if (found == sales_.end()) {
        throw Problem(ErrorKind::NotFound, "No such sale",
                      "there is no sale " + std::to_string(id));
    }
    return found->second;
}

// A fixed answer that reads no shared state, so it takes no lock.
nlohmann::json MemoryStation::Totalizers() const {
    return {{"totalizers", nlohmann::json::array({{{"line", 1},
                                                   {"address", 1},
                                                   {"nozzle", 1},
                                                   {"litres", nullptr},
                                                   {"read_at", nullptr}}})}};
}

nlohmann::json MemoryStation::Lines() const {
    const std::lock_guard lock(mutex_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [line, up] : lineUp_) {
        list.push_back({{"channel", line},
                        {"device", "/dev/pts/9"},
                        {"up", up},
                        {"since", kTime},
                        {"down_reason",
                         up ? nlohmann::json(nullptr) : nlohmann::json("the line does not answer")},
                        {"health",
                         {{"exchanges", 0},
                          {"successes", 0},
                          {"retries", 0},
                          {"timeouts", 0},
                          {"rejected", 0},
                          {"io_errors", 0},
                          {"reopenings", 0},
                          {"noise_bytes", 0},
                          {"stale_bytes", 0},
                          {"foreign", 0}}}});
    }
    return {{"lines", list}};
}

std::unique_ptr<Subscription> MemoryStation::Subscribe(std::optional<uint64_t> lastEventId) {
    const std::lock_guard lock(mutex_);
    // Without an id the feed starts at the end of the log and gets new events only.
    std::size_t from = log_.size();
    if (lastEventId) {
        from = 0;
        // Stops at the first numbered event after the given id. With ids 1, 2, none, 3 in the log
        // and a last id of 1, reading starts at index 1.
        while (from < log_.size() && (!log_[from].Id || *log_[from].Id <= *lastEventId)) {
            ++from;
        }
    }
    // The log size is taken under the same lock as the scan, so no event can slip in between
    // replay and live delivery.
    return std::make_unique<Feed>(*this, from, log_.size());
}

std::string MemoryStation::Metrics() const {
    const std::lock_guard lock(mutex_);
    return "# TYPE trivexd_sales_total counter\ntrivexd_sales_total " +
           std::to_string(sales_.size()) + "\n";
}

nlohmann::json MemoryStation::Health() const {
    const std::lock_guard lock(mutex_);
    bool up = true;
    // A single line that is down makes the whole station degraded.
    for (const auto& [line, isUp] : lineUp_) {
        up = up && isUp;
    }
    return {{"status", up ? "ok" : "degraded"}};
}

uint64_t MemoryStation::LastEventId() const {
    const std::lock_guard lock(mutex_);
    // The counter holds the next id to hand out, so the last one used is one less; progress events
    // do not move it.
    return nextEventId_ - 1;
}

}  // namespace trivex::station::test
