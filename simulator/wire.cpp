/*
 * Works out when characters cross a simulated serial line and waits for those moments. Received
 * bytes pass through the frame reassembler and leave as frames stamped with an arrival time; that
 * stamp, the line speed and the answer's shape give one absolute due time per byte, and the sleep
 * waits for such a time. Only the receiver keeps state between calls.
 */
#include "simulator/wire.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace trivex::sim {
namespace {

// Below this much time left, the sleep stops waiting on the wake-up descriptor (whose
// timeout counts in whole milliseconds) and sleeps to the deadline itself.
constexpr auto kFinalStretch = std::chrono::milliseconds(2);
// Caps a single wait, so the cut condition and the clock are looked at again at least about once a
// second even without a wake-up.
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

}  // namespace

std::chrono::nanoseconds CharacterTimes(uint64_t count, unsigned baud) noexcept {
    const uint64_t bitsPerSecond = std::max(1U, baud);
    const uint64_t bits = count * kBitsPerCharacter;
    // Splitting off whole seconds keeps the nanosecond product within 64 bits, as the rest is
    // below the baud rate. Eight characters at 2400 baud are 80 bits: 0 whole seconds, rest 80,
    // 33,333,333 ns.
    const uint64_t whole = bits / bitsPerSecond;
    const uint64_t rest = bits % bitsPerSecond;
    return std::chrono::seconds(whole) +
           std::chrono::nanoseconds(rest * 1'000'000'000U / bitsPerSecond);
}

std::vector<Clock::time_point> AnswerSchedule(const WireTiming& timing,
                                              Clock::time_point firstRequestByte,
                                              Clock::time_point now, const AnswerShape& shape) {
    constexpr uint64_t kRequestLength = 8;
    Clock::time_point start = now;
    if (timing.Enabled) {
        const auto requestEnd = firstRequestByte + CharacterTimes(kRequestLength, timing.Baud);
        start = std::max(requestEnd, now) + timing.Turnaround;
    }
    start += shape.Delay;
    std::vector<Clock::time_point> due;
    due.reserve(shape.Bytes);
    for (std::size_t i = 0; i < shape.Bytes; ++i) {
        auto at = start;
        if (timing.Enabled) {
            at += CharacterTimes(i + 1, timing.Baud);
        }
        if (i >= shape.SplitAt) {
            at += shape.SplitGap;
        }
        due.push_back(at);
    }
    return due;
}

std::vector<TimedFrame> RequestReceiver::Feed(std::span<const uint8_t> bytes,
                                              Clock::time_point now) {
    // Must be read before the reassembler is fed, which changes the pending count.
    const Clock::time_point firstByte = FFrames.Pending() > 0 ? FPendingSince : now;
    const std::vector<link::TFrame> frames = FFrames.Feed(bytes);
    // More bytes pending than this read brought means some are older: 3 held plus 2 read gives 5 >
    // 2, and the earlier moment stays.
    if (FFrames.Pending() <= bytes.size()) {
        FPendingSince = now;  // what is held now began in this read
    }
    std::vector<TimedFrame> timed;
    timed.reserve(frames.size());
    for (const link::TFrame& frame : frames) {
        timed.push_back(TimedFrame{frame, firstByte});
    }
    return timed;
}

bool SleepUntil(Clock::time_point deadline, int wakeFd, const std::function<bool()>& cut) {
    while (true) {
        if (cut && cut()) {
            return false;
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return true;
        }
        // The added millisecond keeps the rounded wait at 1 ms or more, so the loop does not spin
        // on zero timeouts: 2.5 ms left gives 1.5, rounded to 1.
        if (left > kFinalStretch) {
            // Whole milliseconds, rounded down, so that this wait never passes the deadline.
            const auto wait =
                std::chrono::floor<std::chrono::milliseconds>(std::min<Clock::duration>(
                    left - kFinalStretch + std::chrono::milliseconds(1), kLongestWait));
            pollfd wake{wakeFd, POLLIN, 0};
            ::poll(&wake, wakeFd >= 0 ? 1 : 0, static_cast<int>(wait.count()));
            // Wake-up, timeout and signal are treated alike: the loop checks again.
            continue;
        }
        // steady_clock is CLOCK_MONOTONIC on Linux (libstdc++ and libc++ alike).
        const auto since =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
        timespec at{};
        at.tv_sec = static_cast<time_t>(since.count() / 1'000'000'000);
        at.tv_nsec = static_cast<long>(since.count() % 1'000'000'000);
        // The deadline is absolute, so restarting after a signal does not lengthen the sleep.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        return true;
    }
}

}  // namespace trivex::sim
