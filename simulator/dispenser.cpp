/*
 * Models one dispenser as a delivery phase plus a set of one-shot reports waiting to be polled.
 * Handle takes each request, brings the delivery up to now, then either builds a poll answer or
 * applies the command and echoes it back. A poll answer names the report it carries but leaves it
 * pending: Commit clears it once delivered, and Rearm puts it back if the line failed. FEpoch ties
 * these together, since an answer stamped with an older epoch no longer matches. The model has no
 * timer, so a running delivery grows and reaches its limit only when a call passes in the time.
 */
#include "simulator/dispenser.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace trivex::sim {
namespace {

constexpr uint8_t kIdle = 0x00;
constexpr uint8_t kLifted = 0x07;
constexpr uint8_t kAuthorised = 0x7B;
constexpr uint8_t kCleared = 0x7C;
constexpr uint8_t kIdentification = 0xDD;

// Keeps both decimals even when they are zero: 1205 gives "12." and then the digits 0 and 5, so
// "12.05".
std::string Hundredths(uint32_t value) {
    std::string text = std::to_string(value / 100U) + ".";
    const uint32_t cents = value % 100U;
    text += static_cast<char>('0' + cents / 10U);
    text += static_cast<char>('0' + cents % 10U);
    return text;
}

}  // namespace

const char* StateName(DispenserState state) noexcept {
    switch (state) {
        case DispenserState::Idle:
            return "idle";
        case DispenserState::NozzleLifted:
            return "nozzle lifted";
        case DispenserState::Authorised:
            return "authorised";
        case DispenserState::Delivering:
            return "delivering";
        case DispenserState::AwaitingConfirmation:
            return "awaiting confirmation";
    }
    return "unknown";
}

// A negative or NaN flow becomes 0, because std::max keeps its first argument when the comparison
// is false. At flow 0 a delivery with a nonzero limit runs until it is stopped, reset or hung up.
Dispenser::Dispenser(unsigned address, double flowPerSecond) noexcept
    : FAddress(address), FFlowPerSecond(std::max(0.0, flowPerSecond)) {}

void Dispenser::Event(std::string text) {
    FEvents.push_back("dispenser " + std::to_string(FAddress) + ": " + std::move(text));
}

std::vector<std::string> Dispenser::TakeEvents() { return std::exchange(FEvents, {}); }

// Price and volume are both in hundredths, so the product is divided by 100 with 50 added to round
// half up: 549 * 1234 = 677466 gives 6775. The product is 64-bit because it can exceed 32 bits. It
// uses the price frozen in Begin, not the current price list.
uint32_t Dispenser::MoneyOf(uint32_t volume) const noexcept {
    return static_cast<uint32_t>((uint64_t{FDeliveryPrice} * volume + 50U) / 100U);
}

uint32_t Dispenser::LimitOfPreset() const noexcept {
    switch (FPreset) {
        case PresetKind::Volume:
            return std::min(FPresetValue, kMaxVolume);
        case PresetKind::Money: {
            if (FDeliveryPrice == 0) {
                return kMaxVolume;  // the money never grows: only the display limit stops it
            }
            // The customer never pays more than the preset: the last volume v with
            // floor((price * v + 50) / 100) <= preset, that is price * v <= 100 * preset + 49.
            const uint64_t volume = (uint64_t{FPresetValue} * 100U + 49U) / FDeliveryPrice;
            // With preset 1000 and price 333 the quotient is 100049 / 333 = 300, which costs 999,
            // while 301 would cost 1002. The clamp comes before the cast because at a low price
            // the 64-bit quotient may not fit 32 bits.
            return static_cast<uint32_t>(std::min<uint64_t>(volume, kMaxVolume));
        }
        case PresetKind::None:
            break;
    }
    return kMaxVolume;
}

void Dispenser::SetQuirk(Quirk quirk, bool on) noexcept {
    const auto index = static_cast<std::size_t>(quirk);
    if (index < kQuirks) {
        FQuirks.at(index) = on;
    }
}

