/*
 * Translates between a sale as journaled, with its times as text, and the record the sale's rules
 * work on. RestoredRecord builds the rules' record from a journaled one, and Journaled writes a
 * running sale's snapshot back over its journaled record. The journal keeps both a coarse status
 * and the exact phase, and reading them back has to reconcile the two.
 */
#include "trivexd/sale_record.h"

#include <array>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "trivexd/figures.h"

namespace trivex::station {

sale::Terms TermsOf(const SaleRecord& sale) {
    sale::Terms terms;
    terms.Address = static_cast<unsigned>(sale.Address);
    terms.Nozzle = static_cast<unsigned>(sale.Nozzle);
    // One preset value serves both kinds, so the flag alone tells whether it is money or volume.
    terms.Kind = sale.MoneyPreset ? sale::PresetKind::Money : sale::PresetKind::Volume;
    terms.Preset = sale.PresetValue;
    terms.Price = sale.Price;
    return terms;
}

sale::Policy PolicyOf(const Config& settings) {
    // Starts from the policy's defaults; what is not set here, such as StartTries, keeps its
    // default.
    sale::Policy policy;
    policy.Lifetime = std::chrono::duration_cast<sale::Time>(settings.AuthorisationTimeout);
    policy.Overshoot = ToHundredths(settings.PresetOvershoot);
    policy.TotalizerUnit = settings.TotalizerUnit;
    return policy;
}

sale::Time SaleNow() {
    // Wall clock, not steady clock: these times are compared with ones read back from the journal,
    // which must still mean something after a restart.
    return std::chrono::duration_cast<sale::Time>(WallClock::now().time_since_epoch());
}

std::optional<sale::Time> SaleTimeOf(const std::string& text) {
    std::tm parts{};
    std::istringstream in(text);
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
    // An empty or unreadable time gives no value, which RestoredRecord takes as a step not
    // reached.
    if (text.empty() || in.fail()) {
        return std::nullopt;
    }
    int64_t millis = 0;
    if (in.peek() == '.') {
        in.get();
        in >> millis;
    }
    // The text is read as UTC: "1970-01-01T00:00:01.250" gives 1 * 1000 + 250 = 1250.
    return sale::Time{static_cast<int64_t>(::timegm(&parts)) * 1000 + millis};
}

// Three states share the status Authorised, so a status alone cannot be turned back into its
// state; that is why Journaled stores the phase beside it.
SaleStatus StatusOf(sale::State state) noexcept {
    switch (state) {
        case sale::State::Prepaid:
        case sale::State::Starting:
        case sale::State::Authorised:
            return SaleStatus::Authorised;
        case sale::State::Delivering:
            return SaleStatus::Delivering;
        case sale::State::Finished:
            return SaleStatus::Finished;
        case sale::State::Closed:
            return SaleStatus::Closed;
        case sale::State::Expired:
            return SaleStatus::Expired;
    }
    return SaleStatus::Authorised;
}

namespace {

sale::State PhaseOf(const SaleRecord& sale) {
    constexpr std::array kStates{sale::State::Prepaid,    sale::State::Starting,
                                 sale::State::Authorised, sale::State::Delivering,
                                 sale::State::Finished,   sale::State::Closed,
                                 sale::State::Expired};
    for (const sale::State state : kStates) {
        // The phase counts only when it agrees with the status. A record with the phase of
        // Starting but the status Delivering matches nothing here and is restored from its status,
        // as Delivering.
        if (sale.Phase == sale::StateName(state) && StatusOf(state) == sale.Status) {
            return state;
        }
    }
    // Journaled before the phase was kept: an authorised sale may or may not have been
    // started, which the dispenser's answers tell.
    switch (sale.Status) {
        case SaleStatus::Authorised:
            return sale::State::Authorised;
        case SaleStatus::Delivering:
            return sale::State::Delivering;
        case SaleStatus::Finished:
            return sale::State::Finished;
        case SaleStatus::Closed:
            return sale::State::Closed;
        case SaleStatus::Expired:
            return sale::State::Expired;
    }
    return sale::State::Authorised;
}

// The time only tells whether the step has happened; the text written is `now`. A text already
// kept is never replaced, so journaling a sale again does not move its earlier times.
std::string TextOf(std::optional<sale::Time> at, const std::string& kept, const std::string& now) {
    if (!kept.empty() || !at) {
        return kept;
    }
    return now;
}

}  // namespace

sale::Record RestoredRecord(const SaleRecord& sale) {
    sale::Record record;
    record.Of = TermsOf(sale);
    record.Status = PhaseOf(sale);
    record.Seen.Reported = sale.ReportedVolume;
    record.Seen.TotalBefore = sale.TotalizerBefore;
    record.Seen.TotalAfter = sale.TotalizerAfter;
    // A reported volume proves delivery even without a delivery time, and a reported zero counts
    // too.
    record.Seen.Delivered = !sale.DeliveringAt.empty() || sale.ReportedVolume.has_value();
    record.Flags = sale.Flags;
    // The rules' record needs this time, so a sale whose own cannot be read counts as authorised
    // now.
    record.AuthorisedAt = SaleTimeOf(sale.AuthorisedAt).value_or(SaleNow());
    record.DeliveringAt = SaleTimeOf(sale.DeliveringAt);
    record.FinishedAt = SaleTimeOf(sale.FinishedAt);
    return record;
}

// Takes the record by value and returns the updated copy; fields not assigned here, such as the
// price and the preset, pass through unchanged.
SaleRecord Journaled(SaleRecord journaled, const sale::Sale& machine, const std::string& now) {
    const sale::Record& record = machine.Snapshot();
    journaled.Status = StatusOf(record.Status);
    journaled.Phase = sale::StateName(record.Status);
    journaled.ReportedVolume = record.Seen.Reported;
    journaled.TotalizerBefore = record.Seen.TotalBefore;
    journaled.TotalizerAfter = record.Seen.TotalAfter;
    journaled.Flags = record.Flags;
    journaled.DeliveringAt = TextOf(record.DeliveringAt, journaled.DeliveringAt, now);
    journaled.FinishedAt = TextOf(record.FinishedAt, journaled.FinishedAt, now);
    // The settled figures and their source are copied only once the sale is over; until then the
    // record keeps those it came with.
    if (sale::IsOver(record.Status)) {
        journaled.ClosedAt = TextOf(record.ClosedAt, journaled.ClosedAt, now);
        journaled.Volume = record.Settled.Volume;
        journaled.Money = record.Settled.Money;
        journaled.Source = sale::SourceName(record.Settled.From);
    }
    return journaled;
}

}  // namespace trivex::station
