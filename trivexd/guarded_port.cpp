/*
 * Passes the driver's frames to the serial port and answers some of them itself. Transfer looks
 * first for a stop already made in a yielded poll's place, then for an init that must not go out,
 * and only then picks the flags for the port. What does go out passes through TimedTransfer, which
 * also fills the histogram that ExchangeMetrics prints. State is kept per channel in arrays of 33
 * entries, so channels 1 to 32 are their own index and entry 0 stays unused. The masks and flags
 * are atomics because other threads may set them during a transfer; FAhead is plain and belongs to
 * the transferring thread.
 */
#include "trivexd/guarded_port.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "link/frame.h"
#include "sale/line_reader.h"

namespace trivex::station {

namespace {

// Upper bounds of the exchange histogram's buckets, in seconds.
constexpr std::array<double, 10> kBucketSeconds{0.005, 0.01, 0.025, 0.05, 0.1,
                                                0.25,  0.5,  1,     2.5,  5};
// Latency::Buckets has kExchangeBuckets + 1 entries, so a bound added here without raising that
// constant would let TimedTransfer write past the array.
static_assert(kBucketSeconds.size() == GuardedPort::kExchangeBuckets);

}  // namespace

// The mask replaces the channel's old one as a whole, so the caller passes all guarded addresses
// each time: addresses 1 and 3 give 0b101. A channel outside 1 to 32 is ignored.
void GuardedPort::SetGuarded(uint32_t channel, uint32_t addressMask) noexcept {
    if (channel >= 1 && channel < FGuarded.size()) {
        FGuarded[channel].store(addressMask);
    }
}

void GuardedPort::SetAbsent(uint32_t channel, uint32_t addressMask) noexcept {
    if (channel >= 1 && channel < FAbsent.size()) {
        FAbsent[channel].store(addressMask);
    }
}

void GuardedPort::SetOnSkippedInit(std::function<void(uint32_t, unsigned)> onSkipped) {
    FOnSkipped = std::move(onSkipped);
}

void GuardedPort::SetPolling(uint32_t channel, bool polling) noexcept {
    if (channel >= 1 && channel < FPolling.size()) {
        FPolling[channel].store(polling);
    }
}

void GuardedPort::SetStopWaiting(uint32_t channel, bool waiting) noexcept {
    if (channel >= 1 && channel < FStopWaiting.size()) {
        FStopWaiting[channel].store(waiting);
        FPort.SetUrgentWaiting(channel, waiting);
    }
}

// exchange reads and clears the flag in one step, so one yield gives one true even if two callers
// ask at once. A channel out of range gives false.
bool GuardedPort::TakeYielded(uint32_t channel) noexcept {
    return channel >= 1 && channel < FYielded.size() && FYielded[channel].exchange(false);
}

void GuardedPort::SetStopAhead(std::function<unsigned(uint32_t)> next) {
    FStopAhead = std::move(next);
}

int32_t GuardedPort::GetLastResult(uint32_t channel) { return FPort.GetLastResult(channel); }
void GuardedPort::SetAnswerError(uint32_t channel, uint32_t error) {
    FPort.SetAnswerError(channel, error);
}
void GuardedPort::SetAnswerStatus(uint32_t channel, uint32_t status) {
    FPort.SetAnswerStatus(channel, status);
}
uint8_t GuardedPort::QueryLinkMode(uint32_t channel) { return FPort.QueryLinkMode(channel); }

int32_t GuardedPort::Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                              uint8_t* answer, uint32_t answerLength, uint32_t flags) {
    // Must come before the other rules: a stop sent ahead is good for the very next transfer only,
    // so each transfer has to pass here to use it or drop it.
    if (int32_t ahead = 0;
        AnsweredAhead(channel, request, requestLength, answer, answerLength, ahead)) {
        return ahead;
    }
    if (request != nullptr && requestLength == link::kFrameLength &&
        request[0] == link::kStartInit && channel >= 1 && channel < FGuarded.size()) {
        // The address character is 0x30 plus the address: 0x33 gives address 3 and mask value 4. A
        // smaller character wraps to a high number (0x2F gives 255), which gets mask value 0,
        // matches neither mask and so is not skipped.
        const unsigned address = static_cast<uint8_t>(request[1] - 0x30U);
        const uint32_t bit = (address >= 1 && address <= 32) ? 1U << (address - 1U) : 0U;
        // Asked before the guarded mask, so an address in both masks is skipped without a count or
        // a call.
        if ((FAbsent[channel].load() & bit) != 0) {
            return 0;
        }
        if ((FGuarded[channel].load() & bit) != 0) {
            FSkipped.fetch_add(1);
            if (FOnSkipped) {
                FOnSkipped(channel, address);
            }
            return 0;
        }
    }
    const sale::RequestFrame read =
        request != nullptr && requestLength == link::kFrameLength
            ? sale::ReadRequest(std::span<const uint8_t>(request, requestLength))
            : sale::RequestFrame{};
    // The idle answer of a dispenser without an open sale is shown at once; the port's echo
    // check of it follows, before the line's next request (the answer of one with a sale
    // waits for the check: its sale's end reads that answer).
    if (read.Kind == sale::Request::Poll && read.Address >= 1 && read.Address <= 32 &&
        channel >= 1 && channel < FGuarded.size() &&
        (FGuarded[channel].load() & (1U << (read.Address - 1U))) == 0) {
        flags |= serial::SerialPort::kEchoCheckMayFollow;
    }
    const bool poll = read.Kind == sale::Request::Poll && channel >= 1 &&
                      channel < FPolling.size() && FPolling[channel].load();
    if (!poll) {
        return TimedTransfer(channel, request, requestLength, answer, answerLength, flags);
    }
    // The port looks again under the line's lock, right before the poll would be written: a
    // stop queued at any moment until then still overtakes it.
    const int32_t result = TimedTransfer(channel, request, requestLength, answer, answerLength,
                                         flags | serial::SerialPort::kYieldable);
    if (result != static_cast<int32_t>(serial::TransferResult::Yielded)) {
        return result;
    }
    FYielded[channel].store(true);
    SendStopAhead(channel);
    return kPollYielded;
}

