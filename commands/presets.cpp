// Volume and money presets, prices and counter programming.
#include <string>

#include "commands/conversions.h"
#include "driver/driver.h"
#include "driver/messages.h"

namespace trivex::driver {
namespace {

using commands::Digit;
using commands::Low32;
using commands::Pair;

constexpr uint8_t kCommandLength = 4;

// A preset's nozzle is the grade whose price the delivery is billed at: 1 to 5, the grades
// that have a dispenser code. Another would deliver at a price of 0.
//
// The frames carry five digits of hundredths (presets), four of hundredths (price), four of
// whole units (second money frame) and eight of a counter. A value they cannot carry is
// refused before anything is written or sent: its high digits would otherwise be dropped.
constexpr int64_t kMaxVolume = 99999;  // 999.99 litres
constexpr int64_t kMaxMoney = 999999;  // 9999.99
constexpr int64_t kMaxPrice = 9999;    // 99.99
constexpr int64_t kMaxCounter = 99999999;
constexpr uint32_t kCounters = 4;

int32_t CheckedHundredths(double value, int64_t highest, const char* operation, const char* what,
                          const char* range) {
    const std::optional<int64_t> hundredths = commands::RoundedHundredths(value);
    if (!hundredths || *hundredths < 0 || *hundredths > highest) {
        RefuseArgument(operation, what, commands::FormatValue(value).c_str(), range);
    }
    return Low32(*hundredths);
}

// The grade's code in the price value frame; 0 for a grade that has none.
uint8_t GradeCode(uint32_t grade) noexcept {
    switch (grade) {
        case 1:
            return 0x20;
        case 2:
            return 0x60;
        case 3:
            return 0x90;
        case 4:
            return 0x10;
        case 5:
            return 0xA0;
        default:
            return 0;
    }
}

uint8_t Plus(uint32_t base, uint32_t value) noexcept {
    return static_cast<uint8_t>((base + value) & 0xFFU);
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
                                                 request.What, request.Range);
    const auto nozzleByte = static_cast<uint8_t>(request.Nozzle & 0xFFU);
    CheckNozzle(nozzleByte, 1, kHighestGradeNozzle, request.Operation);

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
    TCommandBuffer buffer{};
    SendPreset({channel, address, nozzle, volume, 0xE0, kMaxVolume, "PresetVolume", "volume",
                "0.00 to 999.99 litres"},
               buffer);
}

void Driver::PresetMoney(uint32_t channel, uint32_t address, uint32_t nozzle, uint32_t /*unused*/,
                         double money) {
    TCommandBuffer buffer{};
    const TTarget target = SendPreset({channel, address, nozzle, money, 0xF0, kMaxMoney,
                                       "PresetMoney", "money", "0.00 to 9999.99"},
                                      buffer);

    // Whole units, from the rounded hundredths computed afresh: 12.99 gives 12, 99.999 100.
    const int32_t units = Low32(*commands::RoundedHundredths(money) / 100);
    LayValue(buffer, target.Address, 0x7C, units);  // '|'
    if (Exchange(target.Channel, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kPollFailed));
    }
}

void Driver::SetPrice(uint32_t channel, uint32_t address, uint32_t grade, uint32_t /*unused*/,
                      uint32_t /*unused*/, double price) {
    const Channel ch = CheckChannel(channel, "SetPrice");
    const Address addr = CheckAddress(address, "SetPrice");
    const uint8_t code = GradeCode(grade);
    if (code == 0) {
        // Grades without a dispenser code would go out with a stray byte as their code.
        RefuseArgument("SetPrice", "grade", std::to_string(grade).c_str(), "1 to 5");
    }
    const int32_t hundredths =
        CheckedHundredths(price, kMaxPrice, "SetPrice", "price", "0.00 to 99.99");

    ConfirmNozzle(ch, addr, 0);
    FPrice[ch.Index()][addr.Index()][grade - 1U] = hundredths;

    TCommandBuffer buffer{};
    buffer[0] = addr.Character();
    buffer[1] = 0x51;  // 'Q'
    buffer[2] = 0x0C;
    buffer[3] = 0x22;  // '"'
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
    const double requested = value;
    const std::optional<int64_t> whole = commands::RoundedUnits(requested);
    if (!whole || *whole < 0 || *whole > kMaxCounter) {
        RefuseArgument("ProgramCounters", "counter value", commands::FormatValue(requested).c_str(),
                       "0 to 99999999");
    }
    const uint32_t n = counter & 0xFFU;
    if (n < 1 || n > kCounters) {
        // Other numbers give codes that are no counter's (0xAF/0xB0, 0xB9/0xBA ...).
        RefuseArgument("ProgramCounters", "counter", std::to_string(n).c_str(), "1 to 4");
    }
    const int32_t high = Low32(*whole / 10000);
    const int32_t low = Low32(*whole % 10000);

    TCommandBuffer buffer{};
    LayValue(buffer, addr, Plus(0xAF, 2U * n), high);
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kProgramFailed));
    }
    LayValue(buffer, addr, Plus(0xB0, 2U * n), low);
    if (Exchange(ch, buffer, kCommandLength) != 0) {
        throw ESerialIO(std::string(kProgramFailed));
    }
}

}  // namespace trivex::driver
