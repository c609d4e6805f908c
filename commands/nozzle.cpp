// Nozzle confirmation, start and stop.
#include "driver/driver.h"
#include "driver/messages.h"
#include "link/protocol.h"

namespace trivex::driver {
namespace {

using protocol::kCommandLength;

// Nozzle n of 1 or more: bit (n-1) mod 32 of a 32-bit word, kept to 8 bits; 0 or less: all.
uint8_t NozzleMask(int32_t nozzle) noexcept {
    if (nozzle <= 0) {
        return protocol::kAllNozzles;
    }
    const auto shift = static_cast<uint32_t>(nozzle - 1) % 32U;
    return static_cast<uint8_t>((1U << shift) & 0xFFU);
}

}  // namespace

void Driver::ConfirmNozzle(Channel channel, Address address, int32_t nozzle) {
    TCommandBuffer buffer = NewCommandBuffer();
    buffer[0] = address.Character();
    buffer[1] = protocol::kConfirm;
    buffer[2] = protocol::kConfirmNozzles;
    buffer[3] = NozzleMask(nozzle);
    if (Exchange(channel, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kConfirmFailed));
    }
}

void Driver::StartDispenser(uint32_t channel, uint32_t address, int32_t nozzle,
                            uint32_t /*unused*/) {
    const Channel ch = CheckChannel(channel, "StartDispenser");
    const Address addr = CheckAddress(address, "StartDispenser");
    // The state byte carries nozzles 1 to 7 in its low three bits; 0 confirms all nozzles.
    // Others would make a busy dispenser read as another state (9 as calling with nozzle 1).
    CheckNozzle(nozzle, 0, protocol::kHighestStateNozzle, "StartDispenser");
    ConfirmNozzle(ch, addr, nozzle);

    TCommandBuffer buffer = NewCommandBuffer();
    buffer[0] = addr.Character();
    buffer[1] = protocol::kStart;
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kStartFailed));
    }
    FVolume[ch.Index()][addr.Index()] = 0;
    FAmount[ch.Index()][addr.Index()] = 0;
    FState[ch.Index()][addr.Index()] = protocol::Plus(stBusy, static_cast<uint32_t>(nozzle));
    FRepeat[ch.Index()][addr.Index()] = 0;
}

uint32_t Driver::StopDispenser(uint32_t channel, uint32_t address, uint32_t /*unused*/) {
    const Channel ch = CheckChannelByte(channel, "StopDispenser");
    const Address addr = CheckAddressByte(address, "StopDispenser");
    TCommandBuffer buffer = NewCommandBuffer();
    buffer[0] = addr.Character();
    buffer[1] = protocol::kStop;
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kStopFailed));
    }
    return 0;
}

}  // namespace trivex::driver
