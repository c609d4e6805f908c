// Construction and the operations that need no dispenser traffic.
#include "driver/driver.h"

#include <cstring>

#include "driver/messages.h"

namespace trivex::driver {

Driver::Driver(uint32_t window, TChannelPort& port) noexcept : FPort(&port) {
    FApplication.SetHandle(window);
    for (std::size_t channel = 0; channel < kChannels; ++channel) {
        FLinkMode[channel] = 1;
        for (std::size_t address = 0; address < kAddresses; ++address) {
            FState[channel][address] = stIdle;
            FRepeat[channel][address] = 0;
            FVolume[channel][address] = 0;
            FAmount[channel][address] = 0;
            FLiftedNozzle[channel][address] = 1;
            FNozzle[channel][address] = 1;
        }
    }
}

void Driver::Reserved() {
    throw EUnsupported("TDZ47 slot 0 (Reserved) has no operation; check the host's slot numbers");
}

void Driver::GetDriverInfo(TShortString& text) {
    text[0] = static_cast<uint8_t>(kInfoText.size());
    std::memcpy(&text[1], kInfoText.data(), kInfoText.size());
}

void Driver::SetLinkMode(uint32_t channel, uint32_t mode) {
    const Channel checked = CheckChannelByte(channel, "SetLinkMode");
    FLinkMode[checked.Index()] = static_cast<uint8_t>(mode & 0xFFU);
}

uint8_t Driver::GetLinkMode(uint32_t channel) {
    return FLinkMode[CheckChannelByte(channel, "GetLinkMode").Index()];
}

void Driver::NoOp5(uint32_t /*unused*/) {}
void Driver::NoOp12(uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/) {}
void Driver::NoOp17(uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/) {}
void Driver::NoOp18(uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/,
                    uint32_t /*unused*/) {}

bool Driver::QueryFeature(int32_t kind, uint32_t& value) {
    switch (kind) {
        case 1:
            value = 1;
            return true;
        case 2:
            value = 0;
            return true;
        default:
            return false;
    }
}

// The forwarding operations call their targets through the operation table. Their own
// channel and address are 32-bit words, checked whole here: the targets read only the low
// byte, which would turn 0x101 into channel 1.
void Driver::StartFirstNozzle(uint32_t channel, uint32_t address, uint32_t /*unused*/) {
    StartDispenser(channel, address, 1, 1);
}

uint32_t Driver::StopDispenserAlt(uint32_t channel, uint32_t address, uint32_t /*unused*/,
                                  uint32_t passed) {
    CheckChannel(channel, "StopDispenserAlt");
    CheckAddress(address, "StopDispenserAlt");
    return StopDispenser(channel, address, passed & 0xFFU);
}

uint32_t Driver::StopDispenserAlt2(uint32_t channel, uint32_t address, uint32_t passedWord,
                                   uint32_t passed) {
    CheckChannel(channel, "StopDispenserAlt2");
    CheckAddress(address, "StopDispenserAlt2");
    return StopDispenserAlt(channel, address, passedWord, passed & 0xFFU);
}

}  // namespace trivex::driver
