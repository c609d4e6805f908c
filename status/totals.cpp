// Totalizer reading: the request, then four polls whose answers carry the two halves.
#include "driver/driver.h"
#include "driver/messages.h"
#include "link/protocol.h"

namespace trivex::driver {
namespace {

using protocol::kCommandLength;
constexpr int kTotalPolls = 4;

}  // namespace

void Driver::ReadTotals(uint32_t channel, uint32_t address, uint32_t nozzle, double& total,
                        double& moneyTotal, uint32_t /*unused*/, uint32_t /*unused*/) {
    const Channel ch = CheckChannel(channel, "ReadTotals");
    const Address addr = CheckAddress(address, "ReadTotals");
    // The request carries the nozzle in a nibble: 16 would ask for nozzle 0's counter.
    CheckNozzle(nozzle & 0xFFU, 1, protocol::kHighestStateNozzle, "ReadTotals");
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
    for (int poll = 0; poll < kTotalPolls; ++poll) {
        PollStatus(channel, address);
    }
    total = static_cast<double>(FTotal[ch.Index()]);
}

}  // namespace trivex::driver