// Handle does not ask this itself, so the caller has to check it before passing a request on.
bool Dispenser::Hears(const Request& request) noexcept {
    return request.Kind != RequestKind::Start ||
           !FQuirks[static_cast<std::size_t>(Quirk::DeafToStart)];
}

// Needs a lifted nozzle, because FLifted - 1 indexes the prices, and no running or unconfirmed
// delivery. Start and LiftNozzle check both before calling.
void Dispenser::Begin(Clock::time_point now) {
    FPhase = Phase::Running;
    FArmed = false;
    if (FQuirks[static_cast<std::size_t>(Quirk::CounterRestart)] && FLifted >= 1 &&
        FLifted <= kCounters) {
        // The quirk switches itself off, so one setting restarts one counter. The counter is
        // cleared before the delivery, so Finish then adds this delivery's volume to 0.
        FQuirks[static_cast<std::size_t>(Quirk::CounterRestart)] = false;
        FTotalizers[FLifted - 1] = 0;
        Event("counter " + std::to_string(FLifted) + " restarted from 0");
    }
    ++FDeliveriesBegun;
    FDeliveryNozzle = FLifted;
    // The price is copied so that a price change during the delivery does not alter its money. It
    // has to be set before LimitOfPreset runs, which divides a money preset by it.
    FDeliveryPrice = FPrices[FLifted - 1];
    FVolume = 0;
    FStarted = now;
    FLimit = LimitOfPreset();
    FIdentifyPending = false;
    FClearedPending = false;
    Event("delivery started on nozzle " + std::to_string(FLifted) + ", limit " +
          Hundredths(FLimit) + " l at price " + Hundredths(FDeliveryPrice));
    // At zero elapsed time this matters only for a limit of 0, such as a volume preset of 0: the
    // delivery then ends at once instead of staying in the running phase.
    Advance(now);
}

// Runs once per delivery, on leaving the running phase, so the volume enters the totalizer once.
// FVolume, FDeliveryNozzle and FDeliveryPrice are kept, because polls repeat the figure and
// Confirm checks the nozzle until the host confirms. Authorisation and preset are dropped, so they
// do not carry over to the next delivery.
void Dispenser::Finish(Clock::time_point /*now*/, const char* why) {
    FPhase = Phase::Finished;
    FFinalReported = false;
    ++FEpoch;
    FAuthorised = false;
    FPreset = PresetKind::None;
    FPresetValue = 0;
    if (FDeliveryNozzle >= 1 && FDeliveryNozzle <= kCounters) {
        uint32_t& total = FTotalizers[FDeliveryNozzle - 1];
        // The sum is made in 64 bits so that it cannot overflow before the modulus wraps it.
        total = static_cast<uint32_t>((uint64_t{total} + FVolume) % kTotalizerModulus);
    }
    ++FDeliveries;
    Event(std::string("delivery ended (") + why + "): " + Hundredths(FVolume) + " l, money " +
          Hundredths(MoneyOf(FVolume)));
}

// The volume is worked out from the start time rather than added up call by call, so the number of
// calls does not change the result: at a flow of 50, three seconds give 150 whether polled once or
// a hundred times.
void Dispenser::Advance(Clock::time_point now) {
    if (FPhase != Phase::Running) {
        return;
    }
    const std::chrono::duration<double> elapsed = now - FStarted;
    const double flowed = std::max(0.0, elapsed.count()) * FFlowPerSecond;
    // The comparison is made in double first, because converting a double too large for uint32_t
    // is undefined behaviour.
    const uint32_t volume =
        flowed >= static_cast<double>(FLimit) ? FLimit : static_cast<uint32_t>(std::floor(flowed));
    // Keeps the volume from falling if a caller passes an earlier time than before.
    FVolume = std::max(FVolume, volume);
    if (FVolume >= FLimit) {
        // The reason is chosen while the arguments are evaluated, before Finish clears FPreset.
        Finish(now, FLimit == kMaxVolume && FPreset == PresetKind::None ? "display limit"
                                                                        : "preset reached");
    }
}

