// The sale's transition table. Every way a sale moves or ends is a row here; the host only
// performs the actions and feeds back what came of them.
//
// clang-format off
// | State       | Event                                          | Next        | Actions          |
// |-------------|------------------------------------------------|-------------|------------------|
// | (Begin)     | the sale's nozzle is up                        | Starting    | ReadTotalBefore  |
// | (Begin)     | no nozzle up (prepay)                          | Prepaid     | Record,          |
// |             |                                                |             | ReadTotalBefore  |
// | Prepaid     | Totalizer (before)                             | Prepaid     | Record           |
// | Prepaid     | Lifted or NozzleId of the sale's nozzle        | Starting    | ReadTotalBefore  |
// |             |                                                |             | or SendPreset    |
// | Prepaid     | another nozzle identified                      | Prepaid     | (not started)    |
// | Starting    | Totalizer (before)                             | Starting    | Record,          |
// |             |                                                |             | SendPreset       |
// | Starting    | preset Sent and acknowledged                   | Starting    | CheckPreset      |
// | Starting    | the check's answer: Lifted                     | Starting    | SendStart        |
// | Starting    | ... Authorised, armed again after a restart    | Starting    | SendStart        |
// | Starting    | ... Idle: the customer hung up                 | Prepaid     | Record           |
// | Starting    | ... anything else, none, or an init meanwhile  | Starting    | SendPreset again |
// | Starting    | preset not acknowledged, or Failed             | Starting    | SendPreset again |
// | Starting    | ... StartTries sends used up                   | Expired     | SendStop, Record |
// | Starting    | start Sent or Failed                           | Authorised  | Record           |
// | Starting    | any reading (an earlier delivery's)            | Starting    |                  |
// | Authorised  | Volume                                         | Delivering  | Record           |
// | Auth./Deliv | Final                                          | Finished    | Record           |
// | Authorised  | Lifted, StartAgainAfter past the last start    | Starting    | ReadTotalBefore  |
// |             |                                                |             | or SendPreset    |
// | Authorised  | ... StartTries starts sent                     | (expiring)  | SendStop         |
// | Authorised  | Authorised, restored, no start sent since      | Starting    | ReadTotalBefore  |
// |             | (armed by the confirmation, its start lost)    | (armed)     | or SendPreset    |
// | Authorised  | Idle/Cleared NotHoldingLimit times in a row    | Prepaid     | Record (held for |
// |             |                                                |             | the next lift)   |
// | Authorised  | ... and a stop was asked                       | (expiring)  | ReadTotalAfter   |
// | Auth./Deliv | a figure past the preset and the overshoot     | (its row)   | Record (overran),|
// |             |                                                |             | SendStop if runs,|
// |             |                                                |             | again each       |
// |             |                                                |             | StopAgainAfter   |
// | Delivering  | HoldWatch: holding nothing, limit in a row     | Finished    | Record           |
// | Finished    | Final again (disagree when it differs)         | Finished    | Record           |
// | Finished    | CloseAsked (the driver's figure)               | Finished    | ReadTotalAfter   |
// | Finished    | Totalizer (after)                              | Closed      | Record (settled) |
// | Prepaid     | Tick past Lifetime, nothing ever sent          | Expired     | Record           |
// | Prep/Start/ | Tick past Lifetime, no figure read             | (expiring)  | SendStop         |
// | Authorised  |                                                |             |                  |
// | (expiring)  | the stop sent, then a poll answer, no figure   | (expiring)  | ReadTotalAfter   |
// | (expiring)  | a figure after all                             | as its row  | (settles as any) |
// | (expiring)  | Totalizer (after): nothing moved               | Expired     | Record           |
// | (expiring)  | Totalizer (after): it moved, or unknown        | Closed      | Record (settled) |
// | Prepaid     | StopAsked, never started                       | Expired     | Record (stopped) |
// | Prep./Start.| StopAsked, otherwise (no start goes out now)   | (expiring)  | SendStop         |
// | other open  | StopAsked                                      | same        | SendStop; flag   |
// |             |                                                |             | stopped once out |
// | any open    | LineLost                                       | same        | Record (outage)  |
// | any open    | NozzleId after a start, nozzle up (a reset)    | same        | Record (outage)  |
// | any open    | Restart (Restore)                              | same; Start-| Record           |
// |             |                                                | ing: Auth.  | (restarted)      |
// clang-format on
//
// Settlement (Settle, below) decides the figures of every row that ends in Closed: how a sale
// closes after a lost final report is its "without the report" branch. Readings of other
// addresses, copies, stale input, late acknowledgements and garbled frames never reach a
// row: the sale ignores them.
#include "sale/sale.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "link/protocol.h"

