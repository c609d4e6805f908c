// The dispenser protocol's facts, named once: the frame, the address character, the command
// bytes, the answer codes, the grade codes, the nozzle identification table and what each
// frame can carry. The driver builds and decodes its frames with these names; the tools
// around it (the trace, trivex, trivexd) check and describe with the same ones. The
// simulator keeps its own copy on purpose, as an independent model of the dispenser; a test
// holds the two equal.
//
// Standard library only, header only: a tool uses it without linking the driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace trivex::protocol {

// --- Frames --------------------------------------------------------------------------
// 8 bytes each way: start byte, data bytes d1 to d4, end byte, CRC-16/ARC of d1 to d4, low
// byte first.
inline constexpr std::size_t kFrameLength = 8;
inline constexpr uint8_t kCommandLength = 4;    // a command: d1 to d4
inline constexpr uint8_t kInitLength = 5;       // the init command: its start byte, then d1 to d4
inline constexpr uint8_t kStartCommand = 0x1F;  // start byte of every 4-byte command
inline constexpr uint8_t kStartInit = 0x1A;     // start byte of the init command
inline constexpr uint8_t kEndByte = 0x0D;

// The 8-bit sum the protocol forms its codes with (0xD8 + nozzle, 0xE0 + digit, ...).
constexpr uint8_t Plus(uint32_t base, uint32_t value) noexcept {
    return static_cast<uint8_t>((base + value) & 0xFFU);
}

// --- Channels and addresses, both 1 to 32 --------------------------------------------
inline constexpr int kLowestChannel = 1;
inline constexpr int kHighestChannel = 32;
inline constexpr int kLowestAddress = 1;
inline constexpr int kHighestAddress = 32;

// d1 of every command and answer: 0x30 + address, in 8 bits (address 1 gives 0x31).
inline constexpr uint8_t kAddressBase = 0x30;
constexpr uint8_t AddressCharacter(uint32_t address) noexcept {
    return Plus(kAddressBase, address);
}
// The address an address character names, or 0 for a byte that names none.
constexpr int AddressOfCharacter(uint8_t character) noexcept {
    const int address = character - kAddressBase;
    return address >= kLowestAddress && address <= kHighestAddress ? address : 0;
}

// --- Commands: d2, and the fixed d3 and d4 of those that have them -------------------
inline constexpr uint8_t kPoll = 0x00;              // 00 00 00
inline constexpr uint8_t kConfirm = 0x51;           // 'Q' 'Y' nozzle mask
inline constexpr uint8_t kConfirmNozzles = 0x59;    // d3 of the confirmation: 'Y'
inline constexpr uint8_t kAllNozzles = 0x0F;        // the mask of every nozzle
inline constexpr uint8_t kStart = 0x59;             // 'Y' 00 00
inline constexpr uint8_t kStop = 0x45;              // 'E' 00 00
inline constexpr uint8_t kVolumePreset = 0xE0;      // + digit 4 of the hundredths
inline constexpr uint8_t kMoneyPreset = 0xF0;       // + digit 4 of the hundredths
inline constexpr uint8_t kMoneyWhole = 0x7C;        // '|', whole money units
inline constexpr uint8_t kPricePreface = 0x51;      // 'Q' 0x0C '"'
inline constexpr uint8_t kPricePrefaceCode = 0x0C;  // d3 of the price preface
inline constexpr uint8_t kQuote = 0x22;             // '"': d4 of the price preface and totals
inline constexpr uint8_t kTotalsRequest = 0x5B;     // '[' nozzle x 16 '"'

// Counters 1 to 4; counter n is written and reported as its high half (0xAF + 2n) and its
// low half (0xB0 + 2n): 0xB1 and 0xB2 for counter 1 ... 0xB7 and 0xB8 for counter 4.
inline constexpr int kLowestCounter = 1;
inline constexpr int kHighestCounter = 4;
constexpr uint8_t CounterHighCode(uint32_t counter) noexcept { return Plus(0xAF, 2U * counter); }
constexpr uint8_t CounterLowCode(uint32_t counter) noexcept { return Plus(0xB0, 2U * counter); }

// --- Grades ------------------------------------------------------------------------------
// d2 of the price value frame for grades 1 to 5 (index grade - 1). Other grades have none.
inline constexpr std::array<uint8_t, 5> kGradeCodes{0x20, 0x60, 0x90, 0x10, 0xA0};
inline constexpr int kLowestGrade = 1;
inline constexpr int kHighestPricedGrade = static_cast<int>(kGradeCodes.size());