// Ends a running delivery with the volume reached by now, then drops authorisation, presets and
// half-finished exchanges. Prices, totalizers, quirks and an unconfirmed delivery survive.
void Dispenser::Reset(Clock::time_point now, const char* why) {
    Advance(now);
    if (FPhase == Phase::Running) {
        Finish(now, why);
    }
    FAuthorised = false;
    FArmed = false;
    FPresetAck.reset();
    FLateAck.reset();
    FPreset = PresetKind::None;
    FPresetValue = 0;
    FMoneyLow = 0;
    FClearedPending = false;
    FPrefaceSeen = false;
    FCounterHigh.fill(-1);
    FTotalsCounter = 0;
    ++FEpoch;
    // A delivery still waiting for confirmation is reported afresh, starting again with the final
    // figure under the running code.
    if (FPhase == Phase::Finished) {
        FFinalReported = false;
    }
    // A nozzle that is still up identifies itself again, unless an unconfirmed delivery has to be
    // reported first.
    FIdentifyPending = FLifted != 0 && FPhase == Phase::None;
}

// The order of the checks is the priority of the reports: late acknowledgement, totals, delivery
// volume, cleared, armed, lifted nozzle, then authorised or idle. Each early return leaves the
// lower ones pending for a later poll.
Answer Dispenser::PollAnswer(Clock::time_point now) {
    Advance(now);
    const uint8_t d1 = AddressCharacter(FAddress);
    Answer answer;
    answer.Epoch = FEpoch;
    if (FLateAck) {
        answer.Frame = *FLateAck;
        // Dropped here and not in Commit: the answer keeps OneShot::None, so Rearm cannot bring it
        // back.
        FLateAck.reset();
        return answer;
    }
    if (FTotalsCounter != 0) {
        // The high half repeats until it is committed, then the low half does. Both are cut from
        // the FTotalsValue stored when the request came.
        answer.Frame = TotalizerAnswer(FAddress, FTotalsCounter, !FTotalsHighSent, FTotalsValue);
        answer.Consumes = FTotalsHighSent ? OneShot::TotalsLow : OneShot::TotalsHigh;
        answer.Counter = FTotalsCounter;
        return answer;
    }
    if (FPhase == Phase::Running || FPhase == Phase::Finished) {
        const bool finished = FPhase == Phase::Finished;
        answer.CarriesVolume = true;
        answer.FinalVolume = finished;
        answer.Volume = FVolume;
        answer.Delivery = FDeliveriesBegun;
        // The first answer after the end still carries the running code, with the final
        // figure; 0xF0 follows from then on.
        answer.Frame = VolumeAnswer(FAddress, finished && FFinalReported, FVolume);
        // Until this answer is committed, further polls repeat the final figure under the running
        // code.
        if (finished && !FFinalReported) {
            answer.Consumes = OneShot::FinalVolume;
        }
        return answer;
    }
    if (FClearedPending) {
        answer.Frame = BuildAnswer(d1, kCleared, 0, 0);
        answer.Consumes = OneShot::Cleared;
        return answer;
    }
    if (FArmed) {
        answer.Frame = BuildAnswer(d1, kAuthorised, 0, 0);
        return answer;
    }
    if (FLifted != 0) {
        if (FIdentifyPending) {
            answer.Frame = BuildAnswer(d1, kIdentification, 0, NozzleCharacter(FLifted));
            answer.Consumes = OneShot::Identification;
        } else {
            answer.Frame = BuildAnswer(d1, kLifted, 0, 0);
        }
        return answer;
    }
    answer.Frame = BuildAnswer(d1, FAuthorised ? kAuthorised : kIdle, 0, 0);
    return answer;
}

