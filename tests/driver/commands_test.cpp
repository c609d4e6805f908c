// Nozzle confirmation, start, stop, presets, prices and counter programming.
#include <cmath>
#include <limits>

#include "tests/driver/driver_fixture.h"

namespace trivex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// These texts are compared whole with what MessageOf returns, so they have to be in the encoding
// of the driver's messages.
const std::string kConfirmFailed = Cp1251("Невозможно выполнить подтверждение пистолета ТРК");
const std::string kStartFailed = Cp1251("Невозможно выполнить старт ТРК");
const std::string kPriceFailed = Cp1251("Невозможно выполнить установку цены на ТРК");
const std::string kProgramFailed = Cp1251("Невозможно выполнить программирование ТРК");

// --- nozzle confirmation, start, stop ----------------------------------------------------

struct MaskCase {
    // Nozzle 0 confirms with mask 0x0F; nozzle n from 1 up sets bit n - 1, so 5 gives 0x10. The
    // busy state is 0xD8 plus the nozzle, so 5 gives 0xDD and 7, the highest that fits the low
    // three bits, gives 0xDF.
    int32_t nozzle;
    uint8_t mask;
    uint8_t state;  // state byte after the start
};

class StartMasks : public DriverTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(StartMasks, ConfirmsTheNozzleMaskThenStartsAndGoesBusy) {
    const MaskCase& c = GetParam();
    driver->StartDispenser(1, 1, c.nozzle, 0);
    // ElementsAre checks the order as well: the confirmation goes out before the start command,
    // and nothing else is sent.
    EXPECT_THAT(port.Sent(), ElementsAre(Cmd(0x31, 0x51, 0x59, c.mask), Cmd(0x31, 0x59, 0, 0)));
    EXPECT_EQ(State(), c.state);
}

INSTANTIATE_TEST_SUITE_P(Nozzles, StartMasks,
                         ::testing::Values(MaskCase{0, 0x0F, 0xD8}, MaskCase{1, 0x01, 0xD9},
                                           MaskCase{2, 0x02, 0xDA}, MaskCase{5, 0x10, 0xDD},
                                           MaskCase{7, 0x40, 0xDF}));

// The driver keeps two nozzle numbers: the one in the state byte, which a start replaces, and the
// one from the last preset, which it leaves alone. The price of 2.0 turns 5.00 litres into 10.00.
TEST_F(DriverTest, StartClearsTheDeliveredFiguresButNotThePresetNozzle) {
    driver->SetPrice(1, 1, 2, 0, 0, 2.0);
    driver->PresetVolume(1, 1, 2, 0, 10.0);
    // The low half of the first byte is the hundreds digit and the other two bytes are packed
    // decimal digits: E0 05 00 reads as 005.00.
    Poll(0xE0, 0x05, 0x00);  // 5.00 litres on nozzle 2
    EXPECT_EQ(Delivery(), std::make_pair(5.0, 10.0));
    driver->StartDispenser(1, 1, 3, 0);
    EXPECT_EQ(Delivery(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(State(), 0xDB);
    Poll(0x7B);  // authorised: busy with the preset's nozzle, not the start's
    EXPECT_EQ(State(), 0xDA);
}

TEST_F(DriverTest, StartWhoseConfirmationFailsSendsNoStartAndChangesNothing) {
    driver->PresetVolume(1, 1, 1, 0, 10.0);
    Poll(0xE0, 0x01, 0x00);
    // Drops the frames of the preset and the poll, so the count below covers the failed start
    // alone.
    port.ClearCalls();
    port.Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->StartDispenser(1, 1, 2, 0); }), kConfirmFailed);
    EXPECT_EQ(port.Sent().size(), 1U);
    // 0xD9 is still nozzle 1, and the polled 1.00 litre is still there: state and figures change
    // only once the port has taken both frames.
    EXPECT_EQ(State(), 0xD9);
    EXPECT_EQ(Delivery().first, 1.0);
}

