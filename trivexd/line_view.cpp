// The clients' view of the line worker's dispensers and line, built on the worker and read
// under the view lock.
#include <algorithm>
#include <cmath>
#include <iostream>

#include "trivexd/line_worker_detail.h"

namespace trivex::station {

// Expects FViewMutex to be held, as JoinViews reads the cached text of the slots. The joined list
// and its version move on only when this slot's text really changed, so a poll that brings nothing
// new costs list readers nothing.
void LineWorker::Refresh(Slot& slot) {
    if (RefreshView(slot)) {
        JoinViews();
    }
}

void LineWorker::RefreshAll() {
    bool changed = false;
    for (auto& slot : FSlots) {
        // RefreshView stands left of the || so that it runs for every slot; the other way round,
        // the first change would short-circuit the rest and leave their texts stale.
        changed = RefreshView(*slot) || changed;
    }
    if (changed) {
        JoinViews();
    }
}

// Builds the slot's JSON, caches it as text and returns true when that text differs from the last
// one. On the way it compares a shorter key and sets EventDue, which PublishDue later turns into a
// dispenser event. The caller holds FViewMutex.
bool LineWorker::RefreshView(Slot& slot) {
    const auto& products = slot.Setup->Products;
    std::optional<unsigned> nozzle;
    // A sale's nozzle outranks the one the dispenser identified, also while it is offline. A
    // calling dispenser shows what it identified, and an idle one shows no nozzle even if a sale
    // is still on it.
    if (slot.Sale && slot.State != DispenserState::Idle && slot.State != DispenserState::Calling) {
        nozzle = static_cast<unsigned>(slot.Sale->Nozzle);
    } else if (slot.State == DispenserState::Calling || slot.State == DispenserState::Authorised ||
               slot.State == DispenserState::Delivering || slot.State == DispenserState::Finished) {
        if (slot.Identified != 0) {
            nozzle = slot.Identified;
        }
    }
    nlohmann::json product = nullptr;
    // Nozzles count from 1 and products from 0, so nozzle 2 takes products[1]. A number outside
    // the setup leaves the product null.
    if (nozzle && *nozzle >= 1 && *nozzle <= products.size()) {
        product = products[*nozzle - 1];
    }
    const bool figures =
        slot.State == DispenserState::Delivering || slot.State == DispenserState::Finished;
    std::optional<int64_t> money;
    std::optional<double> percent;
    nlohmann::json preset = nullptr;
    if (slot.Sale) {
        preset = {{"kind", slot.Sale->MoneyPreset ? "money" : "volume"},
                  {"value", Hundredths(slot.Sale->PresetValue)}};
        if (figures && slot.Litres) {
            money = DeliveryMoney(slot.Sale->Price, *slot.Litres);
            // Progress is measured in the preset's own kind. With a volume preset of 2000 and 500
            // delivered so far, percent is 25. A preset of zero leaves it null instead of dividing
            // by zero.
            const int64_t done = slot.Sale->MoneyPreset ? *money : *slot.Litres;
            if (slot.Sale->PresetValue > 0) {
                percent =
                    static_cast<double>(done) * 100.0 / static_cast<double>(slot.Sale->PresetValue);
            }
        }
    }
    bool pending = false;
    nlohmann::json nozzles = nlohmann::json::array();
    for (std::size_t g = 1; g <= products.size(); ++g) {
        const auto price = FContext.Prices.Get(static_cast<int>(g));
        // KnownPrice is indexed by the grade itself, not by grade minus one. One grade whose
        // wanted price differs from the known one marks the whole dispenser as pending.
        if (price != slot.KnownPrice[g]) {
            pending = true;
        }
        nozzles.push_back({{"nozzle", g},
                           {"product", products[g - 1]},
                           {"grade", g},
                           {"price", Hundredths(price)}});
    }
    const nlohmann::json view = {
        {"line", FLine.Channel},
        {"address", slot.Address},
        {"state", StateName(slot.State)},
        {"since", slot.Since},
        {"offline_reason", slot.State == DispenserState::Offline
                               ? nlohmann::json(slot.OfflineReason)
                               : nlohmann::json(nullptr)},
        {"nozzle", nozzle ? nlohmann::json(*nozzle) : nlohmann::json(nullptr)},
        {"product", product},
        {"preset", preset},
        {"litres", figures ? Hundredths(slot.Litres) : nlohmann::json(nullptr)},
        {"money", figures ? Hundredths(money) : nlohmann::json(nullptr)},
        {"flow_lpm",
         slot.State == DispenserState::Delivering ? Rounded2(slot.Flow) : nlohmann::json(nullptr)},
        {"percent", Rounded2(percent)},
        {"sale_id", slot.Sale ? nlohmann::json(slot.Sale->Id) : nlohmann::json(nullptr)},
        {"price_pending", pending},
        {"nozzles", nozzles}};
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw here.
    std::string text = view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The key holds just what deserves an event, for example "delivering/2/17/-". Litres growing
    // from 5 to 6 change the text but not the key, so a running delivery does not raise a
    // dispenser event at every answer.
    std::string key = view["state"].get<std::string>() + "/" + view["nozzle"].dump() + "/" +
                      view["sale_id"].dump() + "/" + (pending ? "p" : "-");
    if (key != slot.LastEventState) {
        slot.LastEventState = std::move(key);
        slot.EventDue = true;
    }
    if (text == slot.CachedText) {
        return false;
    }
    slot.CachedText = std::move(text);
    return true;
}

// Builds a fresh string and swaps the pointer, so a reader that already copied the old pointer
// goes on with unchanged text. Called with FViewMutex held.
void LineWorker::JoinViews() {
    // The line's part of the list first, then the count that makes the next list request
    // take it.
    auto joined = std::make_shared<std::string>();
    joined->reserve(FDispensersText->size() + 64);
    for (const auto& each : FSlots) {
        if (each->CachedText.empty()) {
            continue;  // not built yet (the worker's construction)
        }
        if (!joined->empty()) {
            *joined += ',';
        }
        *joined += each->CachedText;
    }
    {
        const std::lock_guard lock(FTextMutex);
        FDispensersText = std::move(joined);
    }
    // The release order pairs with an acquiring load: whoever sees the new count that way also
    // sees the text stored before it.
    FContext.DispensersVersion.fetch_add(1, std::memory_order_release);
}

// --- Views --------------------------------------------------------------------------------

void LineWorker::AppendDispensers(nlohmann::json& list) const {
    const std::lock_guard lock(FViewMutex);
    for (const auto& slot : FSlots) {
        list.push_back(slot->View());
    }
}

void LineWorker::AppendDispensersText(std::string& list) const {
    std::shared_ptr<const std::string> text;
    {
        // Just the pointer is copied under the lock. The append below works on that shared copy
        // and does not take FViewMutex, so it does not wait for views being built.
        const std::lock_guard lock(FTextMutex);
        text = FDispensersText;
    }
    if (text->empty()) {
        return;
    }
    // The caller must have put the opening bracket in already, as back() needs a non-empty string.
    // After "[" no comma is added; after an earlier line's entries one is.
    if (list.back() != '[') {
        list += ',';
    }
    list += *text;
}

std::optional<nlohmann::json> LineWorker::Dispenser(int address) const {
    const std::lock_guard lock(FViewMutex);
    for (const auto& slot : FSlots) {
        if (slot->Address == address) {
            return slot->View();
        }
    }
    return std::nullopt;
}

void LineWorker::AppendTotalizers(nlohmann::json& list) const {
    const std::lock_guard lock(FViewMutex);
    const double unit = FContext.Settings.TotalizerUnit;
    for (const auto& slot : FSlots) {
        for (std::size_t n = 1; n <= slot->Setup->Products.size(); ++n) {
            nlohmann::json litres = nullptr;
            nlohmann::json at = nullptr;
            // A nozzle without a reading, or beyond the counted ones, still gets an entry, with
            // null litres and time.
            if (n <= static_cast<std::size_t>(kCountedNozzles) && slot->TotalCounts[n - 1]) {
                // Counts become litres rounded to two decimals: with a unit of 0.01, 12345 counts
                // give 123.45.
                litres = std::round(static_cast<double>(*slot->TotalCounts[n - 1]) * unit * 100.0) /
                         100.0;
                at = slot->TotalAt[n - 1];
            }
            list.push_back({{"line", FLine.Channel},
                            {"address", slot->Address},
                            {"nozzle", n},
                            {"litres", litres},
                            {"read_at", at}});
        }
    }
}

nlohmann::json LineWorker::LineJson() const {
    const auto health = FContext.Serial.Health(static_cast<uint32_t>(FLine.Channel));
    bool up = false;
    std::string since;
    std::string reason;
    {
        // The three are copied under one lock so that the state, its time and its reason belong to
        // the same moment. Callers must not hold FViewMutex already.
        const std::lock_guard lock(FViewMutex);
        up = FUp;
        since = FSince;
        reason = FDownReason;
    }
    return {{"channel", FLine.Channel},
            {"device", FLine.Device},
            {"up", up},
            {"since", since},
            {"down_reason", up ? nlohmann::json(nullptr) : nlohmann::json(reason)},
            {"health",
             {{"exchanges", health.Exchanges},
              {"successes", health.Successes},
              {"retries", health.Retries},
              {"timeouts", health.Timeouts},
              {"rejected", health.Rejected},
              {"io_errors", health.IoErrors},
              {"reopenings", health.Reopenings},
              {"noise_bytes", health.NoiseBytes},
              {"stale_bytes", health.StaleBytes},
              {"foreign", health.RejectedAddress}}}};
}

bool LineWorker::Up() const {
    const std::lock_guard lock(FViewMutex);
    return FUp;
}

LineWorker::Counters LineWorker::Figures() const {
    const std::lock_guard lock(FViewMutex);
    return FCounters;
}

}  // namespace trivex::station
