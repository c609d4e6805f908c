// One simulated dispenser (private to the simulator): the state machine behind the answers, driven
// by requests, customer actions and the passing of time (always given explicitly, so that the model
// is deterministic under test). Not thread-safe; the Simulator serialises every call. The behaviour
// is described in simulator/simulator.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/frame.h"
#include "simulator/request.h"
#include "simulator/snapshot.h"

namespace trivex::sim {

using Clock = std::chrono::steady_clock;

// What a poll answer consumed: a report the dispenser gives once and must give again when
// the answer did not reach the host.
enum class OneShot : uint8_t { None, Identification, FinalVolume, Cleared, TotalsHigh, TotalsLow };

struct Answer {
    link::TFrame Frame{};
    OneShot Consumes = OneShot::None;
    bool CarriesVolume = false;  // a 0xE0/0xF0 answer
    bool FinalVolume = false;    // 0xF0, or the last 0xE0 of a delivery
    uint32_t Volume = 0;
    uint64_t Epoch = 0;     // the dispenser's report epoch when the answer was made
    uint64_t Delivery = 0;  // with a volume: the delivery it belongs to (1 the first begun)
    unsigned Counter = 0;   // with a totals half: the counter it reads
};

class Dispenser {
public:
    // flowPerSecond: hundredths of a litre per second of the simulator's clock, already
    // multiplied by the time scale.
    Dispenser(unsigned address, double flowPerSecond) noexcept;

    [[nodiscard]] unsigned Address() const noexcept { return FAddress; }

    // Applies a request addressed to this dispenser (Kind != Ignore) and returns the
    // answer. A poll's one-shot report stays pending until Commit(answer) is called.
    Answer Handle(const Request& request, Clock::time_point now);
    // Marks the one-shot report of an answer as delivered; false (doing nothing) when the
    // state moved on since the answer was made.
    bool Commit(const Answer& answer) noexcept;
    // Takes back a Commit that returned true, when the answer did not go out after all (the
    // line went down), unless anything changed since.
    void Rearm(const Answer& answer) noexcept;
    // Moves a running delivery forward to now (ends it at its limit).
    void Advance(Clock::time_point now);
    // A delivery is running: only then does time alone change the dispenser.
    [[nodiscard]] bool Running() const noexcept { return FPhase == Phase::Running; }

    // Customer and dispenser actions. They return false when the action is not possible
    // in the current state (LiftNozzle: a nozzle is already up; HangUp: none is up).
    bool LiftNozzle(unsigned nozzle, Clock::time_point now);
    bool HangUp(Clock::time_point now);
    void PowerCycle(Clock::time_point now);
    void SetTotalizer(unsigned counter, uint32_t value) noexcept;
    void SetPresetFault(PresetFault fault) noexcept { FPresetFault = fault; }
    void SetQuirk(Quirk quirk, bool on) noexcept;
    // False for a start the dispenser does not hear (DeafToStart): it sends no answer.
    [[nodiscard]] bool Hears(const Request& request) noexcept;

    [[nodiscard]] DispenserSnapshot Snapshot() const;
    // Events since the last call (for the simulator's event output), oldest first.
    std::vector<std::string> TakeEvents();

private:
    enum class Phase : uint8_t { None, Running, Finished };

    void Reset(Clock::time_point now, const char* why);
    void Begin(Clock::time_point now);
    void Finish(Clock::time_point now, const char* why);
    [[nodiscard]] uint32_t MoneyOf(uint32_t volume) const noexcept;
    [[nodiscard]] uint32_t LimitOfPreset() const noexcept;
    [[nodiscard]] Answer PollAnswer(Clock::time_point now);
    // The effect of every request but a poll.
    void Apply(const Request& request, Clock::time_point now, bool prefaceSeen);
    void Confirm(unsigned mask);
    void Start(Clock::time_point now);
    void Stop(Clock::time_point now);
    void Preset(const Request& request);
    void SetPrice(const Request& request, bool prefaceSeen);
    void ProgramCounter(const Request& request);
    void Event(std::string text);

    unsigned FAddress;
    double FFlowPerSecond;

    unsigned FLifted = 0;
    bool FIdentifyPending = false;
    bool FAuthorised = false;
    PresetKind FPreset = PresetKind::None;
    uint32_t FPresetValue = 0;
    uint32_t FMoneyLow = 0;  // the money preset's first frame, for its second frame
    PresetFault FPresetFault = PresetFault::None;
    std::array<bool, kQuirks> FQuirks{};
    bool FArmed = false;  // armed by a confirmation (ArmsOnConfirmation), waiting for the start
    std::optional<link::TFrame> FPresetAck;  // the last preset frame's acknowledgement
    std::optional<link::TFrame> FLateAck;    // due as the answer to the next poll

    Phase FPhase = Phase::None;
    bool FFinalReported = false;
    bool FClearedPending = false;
    unsigned FDeliveryNozzle = 0;
    uint32_t FDeliveryPrice = 0;
    uint32_t FLimit = 0;
    uint32_t FVolume = 0;
    Clock::time_point FStarted{};

    std::array<uint32_t, kNozzles> FPrices{};
    std::array<uint32_t, kCounters> FTotalizers{};
    unsigned FDeliveries = 0;
    uint64_t FDeliveriesBegun = 0;

    bool FPrefaceSeen = false;
    std::array<int32_t, kCounters> FCounterHigh{-1, -1, -1, -1};  // -1: no high half pending
    unsigned FTotalsCounter = 0;                                  // 0: no totals answers pending
    bool FTotalsHighSent = false;
    uint32_t FTotalsValue = 0;

    // Advances whenever a pending report is armed, given or dropped, so that a Commit of an
    // answer made before such a change does nothing.
    uint64_t FEpoch = 0;

    std::vector<std::string> FEvents;
};

}  // namespace trivex::sim
