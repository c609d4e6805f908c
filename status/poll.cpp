// The status poll and the decoding of its answers into the dispenser's state.
#include "commands/conversions.h"
#include "driver/driver.h"
#include "driver/messages.h"
#include "link/protocol.h"
#include "status/money.h"

namespace trivex::driver {
namespace {

using commands::PackedValue;

using protocol::ansAuthorized;
using protocol::ansCleared;
using protocol::ansIdle;
using protocol::ansLifted;
using protocol::ansNozzleId;
using protocol::kCommandLength;
using protocol::Plus;

// Idle and lifted answers count in a shared repeat counter; the state changes only once it
// has passed these limits, so a single stray answer does not end a delivery.
constexpr uint8_t kIdleRepeats = 20;
constexpr uint8_t kLiftedRepeats = 10;

}  // namespace

// Money of a delivery, in hundredths: price x volume as a 32-bit product p, then
// p / 100 + 0.001 at extended precision, rounded to the nearest integer. For an integer p
// the fraction of p / 100 is r / 100 with r a whole number, so p / 100 + 0.001 lies at least
// 0.009 away from any half, far beyond the rounding error of the extended steps (below
// 1e-11 for |p| < 2^31): the result is always floor((p + 50) / 100), computed here exactly in
// integers. The tests compare it with the extended-precision steps.
int32_t DeliveryMoney(int32_t price, int32_t volume) noexcept {
    const auto product = static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<int64_t>(price) * static_cast<int64_t>(volume)));
    const int64_t shifted = static_cast<int64_t>(product) + 50;
    // Floor division by 100: C++ division truncates toward zero.
    const int64_t quotient = shifted / 100 - (shifted % 100 < 0 ? 1 : 0);
    return static_cast<int32_t>(quotient);
}

uint16_t Driver::PollStatus(uint32_t channel, uint32_t address) {
    const Channel ch = CheckChannel(channel, "PollStatus");
    const Address addr = CheckAddress(address, "PollStatus");
    TCommandBuffer buffer = NewCommandBuffer();
    buffer[0] = addr.Character();
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kPollFailed));
    }
    if (FLinkMode[ch.Index()] == 1) {
        DecodeAnswer(ch, addr, buffer[2], buffer[3], buffer[4]);
    }
    return FState[ch.Index()][addr.Index()];
}

uint8_t Driver::DecodeAnswer(Channel channel, Address address, uint8_t d2, uint8_t d3, uint8_t d4) {
    const std::size_t c = channel.Index();
    const std::size_t a = address.Index();
    uint8_t& state = FState[c][a];
    uint8_t& repeat = FRepeat[c][a];

    if (d2 == ansIdle) {
        // A calling dispenser (with one of the nozzles it can name) goes idle at once; any
        // other only after the repeats.
        const bool calling =
            state > stCalling && state <= Plus(stCalling, protocol::kNozzleCharacters.size());
        if (!calling && repeat <= kIdleRepeats) {
            ++repeat;
        } else {
            repeat = 0;
            state = stIdle;
        }
    } else if (d2 == ansLifted) {
        if (repeat <= kLiftedRepeats) {
            ++repeat;
        } else {
            state = Plus(stCalling, FLiftedNozzle[c][a]);
            repeat = 0;
        }
    } else if (d2 == ansAuthorized) {
        state = Plus(stBusy, FNozzle[c][a]);
        repeat = 0;
    } else if (d2 == ansCleared || protocol::IsDone(d2)) {
        state = stIdle;
    } else if (protocol::IsTotalHigh(d2)) {
        const int32_t high = (PackedValue(d3) * 100 + PackedValue(d4)) * 10000;
        FTotal[c] = static_cast<long double>(high);
    } else if (protocol::IsTotalLow(d2)) {
        FTotal[c] += static_cast<long double>(PackedValue(d3) * 100);
        FTotal[c] += static_cast<long double>(10 * (d4 >> 4U));
        FTotal[c] += static_cast<long double>(d4 & 0x0FU);
    } else if (d2 == ansNozzleId) {
        const uint8_t nozzle = protocol::NozzleOfCharacter(d4);
        if (nozzle != 0) {
            FLiftedNozzle[c][a] = nozzle;
        }
    } else if (protocol::IsVolume(d2)) {
        state = Plus(stBusy, FNozzle[c][a]);
        repeat = 0;
        const int32_t volume = (d2 & 0x0F) * 10000 + PackedValue(d3) * 100 + PackedValue(d4);
        FVolume[c][a] = volume;
        // The grade is the preset nozzle; a nozzle without a grade has no price.
        const uint8_t grade = FNozzle[c][a];
        const int32_t price = grade >= 1 && grade <= kGrades ? FPrice[c][a][grade - 1U] : 0;
        FAmount[c][a] = DeliveryMoney(price, volume);
    }
    return state;
}

}  // namespace trivex::driver