TEST_F(DriverTest, StartWhoseStartCommandFailsLeavesTheTablesAsTheyWere) {
    driver->PresetVolume(1, 1, 1, 0, 10.0);
    Poll(0xE0, 0x01, 0x00);
    // The confirmation is answered for nozzle 2 (mask 0x02) and the next exchange fails, which
    // puts the failure on the start command itself.
    port.Answer(0x51, 0x59, 0x02).Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->StartDispenser(1, 1, 2, 0); }), kStartFailed);
    EXPECT_EQ(State(), 0xD9);
    EXPECT_EQ(Delivery().first, 1.0);
}

TEST_F(DriverTest, StopSendsTheStopFrameAndLeavesTheStateToThePolls) {
    driver->StartDispenser(1, 1, 1, 0);
    port.ClearCalls();
    // Just the low byte of each argument counts.
    EXPECT_EQ(driver->StopDispenser(0x101, 0x201, 0xFFFFFFFF), 0U);  // bytes: channel 1, address 1
    // The whole frame is written out here, framing bytes included, where the other tests build
    // theirs with Cmd.
    EXPECT_THAT(port.Sent(), ElementsAre((Bytes{0x1F, 0x31, 0x45, 0x00, 0x00, 0x0D, 0x1F, 0x29})));
    // Still busy with nozzle 1: a stop does not touch the state, which changes when a later poll
    // reports it.
    EXPECT_EQ(State(), 0xD9);
    port.Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->StopDispenser(1, 1, 0); }),
              Cp1251("Невозможно выполнить останов ТРК"));
}

TEST_F(DriverTest, AddressCharacterCoversTheWholeRange) {
    // The address character is 0x30 plus the address, so 32 becomes 0x50. The second call shows
    // that the channel does not appear in the frame.
    driver->StopDispenser(1, 32, 0);
    driver->StopDispenser(32, 1, 0);
    EXPECT_THAT(port.Sent(), ElementsAre(Cmd(0x50, 0x45, 0, 0), Cmd(0x31, 0x45, 0, 0)));
}

// --- presets ---------------------------------------------------------------------------

struct VolumeCase {
    // The litres become five digits: the low half of d2 holds the hundreds, d3 the tens and units,
    // d4 the hundredths. 12.34 is sent as E0 12 34.
    double litres;
    uint8_t d2, d3, d4;
};

class VolumePresets : public DriverTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumePresets, SendTheRoundedHundredthsAsPackedDigits) {
    const VolumeCase& c = GetParam();
    driver->PresetVolume(1, 1, 1, 0, c.litres);
    EXPECT_THAT(port.Sent(), ElementsAre(Cmd(0x31, c.d2, c.d3, c.d4))) << c.litres;
}

// Rounding works on the exact value of the double. 0.125 is a true tie at 12.5 hundredths and goes
// to 12, but 0.015 is stored slightly below its decimal value and gives 1, and 0.025 slightly
// above and gives 3. The range applies after rounding, so -0.004 passes as 0.00 and 999.994 as
// 999.99.
INSTANTIATE_TEST_SUITE_P(
    Values, VolumePresets,
    ::testing::Values(VolumeCase{12.34, 0xE0, 0x12, 0x34}, VolumeCase{999.99, 0xE9, 0x99, 0x99},
                      VolumeCase{0.0, 0xE0, 0x00, 0x00}, VolumeCase{100.0, 0xE1, 0x00, 0x00},
                      // exact ties go to the even neighbour
                      VolumeCase{0.125, 0xE0, 0x00, 0x12}, VolumeCase{0.375, 0xE0, 0x00, 0x38},
                      // products that double arithmetic would round to an exact half, and
                      // so to another neighbour: 0.005 is 0.5000000000000000104 hundredths
                      VolumeCase{0.005, 0xE0, 0x00, 0x01}, VolumeCase{0.015, 0xE0, 0x00, 0x01},
                      VolumeCase{0.025, 0xE0, 0x00, 0x03}, VolumeCase{-0.004, 0xE0, 0x00, 0x00},
                      VolumeCase{999.994, 0xE9, 0x99, 0x99}));

TEST_F(DriverTest, VolumePresetRemembersTheNozzleAndGoesBusy) {
    driver->PresetVolume(1, 1, 0x103, 0, 5.0);  // nozzle is a byte argument: 3
    EXPECT_EQ(State(), 0xDB);
    // The authorised answer takes its nozzle from the preset, so the state stays at nozzle 3.
    Poll(0x7B);
    EXPECT_EQ(State(), 0xDB);
}

