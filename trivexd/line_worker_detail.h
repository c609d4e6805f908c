// What the line worker's files share (private to trivexd/line_worker*.cpp): the worker's
// limits, a dispenser's slot, and a few helpers.
#pragma once

#include <array>
#include <chrono>
#include <ctime>
#include <deque>
#include <iomanip>
#include <optional>
#include <sstream>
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
// Sends of a preset (with its check), of the start, or of the close's confirmation before the
// service gives up: enough to outlast a dispenser busy with a late answer (a second or two),
// which hears nothing meanwhile.
inline constexpr int kPresetTries = static_cast<int>(sale::Policy{}.StartTries);
// A delivery that still runs past its preset this long after its stop is stopped again.
inline constexpr auto kOverrunStopAgain = std::chrono::milliseconds(1000);

inline std::string Text(const trivex::Exception& error) { return text::Cp1251ToUtf8(error.what()); }

// When an authorisation made at `authorisedAt` (RFC 3339 text) runs out, on this process's
// steady clock: the time already spent counts, across restarts.
inline SteadyClock::time_point ExpiryOf(const SaleRecord& sale, std::chrono::seconds timeout) {
    const auto now = SteadyClock::now();
    std::tm parts{};
    std::istringstream text(sale.AuthorisedAt);
    text >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    if (text.fail()) {
        return now + timeout;
    }
    const auto at = WallClock::from_time_t(::timegm(&parts));
    const auto spent = WallClock::now() - at;
    return now + timeout - std::chrono::duration_cast<SteadyClock::duration>(spent);
}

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
    std::optional<SaleRecord> Sale;
    bool DriverFresh = false;  // this process started the sale: the driver's figures are its
    // Whether the dispenser still holds the sale (the sale module's rule).
    sale::HoldWatch Hold;
    // The authorise sequence runs on this dispenser (preset sent, start not yet): what it
    // answers meanwhile does not end the sale.
    bool Starting = false;
    // The sale's start sequence was tried since the dispenser last showed idle: it is tried
    // again only after the customer hangs up and lifts again.
    bool StartTried = false;
    // The sale came from the journal at start-up: a nozzle lifted and not named since is the
    // one the sale was authorised for (a dispenser names a lift at the first poll after it).
    bool Recovered = false;
    SteadyClock::time_point ExpiresAt{};
    // The expiry's stop went out (or was not needed); the counter is read after the
    // dispenser's next answer.
    bool ExpiryStopped = false;
    bool AnsweredSinceStop = false;
    // When a stop last went out because the delivery ran past its preset.
    std::optional<SteadyClock::time_point> OverrunStop;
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
