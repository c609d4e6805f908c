// What the line worker's files share (private to trivexd/line_worker*.cpp): the worker's
// limits, a dispenser's slot, and a few helpers.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <string>

#include "link/protocol.h"
#include "sale/sale.h"
#include "text/cp1251.h"
#include "trivexd/figures.h"
#include "trivexd/line_worker.h"

namespace trivex::station {

using SteadyClock = std::chrono::steady_clock;
inline constexpr auto kProgressEvery = std::chrono::milliseconds(250);
inline constexpr auto kFlowWindow = std::chrono::milliseconds(1500);
inline constexpr unsigned kFailuresBeforeOffline = 2;
inline constexpr int kCountedNozzles = 4;  // nozzles with a totalizer
// Sends of the close's confirmation before the service gives up: enough to outlast a
// dispenser busy with a late answer (a second or two), which hears nothing meanwhile (the
// sale's own commands go again by its rules, sale::Policy::StartTries).
inline constexpr int kCloseTries = static_cast<int>(sale::Policy{}.StartTries);

inline std::string Text(const trivex::Exception& error) { return text::Cp1251ToUtf8(error.what()); }

inline Problem Offline(const std::string& where, const std::string& since, const std::string& why) {
    return {ErrorKind::Unavailable, "Dispenser offline",
            where + " has been offline since " + since + " (" + why +
                "); nothing was sent; try again when it answers"};
}

struct LineWorker::Slot {
    const DispenserConfig* Setup = nullptr;
    int Address = 0;

    // The clients' view (written by the worker under FViewMutex).
    DispenserState State = DispenserState::Offline;
    std::string Since = NowText();
    std::string OfflineReason = "not polled yet";
    std::optional<int64_t> Litres;
    std::optional<double> Flow;
    std::array<std::optional<int64_t>, kCountedNozzles> TotalCounts{};
    std::array<std::string, kCountedNozzles> TotalAt{};
    // The view as JSON text (the dispensers' list is made of these), and parsed. Kept only as
    // text: 1,024 views kept as JSON trees as well held 3 to 4 MiB.
    std::string CachedText;
    [[nodiscard]] nlohmann::json View() const { return nlohmann::json::parse(CachedText); }

    // The worker's own.
    unsigned Failures = 0;
    SteadyClock::time_point NextTry{};
    unsigned Identified = 0;  // the nozzle the dispenser named since it was lifted
    // The open sale as journaled (the view and the API read it) and the sale itself, whose
    // rules move it (sale/sale.h); both or neither.
    std::optional<SaleRecord> Sale;
    std::optional<sale::Sale> Machine;
    SaleRecord Draft;  // a new sale's record until its first write gives it an id
    // The last record journaled for the slot's sale (kept once the sale has left it).
    std::optional<SaleRecord> LastJournaled;
    std::deque<sale::ActionKind> ToDo;  // the sale's actions not performed yet, in order
    bool RestoreDue = false;            // restored at start-up: journal it so on the worker
    unsigned StopsSent = 0;             // stops of the sale's that went out
    std::string StopFailure;            // why the last of them failed; empty: it went out
    std::string LastNote;               // why the sale last moved, as last logged
    bool DriverFresh = false;  // this process started the sale: the driver's figures are its
    std::array<std::optional<int64_t>, protocol::kHighestPricedGrade + 1> KnownPrice{};
    SteadyClock::time_point LastProgress{};
    std::deque<std::pair<SteadyClock::time_point, double>> Samples;
    bool EventDue = false;  // the state changed: a journaled dispenser event is due
    std::string LastEventState;

    [[nodiscard]] bool Active() const {
        return Sale.has_value() || State == DispenserState::Calling ||
               State == DispenserState::Authorised || State == DispenserState::Delivering ||
               State == DispenserState::Finished;
    }
};

}  // namespace trivex::station
