// Delivery readout and the host's status record.
#include <exception>

#include "driver/driver.h"

namespace trivex::driver {
namespace {

double FromHundredths(int32_t hundredths) noexcept {
    return static_cast<double>(static_cast<long double>(hundredths) / 100.0L);
}

}  // namespace

double Driver::GetDelivery(uint32_t channel, uint32_t address, double& money) {
    const Channel ch = CheckChannel(channel, "GetDelivery");
    const Address addr = CheckAddress(address, "GetDelivery");
    const double volume = FromHundredths(FVolume[ch.Index()][addr.Index()]);
    money = FromHundredths(FAmount[ch.Index()][addr.Index()]);
    return volume;
}

void Driver::CloseDelivery(uint32_t channel, uint32_t address, double& volume, double& money) {
    const Channel ch = CheckChannel(channel, "CloseDelivery");
    const Address addr = CheckAddress(address, "CloseDelivery");
    std::exception_ptr readout;
    try {
        volume = GetDelivery(channel, address, money);
    } catch (...) {
        readout = std::current_exception();
    }
    // The confirmation goes out whatever the readout did; its own failure takes precedence.
    ConfirmNozzle(ch, addr, 0);
    if (readout) {
        std::rethrow_exception(readout);
    }
}

void Driver::ReadStatusRecord(uint32_t channel, uint32_t address, uint32_t /*unused*/,
                              TStatusRecord& record) {
    const Channel ch = CheckChannelByte(channel, "ReadStatusRecord");
    const Address addr = CheckAddressByte(address, "ReadStatusRecord");
    uint16_t word = PollStatus(ch.Number, addr.Number);
    if (FLinkMode[ch.Index()] == 2) {
        // The line came back: the dispenser may have lost its state. Once per call.
        SendInit(ch, addr);
        word = PollStatus(ch.Number, addr.Number);
    }
    record.StateHigh = static_cast<uint8_t>(word >> 8U);
    record.State = static_cast<uint8_t>(word & 0xFFU);
    record.Nozzle = static_cast<uint8_t>(word & 0x07U);
    record.Zero = 0;
}

}  // namespace trivex::driver