// Of several answers made in the same epoch only the first can be committed, because the epoch
// moves on even for an answer that consumes nothing.
bool Dispenser::Commit(const Answer& answer) noexcept {
    if (answer.Epoch != FEpoch) {
        return false;  // the state moved on while the answer was on its way
    }
    switch (answer.Consumes) {
        case OneShot::None:
            break;
        case OneShot::Identification:
            FIdentifyPending = false;
            break;
        case OneShot::FinalVolume:
            if (FPhase == Phase::Finished) {
                FFinalReported = true;
            }
            break;
        case OneShot::Cleared:
            FClearedPending = false;
            break;
        case OneShot::TotalsHigh:
            if (FTotalsCounter != 0) {
                FTotalsHighSent = true;
            }
            break;
        case OneShot::TotalsLow:
            FTotalsCounter = 0;
            break;
    }
    ++FEpoch;
    return true;
}

void Dispenser::Rearm(const Answer& answer) noexcept {
    // An answer made at epoch 7 leaves 8 after its Commit, so Rearm acts only while the epoch is
    // still 8. Any other value means another report has moved since.
    if (answer.Consumes == OneShot::None || FEpoch != answer.Epoch + 1U) {
        return;
    }
    switch (answer.Consumes) {
        case OneShot::None:
            break;
        case OneShot::Identification:
            FIdentifyPending = FLifted != 0;
            break;
        case OneShot::FinalVolume:
            FFinalReported = false;
            break;
        case OneShot::Cleared:
            FClearedPending = true;
            break;
        case OneShot::TotalsHigh:
            FTotalsHighSent = false;
            break;
        case OneShot::TotalsLow:
            // Commit zeroed the counter, so it comes back from the answer. FTotalsValue was left
            // alone, and marking the high half as sent makes the next poll repeat just the low
            // half.
            FTotalsCounter = answer.Counter;
            FTotalsHighSent = true;
            break;
    }
    ++FEpoch;
}

Answer Dispenser::Handle(const Request& request, Clock::time_point now) {
    Advance(now);
    // The flag is taken and cleared on every request, polls included, so a price value counts only
    // when it directly follows its preface.
    const bool prefaceSeen = std::exchange(FPrefaceSeen, false);
    if (request.Kind == RequestKind::Poll) {
        return PollAnswer(now);
    }
    Apply(request, now, prefaceSeen);
    Answer ack;
    ack.Frame = BuildAnswer(request.Data[0], request.Data[1], request.Data[2], request.Data[3]);
    // Read after Apply, which may have moved the epoch; an earlier reading would make Commit
    // refuse this acknowledgement.
    ack.Epoch = FEpoch;
    // MoneyWhole is left out, so after a two-frame money preset the saved acknowledgement is still
    // that of the first frame.
    if (request.Kind == RequestKind::VolumePreset || request.Kind == RequestKind::MoneyPreset) {
        FPresetAck = ack.Frame;
    }
    return ack;
}

void Dispenser::Apply(const Request& request, Clock::time_point now, bool prefaceSeen) {
    switch (request.Kind) {
        case RequestKind::Ignore:
        case RequestKind::Poll:
            break;
        case RequestKind::Init:
            Reset(now, "init");
            Event("init");
            break;
        case RequestKind::Confirm:
            Confirm(request.Mask);
            break;
        case RequestKind::Start:
            Start(now);
            break;
        case RequestKind::Stop:
            Stop(now);
            break;
        case RequestKind::VolumePreset:
        case RequestKind::MoneyPreset:
        case RequestKind::MoneyWhole:
            Preset(request);
            // A money preset takes two frames, so the reset waits for the second one. The fault is
            // cleared first and therefore strikes once.
            if (request.Kind != RequestKind::MoneyPreset &&
                FPresetFault == PresetFault::ResetAfterPreset) {
                FPresetFault = PresetFault::None;
                Reset(now, "reset after the preset");
                Event("reset after the preset");
            }
            break;
        case RequestKind::PricePreface:
            FPrefaceSeen = true;
            break;
        case RequestKind::PriceValue:
            SetPrice(request, prefaceSeen);
            break;
        case RequestKind::CounterHigh:
            // The array accesses here and in the helpers subtract 1 without a check, so Index must
            // already be in range and never 0.
            FCounterHigh[request.Index - 1U] = static_cast<int32_t>(request.Value);
            break;
        case RequestKind::CounterLow:
            ProgramCounter(request);
            break;
        case RequestKind::Totals:
            FTotalsCounter = request.Index;
            FTotalsHighSent = false;
            // The total is frozen here so that both halves belong to one figure even if a delivery
            // ends between the two polls. A delivery still running is not in it, because Finish
            // adds its volume.
            FTotalsValue = FTotalizers[request.Index - 1U];
            ++FEpoch;
            break;
    }
}