// The preset's nozzle is stored before the frame is sent, while the busy state is set after
// success. A failure in between therefore shows nozzle 1 in the state until the next authorised
// answer brings in nozzle 4.
TEST_F(DriverTest, FailedVolumePresetKeepsTheNewNozzleOnly) {
    driver->StartDispenser(1, 1, 1, 0);
    port.ClearCalls();
    port.Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->PresetVolume(1, 1, 4, 0, 5.0); }), kPollFailed);
    EXPECT_EQ(State(), 0xD9);
    Poll(0x7B);
    EXPECT_EQ(State(), 0xDC);  // the authorised answer now uses nozzle 4
}

struct MoneyCase {
    // An amount needs two frames: the first has the five-digit layout of a volume preset in
    // hundredths, the second carries four digits of whole units.
    double money;
    Bytes first, second;
};

class MoneyPresets : public DriverTest, public ::testing::WithParamInterface<MoneyCase> {};

TEST_P(MoneyPresets, SendHundredthsThenWholeUnits) {
    const MoneyCase& c = GetParam();
    driver->PresetMoney(1, 1, 2, 0, c.money);
    EXPECT_THAT(port.Sent(), ElementsAre(c.first, c.second)) << c.money;
    EXPECT_EQ(State(), 0xDA);
}

// 250.75 gives F2 50 75 and then 02 50. Rounding comes before the split, so 99.999 is 100.00 in
// both frames. 1234.56 loses its thousands digit in the first frame (F2 34 56) and has it in the
// second (12 34).
INSTANTIATE_TEST_SUITE_P(
    Values, MoneyPresets,
    ::testing::Values(MoneyCase{250.75, Cmd(0x31, 0xF2, 0x50, 0x75), Cmd(0x31, 0x7C, 0x02, 0x50)},
                      MoneyCase{12.99, Cmd(0x31, 0xF0, 0x12, 0x99), Cmd(0x31, 0x7C, 0x00, 0x12)},
                      MoneyCase{99.999, Cmd(0x31, 0xF1, 0x00, 0x00), Cmd(0x31, 0x7C, 0x01, 0x00)},
                      // the first frame carries five digits; the whole units carry the amount
                      MoneyCase{9999.99, Cmd(0x31, 0xF9, 0x99, 0x99), Cmd(0x31, 0x7C, 0x99, 0x99)},
                      MoneyCase{1234.56, Cmd(0x31, 0xF2, 0x34, 0x56),
                                Cmd(0x31, 0x7C, 0x12, 0x34)}));

TEST_F(DriverTest, MoneyPresetWhoseSecondFrameFailsStaysBusy) {
    // The first frame is answered and the second fails.
    port.Answer(0xF0).Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->PresetMoney(1, 1, 3, 0, 20.0); }), kPollFailed);
    EXPECT_EQ(port.Sent().size(), 2U);
    // The first accepted frame is enough to mark the dispenser busy, here with nozzle 3, and the
    // failure of the second does not take that back.
    EXPECT_EQ(State(), 0xDB);
}

TEST_F(DriverTest, MoneyPresetWhoseFirstFrameFailsSendsNoSecond) {
    port.Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->PresetMoney(1, 1, 3, 0, 20.0); }), kPollFailed);
    EXPECT_EQ(port.Sent().size(), 1U);
    // With no frame accepted the state remains idle.
    EXPECT_EQ(State(), stIdle);
}

// --- prices ------------------------------------------------------------------------------

TEST_F(DriverTest, SetPriceConfirmsAllNozzlesThenSendsPrefaceAndValue) {
    // The third argument is the grade: 3 selects code 0x90 in the last frame, while the
    // confirmation carries mask 0x0F whatever the grade. 28.50 is packed as 28 50.
    driver->SetPrice(1, 2, 3, 0, 0, 28.50);
    EXPECT_THAT(port.Sent(), ElementsAre(Cmd(0x32, 0x51, 0x59, 0x0F), Cmd(0x32, 0x51, 0x0C, 0x22),
                                         Cmd(0x32, 0x90, 0x28, 0x50)));
    // The stored price applies to nozzle 3's deliveries: 10.00 litres cost 285.00.
    driver->PresetVolume(1, 2, 3, 0, 10.0);
    Poll(0xE0, 0x10, 0x00, 1, 2);
    EXPECT_EQ(Delivery(1, 2), std::make_pair(10.0, 285.0));
}

