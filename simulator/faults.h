// Fault injection (private to the simulator): which fault, if any, spoils the next answer,
// and what each fault makes of the bytes that go on the wire. The shaping is a pure function
// of the answer, the fault, the settings and the dice, apart from any I/O, so that every
// fault's bytes can be checked directly. Not thread-safe; the Simulator holds its lock.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "link/frame.h"
#include "simulator/simulator.h"
#include "simulator/wire.h"

namespace trivex::sim {

inline constexpr unsigned kMaxNoiseBytes = 64;

[[nodiscard]] bool ValidRate(double rate) noexcept;

// The per-answer fault rates (starting from the settings'), the queue of one-shot faults and
// the dice both are drawn with.
class FaultDice {
public:
    explicit FaultDice(const FaultSettings& settings)
        : FRates(settings.Rates), FDice(settings.Seed) {}

    // False (changing nothing) for a kind that is not a FaultKind or a rate outside 0..1.
    bool SetRate(FaultKind kind, double rate);
    // Ignores a kind that is not a FaultKind.
    void Once(FaultKind kind);
    // The next answer's fault: a queued one-shot first, otherwise each kind's die in turn.
    [[nodiscard]] std::optional<FaultKind> Next();
    [[nodiscard]] bool RatesValid() const;
    [[nodiscard]] std::mt19937_64& Dice() noexcept { return FDice; }

private:
    std::array<double, kFaultKinds> FRates;
    std::deque<FaultKind> FOnce;
    std::mt19937_64 FDice;
};

// What goes on the wire for one answer.
struct WireAnswer {
    std::vector<uint8_t> Bytes;  // in order: an echo, noise, the answer (perhaps spoiled), a copy
    AnswerShape Shape;           // when they go (Shape.Bytes == Bytes.size())
    bool Sent = true;            // the dispenser put its own answer on the wire
    bool Whole = true;           // ... and the host receives it whole and well-formed
    bool Disconnects = false;    // nothing is sent: the line goes away for DownTime
};

// The bytes and timing of `answer` (made for `request`) under `fault`.
[[nodiscard]] WireAnswer ShapeAnswer(const link::TFrame& request, const link::TFrame& answer,
                                     std::optional<FaultKind> fault, const FaultSettings& settings,
                                     std::mt19937_64& dice);

}  // namespace trivex::sim