void GuardedPort::SendStopAhead(uint32_t channel) {
    const unsigned address = FStopAhead ? FStopAhead(channel) : 0U;
    if (address < 1 || address > static_cast<unsigned>(protocol::kHighestAddress)) {
        return;
    }
    const std::array<uint8_t, protocol::kCommandLength> command{protocol::AddressCharacter(address),
                                                                protocol::kStop, 0, 0};
    // No range check is needed here: Transfer comes this far only for a channel it has checked
    // against FPolling, which is as long as FAhead.
    SentAhead& ahead = FAhead[channel];
    ahead.Request = link::BuildFrame(command.data(), command.size());
    ahead.Answer.fill(0);
    try {
        // Flags 0 leave out kYieldable, so the stop cannot itself give way to the waiting stop it
        // stands for. Only an exchange with result 0 is kept.
        ahead.Valid = TimedTransfer(channel, ahead.Request.data(), link::kFrameLength,
                                    ahead.Answer.data(), link::kFrameLength, 0) == 0;
    } catch (...) {
        ahead.Valid = false;  // the driver's own transfer of the stop meets the failure again
    }
}

bool GuardedPort::AnsweredAhead(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                                uint8_t* answer, uint32_t answerLength, int32_t& result) {
    if (channel < 1 || channel >= FAhead.size() || !FAhead[channel].Valid) {
        return false;
    }
    SentAhead& ahead = FAhead[channel];
    // Cleared before the comparison, so an exchange is handed out once at most and a mismatch
    // cannot leave it behind for a later stop.
    ahead.Valid = false;
    // The request must be the same bytes. A shorter answer buffer gets the frame's first bytes; a
    // longer one cannot be filled from one frame, so that transfer goes out.
    if (request == nullptr || requestLength != link::kFrameLength ||
        !std::equal(ahead.Request.begin(), ahead.Request.end(), request) ||
        answerLength > link::kFrameLength || (answer == nullptr && answerLength > 0)) {
        return false;
    }
    std::copy_n(ahead.Answer.begin(), answerLength, answer);
    result = 0;
    return true;
}

int32_t GuardedPort::TimedTransfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                                   uint8_t* answer, uint32_t answerLength, uint32_t flags) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t result =
        FPort.Transfer(channel, request, requestLength, answer, answerLength, flags);
    // A poll that gave way to a stop was never an exchange.
    if (channel >= 1 && channel < FLatency.size() &&
        result != static_cast<int32_t>(serial::TransferResult::Yielded)) {
        const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
        Latency& latency = FLatency[channel];
        std::size_t bucket = 0;
        // Stops at the first bound that is not exceeded, so a time equal to a bound counts under
        // it, as "le" asks. 30 ms passes 5, 10 and 25 ms and lands in bucket 3 (50 ms); beyond 5 s
        // the index is 10, the +Inf bucket.
        while (bucket < kBucketSeconds.size() &&
               static_cast<double>(took) > kBucketSeconds[bucket] * 1e9) {
            ++bucket;
        }
        latency.Buckets[bucket].fetch_add(1, std::memory_order_relaxed);
        latency.SumNanoseconds.fetch_add(static_cast<uint64_t>(took), std::memory_order_relaxed);
        latency.Count.fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

std::string GuardedPort::ExchangeMetrics(const std::vector<uint32_t>& channels) const {
    std::ostringstream out;
    out << "# HELP trivex_exchange_seconds Time of each exchange with a line's dispensers "
           "(request out, answer in, the port's retries included).\n"
           "# TYPE trivex_exchange_seconds histogram\n";
    for (const uint32_t channel : channels) {
        if (channel < 1 || channel >= FLatency.size()) {
            continue;
        }
        const Latency& latency = FLatency[channel];
        uint64_t cumulative = 0;
        for (std::size_t i = 0; i < kBucketSeconds.size(); ++i) {
            // An exchange was counted in one bucket only, while the format wants each bucket to
            // include the smaller ones: counts of 2, 3 and 1 are printed as 2, 5 and 6.
            cumulative += latency.Buckets[i].load(std::memory_order_relaxed);
            out << "trivex_exchange_seconds_bucket{line=\"" << channel << "\",le=\""
                << kBucketSeconds[i] << "\"} " << cumulative << '\n';
        }
        cumulative += latency.Buckets[kExchangeBuckets].load(std::memory_order_relaxed);
        out << "trivex_exchange_seconds_bucket{line=\"" << channel << R"(",le="+Inf"} )"
            << cumulative << '\n'
            << "trivex_exchange_seconds_sum{line=\"" << channel << "\"} "
            << static_cast<double>(latency.SumNanoseconds.load(std::memory_order_relaxed)) / 1e9
            << '\n'
            << "trivex_exchange_seconds_count{line=\"" << channel << "\"} "
            << latency.Count.load(std::memory_order_relaxed) << '\n';
    }
    return out.str();
}

void GuardedPort::Configure(uint32_t channel, uint32_t settings, uint32_t speed) {
    FPort.Configure(channel, settings, speed);
}
void GuardedPort::SetAnswerCheck(uint32_t channel, TAnswerCheck check) {
    FPort.SetAnswerCheck(channel, check);
}
void GuardedPort::SetInitHandler(uint32_t channel, TInitHandler handler) {
    FPort.SetInitHandler(channel, handler);
}

}  // namespace trivex::station