TEST_F(DriverTest, GradeCodes) {
    // The codes follow no arithmetic pattern, so every grade has its own entry.
    const std::pair<uint32_t, uint8_t> codes[] = {
        {1, 0x20}, {2, 0x60}, {3, 0x90}, {4, 0x10}, {5, 0xA0}};
    for (const auto& [grade, code] : codes) {
        port.ClearCalls();
        driver->SetPrice(1, 1, grade, 0, 0, 1.23);
        // Fatal on purpose: the next check reads the third frame, which must exist.
        ASSERT_EQ(port.Sent().size(), 3U);
        EXPECT_EQ(port.Sent()[2], Cmd(0x31, code, 0x01, 0x23)) << grade;
    }
}

TEST_F(DriverTest, PriceFailures) {
    // Confirmation fails: the price is not stored.
    port.Fail();
    // The first of three stages to fail. The money of 0.0 below shows that the price of 2.0 was
    // not kept.
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->SetPrice(1, 1, 1, 0, 0, 2.0); }), kConfirmFailed);
    driver->PresetVolume(1, 1, 1, 0, 10.0);
    Poll(0xE0, 0x01, 0x00);
    EXPECT_EQ(Delivery().second, 0.0);

    // Preface fails: the new price is already stored; value frame fails: likewise.
    port.Answer(0x51, 0x59, 0x0F).Fail();
    // The price is stored between the confirmation and the preface, so from here on a failure
    // leaves the new price in force: 1.00 litre now costs 2.00.
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->SetPrice(1, 1, 1, 0, 0, 2.0); }), kPriceFailed);
    Poll(0xE0, 0x01, 0x00);
    EXPECT_EQ(Delivery().second, 2.0);
    // A different price, 3.0, is used so that the stored value cannot be mistaken for the one left
    // by the previous stage.
    port.Answer(0x51, 0x59, 0x0F).Answer(0x51, 0x0C, 0x22).Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->SetPrice(1, 1, 1, 0, 0, 3.0); }), kPriceFailed);
    Poll(0xE0, 0x01, 0x00);
    EXPECT_EQ(Delivery().second, 3.0);
}

// --- counter programming ---------------------------------------------------------------------

struct CounterCase {
    // Counter n uses two neighbouring codes, 0xB1 + 2(n - 1) for the high half and the next one
    // for the low half, so counter 2 has B3 and B4.
    uint32_t counter;
    double value;
    Bytes high, low;
};

class Counters : public DriverTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(Counters, SendHighThenLowHalf) {
    const CounterCase& c = GetParam();
    driver->ProgramCounters(1, 1, c.counter, c.value, 0, 0, 0);
    EXPECT_THAT(port.Sent(), ElementsAre(c.high, c.low));
}

// The value is sent as eight digits in two halves: 12345678 splits into 1234 and 5678. Fractions
// do not reach the frame, as 1234.5 is sent as 1234 and 0.5 as 0. Counter 0x103 is cut to its low
// byte, 3.
INSTANTIATE_TEST_SUITE_P(
    Values, Counters,
    ::testing::Values(
        CounterCase{2, 12345678, Cmd(0x31, 0xB3, 0x12, 0x34), Cmd(0x31, 0xB4, 0x56, 0x78)},
        CounterCase{1, 1234.5, Cmd(0x31, 0xB1, 0x00, 0x00), Cmd(0x31, 0xB2, 0x12, 0x34)},
        CounterCase{4, 99999999, Cmd(0x31, 0xB7, 0x99, 0x99), Cmd(0x31, 0xB8, 0x99, 0x99)},
        CounterCase{0x103, 0.5, Cmd(0x31, 0xB5, 0x00, 0x00), Cmd(0x31, 0xB6, 0x00, 0x00)}));

TEST_F(DriverTest, CounterNumbersWithoutCodesAreRefused) {
    // 0x100 is in the list because its low byte is 0, so the check must come after the cut to a
    // byte.
    for (const uint32_t counter : {0U, 5U, 255U, 0x100U}) {
        EXPECT_THAT(
            MessageOf<EArgument>([&] { driver->ProgramCounters(1, 1, counter, 5.0, 0, 0, 0); }),
            HasSubstr("is out of range 1 to 4"))
            << counter;
    }
    // The refusal happens before the port is used at all.
    EXPECT_THAT(port.Calls(), IsEmpty());
}

