// The port the service hands the driver: the project's serial port, with one rule added.
// The driver's channel init (at OpenChannel, and whenever the port re-initialises a line
// that came back) resets dispensers 1 and 2, which would end a delivery that is running
// there. So an init frame for an address that has an open sale in the journal is not sent:
// the transfer reports success without touching the line, and the skip is counted and
// reported to the line's owner. Nor is one sent to an address the line has no dispenser
// at (it would only wait out the port's timeouts and make the open fail); that skip is
// silent.
//
// A second rule keeps a stop from waiting behind a poll. The driver pauses before every frame;
// a stop queued while the line's owner is in that pause before a status poll would otherwise
// wait for the pause and the whole poll exchange. While the owner says it is polling and a
// stop waits, the poll's frame is not sent: the transfer fails at once with kPollYielded and
// the owner runs the stop next. The serial port makes that decision under the line's lock,
// right before the poll would be written (SerialPort::kYieldable), so a stop queued at any
// moment before then overtakes the poll. Only a plain status poll yields (never a command,
// nor the polls of a totals read), and an unsent poll changes nothing on the line.
//
// A stop that came during the driver's pause before the poll does not wait for a pause of
// its own as well: the line has just been quiet for a whole pause, so where the poll would
// have gone the stop's frame goes, for the address the owner says runs next (SetStopAhead).
// The owner then makes its stop through the driver as ever; its pause over, that transfer
// (the same frame, the very next on the channel) is answered from the exchange already made
// instead of going out twice. Any other transfer drops what was sent ahead, and a stop ahead
// that failed is made again by the driver's own transfer.
//
// A third rule keeps an idle answer from waiting for the port's echo check: a status poll of
// an address without an open sale goes with SerialPort::kEchoCheckMayFollow, so that the
// answer of a dispenser that has just turned idle (byte for byte its poll) is handed over at
// once and the echo probe goes before the line's next request. A dispenser with an open sale
// gets no such answer before the check: the end of its sale reads it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/frame.h"
#include "serial/serial_port.h"
#include "trivex/trivex.h"

namespace trivex::station {

// Final and destroyed as itself: the port interface keeps its destructor protected.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
class GuardedPort final : public TChannelPort {
public:
    explicit GuardedPort(serial::SerialPort& port) : FPort(port) {}

    // Addresses (bit a-1) whose init must not be sent on the channel: those with an open
    // sale (reported), those with no dispenser (silent). Any thread.
    void SetGuarded(uint32_t channel, uint32_t addressMask) noexcept;
    void SetAbsent(uint32_t channel, uint32_t addressMask) noexcept;
    // Called on the transferring thread when an init is skipped.
    void SetOnSkippedInit(std::function<void(uint32_t channel, unsigned address)> onSkipped);
    [[nodiscard]] uint64_t SkippedInits() const noexcept { return FSkipped.load(); }

    // Prometheus text: trivex_exchange_seconds{line}, the time of each exchange the driver
    // made through the port (request out, answer in, the port's retries included), for the
    // channels given.
    static constexpr std::size_t kExchangeBuckets = 10;
    [[nodiscard]] std::string ExchangeMetrics(const std::vector<uint32_t>& channels) const;

    // The result of a status poll that was not sent because a stop waits.
    static constexpr int32_t kPollYielded = 100;
    // The channel's owner is in a status poll of its own (true) or no longer (false).
    void SetPolling(uint32_t channel, bool polling) noexcept;
    // A stop waits for the channel's line (true), or none does any more (false). Any thread.
    void SetStopWaiting(uint32_t channel, bool waiting) noexcept;
    // True once after a poll on the channel yielded to a stop.
    [[nodiscard]] bool TakeYielded(uint32_t channel) noexcept;
    // Asked on the channel's transferring thread when a poll has yielded: the address of the
    // stop that runs next on the channel, if its frame may go at once, else 0. Set before the
    // lines start.
    void SetStopAhead(std::function<unsigned(uint32_t channel)> next);

    int32_t GetLastResult(uint32_t channel) override;
    void SetAnswerError(uint32_t channel, uint32_t error) override;
    void SetAnswerStatus(uint32_t channel, uint32_t status) override;
    uint8_t QueryLinkMode(uint32_t channel) override;
    int32_t Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                     uint8_t* answer, uint32_t answerLength, uint32_t flags) override;
    void Configure(uint32_t channel, uint32_t settings, uint32_t speed) override;
    void SetAnswerCheck(uint32_t channel, TAnswerCheck check) override;
    void SetInitHandler(uint32_t channel, TInitHandler handler) override;

private:
    // The port's transfer, its time counted in the channel's histogram.
    int32_t TimedTransfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                          uint8_t* answer, uint32_t answerLength, uint32_t flags);
    // In a yielded poll's place: the stop the owner runs next, if it says so.
    void SendStopAhead(uint32_t channel);
    // The driver's transfer of a stop already made ahead: its answer and result (true), or
    // false when it must go out. Drops what was sent ahead either way.
    bool AnsweredAhead(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                       uint8_t* answer, uint32_t answerLength, int32_t& result);

    serial::SerialPort& FPort;
    std::array<std::atomic<uint32_t>, 33> FGuarded{};
    std::array<std::atomic<uint32_t>, 33> FAbsent{};
    std::array<std::atomic<bool>, 33> FPolling{};
    std::array<std::atomic<bool>, 33> FStopWaiting{};
    std::array<std::atomic<bool>, 33> FYielded{};
    std::function<void(uint32_t, unsigned)> FOnSkipped;
    std::function<unsigned(uint32_t)> FStopAhead;
    // Per channel, touched only on its transferring thread: a stop made in a poll's place.
    struct SentAhead {
        bool Valid = false;
        link::TFrame Request{};
        link::TFrame Answer{};
    };
    std::array<SentAhead, 33> FAhead{};
    std::atomic<uint64_t> FSkipped{0};
    // Per channel: the histogram's buckets (the last +Inf), the count and the sum in
    // nanoseconds.
    struct Latency {
        std::array<std::atomic<uint64_t>, kExchangeBuckets + 1> Buckets{};
        std::atomic<uint64_t> Count{0};
        std::atomic<uint64_t> SumNanoseconds{0};
    };
    std::array<Latency, 33> FLatency{};
};

}  // namespace trivex::station