// The code of a grade, or 0 for a grade that has none.
constexpr uint8_t GradeCode(uint32_t grade) noexcept {
    return grade >= 1U && grade <= kGradeCodes.size() ? kGradeCodes[grade - 1U] : uint8_t{0};
}
// The grade a code stands for, or 0 for a byte that is no grade's code.
constexpr int GradeOfCode(uint8_t code) noexcept {
    for (std::size_t i = 0; i < kGradeCodes.size(); ++i) {
        if (kGradeCodes[i] == code) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

// --- Answers: d2 -------------------------------------------------------------------------
inline constexpr uint8_t ansIdle = 0x00;
inline constexpr uint8_t ansLifted = 0x07;
inline constexpr uint8_t ansAuthorized = 0x7B;
inline constexpr uint8_t ansCleared = 0x7C;
inline constexpr uint8_t ansNozzleId = 0xDD;  // d4: the lifted nozzle's character
inline constexpr uint8_t ansVolume = 0xE0;    // 0xE0 to 0xE9: + digit 4 of the volume
inline constexpr uint8_t ansDone = 0xF0;      // 0xF0 to 0xF9

// A code that carries digit 4 of a value in its low nibble: base to base + 9.
constexpr bool IsDigitCode(uint8_t code, uint8_t base) noexcept {
    return code >= base && code <= base + 9;
}
constexpr bool IsVolume(uint8_t code) noexcept { return IsDigitCode(code, ansVolume); }
constexpr bool IsDone(uint8_t code) noexcept { return IsDigitCode(code, ansDone); }
// ansTotalHigh: 0xB1, 0xB3, 0xB5, 0xB7; ansTotalLow: 0xB2, 0xB4, 0xB6, 0xB8.
constexpr bool IsTotalHigh(uint8_t code) noexcept {
    return code >= CounterHighCode(kLowestCounter) && code <= CounterHighCode(kHighestCounter) &&
           (code & 1U) != 0;
}
constexpr bool IsTotalLow(uint8_t code) noexcept {
    return code >= CounterLowCode(kLowestCounter) && code <= CounterLowCode(kHighestCounter) &&
           (code & 1U) == 0;
}
// The counter a totalizer half's code belongs to (1 to 4), or 0 for another code.
constexpr int CounterOfCode(uint8_t code) noexcept {
    if (!IsTotalHigh(code) && !IsTotalLow(code)) {
        return 0;
    }
    return (code - CounterHighCode(kLowestCounter)) / 2 + 1;
}

// The two halves of a totalizer answer, by the names the answer table gives them (the code
// of counter n's high half is CounterHighCode(n), of its low half CounterLowCode(n)).
inline constexpr uint8_t ansTotalHigh = 0xB1;  // 0xB1, 0xB3, 0xB5, 0xB7
inline constexpr uint8_t ansTotalLow = 0xB2;   // 0xB2, 0xB4, 0xB6, 0xB8

// --- Figures in answers ------------------------------------------------------------------
// A packed decimal byte: the more significant digit in the high nibble. Nibbles above 9 are
// not refused: they count 10 to 15, as the driver reads them (0xFF gives 165).
constexpr uint32_t PackedValue(uint8_t byte) noexcept {
    return 10U * (byte >> 4U) + (byte & 0x0FU);
}
// A five-digit figure as volume answers (and presets) carry it: digit 4 in the low nibble of
// d2, digits 3 and 2 in d3, digits 1 and 0 in d4. 0 to 99999 with decimal digits.
constexpr uint32_t FiveDigitValue(uint8_t d2, uint8_t d3, uint8_t d4) noexcept {
    return (d2 & 0x0FU) * 10000U + PackedValue(d3) * 100U + PackedValue(d4);
}
// Four digits in d3 and d4 (a totalizer half, the whole money units, a price).
constexpr uint32_t FourDigitValue(uint8_t d3, uint8_t d4) noexcept {
    return PackedValue(d3) * 100U + PackedValue(d4);
}
// A totalizer's eight digits from its two halves.
inline constexpr uint32_t kTotalHalfScale = 10'000;

// --- Nozzles -----------------------------------------------------------------------------
// The characters an ansNozzleId answer names nozzles 1 to 5 by (index nozzle - 1).
inline constexpr std::array<uint8_t, 5> kNozzleCharacters{'2', '6', '9', '4', '5'};
// Nozzles the state byte carries (its low three bits), and nozzles that have a grade.
inline constexpr int kHighestStateNozzle = 7;
inline constexpr int kHighestGradeNozzle = kHighestPricedGrade;

// The nozzle an identification character names, or 0 for a byte that names none.
constexpr uint8_t NozzleOfCharacter(uint8_t character) noexcept {
    for (std::size_t i = 0; i < kNozzleCharacters.size(); ++i) {
        if (kNozzleCharacters[i] == character) {
            return static_cast<uint8_t>(i + 1);
        }
    }
    return 0;
}

// --- What a frame carries ------------------------------------------------------------------
// Figures travel in hundredths; each frame field carries at most these (after rounding the
// host's value ties to even, so 999.994 l goes and 999.995 l does not; see
// commands/conversions.h, HundredthsWithin).
inline constexpr int64_t kMaxVolumeHundredths = 99'999;  // a volume preset: 999.99 l
inline constexpr int64_t kMaxMoneyHundredths = 999'999;  // a money preset: 9999.99
inline constexpr int64_t kMaxPriceHundredths = 9'999;    // a grade price: 99.99
inline constexpr int64_t kMaxCounterValue = 99'999'999;  // a totalizer, in its own units

}  // namespace trivex::protocol
