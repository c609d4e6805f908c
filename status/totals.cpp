// Totalizer reading: the request, then four polls whose answers carry the two halves.
#include "driver/driver.h"
#include "driver/messages.h"

namespace trivex::driver {
namespace {

constexpr uint8_t kCommandLength = 4;
constexpr int kTotalPolls = 4;
// Nozzles 1 to 4 each have a counter; their halves come as the code pairs 0xB1/0xB2 (counter
// 1) to 0xB7/0xB8 (counter 4), odd for the high half and even for the low half.
constexpr int64_t kHighestCountedNozzle = 4;
constexpr uint8_t kFirstTotalCode = 0xB1;
constexpr uint8_t kLastTotalCode = 0xB8;

// Follows the totalizer answers of one read: a reading stands only when the high half and
// then the low half of the asked counter came, with no other counter's code and no low half
// without its own high half before it.
class TotalsSequence {
public:
    explicit TotalsSequence(uint32_t nozzle) noexcept
        : FHigh(static_cast<uint8_t>(kFirstTotalCode + 2U * (nozzle - 1U))),
          FLow(static_cast<uint8_t>(FHigh + 1U)) {}

    void Add(uint8_t code) noexcept {
        if (code < kFirstTotalCode || code > kLastTotalCode) {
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
    // Only nozzles 1 to 4 have a counter; the request carries the nozzle in a nibble.
    CheckNozzle(nozzle & 0xFFU, 1, kHighestCountedNozzle, "ReadTotals");
    total = 0.0;
    moneyTotal = 0.0;
    FTotal[ch.Index()] = 0.0L;

    TCommandBuffer buffer{};
    buffer[0] = addr.Character();
    buffer[1] = 0x5B;  // '['
    buffer[2] = static_cast<uint8_t>((nozzle * 16U) & 0xFFU);
    buffer[3] = 0x22;  // '"'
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
