// One sale on one dispenser as a value: its state, the events that move it and the
// settlement that decides its figures. Every way a sale can move or end is a row of the
// transition table in sale.cpp; the host (trivexd's line worker, trivex deliver) feeds it the
// line's readings (sale/line_reader.h), the outcome of the commands it sent and the passing
// of time, and performs the actions it returns.
//
//   Sale sale(terms, policy);
//   for (auto action : sale.Begin(calling, now)) perform(action);   // preset, start ...
//   for each reading of the dispenser: for (auto action : sale.On(Event::Line(e), now)) ...
//
// Pure: no driver, journal, lock or clock (time is given with every event). Not
// thread-safe: one owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sale/line_reader.h"

namespace trivex::sale {

using Hundredths = int64_t;

// The money of a delivery, both in hundredths, as the driver rounds it: floor((p + 50) / 100)
// with p = price x volume, in 64 bits, never wrapped. Negative figures are not prices.
[[nodiscard]] Hundredths MoneyOf(Hundredths price, Hundredths volume) noexcept;

enum class PresetKind : uint8_t { Volume, Money };

// What the sale was authorised for.
struct Terms {
    unsigned Address = 1;  // the dispenser's: readings of any other address are ignored
    unsigned Nozzle = 1;   // 1.., the grade is the nozzle's
    PresetKind Kind = PresetKind::Volume;
    Hundredths Preset = 0;  // hundredths of a litre or of money
    Hundredths Price = 0;   // per litre
};

// The most a preset lets flow: the volume preset itself, or the last volume whose money
// does not exceed the money preset (a price of 0: the largest a frame carries).
[[nodiscard]] Hundredths VolumeLimit(const Terms& terms) noexcept;

struct Policy {
    // An authorisation that no delivery follows ends expired after this long, billing nothing.
    Time Lifetime{180'000};
    // How far past its limit a delivery may run before it counts as overrun (the dispenser
    // closes its valve late), hundredths of a litre.
    Hundredths Overshoot = 5;
    // Litres per totalizer count.
    double TotalizerUnit = 0.01;
    // Starts sent to a dispenser that still waits with the authorisation (5 at most).
    unsigned StartTries = 5;
    // How long an authorised dispenser with the customer's nozzle up may wait for its
    // delivery before the start goes again.
    Time StartAgainAfter{3'000};
    // Poll answers in a row showing the dispenser holds neither the authorisation nor a
    // delivery before the sale takes it as ended (or, before any delivery, as cancelled).
    unsigned NotHoldingLimit = 3;
    // A delivery still running past its preset this long after its stop is stopped again.
    Time StopAgainAfter{1'000};
};

// The volume ran past what the preset lets flow by more than the overshoot: overran_preset
// (and, while it flows, a stop). The one rule for the running figures and the settlement.
[[nodiscard]] bool PastPreset(const Terms& terms, const Policy& policy, Hundredths volume) noexcept;

// Poll answers in a row that show the dispenser holds neither an authorisation nor a delivery
// (idle, cleared, a nozzle up and waiting): the one rule for when a delivery, or an
// authorisation the operator stopped, ended without a final report. An answer that shows it
// holding (authorised, a figure) starts the count again; one that says nothing of it (a
// totalizer half, an unknown code) leaves it.
class HoldWatch {
public:
    explicit HoldWatch(const Policy& policy = {}) noexcept;
    // Counts one poll answer of the sale's dispenser; true when it makes the limit (the count
    // then starts again).
    [[nodiscard]] bool Ended(Reading reading) noexcept;
    void Reset() noexcept { FCount = 0; }
    [[nodiscard]] static bool ShowsNoHold(Reading reading) noexcept;
    [[nodiscard]] static bool ShowsHold(Reading reading) noexcept;

private:
    unsigned FLimit;
    unsigned FCount = 0;
};

enum class State : uint8_t {
    Prepaid,     // authorised on an idle dispenser: held until the customer lifts the nozzle
    Starting,    // the preset and the start are going out (the host sends them)
    Authorised,  // started: the dispenser holds the authorisation, no figure yet
    Delivering,  // running figures come
    Finished,    // the delivery ended (reported, or the dispenser stopped holding it)
    Closed,      // settled, with its figures
    Expired,     // no delivery followed within the lifetime: billed nothing
};
[[nodiscard]] const char* StateName(State state) noexcept;
[[nodiscard]] constexpr bool IsOver(State state) noexcept {
    return state == State::Closed || state == State::Expired;
}

// Flags of a sale, as a bit set (the values the journal keeps).
inline constexpr unsigned kFlagStopped = 1U;       // stopped by the operator
inline constexpr unsigned kFlagShort = 2U;         // ended short of the preset
inline constexpr unsigned kFlagOutage = 4U;        // the line or the dispenser was lost meanwhile
inline constexpr unsigned kFlagDisagree = 8U;      // two figures of the delivery disagree
inline constexpr unsigned kFlagOverran = 16U;      // ran past its preset by more than the overshoot
inline constexpr unsigned kFlagCounterBack = 32U;  // the totalizer went back (it restarted)
inline constexpr unsigned kFlagCounterJump = 64U;  // the totalizer moved by more than can be
inline constexpr unsigned kFlagNoFigure = 128U;    // no credible figure: the volume is unknown
inline constexpr unsigned kFlagRestarted = 256U;   // the host restarted during the sale
// The volume is the last running figure: no final report, no credible counter to confirm it.
inline constexpr unsigned kFlagUnconfirmed = 512U;
// The names of the flags set, in bit order ("stopped", "short", "outage", "disagree",
// "overran_preset", "counter_back", "counter_jump", "no_figure", "restarted", "unconfirmed").
[[nodiscard]] std::vector<std::string> FlagNames(unsigned flags);

// Where the sale's volume comes from.
enum class Source : uint8_t {
    None,       // not settled, or no credible figure
    Report,     // the dispenser's final report
    Close,      // the driver's figure at the close (the last running figure it decoded)
    Totalizer,  // the counter's difference
    Nothing,    // expired, or ended before any delivery: nothing was delivered
};
[[nodiscard]] const char* SourceName(Source source) noexcept;  // "report", ..., "" for None

// The figures a settlement weighs, and what it makes of them.
struct Figures {
    std::optional<Hundredths> Reported;  // the final report ("delivery done")
    std::optional<Hundredths> Running;   // the last running figure read
    std::optional<Hundredths> AtClose;   // the driver's figure at the close, when credible
    std::optional<int64_t> TotalBefore;  // counts
    std::optional<int64_t> TotalAfter;
    bool Delivered = false;      // a delivery figure of this sale was read
    bool MayHaveMissed = false;  // the line was lost or the host restarted meanwhile
    // The start went again after something a delivery could have hidden in (a lost answer,
    // a reset, an outage): a figure of a delivery before it may be gone.
    bool EarlierMayBeLost = false;
};

struct Settlement {
    std::optional<Hundredths> Volume;  // unknown when no figure is credible (flagged)
    std::optional<Hundredths> Money;
    Source From = Source::None;
    unsigned Flags = 0;  // the flags the settlement adds
    // The totalizer's difference in hundredths when both readings are known (even when not
    // credible: the flags say so).
    std::optional<Hundredths> CounterMoved;
};

// The settlement rule: which figure stands and what is flagged.
//  - The totalizer's difference is credible only when the counter moved forward, by no more
//    than the preset's limit plus the overshoot and no more than a frame carries; a counter
//    that went back is flagged counter_back, one that moved further counter_jump: neither
//    is ever a volume.
//  - The final report stands; without it, the close figure; without either, a credible
//    difference. A credible difference that disagrees with the standing figure (by more
//    than one count can hide: nothing, for a counter in hundredths) replaces it, flagged
//    disagree. A close figure that no credible difference confirms is flagged unconfirmed
//    (more may have flowed after the last running figure), and so is any figure of a sale
//    started again after something a delivery could have hidden in (EarlierMayBeLost). A
//    close figure above the report is flagged disagree (the driver saw more than the
//    dispenser reports).
//  - No figure at all: nothing delivered (0, source nothing) when no delivery figure was
//    read and none can have been missed, or the counter credibly stood still; otherwise a
//    credible difference (flagged disagree when nothing was seen flowing); otherwise the
//    volume and money stay unknown, flagged no_figure.
//  - Money from the volume and the price (MoneyOf); short and overran_preset from the
//    volume against the terms.
[[nodiscard]] Settlement Settle(const Terms& terms, const Policy& policy, const Figures& figures);

// A command the sale asks the host to send, or another thing to do.
enum class ActionKind : uint8_t {
    ReadTotalBefore,  // read the nozzle's totalizer and give it back (Event::Totalizer)
    SendPreset,       // the terms' preset (volume or money)
    // Poll the dispenser's status and give its reading back (Event::Of; NoAnswer when the
    // poll got none): a preset the dispenser repeated back is held only when it still shows
    // the nozzle lifted and waiting after it (not reset, not hung up), and only then does the
    // start go.
    CheckPreset,
    SendStart,  // the start, nozzle Terms::Nozzle (it confirms the nozzle first)
    SendStop,
    ReadTotalAfter,  // read the nozzle's totalizer again and give it back (Event::Totalizer)
    Record,          // the state, figures or flags changed: journal them / show them
};
[[nodiscard]] const char* ActionName(ActionKind action) noexcept;

using Actions = std::vector<ActionKind>;

enum class EventKind : uint8_t {
    // A reading of the line (LineReader): the sale takes its own dispenser's poll answers and
    // acknowledgements and ignores the rest.
    Line,
    // A command the sale asked for went out (the exchange succeeded): Command. Acked: the
    // host saw the dispenser repeat it; the sale also counts the Acknowledged readings it
    // was given since it asked for the command.
    Sent,
    Failed,     // ... its exchange failed (no answer after the port's retries)
    Totalizer,  // a totalizer reading asked for: Counts (empty: it could not be read)
    StopAsked,  // the operator asks for a stop
    // The host closes a finished sale, having sent the close's confirmation: CloseFigure is
    // the driver's figure (empty when the driver's tables do not hold this delivery, e.g.
    // after a restart). The sale asks for the totalizer, then settles.
    CloseAsked,
    Tick,      // time passes
    Restart,   // the host restarted; the sale was restored from its record
    LineLost,  // the line or the dispenser stopped answering
    NoAnswer,  // one poll of the dispenser got no answer (the port gave up on it)
    InitSent,  // an init went to the dispenser (it forgets its authorisation)
};

struct Event {
    EventKind Kind = EventKind::Tick;
    LineEvent Line;                           // Line
    ActionKind Command = ActionKind::Record;  // Sent, Failed
    bool Acked = false;                       // Sent: the dispenser repeated it
    std::optional<int64_t> Counts;            // Totalizer
    std::optional<Hundredths> CloseFigure;    // CloseAsked

    static Event Of(const LineEvent& line);
    static Event SentCommand(ActionKind command, bool acked);
    static Event FailedCommand(ActionKind command);
    static Event Total(std::optional<int64_t> counts);
    static Event Close(std::optional<Hundredths> figure);
    static Event Simple(EventKind kind);
};

// What a host journals of a sale and restores after its own restart.
struct Record {
    Terms Of;
    State Status = State::Starting;
    Figures Seen;
    unsigned Flags = 0;
    Time AuthorisedAt{0};
    std::optional<Time> StartedAt;  // the last start sent
    std::optional<Time> DeliveringAt, FinishedAt, ClosedAt;
    unsigned StartsSent = 0;
    unsigned PresetsSent = 0;
    Settlement Settled;  // once Closed or Expired
    std::string Note;    // why the sale last moved, for people ("the start did not take ...")
};

class Sale {
public:
    Sale(Terms terms, Policy policy);
    // Restores a sale from its record after the host restarted (EventKind::Restart is applied:
    // the host's driver knows nothing of it, and what the dispenser holds is asked again).
    static Sale Restore(const Record& record, Policy policy, Time now, Actions& actions);

    // Authorises: `calling` says whether the customer has the sale's nozzle up now. Calling:
    // read the counter, preset, start. Otherwise (prepay) the counter is read and the sale is
    // held until the customer lifts the nozzle (a Lifted/NozzleId reading with it), then goes
    // the same way.
    Actions Begin(bool calling, Time now);
    // Applies an event; returns what the host is to do, in order.
    Actions On(const Event& event, Time now);

    [[nodiscard]] State Status() const noexcept { return FRecord.Status; }
    [[nodiscard]] const Record& Snapshot() const noexcept { return FRecord; }
    [[nodiscard]] const Terms& TermsOf() const noexcept { return FRecord.Of; }
    [[nodiscard]] unsigned Flags() const noexcept { return FRecord.Flags; }
    // The volume and money as they stand: settled ones once over, else the latest running
    // (or reported) figure; unknown when none.
    [[nodiscard]] std::optional<Hundredths> Volume() const noexcept;
    [[nodiscard]] std::optional<Hundredths> Money() const noexcept;
    // The last time the sale's dispenser showed a delivery figure (stall watch), if any.
    [[nodiscard]] std::optional<Time> LastFigureAt() const noexcept { return FLastFigureAt; }
    // The command or reading the sale asked for last and waits for. A host that queues the
    // actions performs a queued command only while it is still the one pending (a stop asked
    // meanwhile replaces a preset or a start not sent yet); a stop and a record always.
    [[nodiscard]] std::optional<ActionKind> Pending() const noexcept { return FPending; }

private:
    void Move(State to, Time now, Actions& actions);
    void Flag(unsigned flag, Actions& actions);
    void Ask(ActionKind action, Actions& actions);
    void Arm(Actions& actions);  // the counter (once), then the preset and the start
    void EndNow(State to, const std::string& why, Time now, Actions& actions);
    void BeginExpiry(const std::string& why, Actions& actions);
    void ExpiryAnswer(const LineEvent& line, Actions& actions);
    // The preset's check: the status answer after it (`line`; none: `why` says what came).
    void PresetChecked(const LineEvent* line, const char* why, Time now, Actions& actions);
    void PresetNotHeld(const std::string& why, Time now, Actions& actions);
    void Figure(const LineEvent& line, Time now, Actions& actions);
    void OnLine(const LineEvent& line, Time now, Actions& actions);
    void OnSent(ActionKind command, bool acked, bool failed, Time now, Actions& actions);
    void OnTotal(std::optional<int64_t> counts, Time now, Actions& actions);
    void OnTick(Time now, Actions& actions);

    Record FRecord;
    Policy FPolicy;
    std::optional<ActionKind> FPending;  // the command or reading asked for and not yet back
    unsigned FAcked = 0;                 // requests acknowledged since the last preset/start
    unsigned FIdentified = 0;            // the nozzle the dispenser last identified
    HoldWatch FHold;
    bool FNozzleUp = false;         // the dispenser last showed a nozzle up
    bool FDoubtSinceStart = false;  // an answer lost, a reset or an outage since the start
    bool FStopAsked = false;
    bool FStopSent = false;
    bool FExpiring = false;
    bool FTotalBeforeAsked = false;
    // Restored after a restart: a dispenser that shows itself authorised before any start of
    // this run may hold an authorisation armed by the nozzle confirmation, its start never
    // come; it is armed again, and the preset's check takes "authorised" as held (FArmed).
    bool FRestored = false;
    bool FArmed = false;
    std::optional<Time> FStartSentAt;
    std::optional<Time> FStopSentAt;
    std::optional<Time> FLastFigureAt;
};

}  // namespace trivex::sale