void Dispenser::Confirm(unsigned mask) {
    // Nozzle n is bit n - 1, so nozzle 3 needs mask bit 4. A mask without the delivery's nozzle
    // leaves the delivery waiting.
    const bool covered = mask == kAllNozzlesMask ||
                         (FDeliveryNozzle >= 1 && (mask & (1U << (FDeliveryNozzle - 1U))) != 0);
    if (FPhase == Phase::Finished && covered) {
        FPhase = Phase::None;
        FClearedPending = true;
        ++FEpoch;
        Event("delivery confirmed");
        // Returning here means that the confirmation closing a delivery does not also arm the
        // lifted nozzle; that takes another one.
        return;
    }
    // The all-nozzles mask (a price change's, a close's) names no nozzle to arm.
    const bool coversLifted =
        FLifted != 0 && mask != kAllNozzlesMask && (mask & (1U << (FLifted - 1U))) != 0;
    if (FQuirks[static_cast<std::size_t>(Quirk::ArmsOnConfirmation)] && FPhase == Phase::None &&
        coversLifted && !FArmed) {
        FArmed = true;
        FIdentifyPending = false;
        ++FEpoch;
        Event("armed by the confirmation of nozzle " + std::to_string(FLifted));
    }
}

void Dispenser::Start(Clock::time_point now) {
    if (FPhase == Phase::Running) {
        return;
    }
    if (FPhase == Phase::Finished) {
        Event("start refused: the last delivery is not confirmed");
        return;
    }
    // Unlike the reset fault, this one is not cleared after use and strikes at each start that has
    // a preset.
    if (FPresetFault == PresetFault::ForgetAtStart && FPreset != PresetKind::None) {
        FPreset = PresetKind::None;
        FPresetValue = 0;
        Event("preset forgotten at the start");
    }
    FAuthorised = true;
    Event("authorised");
    if (FQuirks[static_cast<std::size_t>(Quirk::LatePresetAck)] && FPresetAck) {
        FLateAck = FPresetAck;
    }
    FPresetAck.reset();
    // With no nozzle up the authorisation just stays set, and LiftNozzle begins the delivery
    // later.
    if (FLifted != 0) {
        Begin(now);
    }
}

void Dispenser::Stop(Clock::time_point now) {
    if (FPhase == Phase::Running) {
        Finish(now, "stop command");
    } else if (FAuthorised || FArmed) {
        FAuthorised = false;
        FArmed = false;
        FPreset = PresetKind::None;
        FPresetValue = 0;
        Event("authorisation cancelled");
    }
}

void Dispenser::Preset(const Request& request) {
    if (FPhase == Phase::Running) {
        return;  // a running delivery keeps its limit
    }
    FPreset = request.Kind == RequestKind::VolumePreset ? PresetKind::Volume : PresetKind::Money;
    if (request.Kind == RequestKind::MoneyWhole) {
        // The first frame supplies the last two digits and this one the rest: after a first frame
        // of 1250, a whole part of 12 gives 12 * 100 + 50 = 1250.
        FPresetValue = request.Value * 100U + FMoneyLow % 100U;
    } else {
        FPresetValue = request.Value;
    }
    if (request.Kind == RequestKind::MoneyPreset) {
        FMoneyLow = request.Value;
    }
    Event((FPreset == PresetKind::Volume ? "volume preset " : "money preset ") +
          Hundredths(FPresetValue) + (FPreset == PresetKind::Volume ? " l" : ""));
}