TEST_F(DriverTest, CounterProgrammingFailures) {
    port.Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->ProgramCounters(1, 1, 1, 5.0, 0, 0, 0); }),
              kProgramFailed);
    EXPECT_EQ(port.Sent().size(), 1U);
    port.ClearCalls();
    // The high half is accepted and the low half fails. The message is the same as for a failed
    // first half, so just the number of frames sent tells the two apart.
    port.Answer(0xB1).Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->ProgramCounters(1, 1, 1, 5.0, 0, 0, 0); }),
              kProgramFailed);
    EXPECT_EQ(port.Sent().size(), 2U);
}

// --- values a frame cannot carry ---------------------------------------------------------

struct RefusedValue {
    // Becomes part of the gtest name, so it must be unique in the table and contain only letters,
    // digits and underscores.
    const char* name;
    std::function<void(TDZ47&)> call;
    // A part of the expected message, in most rows the allowed range.
    const char* range;
};

class RefusedValues : public DriverTest, public ::testing::WithParamInterface<RefusedValue> {};

TEST_P(RefusedValues, AreRefusedBeforeAnythingIsWrittenOrSent) {
    const RefusedValue& c = GetParam();
    // Gives the driver a known state that differs from idle, so a refused call that altered it
    // would show.
    driver->StartDispenser(1, 1, 1, 0);  // busy with nozzle 1
    port.ClearCalls();
    EXPECT_THAT(MessageOf<EArgument>([&] { c.call(*driver); }), HasSubstr(c.range)) << c.name;
    EXPECT_THAT(port.Calls(), IsEmpty()) << c.name;
    EXPECT_EQ(State(), 0xD9) << c.name;
    // Checks the stored preset nozzle, which the state byte alone does not reveal. A preset for
    // nozzle 2 that stored its nozzle before checking the amount would turn this into 0xDA.
    Poll(0x7B);  // the preset nozzle is unchanged (1)
    EXPECT_EQ(State(), 0xD9) << c.name;
}