namespace trivex::sale {
namespace {

constexpr Hundredths kMaxFrameVolume = protocol::kMaxVolumeHundredths;

unsigned Bit(Request request) noexcept { return 1U << static_cast<unsigned>(request); }

bool IsFigure(Reading reading) noexcept {
    return reading == Reading::Volume || reading == Reading::Final;
}

}  // namespace

Hundredths MoneyOf(Hundredths price, Hundredths volume) noexcept {
    const Hundredths shifted = price * volume + 50;
    return shifted >= 0 ? shifted / 100 : -((-shifted + 99) / 100);
}

Hundredths VolumeLimit(const Terms& terms) noexcept {
    if (terms.Kind == PresetKind::Volume) {
        return std::min(terms.Preset, kMaxFrameVolume);
    }
    if (terms.Price <= 0) {
        return kMaxFrameVolume;
    }
    // The last volume v with floor((price * v + 50) / 100) <= preset.
    return std::min((terms.Preset * 100 + 49) / terms.Price, kMaxFrameVolume);
}

bool PastPreset(const Terms& terms, const Policy& policy, Hundredths volume) noexcept {
    return volume > VolumeLimit(terms) + policy.Overshoot;
}

HoldWatch::HoldWatch(const Policy& policy) noexcept
    : FLimit(std::max(policy.NotHoldingLimit, 1U)) {}

bool HoldWatch::ShowsNoHold(Reading reading) noexcept {
    return reading == Reading::Idle || reading == Reading::Cleared || reading == Reading::Lifted ||
           reading == Reading::NozzleId;
}

bool HoldWatch::ShowsHold(Reading reading) noexcept {
    return reading == Reading::Authorised || IsFigure(reading);
}

bool HoldWatch::Ended(Reading reading) noexcept {
    if (ShowsHold(reading)) {
        FCount = 0;
        return false;
    }
    if (!ShowsNoHold(reading) || ++FCount < FLimit) {
        return false;
    }
    FCount = 0;
    return true;
}

const char* StateName(State state) noexcept {
    switch (state) {
        case State::Prepaid:
            return "prepaid";
        case State::Starting:
            return "starting";
        case State::Authorised:
            return "authorised";
        case State::Delivering:
            return "delivering";
        case State::Finished:
            return "finished";
        case State::Closed:
            return "closed";
        case State::Expired:
            return "expired";
    }
    return "closed";
}

std::vector<std::string> FlagNames(unsigned flags) {
    static constexpr std::array<const char*, 10> kNames{
        "stopped",      "short",        "outage",    "disagree",  "overran_preset",
        "counter_back", "counter_jump", "no_figure", "restarted", "unconfirmed"};
    std::vector<std::string> names;
    for (std::size_t bit = 0; bit < kNames.size(); ++bit) {
        if ((flags & (1U << bit)) != 0) {
            names.emplace_back(kNames[bit]);
        }
    }
    return names;
}

const char* SourceName(Source source) noexcept {
    switch (source) {
        case Source::None:
            return "";
        case Source::Report:
            return "report";
        case Source::Close:
            return "close";
        case Source::Totalizer:
            return "totalizer";
        case Source::Nothing:
            return "nothing";
    }
    return "";
}

const char* ActionName(ActionKind action) noexcept {
    switch (action) {
        case ActionKind::ReadTotalBefore:
            return "read the totalizer before";
        case ActionKind::SendPreset:
            return "send the preset";
        case ActionKind::CheckPreset:
            return "check the preset";
        case ActionKind::SendStart:
            return "send the start";
        case ActionKind::SendStop:
            return "send a stop";
        case ActionKind::ReadTotalAfter:
            return "read the totalizer after";
        case ActionKind::Record:
            return "record";
    }
    return "record";
}

Settlement Settle(const Terms& terms, const Policy& policy, const Figures& figures) {
    Settlement s;
    const Hundredths limit = VolumeLimit(terms);
    std::optional<Hundredths> difference;  // credible only
    if (figures.TotalBefore && figures.TotalAfter) {
        const int64_t counts = *figures.TotalAfter - *figures.TotalBefore;
        const auto moved = static_cast<Hundredths>(
            std::llround(static_cast<double>(counts) * policy.TotalizerUnit * 100.0));
        s.CounterMoved = moved;
        if (counts < 0) {
            s.Flags |= kFlagCounterBack;
        } else if (moved > std::min(limit + policy.Overshoot, kMaxFrameVolume)) {
            s.Flags |= kFlagCounterJump;
        } else {
            difference = moved;
        }
    }
    // A counter in coarser units than hundredths cannot show less than one count; in
    // hundredths it must agree exactly.
    const auto tolerance = std::max<Hundredths>(
        0, static_cast<Hundredths>(std::llround(policy.TotalizerUnit * 100.0)) - 1);

    std::optional<Hundredths> standing;
    if (figures.Reported) {
        standing = figures.Reported;
        s.From = Source::Report;
        if ((figures.AtClose && *figures.AtClose > *figures.Reported) ||
            (figures.Running && *figures.Running > *figures.Reported)) {
            s.Flags |= kFlagDisagree;  // more was seen flowing than the dispenser reports
        }
    } else if (figures.Running || figures.AtClose) {
        standing = figures.Running ? figures.Running : figures.AtClose;
        s.From = Source::Close;
        if (figures.Running && figures.AtClose && *figures.Running != *figures.AtClose) {
            s.Flags |= kFlagDisagree;
        }
    }

    if (standing) {
        if (difference && std::llabs(*standing - *difference) > tolerance) {
            s.Flags |= kFlagDisagree;
            standing = difference;
            s.From = Source::Totalizer;
        } else if ((s.From == Source::Close || figures.EarlierMayBeLost) && !difference) {
            // The last running figure (more may have flowed after it), or a figure of the
            // last start only: nothing confirms it.
            s.Flags |= kFlagUnconfirmed;
        }
    } else if (difference) {
        if (*difference == 0 && !figures.Delivered) {
            standing = 0;
            s.From = Source::Nothing;
        } else {
            standing = difference;
            s.From = Source::Totalizer;
            if (!figures.Delivered) {
                s.Flags |= kFlagDisagree;  // nothing was seen flowing, yet the counter moved
            }
        }
    } else if (!figures.Delivered && !figures.MayHaveMissed) {
        standing = 0;
        s.From = Source::Nothing;
    } else {
        s.Flags |= kFlagNoFigure;
        return s;
    }

    s.Volume = standing;
    s.Money = MoneyOf(terms.Price, *standing);
    if (s.From == Source::Nothing) {
        return s;
    }
    const bool shortOfPreset =
        terms.Kind == PresetKind::Volume
            ? *standing < terms.Preset
            : terms.Price > 0 && MoneyOf(terms.Price, *standing + 1) <= terms.Preset;
    if (shortOfPreset) {
        s.Flags |= kFlagShort;
    }
    if (PastPreset(terms, policy, *standing)) {
        s.Flags |= kFlagOverran;
    }
    return s;
}

Event Event::Of(const LineEvent& line) {
    Event event;
    event.Kind = EventKind::Line;
    event.Line = line;
    return event;
}

Event Event::SentCommand(ActionKind command, bool acked) {
    Event event;
    event.Kind = EventKind::Sent;
    event.Command = command;
    event.Acked = acked;
    return event;
}

Event Event::FailedCommand(ActionKind command) {
    Event event;
    event.Kind = EventKind::Failed;
    event.Command = command;
    return event;
}

Event Event::Total(std::optional<int64_t> counts) {
    Event event;
    event.Kind = EventKind::Totalizer;
    event.Counts = counts;
    return event;
}

Event Event::Close(std::optional<Hundredths> figure) {
    Event event;
    event.Kind = EventKind::CloseAsked;
    event.CloseFigure = figure;
    return event;
}

Event Event::Simple(EventKind kind) {
    Event event;
    event.Kind = kind;
    return event;
}

Sale::Sale(Terms terms, Policy policy) : FPolicy(policy), FHold(policy) {
    FRecord.Of = terms;
    FPolicy.StartTries = std::clamp(FPolicy.StartTries, 1U, 5U);
    FPolicy.NotHoldingLimit = std::max(FPolicy.NotHoldingLimit, 1U);
}

Sale Sale::Restore(const Record& record, Policy policy, Time now, Actions& actions) {
    Sale sale(record.Of, policy);
    sale.FRecord = record;
    if (IsOver(record.Status)) {
        return sale;
    }
    // The host's driver and reader start afresh: what was sent and seen before is asked of
    // the dispenser again. A delivery may have run meanwhile.
    sale.FRecord.Seen.MayHaveMissed = true;
    sale.FRecord.Flags |= kFlagRestarted;
    sale.FRecord.Note = "restored after a restart";
    sale.FDoubtSinceStart = true;
    sale.FRestored = true;
    if (record.Status == State::Starting) {
        sale.FRecord.Status = State::Authorised;  // whether the start went out is not known
    }
    sale.FPending.reset();
    (void)now;
    actions.push_back(ActionKind::Record);
    return sale;
}

std::optional<Hundredths> Sale::Volume() const noexcept {
    if (IsOver(FRecord.Status)) {
        return FRecord.Settled.Volume;
    }
    return FRecord.Seen.Reported ? FRecord.Seen.Reported : FRecord.Seen.Running;
}

std::optional<Hundredths> Sale::Money() const noexcept {
    if (IsOver(FRecord.Status)) {
        return FRecord.Settled.Money;
    }
    const auto volume = Volume();
    return volume ? std::optional<Hundredths>(MoneyOf(FRecord.Of.Price, *volume)) : std::nullopt;
}

void Sale::Move(State to, Time now, Actions& actions) {
    if (FRecord.Status == to) {
        return;
    }
    FRecord.Status = to;
    if (to == State::Delivering && !FRecord.DeliveringAt) {
        FRecord.DeliveringAt = now;
    } else if (to == State::Finished && !FRecord.FinishedAt) {
        FRecord.FinishedAt = now;
    } else if (IsOver(to)) {
        FRecord.ClosedAt = now;
    }
    actions.push_back(ActionKind::Record);
}

void Sale::Flag(unsigned flag, Actions& actions) {
    if ((FRecord.Flags & flag) == flag) {
        return;
    }
    FRecord.Flags |= flag;
    if (std::find(actions.begin(), actions.end(), ActionKind::Record) == actions.end()) {
        actions.push_back(ActionKind::Record);
    }
}

void Sale::Ask(ActionKind action, Actions& actions) {
    if (action == ActionKind::SendPreset || action == ActionKind::SendStart) {
        FAcked = 0;
    }
    FPending = action;
    actions.push_back(action);
}

void Sale::Arm(Actions& actions) {
    FHold.Reset();
    if (FRecord.StartsSent > 0 && FDoubtSinceStart) {
        FRecord.Seen.EarlierMayBeLost = true;  // started again: an earlier delivery may hide
    }
    if (!FRecord.Seen.TotalBefore && !FTotalBeforeAsked) {
        FTotalBeforeAsked = true;
        Ask(ActionKind::ReadTotalBefore, actions);
    } else {
        Ask(ActionKind::SendPreset, actions);
    }
}

Actions Sale::Begin(bool calling, Time now) {
    Actions actions;
    FRecord.AuthorisedAt = now;
    FNozzleUp = calling;
    if (calling) {
        FRecord.Status = State::Starting;
        actions.push_back(ActionKind::Record);
        Arm(actions);
    } else {
        // The counter first, as for any sale: should the host restart while the sale is held,
        // it tells that nothing flowed.
        FRecord.Status = State::Prepaid;
        FRecord.Note = "held until the customer lifts nozzle " + std::to_string(FRecord.Of.Nozzle);
        actions.push_back(ActionKind::Record);
        Ask(ActionKind::ReadTotalBefore, actions);
    }
    return actions;
}

void Sale::EndNow(State to, const std::string& why, Time now, Actions& actions) {
    FRecord.Note = why;
    FRecord.Settled = sale::Settle(FRecord.Of, FPolicy, FRecord.Seen);
    FRecord.Flags |= FRecord.Settled.Flags;
    FPending.reset();
    Move(to, now, actions);
}

// The authorisation is cancelled; the dispenser's next status answer says whether anything
// flowed meanwhile (a delivery the stop ended reports its figure), then the counter.
void Sale::BeginExpiry(const std::string& why, Actions& actions) {
    FRecord.Note = why;
    FExpiring = true;
    FStopSent = false;
    Ask(ActionKind::SendStop, actions);
}

void Sale::ExpiryAnswer(const LineEvent& line, Actions& actions) {
    if (!FStopSent || FPending || IsFigure(line.Kind)) {
        return;
    }
    Ask(ActionKind::ReadTotalAfter, actions);
}

void Sale::Figure(const LineEvent& line, Time now, Actions& actions) {
    Figures& seen = FRecord.Seen;
    seen.Delivered = true;
    FHold.Reset();
    if (line.Kind == Reading::Final) {
        if (seen.Reported && *seen.Reported != line.Volume) {
            Flag(kFlagDisagree, actions);  // two final reports of one delivery
        }
        if (!seen.Reported) {
            seen.Reported = line.Volume;
            actions.push_back(ActionKind::Record);
        }
    } else if (!seen.Running || line.Volume > *seen.Running) {
        // A running figure never goes back within a delivery: a lower one is an old copy.
        seen.Running = line.Volume;
        FLastFigureAt = now;
    }
    if (PastPreset(FRecord.Of, FPolicy, line.Volume)) {
        Flag(kFlagOverran, actions);
        // Still flowing past its preset: stopped, and again while it runs on.
        const bool again = FStopSentAt && now - *FStopSentAt >= FPolicy.StopAgainAfter;
        if (line.Kind == Reading::Volume && (!FStopSent || again) &&
            FPending != ActionKind::SendStop) {
            Ask(ActionKind::SendStop, actions);
        }
    }
}

void Sale::OnLine(const LineEvent& line, Time now, Actions& actions) {
    if (line.Address != FRecord.Of.Address) {
        return;
    }
    if (line.Kind == Reading::Acknowledged) {
        FAcked |= Bit(line.Answers);
        return;
    }
    const bool checking = FPending == ActionKind::CheckPreset;
    if ((line.Kind == Reading::Garbled && line.Answers == Request::Poll) ||
        line.Kind == Reading::LateAck) {
        FDoubtSinceStart = true;  // the answer it took the place of may have been a report
        if (checking) {
            PresetChecked(nullptr, "its status answer after the preset was unreadable", now,
                          actions);
        }
        return;
    }
    if (!IsPollAnswer(line.Kind)) {
        return;
    }
    if (line.Kind == Reading::NozzleId) {
        FIdentified = line.Nozzle;
        if (FRecord.StartsSent > 0 && FNozzleUp) {
            // A dispenser names a nozzle once when it is lifted, and again after a reset
            // with the nozzle still up: whatever it delivered since the start may be gone
            // from its answers.
            FRecord.Seen.MayHaveMissed = true;
            FRecord.Note = "the dispenser was reset during the sale";
            FDoubtSinceStart = true;
            Flag(kFlagOutage, actions);
        }
    }
    if (line.Kind == Reading::Idle || line.Kind == Reading::Authorised) {
        FNozzleUp = false;
    } else if (line.Kind == Reading::Lifted || line.Kind == Reading::NozzleId ||
               IsFigure(line.Kind)) {
        FNozzleUp = true;
    }
    const State state = FRecord.Status;
    if (FExpiring && IsFigure(line.Kind)) {
        FExpiring = false;  // something flowed after all: the sale settles as any other
        FRecord.Note = "a delivery showed as the authorisation was cancelled";
    } else if (FExpiring) {
        ExpiryAnswer(line, actions);
        return;
    }
    switch (state) {
        case State::Prepaid:
            if ((line.Kind == Reading::NozzleId || line.Kind == Reading::Lifted) &&
                FIdentified == FRecord.Of.Nozzle) {
                FRecord.Note = "nozzle " + std::to_string(FRecord.Of.Nozzle) + " lifted";
                Move(State::Starting, now, actions);
                FRecord.PresetsSent = 0;
                Arm(actions);
            }
            return;
        case State::Starting:
            if (checking && line.Kind != Reading::TotalHigh && line.Kind != Reading::TotalLow) {
                PresetChecked(&line, nullptr, now, actions);
            }
            return;  // figures before the start are an earlier delivery's
        case State::Authorised:
            if (IsFigure(line.Kind)) {
                Move(line.Kind == Reading::Final ? State::Finished : State::Delivering, now,
                     actions);
                Figure(line, now, actions);
            } else if (line.Kind == Reading::Authorised) {
                FHold.Reset();
                if (FRestored && !FStartSentAt && !FPending && !FStopAsked &&
                    !FRecord.Seen.Delivered) {
                    // Restored, and no start of this run yet: the dispenser may hold the
                    // authorisation armed by the nozzle confirmation, its start never come
                    // (a start to a dispenser already started changes nothing).
                    FArmed = true;
                    FRecord.Note =
                        "the dispenser holds the authorisation after the restart: starting it "
                        "again";
                    Move(State::Starting, now, actions);
                    FRecord.PresetsSent = 0;
                    Arm(actions);
                }
            } else if (line.Kind == Reading::Lifted) {
                FHold.Reset();
                // The nozzle is up and the dispenser waits: the start did not take.
                const bool due = !FStartSentAt || now - *FStartSentAt >= FPolicy.StartAgainAfter;
                if (!due || FPending || FStopAsked) {
                    return;
                }
                if (FRecord.StartsSent >= FPolicy.StartTries) {
                    BeginExpiry("the dispenser did not take the start after " +
                                    std::to_string(FRecord.StartsSent) + " sends",
                                actions);
                    return;
                }
                FRecord.Note = "the dispenser waits with the nozzle up: starting it again";
                Move(State::Starting, now, actions);
                FRecord.PresetsSent = 0;
                Arm(actions);
            } else if (line.Kind == Reading::Idle || line.Kind == Reading::Cleared) {
                // The authorisation is gone with no figure: the customer hung up, or a
                // delivery began and ended unseen.
                FDoubtSinceStart = true;
                if (!FHold.Ended(line.Kind)) {
                    return;
                }
                if (FStopAsked) {
                    // Stopped before any delivery showed: one may have begun and ended
                    // between two polls, so the counter says (nothing: expired, billing
                    // nothing; it moved: closed from it; unread: unknown).
                    FRecord.Note = "stopped before any delivery";
                    FRecord.Seen.MayHaveMissed = true;
                    FExpiring = true;
                    if (FStopSent && !FPending) {
                        Ask(ActionKind::ReadTotalAfter, actions);
                    }
                    return;
                }
                FRecord.Note = "the dispenser holds no authorisation: held until nozzle " +
                               std::to_string(FRecord.Of.Nozzle) + " is lifted";
                // A delivery may have begun and ended between two polls, its report lost
                // with the dispenser's power: only the counter can tell now.
                FRecord.Seen.MayHaveMissed = true;
                FRecord.Seen.EarlierMayBeLost = true;
                FIdentified = 0;
                Move(State::Prepaid, now, actions);
            }
            return;
        case State::Delivering:
            if (IsFigure(line.Kind)) {
                if (line.Kind == Reading::Final) {
                    Move(State::Finished, now, actions);
                }
                Figure(line, now, actions);
            } else if (FHold.Ended(line.Kind)) {
                FRecord.Note = "the delivery ended without a final report";
                Move(State::Finished, now, actions);
            }
            return;
        case State::Finished:
            if (IsFigure(line.Kind)) {
                Figure(line, now, actions);
            }
            return;
        case State::Closed:
        case State::Expired:
            return;
    }
}

void Sale::OnSent(ActionKind command, bool acked, bool failed, Time now, Actions& actions) {
    if (FPending == command) {
        FPending.reset();
    }
    switch (command) {
        case ActionKind::SendPreset: {
            if (FRecord.Status != State::Starting) {
                return;
            }
            ++FRecord.PresetsSent;
            const unsigned needed = FRecord.Of.Kind == PresetKind::Volume
                                        ? Bit(Request::VolumePreset)
                                        : Bit(Request::MoneyPreset) | Bit(Request::MoneyWhole);
            const bool repeated = !failed && (acked || (FAcked & needed) == needed);
            if (repeated) {
                Ask(ActionKind::CheckPreset, actions);
            } else {
                PresetNotHeld(
                    failed ? "the preset went unanswered" : "the preset was not repeated back", now,
                    actions);
            }
            return;
        }
        case ActionKind::SendStart:
            if (FRecord.Status != State::Starting) {
                return;
            }
            ++FRecord.StartsSent;
            FStartSentAt = now;
            FRecord.StartedAt = now;
            FDoubtSinceStart = false;
            FHold.Reset();
            FRecord.Note =
                failed ? "the start went unanswered; the dispenser's answers decide" : "started";
            Move(State::Authorised, now, actions);
            return;
        case ActionKind::SendStop:
            FStopSent = !failed;
            if (!failed) {
                FStopSentAt = now;
            }
            if (failed && FExpiring) {
                return;  // asked again at the next tick
            }
            if (!failed && FStopAsked) {
                Flag(kFlagStopped, actions);
            }
            return;
        case ActionKind::CheckPreset:
        case ActionKind::ReadTotalBefore:
        case ActionKind::ReadTotalAfter:
        case ActionKind::Record:
            return;
    }
}

void Sale::PresetNotHeld(const std::string& why, Time now, Actions& actions) {
    if (FRecord.PresetsSent < FPolicy.StartTries) {
        FRecord.Note = why + ": sending it again";
        Ask(ActionKind::SendPreset, actions);
        return;
    }
    // Never started: the dispenser cannot deliver on it; make sure it holds nothing. The sale
    // ends now, billing nothing, so that whoever authorised it knows it did not start and
    // may authorise again (one held on would start unseen at the next lift).
    if (!FStopSent) {
        Ask(ActionKind::SendStop, actions);
    }
    EndNow(State::Expired,
           "the dispenser did not hold the preset after " + std::to_string(FRecord.PresetsSent) +
               " sends (" + why + "); it was not started",
           now, actions);
}

void Sale::PresetChecked(const LineEvent* line, const char* why, Time now, Actions& actions) {
    FPending.reset();
    if (line == nullptr) {
        PresetNotHeld(why, now, actions);
        return;
    }
    switch (line->Kind) {
        case Reading::Lifted:
            Ask(ActionKind::SendStart, actions);
            return;
        case Reading::NozzleId:
            PresetNotHeld("it named its nozzle again after the preset: it was reset", now, actions);
            return;
        case Reading::Idle:
            // The customer hung up before the start: held as a prepaid sale, started at the
            // next lift (the preset goes again), or expired after its lifetime.
            FRecord.Note = "the nozzle was hung up before the start: held until nozzle " +
                           std::to_string(FRecord.Of.Nozzle) + " is lifted again";
            FIdentified = 0;
            Move(State::Prepaid, now, actions);
            return;
        case Reading::Authorised:
            if (FArmed) {
                Ask(ActionKind::SendStart, actions);  // armed before the preset: it waits so
                return;
            }
            PresetNotHeld("it shows itself authorised after the preset, with no start sent", now,
                          actions);
            return;
        default:
            PresetNotHeld("it no longer shows the nozzle lifted and waiting after the preset", now,
                          actions);
            return;
    }
}

void Sale::OnTotal(std::optional<int64_t> counts, Time now, Actions& actions) {
    const auto pending = FPending;
    if (pending == ActionKind::ReadTotalBefore) {
        FPending.reset();
        FRecord.Seen.TotalBefore = counts;
        actions.push_back(ActionKind::Record);  // journaled before the preset goes
        if (FRecord.Status == State::Starting) {
            Ask(ActionKind::SendPreset, actions);
        }
        return;
    }
    if (pending != ActionKind::ReadTotalAfter) {
        return;
    }
    FPending.reset();
    FRecord.Seen.TotalAfter = counts;
    if (FExpiring) {
        const Settlement settled = sale::Settle(FRecord.Of, FPolicy, FRecord.Seen);
        const bool nothing = settled.From == Source::Nothing;
        const char* outcome = nothing          ? "; nothing was delivered"
                              : settled.Volume ? "; yet the counter moved"
                                               : "; whether anything flowed is unknown";
        EndNow(nothing ? State::Expired : State::Closed, FRecord.Note + outcome, now, actions);
        return;
    }
    EndNow(State::Closed, "closed", now, actions);
}

void Sale::OnTick(Time now, Actions& actions) {
    const State state = FRecord.Status;
    const bool waiting =
        state == State::Prepaid || state == State::Starting || state == State::Authorised;
    if (FExpiring && !FStopSent && !FPending) {
        Ask(ActionKind::SendStop, actions);
        return;
    }
    // An authorisation lives from the authorisation, or from its last start.
    const Time since = std::max(FRecord.AuthorisedAt, FRecord.StartedAt.value_or(Time{0}));
    if (!waiting || FExpiring || FRecord.Seen.Delivered || now - since < FPolicy.Lifetime) {
        return;
    }
    const std::string why = "no delivery followed the authorisation within " +
                            std::to_string(FPolicy.Lifetime.count() / 1000) + " s";
    if (state == State::Prepaid && FRecord.StartsSent == 0 && FRecord.PresetsSent == 0 &&
        !FRecord.Seen.MayHaveMissed) {
        EndNow(State::Expired, why, now, actions);  // nothing was ever sent
        return;
    }
    BeginExpiry(why, actions);
}

Actions Sale::On(const Event& event, Time now) {
    Actions actions;
    if (IsOver(FRecord.Status)) {
        return actions;
    }
    switch (event.Kind) {
        case EventKind::Line:
            OnLine(event.Line, now, actions);
            break;
        case EventKind::Sent:
            OnSent(event.Command, event.Acked, false, now, actions);
            break;
        case EventKind::Failed:
            OnSent(event.Command, false, true, now, actions);
            break;
        case EventKind::Totalizer:
            OnTotal(event.Counts, now, actions);
            break;
        case EventKind::StopAsked:
            FStopAsked = true;
            if (FRecord.Status == State::Prepaid && FRecord.StartsSent == 0) {
                FRecord.Flags |= kFlagStopped;
                EndNow(State::Expired, "stopped before the customer lifted the nozzle", now,
                       actions);
            } else if (FRecord.Status == State::Starting || FRecord.Status == State::Prepaid) {
                // Not started (again): the preset or start not sent yet never goes; the stop
                // makes sure the dispenser holds nothing, and the counter says whether anything
                // flowed before (nothing: expired, billing nothing).
                BeginExpiry("stopped before it started", actions);
            } else {
                FStopSent = false;
                Ask(ActionKind::SendStop, actions);
            }
            break;
        case EventKind::CloseAsked:
            if (FRecord.Status == State::Finished && FPending != ActionKind::ReadTotalAfter) {
                FRecord.Seen.AtClose = event.CloseFigure;
                Ask(ActionKind::ReadTotalAfter, actions);
            }
            break;
        case EventKind::Tick:
            break;
        case EventKind::Restart:
            FRecord.Seen.MayHaveMissed = true;
            FDoubtSinceStart = true;
            Flag(kFlagRestarted, actions);
            break;
        case EventKind::LineLost:
            FRecord.Seen.MayHaveMissed = true;
            FDoubtSinceStart = true;
            Flag(kFlagOutage, actions);
            break;
        case EventKind::NoAnswer:
            FDoubtSinceStart = true;  // the answer lost may have carried a one-time report
            if (FPending == ActionKind::CheckPreset) {
                PresetChecked(nullptr, "it did not answer the status request after the preset", now,
                              actions);
            }
            break;
        case EventKind::InitSent:
            // The dispenser forgets an authorisation it held: its answers show it.
            FHold.Reset();
            if (FPending == ActionKind::CheckPreset) {
                PresetChecked(nullptr, "it was initialised after the preset", now, actions);
            }
            break;
    }
    OnTick(now, actions);
    return actions;
}

}  // namespace trivex::sale
