// Totalizer reading: the request, then four polls whose answers carry the two halves.
#include "driver/driver.h"
#include "driver/messages.h"
#include "link/protocol.h"

namespace trivex::driver {
namespace {

using protocol::kCommandLength;
constexpr int kTotalPolls = 4;

// Follows the totalizer answers of one read: a reading stands only when the high half and
// then the low half of the asked counter came, with no other counter's code and no low half
// without its own high half before it.
class TotalsSequence {
public:
    explicit TotalsSequence(uint32_t counter) noexcept
        : FHigh(protocol::CounterHighCode(counter)), FLow(protocol::CounterLowCode(counter)) {}

    void Add(uint8_t code) noexcept {
        if (!protocol::IsTotalHigh(code) && !protocol::IsTotalLow(code)) {
            return;
        }
        if (code == FHigh) {
            FAfterHigh = true;
            FComplete = false;
        } else if (code == FLow && FAfterHigh) {
            FAfterHigh = false;
            FComplete = true;
        } else {
            FBroken = true;  // another counter's half, or a low half counted twice
        }
    }
    [[nodiscard]] bool Reading() const noexcept { return FComplete && !FBroken; }

private:
    uint8_t FHigh;
    uint8_t FLow;
    bool FAfterHigh = false;
    bool FComplete = false;
    bool FBroken = false;
};

}  // namespace

void Driver::ReadTotals(uint32_t channel, uint32_t address, uint32_t nozzle, double& total,
                        double& moneyTotal, uint32_t /*unused*/, uint32_t /*unused*/) {
    const Channel ch = CheckChannel(channel, "ReadTotals");
    const Address addr = CheckAddress(address, "ReadTotals");
    // Only the nozzles with a counter (counter n is nozzle n's); the request carries the
    // nozzle in a nibble.
    CheckNozzle(nozzle & 0xFFU, protocol::kLowestCounter, protocol::kHighestCounter, "ReadTotals");
    total = 0.0;
    moneyTotal = 0.0;
    FTotal[ch.Index()] = 0.0L;

    TCommandBuffer buffer = NewCommandBuffer();
    buffer[0] = addr.Character();
    buffer[1] = protocol::kTotalsRequest;
    buffer[2] = static_cast<uint8_t>((nozzle * 16U) & 0xFFU);
    buffer[3] = protocol::kQuote;
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kTotalsFailed));
    }
    if (FLinkMode[ch.Index()] != 1) {
        // The polls would not be decoded: the totalizer cannot be read now. Reporting 0.0 as
        // a reading would pass a failure off as a count; the host retries instead.
        throw ESerialIO(std::string(kTotalsFailed));
    }
    TotalsSequence sequence(nozzle & 0xFFU);
    for (int poll = 0; poll < kTotalPolls; ++poll) {
        // The poll as PollStatus makes it, keeping the answer code to follow the halves.
        TCommandBuffer pollBuffer{};
        pollBuffer[0] = addr.Character();
        if (Exchange(ch, pollBuffer, kCommandLength) != 0) {
            throw ESerialIO(std::string(kPollFailed));
        }
        if (FLinkMode[ch.Index()] == 1) {
            DecodeAnswer(ch, addr, pollBuffer[2], pollBuffer[3], pollBuffer[4]);
            sequence.Add(pollBuffer[2]);
        }
    }
    if (!sequence.Reading()) {
        // No answer, one half only, another counter's figure or a low half counted twice: a
        // count that is not this nozzle's is no reading.
        throw ESerialIO(std::string(kTotalsFailed));
    }
    total = static_cast<double>(FTotal[ch.Index()]);
}

}  // namespace trivex::driver