// NaN compares false with everything, so a check that merely asks whether a value is too low or
// too high would let it through; hence its own rows for volume, price and counter.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The limits follow from the digits a frame holds: 999.995 rounds to 1000.00, one digit too many
// for a volume. A grade is checked as the full number, so 0x101 is refused as 257, whereas a
// preset nozzle is cut to a byte first and 0xFFFFFFFF is reported as 255.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedValues,
    ::testing::Values(
        RefusedValue{"volume_over", [](TDZ47& d) { d.PresetVolume(1, 1, 2, 0, 999.995); },
                     "0.00 to 999.99"},
        RefusedValue{"volume_1234", [](TDZ47& d) { d.PresetVolume(1, 1, 2, 0, 1234.56); },
                     "0.00 to 999.99"},
        RefusedValue{"volume_negative", [](TDZ47& d) { d.PresetVolume(1, 1, 2, 0, -0.05); },
                     "0.00 to 999.99"},
        RefusedValue{"volume_nan", [](TDZ47& d) { d.PresetVolume(1, 1, 2, 0, kNaN); },
                     "nan is out of range"},
        RefusedValue{"volume_inf", [](TDZ47& d) { d.PresetVolume(1, 1, 2, 0, kInf); },
                     "inf is out of range"},
        RefusedValue{"volume_huge", [](TDZ47& d) { d.PresetVolume(1, 1, 2, 0, 1e300); },
                     "0.00 to 999.99"},
        RefusedValue{"money_over", [](TDZ47& d) { d.PresetMoney(1, 1, 2, 0, 10000.0); },
                     "0.00 to 9999.99"},
        RefusedValue{"money_negative_inf", [](TDZ47& d) { d.PresetMoney(1, 1, 2, 0, -kInf); },
                     "0.00 to 9999.99"},
        RefusedValue{"price_123_45", [](TDZ47& d) { d.SetPrice(1, 1, 1, 0, 0, 123.45); },
                     "0.00 to 99.99"},
        RefusedValue{"price_negative", [](TDZ47& d) { d.SetPrice(1, 1, 1, 0, 0, -1.0); },
                     "0.00 to 99.99"},
        RefusedValue{"price_nan", [](TDZ47& d) { d.SetPrice(1, 1, 1, 0, 0, kNaN); },
                     "0.00 to 99.99"},
        RefusedValue{"grade_0", [](TDZ47& d) { d.SetPrice(1, 1, 0, 0, 0, 1.0); },
                     "grade 0 is out of range 1 to 5"},
        RefusedValue{"grade_6", [](TDZ47& d) { d.SetPrice(1, 1, 6, 0, 0, 1.0); },
                     "grade 6 is out of range 1 to 5"},
        RefusedValue{"grade_word", [](TDZ47& d) { d.SetPrice(1, 1, 0x101, 0, 0, 1.0); },
                     "grade 257"},
        RefusedValue{"counter_over",
                     [](TDZ47& d) { d.ProgramCounters(1, 1, 1, 123456789.0, 0, 0, 0); },
                     "0 to 99999999"},
        RefusedValue{"counter_negative",
                     [](TDZ47& d) { d.ProgramCounters(1, 1, 1, -1.0, 0, 0, 0); }, "0 to 99999999"},
        RefusedValue{"counter_nan", [](TDZ47& d) { d.ProgramCounters(1, 1, 1, kNaN, 0, 0, 0); },
                     "0 to 99999999"},
        // Nozzles: a preset's nozzle is its grade (1..5); the state byte carries 0..7.
        RefusedValue{"preset_nozzle_0", [](TDZ47& d) { d.PresetVolume(1, 1, 0, 0, 1.0); },
                     "nozzle 0 is out of range 1 to 5"},
        RefusedValue{"preset_nozzle_6", [](TDZ47& d) { d.PresetMoney(1, 1, 6, 0, 1.0); },
                     "nozzle 6 is out of range 1 to 5"},
        RefusedValue{"preset_nozzle_negative",
                     [](TDZ47& d) { d.PresetVolume(1, 1, 0xFFFFFFFF, 0, 1.0); }, "nozzle 255"},
        RefusedValue{"start_nozzle_8", [](TDZ47& d) { d.StartDispenser(1, 1, 8, 0); },
                     "nozzle 8 is out of range 0 to 7"},
        RefusedValue{"start_nozzle_9", [](TDZ47& d) { d.StartDispenser(1, 1, 9, 0); },
                     "nozzle 9 is out of range 0 to 7"},
        RefusedValue{"start_nozzle_negative", [](TDZ47& d) { d.StartDispenser(1, 1, -1, 0); },
                     "nozzle -1 is out of range"},
        RefusedValue{"totals_nozzle_0",
                     [](TDZ47& d) {
                         // ReadTotals returns its results through references, so the calls need
                         // variables even though a refused call leaves nothing to look at.
                         double total = 0;
                         double money = 0;
                         d.ReadTotals(1, 1, 0, total, money, 0, 0);
                     },
                     "nozzle 0 is out of range 1 to 4"},
        RefusedValue{"totals_nozzle_16",
                     [](TDZ47& d) {
                         double total = 0;
                         double money = 0;
                         d.ReadTotals(1, 1, 16, total, money, 0, 0);
                     },
                     "nozzle 16 is out of range 1 to 4"},
        RefusedValue{"totals_nozzle_5_has_no_counter",
                     [](TDZ47& d) {
                         // Nozzle 5 is valid for a preset, but totals stop at 4, the same limit as
                         // for counter programming.
                         double total = 0;
                         double money = 0;
                         d.ReadTotals(1, 1, 5, total, money, 0, 0);
                     },
                     "nozzle 5 is out of range 1 to 4"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DriverTest, RefusalMessageNamesTheValue) {
    // Compares the whole message, which fixes its parts and their order: method, quantity, value,
    // range. The table above looks for fragments.
    EXPECT_EQ(MessageOf<EArgument>([&] { driver->SetPrice(1, 1, 1, 0, 0, 123.45); }),
              "SetPrice: price 123.45 is out of range 0.00 to 99.99");
}

}  // namespace
}  // namespace trivex::testing
