// Timing of the simulated wire: how long characters take at a line speed, when each byte of
// an answer is handed to the line, and a sleep to an absolute deadline that a wake-up cuts
// short. The schedule is a pure function, so that it can be checked to the nanosecond.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "link/frame.h"
#include "simulator/request.h"

namespace trivex::sim {

using Clock = std::chrono::steady_clock;

// Bits of one character on the line (start bit, 8 data bits, stop bit).
inline constexpr unsigned kBitsPerCharacter = 10;

// The time `count` characters take on the wire at `baud` bits per second (baud > 0; 0 is
// taken as 1), rounded down to the nanosecond. Computed from the total, so that n
// characters are never shorter than n times one character rounded down.
[[nodiscard]] std::chrono::nanoseconds CharacterTimes(uint64_t count, unsigned baud) noexcept;

struct WireTiming {
    bool Enabled = false;  // off: an answer goes out as soon as it is made
    unsigned Baud = 2400;
    std::chrono::nanoseconds Turnaround{0};
};

// What goes on the wire for one answer.
struct AnswerShape {
    std::size_t Bytes = 0;  // bytes handed over (an echo and extra bytes included)
    // The bytes from this index on come SplitGap later (a split answer); Bytes or more: none.
    std::size_t SplitAt = std::numeric_limits<std::size_t>::max();
    std::chrono::nanoseconds SplitGap{0};
    std::chrono::nanoseconds Delay{0};  // the whole answer this much later (a late answer)
};

// The moment each byte of the answer is handed over, in order.
// With wire timing: the request ends 8 character times after its first byte arrived (or
// at `now`, when the request was taken later than that); byte i (from 0) is handed over at
// request end + turnaround + Delay + (i + 1) character times, the moment its 10 bits have
// crossed the wire, so that an 8-byte answer ends 8 character times after the turnaround.
// Without: every byte at now + Delay. Bytes from SplitAt on are SplitGap later still.
[[nodiscard]] std::vector<Clock::time_point> AnswerSchedule(const WireTiming& timing,
                                                            Clock::time_point firstRequestByte,
                                                            Clock::time_point now,
                                                            const AnswerShape& shape);

// A request found on the line, with the moment its first byte arrived.
struct TimedFrame {
    link::TFrame Frame{};
    Clock::time_point FirstByte{};
};

// Finds the frames in what is read from the line and times them: bytes held back from an
// earlier read keep that read's moment, a frame begun in this read starts now. Not
// thread-safe.
class RequestReceiver {
public:
    std::vector<TimedFrame> Feed(std::span<const uint8_t> bytes, Clock::time_point now);
    // Bytes that were part of no well-formed frame, since construction.
    [[nodiscard]] uint64_t Dropped() const noexcept { return FFrames.Dropped(); }
    // Forgets a partial frame (the line went away).
    void Clear() noexcept { FFrames.Clear(); }

private:
    FrameReassembler FFrames;
    Clock::time_point FPendingSince{};
};

// Sleeps until `deadline` on the steady clock. While more than a couple of milliseconds
// are left it waits on `wakeFd` (readable: check `cut`), then finishes with an absolute
// clock_nanosleep, so that it wakes within the scheduler's slack of the deadline rather
// than up to a millisecond late. Returns true at the deadline (never before), false as soon
// as `cut` returns true (checked before every wait; the last stretch is not cut short).
// wakeFd may be -1 (no wake-ups: the sleep is only cut between its waits).
bool SleepUntil(Clock::time_point deadline, int wakeFd, const std::function<bool()>& cut);

}  // namespace trivex::sim