void Dispenser::SetPrice(const Request& request, bool prefaceSeen) {
    if (!prefaceSeen) {
        Event("price value without its preface ignored");
        return;
    }
    FPrices[request.Index - 1U] = request.Value;
    Event("price of grade " + std::to_string(request.Index) + " set to " +
          Hundredths(request.Value));
}

void Dispenser::ProgramCounter(const Request& request) {
    int32_t& high = FCounterHigh[request.Index - 1U];
    uint32_t& total = FTotalizers[request.Index - 1U];
    // Without a pending high half the present one is kept: total 1234567 programmed with 89
    // becomes 1230089. With a high half of 200 pending it becomes 2000089.
    const uint32_t highDigits = high >= 0 ? static_cast<uint32_t>(high) : (total / 10000U) % 10000U;
    total = highDigits * 10000U + request.Value;
    high = -1;
    Event("counter " + std::to_string(request.Index) + " programmed to " + std::to_string(total));
}

bool Dispenser::LiftNozzle(unsigned nozzle, Clock::time_point now) {
    if (nozzle < 1 || nozzle > kNozzles || FLifted != 0) {
        return false;
    }
    Advance(now);
    FLifted = nozzle;
    Event("nozzle " + std::to_string(nozzle) + " lifted");
    if (FAuthorised && FPhase == Phase::None) {
        Begin(now);
    } else {
        // Behind an unconfirmed delivery the identification stays pending, since PollAnswer gives
        // the volume first.
        FIdentifyPending = true;
        ++FEpoch;
    }
    return true;
}

bool Dispenser::HangUp(Clock::time_point now) {
    if (FLifted == 0) {
        return false;
    }
    // Advancing first lets a delivery that had already reached its limit end for that reason
    // rather than for the hang-up.
    Advance(now);
    if (FPhase == Phase::Running) {
        Finish(now, "nozzle hung up");
    }
    Event("nozzle " + std::to_string(FLifted) + " hung up");
    FLifted = 0;
    FArmed = false;
    FIdentifyPending = false;
    ++FEpoch;
    return true;
}

void Dispenser::PowerCycle(Clock::time_point now) {
    Reset(now, "power cycle");
    Event("power cycled");
}

// A totals answer already pending keeps its old figure, because it reads FTotalsValue.
void Dispenser::SetTotalizer(unsigned counter, uint32_t value) noexcept {
    if (counter >= 1 && counter <= kCounters) {
        FTotalizers[counter - 1] = value % kTotalizerModulus;
    }
}

// Does not move time forward: the volume is that of the last Advance. After a confirmation the
// nozzle, volume and money of the last delivery stay visible until the next one begins.
DispenserSnapshot Dispenser::Snapshot() const {
    DispenserSnapshot snapshot;
    snapshot.Address = FAddress;
    switch (FPhase) {
        case Phase::Running:
            snapshot.State = DispenserState::Delivering;
            break;
        case Phase::Finished:
            snapshot.State = DispenserState::AwaitingConfirmation;
            break;
        case Phase::None:
            snapshot.State = FAuthorised || FArmed ? DispenserState::Authorised
                             : FLifted != 0        ? DispenserState::NozzleLifted
                                                   : DispenserState::Idle;
            break;
    }
    snapshot.LiftedNozzle = FLifted;
    snapshot.DeliveryNozzle = FDeliveryNozzle;
    snapshot.Preset = FPreset;
    snapshot.PresetValue = FPresetValue;
    snapshot.Volume = FVolume;
    snapshot.Money = MoneyOf(FVolume);
    snapshot.DeliveryPrice = FDeliveryPrice;
    snapshot.Prices = FPrices;
    snapshot.Totalizers = FTotalizers;
    snapshot.Deliveries = FDeliveries;
    return snapshot;
}

}  // namespace trivex::sim
