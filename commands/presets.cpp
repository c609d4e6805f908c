// Volume and money presets, prices and counter programming.
#include <string>

#include "commands/conversions.h"
#include "driver/driver.h"
#include "driver/messages.h"
#include "link/protocol.h"

namespace trivex::driver {
namespace {

using commands::Digit;
using commands::Low32;
using commands::Pair;

using protocol::kCommandLength;
using protocol::Plus;

// A preset's nozzle is the grade whose price the delivery is billed at: 1 to 5, the grades
// that have a dispenser code. Another would deliver at a price of 0.
//
// The frames carry five digits of hundredths (presets), four of hundredths (price), four of
// whole units (second money frame) and eight of a counter. A value they cannot carry is
// refused before anything is written or sent: its high digits would otherwise be dropped.
// unit follows the range in a refusal ("0.00 to 999.99 litres").
int32_t CheckedHundredths(double value, int64_t highest, const char* operation, const char* what,
                          const char* unit) {
    const std::optional<int32_t> hundredths = commands::HundredthsWithin(value, highest);
    if (!hundredths) {
        const std::string range = "0.00 to " + commands::FormatHundredths(highest) + unit;
        RefuseArgument(operation, what, commands::FormatValue(value).c_str(), range.c_str());
    }
    return *hundredths;
}

// Lays d1..d4 of a four-digit or five-digit field: code, pair 2, pair 0.
void LayValue(TCommandBuffer& buffer, Address address, uint8_t code, int32_t value) noexcept {
    buffer[0] = address.Character();
    buffer[1] = code;
    buffer[2] = Pair(value, 2);
    buffer[3] = Pair(value, 0);
}

}  // namespace

// Both presets: checked arguments, then the nozzle is remembered (it survives a failure),
// the first frame goes out and, once it is accepted, the dispenser is busy with the nozzle.
// The frame is left in buffer for the money preset's second frame.
Driver::TTarget Driver::SendPreset(const TPresetRequest& request, TCommandBuffer& buffer) {
    const Channel ch = CheckChannel(request.Channel, request.Operation);
    const Address addr = CheckAddress(request.Address, request.Operation);
    const int32_t hundredths = CheckedHundredths(request.Value, request.Highest, request.Operation,
                                                 request.What, request.Unit);
    const auto nozzleByte = static_cast<uint8_t>(request.Nozzle & 0xFFU);
    CheckNozzle(nozzleByte, protocol::kLowestGrade, protocol::kHighestGradeNozzle,
                request.Operation);

    FNozzle[ch.Index()][addr.Index()] = nozzleByte;
    LayValue(buffer, addr, Plus(request.Code, static_cast<uint32_t>(Digit(hundredths, 4))),
             hundredths);
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kPollFailed));
    }
    FState[ch.Index()][addr.Index()] = Plus(stBusy, nozzleByte);
    FRepeat[ch.Index()][addr.Index()] = 0;
    return {ch, addr};
}

void Driver::PresetVolume(uint32_t channel, uint32_t address, uint32_t nozzle, uint32_t /*unused*/,
                          double volume) {
    TCommandBuffer buffer = NewCommandBuffer();
    SendPreset({channel, address, nozzle, volume, protocol::kVolumePreset,
                protocol::kMaxVolumeHundredths, "PresetVolume", "volume", " litres"},
               buffer);
}

void Driver::PresetMoney(uint32_t channel, uint32_t address, uint32_t nozzle, uint32_t /*unused*/,
                         double money) {
    TCommandBuffer buffer = NewCommandBuffer();
    const TTarget target = SendPreset({channel, address, nozzle, money, protocol::kMoneyPreset,
                                       protocol::kMaxMoneyHundredths, "PresetMoney", "money", ""},
                                      buffer);

    // Whole units, from the rounded hundredths computed afresh: 12.99 gives 12, 99.999 100.
    const int32_t units = Low32(*commands::RoundedHundredths(money) / 100);
    LayValue(buffer, target.Address, protocol::kMoneyWhole, units);
    if (Exchange(target.Channel, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kPollFailed));
    }
}

void Driver::SetPrice(uint32_t channel, uint32_t address, uint32_t grade, uint32_t /*unused*/,
                      uint32_t /*unused*/, double price) {
    const Channel ch = CheckChannel(channel, "SetPrice");
    const Address addr = CheckAddress(address, "SetPrice");
    const uint8_t code = protocol::GradeCode(grade);
    if (code == 0) {
        // Grades without a dispenser code would go out with a stray byte as their code.
        RefuseArgument("SetPrice", "grade", std::to_string(grade).c_str(),
                       RangeText(protocol::kLowestGrade, protocol::kHighestPricedGrade).c_str());
    }
    const int32_t hundredths =
        CheckedHundredths(price, protocol::kMaxPriceHundredths, "SetPrice", "price", "");

    ConfirmNozzle(ch, addr, 0);
    FPrice[ch.Index()][addr.Index()][grade - 1U] = hundredths;

    TCommandBuffer buffer = NewCommandBuffer();
    buffer[0] = addr.Character();
    buffer[1] = protocol::kPricePreface;
    buffer[2] = protocol::kPricePrefaceCode;
    buffer[3] = protocol::kQuote;
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kPriceFailed));
    }
    LayValue(buffer, addr, code, hundredths);
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kPriceFailed));
    }
}

void Driver::ProgramCounters(uint32_t channel, uint32_t address, uint32_t counter,
                             const double& value, uint32_t /*unused*/, uint32_t /*unused*/,
                             uint32_t /*unused*/) {
    const Channel ch = CheckChannelByte(channel, "ProgramCounters");
    const Address addr = CheckAddressByte(address, "ProgramCounters");
    const double counterValue = value;
    const std::optional<int32_t> whole =
        commands::UnitsWithin(counterValue, protocol::kMaxCounterValue);
    if (!whole) {
        RefuseArgument("ProgramCounters", "counter value",
                       commands::FormatValue(counterValue).c_str(),
                       RangeText(0, protocol::kMaxCounterValue).c_str());
    }
    const uint32_t n = counter & 0xFFU;
    if (n < static_cast<uint32_t>(protocol::kLowestCounter) ||
        n > static_cast<uint32_t>(protocol::kHighestCounter)) {
        // Other numbers give codes that are no counter's (0xAF/0xB0, 0xB9/0xBA ...).
        RefuseArgument("ProgramCounters", "counter", std::to_string(n).c_str(),
                       RangeText(protocol::kLowestCounter, protocol::kHighestCounter).c_str());
    }
    const int32_t high = *whole / 10000;
    const int32_t low = *whole % 10000;

    TCommandBuffer buffer = NewCommandBuffer();
    LayValue(buffer, addr, protocol::CounterHighCode(n), high);
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kProgramFailed));
    }
    LayValue(buffer, addr, protocol::CounterLowCode(n), low);
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kProgramFailed));
    }
}

}  // namespace trivex::driver
