// What the simulator's public interface shows of a dispenser: its state, its figures and
// the limits those figures live in. Shared by simulator.h and the simulator's own model.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace trivex::sim {

inline constexpr unsigned kMaxAddress = 32;    // addresses 1..32, address character 0x31..0x50
inline constexpr unsigned kNozzles = 5;        // nozzles (and grades) 1..5
inline constexpr unsigned kCounters = 4;       // totalizers 1..4; nozzle k uses counter k
inline constexpr uint32_t kMaxVolume = 99999;  // hundredths of a litre on 5 digits
inline constexpr uint32_t kTotalizerModulus = 100000000;  // totalizers wrap at 8 digits

enum class DispenserState : uint8_t {
    Idle,                  // nozzles hung up, not authorised
    NozzleLifted,          // a nozzle is up, waiting for authorisation
    Authorised,            // started, waiting for the nozzle
    Delivering,            // fuel flows
    AwaitingConfirmation,  // the delivery ended, the host has not confirmed it
};

enum class PresetKind : uint8_t { None, Volume, Money };

// A dispenser that does not keep its preset (for testing the host's checks):
//  - ResetAfterPreset: the next preset (its last frame) is acknowledged, and then the
//    dispenser resets as in a power cycle; once;
//  - ForgetAtStart: every start drops the preset first, and the delivery runs to the
//    display limit; until the fault is set to None.
enum class PresetFault : uint8_t { None, ResetAfterPreset, ForgetAtStart };

// Ways in which real dispensers differ, each on or off per dispenser (all off at first):
//  - ArmsOnConfirmation: a nozzle confirmation that names the lifted nozzle (its own bit,
//    not the all-nozzles mask), with no delivery to confirm, arms the dispenser: it answers 0x7B
//    until the start begins the delivery (or a stop, a hang-up, an init disarms it). Off: only the
//    start authorises.
//  - LatePresetAck: the acknowledgement of the last preset frame (0xE0+digit for a volume,
//    0xF0+digit for a money preset: the frame repeated) is sent again as the answer to the
//    first poll after the start, which is answered with it instead of its status.
//  - CounterRestart: the counter of the nozzle of the next delivery restarts from 0 when
//    that delivery begins; once (the quirk turns itself off).
//  - DeafToStart: start commands go unheard (no answer, no effect) until turned off.
enum class Quirk : uint8_t { ArmsOnConfirmation, LatePresetAck, CounterRestart, DeafToStart };
inline constexpr std::size_t kQuirks = 4;

// What a dispenser shows; the figures are hundredths (of a litre, of a money unit).
struct DispenserSnapshot {
    unsigned Address = 0;
    DispenserState State = DispenserState::Idle;
    unsigned LiftedNozzle = 0;    // 0: all nozzles hung up
    unsigned DeliveryNozzle = 0;  // nozzle of the running or last delivery, 0: none yet
    PresetKind Preset = PresetKind::None;
    uint32_t PresetValue = 0;                 // volume or money hundredths, as the preset kind says
    uint32_t Volume = 0;                      // volume of the running or last delivery
    uint32_t Money = 0;                       // its money: floor((price * volume + 50) / 100)
    uint32_t DeliveryPrice = 0;               // the price the delivery is priced with
    std::array<uint32_t, kNozzles> Prices{};  // per grade 1..5 (index grade - 1)
    std::array<uint32_t, kCounters> Totalizers{};  // per counter 1..4 (index counter - 1)
    unsigned Deliveries = 0;                       // deliveries ended since the simulator started
};

// The state's name in lower case ("idle", "nozzle lifted", ...); never null.
[[nodiscard]] const char* StateName(DispenserState state) noexcept;

}  // namespace trivex::sim
