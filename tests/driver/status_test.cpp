// The status poll and its decoding, delivery readout, the status record and totalizers.
#include <array>
#include <cstring>
#include <optional>

#include "commands/conversions.h"
#include "status/money.h"
#include "tests/driver/driver_fixture.h"

namespace trivex::testing {
namespace {

using ::testing::ElementsAre;

// 0x00C0 is the idle state. The command's first byte is 0x30 plus the address, so address 3 is
// polled with 0x33. Once nozzle 2 is preset, answer 0x7B gives 0xDA, which is the busy base 0xD8
// plus the nozzle.
TEST_F(DriverTest, PollSendsTheAddressAndReturnsTheStateWithAZeroHighByte) {
    EXPECT_EQ(Poll(0x00, 0, 0, 1, 3), 0x00C0);
    EXPECT_THAT(port.Sent(), ElementsAre(Cmd(0x33, 0, 0, 0)));
    driver->PresetVolume(1, 1, 2, 0, 5.0);
    EXPECT_EQ(Poll(0x7B), 0x00DA);
}

TEST_F(DriverTest, FailedPollRaisesAndChangesNothing) {
    driver->StartDispenser(1, 1, 2, 0);
    port.Fail();
    // The start has already put the driver into busy with nozzle 2. A poll that throws must leave
    // that 0xDA standing, so a host can simply poll again.
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->PollStatus(1, 1); }), kPollFailed);
    EXPECT_EQ(State(), 0xDA);
}

TEST_F(DriverTest, AnswersAreDecodedOnlyUnderLinkMode1) {
    for (const uint8_t mode : {0, 2}) {
        // Under link mode 1 the code 0x7B would turn the state busy, so a state still at 0x00C0
        // shows that the answer was dropped. The mode delivered with it is stored all the same,
        // and GetLinkMode returns it.
        port.Reply(Reply{Frame(0x1F, 0x31, 0x7B, 0, 0), 0, mode});
        EXPECT_EQ(driver->PollStatus(1, 1), 0x00C0) << int{mode};
        EXPECT_EQ(driver->GetLinkMode(1), mode);
    }
}

// One idle answer is enough to leave calling, while busy holds until 22 of them have been counted,
// so a few stray idle answers do not end a running delivery in the driver's eyes.
TEST_F(DriverTest, IdleAnswerEndsCallingAtOnceButBusyOnlyAfter22) {
    // Calling with nozzle 3 lifted: the next idle answer makes it idle.
    Poll(0xDD, 0, '9');
    for (int i = 0; i < 12; ++i) {
        Poll(0x07);
    }
    EXPECT_EQ(State(), 0xE3);
    EXPECT_EQ(Poll(0x00), stIdle);

    // Busy: 21 idle answers count, the 22nd switches.
    driver->StartDispenser(1, 1, 1, 0);
    for (int i = 1; i <= 21; ++i) {
        ASSERT_EQ(Poll(0x00), 0xD9) << i;
    }
    EXPECT_EQ(Poll(0x00), stIdle);
    // The count restarted from 0: 21 more stay idle, then a lifted answer needs 11 more.
    for (int i = 0; i < 11; ++i) {
        Poll(0x07);
    }
    EXPECT_EQ(State(), stIdle);
    EXPECT_EQ(Poll(0x07), 0xE3);  // the nozzle identified last
}

// Calling is coded as 0xE0 plus the nozzle. With no 0xDD answer beforehand the nozzle falls back
// to 1, which gives 0xE1 and not a bare 0xE0.
TEST_F(DriverTest, TwelfthLiftedAnswerCallsWithNozzle1WhenNoneWasIdentified) {
    for (int i = 0; i < 11; ++i) {
        ASSERT_EQ(Poll(0x07), stIdle) << i;
    }
    EXPECT_EQ(Poll(0x07), 0xE1);
}

TEST_F(DriverTest, IdleAndLiftedAnswersShareTheRepeatCounter) {
    driver->StartDispenser(1, 1, 1, 0);
    for (int i = 0; i < 15; ++i) {
        Poll(0x00);
    }
    // Fifteen idle answers are too few to end busy, yet they count towards the lifted threshold.
    // The first lifted answer is the sixteenth repeat and switches at once, so the threshold of
    // twelve is a minimum and not an exact match. It also shows that busy can go straight to
    // calling.
    EXPECT_EQ(Poll(0x07), 0xE1);
}

TEST_F(DriverTest, NozzleIdentificationTable) {
    const std::pair<uint8_t, uint8_t> known[] = {{'2', 1}, {'6', 2}, {'9', 3}, {'4', 4}, {'5', 5}};
    for (const auto& [character, nozzle] : known) {
        Poll(0xDD, 0, character);
        for (int i = 0; i < 12; ++i) {
            Poll(0x07);
        }
        EXPECT_EQ(State(), 0xE0 + nozzle) << character;
        // One idle answer ends calling, so the next character starts from idle and its twelve
        // lifted answers have to bring the state up anew.
        Poll(0x00);
    }
    // Unknown characters leave the last identified nozzle (5).
    for (const uint8_t character : std::array<uint8_t, 6>{'0', '1', '3', '7', '8', 0x02}) {
        // Nozzle 5 was the last one in the table above. If one of these characters reset or
        // changed the identified nozzle, the final state would not be 0xE5.
        Poll(0xDD, 0, character);
    }
    for (int i = 0; i < 12; ++i) {
        Poll(0x07);
    }
    EXPECT_EQ(State(), 0xE5);
}

TEST_F(DriverTest, VolumeAnswerStoresVolumeAndMoneyAndGoesBusy) {
    driver->SetPrice(1, 1, 2, 0, 0, 28.50);
    driver->PresetVolume(1, 1, 2, 0, 200.0);
    // The low nibble of 0xE1 is the hundreds digit and the two data bytes hold the other four, so
    // the volume is 12345 hundredths. The money is 2850 x 12345 = 35183250, divided by 100 is
    // 351832.5, which rounds up to 351833, or 3518.33. The price used is that of the preset nozzle
    // 2.
    EXPECT_EQ(Poll(0xE1, 0x23, 0x45), 0x00DA);
    EXPECT_EQ(Delivery(), std::make_pair(123.45, 3518.33));
}

// The three answer bytes as sent, with the leading code 0xE0 to 0xE9 in d2, and the volume they
// must decode to.
struct VolumeAnswer {
    uint8_t d2, d3, d4;
    double litres;
};

class VolumeAnswers : public DriverTest, public ::testing::WithParamInterface<VolumeAnswer> {};

TEST_P(VolumeAnswers, PackedDigitsIncludingNibblesAboveNine) {
    const VolumeAnswer& c = GetParam();
    Poll(c.d2, c.d3, c.d4);
    EXPECT_EQ(Delivery().first, c.litres);
    EXPECT_EQ(Delivery().second, 0.0);  // no price set
}

// Nibbles are weighted as decimal digits without a range check. 0x0A in d3 counts as 10 whole
// litres, and 0xFF in d4 counts as 15 x 10 + 15 = 165 hundredths, or 1.65. The largest value with
// proper digits is 999.99.
INSTANTIATE_TEST_SUITE_P(Values, VolumeAnswers,
                         ::testing::Values(VolumeAnswer{0xE9, 0x99, 0x99, 999.99},
                                           VolumeAnswer{0xE0, 0x0A, 0x00, 10.00},
                                           VolumeAnswer{0xE0, 0x00, 0xFF, 1.65},
                                           VolumeAnswer{0xE0, 0x00, 0x00, 0.0}));

TEST_F(DriverTest, OtherAnswersMoveStateWithoutTouchingTheFigures) {
    driver->SetPrice(1, 1, 1, 0, 0, 1.0);
    driver->PresetVolume(1, 1, 1, 0, 50.0);
    Poll(0xE0, 0x10, 0x00);
    for (int i = 0; i < 5; ++i) {
        Poll(0x00);  // five idle answers counted
    }
    // Read as a volume, these bytes would mean 399.99 litres. The done answer must not be decoded
    // that way, so the figures stay at the 10.00 litres of the last volume answer.
    EXPECT_EQ(Poll(0xF3, 0x99, 0x99), stIdle);  // done: idle, figures and counter kept
    EXPECT_EQ(Delivery(), std::make_pair(10.0, 10.0));
    for (int i = 0; i < 16; ++i) {
        Poll(0x00);
    }
    driver->StartDispenser(1, 1, 1, 0);
    EXPECT_EQ(Poll(0x7C), stIdle);
    driver->StartDispenser(1, 1, 1, 0);
    // Unknown codes change nothing.
    for (const uint8_t code : {0x01, 0x7A, 0xB0, 0xB9, 0xDE, 0xEA, 0xEF, 0xFA, 0xFF}) {
        EXPECT_EQ(Poll(code, 0x12, 0x34), 0x00D9) << int{code};
    }
    EXPECT_EQ(Delivery(), std::make_pair(0.0, 0.0));
}

// The money of a delivery is defined by extended-precision steps: p / 100 + 0.001, rounded
// to nearest with ties to even. The driver computes it in integers; the two must agree for
// every 32-bit product. Checked at every r = p mod 100 for a spread of hundreds across the
// whole range and at its ends.
int64_t ExtendedMoney(int64_t product) {
    // For a whole p the quotient moves in steps of 0.01, so adding 0.001 changes the result just
    // where p / 100 ends in exactly one half, and there it pushes the value upwards. 150 becomes
    // 1.501 and rounds to 2, while -150 becomes -1.499 and rounds to -1.
    const long double quotient = static_cast<long double>(product) / 100.0L + 0.001L;
    return static_cast<int64_t>(commands::RoundHalfEven(quotient));
}

TEST(DeliveryMoney, EqualsTheExtendedPrecisionStepsForEveryRemainderAcrossTheRange) {
    EXPECT_EQ(driver::DeliveryMoney(2850, 12345), 351833);
    EXPECT_EQ(driver::DeliveryMoney(1, 50), 1);
    EXPECT_EQ(driver::DeliveryMoney(1, 149), 1);
    EXPECT_EQ(driver::DeliveryMoney(1, 150), 2);
    // A price of 1 makes the product equal to p. Each base is cut to a multiple of 100 and the 201
    // products around it cover every remainder. The bounds stop at 2147483400 so that adding or
    // subtracting 100 still fits 32 bits and the cast does not alter p.
    for (int64_t base = -2147483400; base <= 2147483400; base += 999983) {
        const int64_t hundred = base - base % 100;
        for (int64_t p = hundred - 100; p <= hundred + 100; ++p) {
            ASSERT_EQ(driver::DeliveryMoney(1, static_cast<int32_t>(p)), ExtendedMoney(p)) << p;
        }
    }
    // The outermost 201 products at each end are out of reach of the loop above. The counter is 64
    // bits wide because incrementing a 32-bit one past 2147483647 would overflow and the second
    // loop could not end properly.
    for (int64_t p = -2147483648LL; p <= -2147483448LL; ++p) {
        ASSERT_EQ(driver::DeliveryMoney(1, static_cast<int32_t>(p)), ExtendedMoney(p)) << p;
    }
    for (int64_t p = 2147483447LL; p <= 2147483647LL; ++p) {
        ASSERT_EQ(driver::DeliveryMoney(1, static_cast<int32_t>(p)), ExtendedMoney(p)) << p;
    }
}

TEST(DeliveryMoney, ProductWrapsIn32Bits) {
    // 99999 x 50000 = 4999950000 wraps to 705015704 (no signed overflow).
    EXPECT_EQ(driver::DeliveryMoney(50000, 99999), ExtendedMoney(4999950000LL - 4294967296LL));
}

// --- readout ----------------------------------------------------------------------------

TEST_F(DriverTest, CloseDeliveryHandsTheFiguresOverThenConfirmsAllNozzles) {
    driver->SetPrice(1, 1, 1, 0, 0, 28.50);
    driver->PresetVolume(1, 1, 1, 0, 200.0);
    Poll(0xE1, 0x23, 0x45);
    port.ClearCalls();
    for (int i = 0; i < 2; ++i) {  // nothing is cleared: a second close reads the same
        double volume = 0;
        double money = 0;
        driver->CloseDelivery(1, 1, volume, money);
        EXPECT_EQ(volume, 123.45);
        EXPECT_EQ(money, 3518.33);
    }
    // Reading out also sends one confirmation frame per call, so closing twice puts the same frame
    // on the line twice even though the figures do not change.
    EXPECT_THAT(port.Sent(), ElementsAre(Cmd(0x31, 0x51, 0x59, 0x0F), Cmd(0x31, 0x51, 0x59, 0x0F)));
}

TEST_F(DriverTest, CloseDeliveryWhoseConfirmationFailsHasWrittenTheFigures) {
    Poll(0xE0, 0x05, 0x00);
    port.Fail();
    double volume = -1;
    double money = -1;
    // The outputs are filled before the confirmation is sent. A caller that catches ESerialIO here
    // therefore already holds the delivery's figures. The -1 start values make it visible that
    // both were written, the money as 0.0 since no price is set.
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->CloseDelivery(1, 1, volume, money); }),
              Cp1251("Невозможно выполнить подтверждение пистолета ТРК"));
    EXPECT_EQ(volume, 5.0);
    EXPECT_EQ(money, 0.0);
}

TEST_F(DriverTest, StatusRecordFillsItsFourBytesAndKeepsTheCallers) {
    struct Case {
        std::function<void()> setup;
        uint8_t state, nozzle;
    };
    // The cases run in order on one driver, so the third starts from the busy state left by the
    // second. The nozzle field is 0 while idle and otherwise matches the number held in the low
    // bits of the state.
    const Case cases[] = {
        {[] {}, 0xC0, 0},
        {[&] { driver->StartDispenser(1, 1, 2, 0); }, 0xDA, 2},
        {[&] {
             Poll(0xDD, 0, '9');
             for (int i = 0; i < 12; ++i) {
                 Poll(0x07);
             }
         },
         0xE3, 3},
    };
    for (const Case& c : cases) {
        c.setup();
        TStatusRecord record{};
        // The 0x5A pattern shows which bytes the driver leaves alone. A record of zeros could not
        // tell an untouched Caller byte from one overwritten with 0.
        std::memset(&record, 0x5A, sizeof(record));
        port.Answer(0x55);                                  // an answer that changes nothing
        driver->ReadStatusRecord(0x101, 0x201, 0, record);  // bytes: channel 1, address 1
        EXPECT_EQ(record.State, c.state);
        EXPECT_EQ(record.StateHigh, 0);
        EXPECT_EQ(record.Nozzle, c.nozzle);
        EXPECT_EQ(record.Zero, 0);
        for (const uint8_t byte : record.Caller) {
            EXPECT_EQ(byte, 0x5A);
        }
    }
}

// An answer under link mode 2 makes the driver send one init frame, beginning with 0x1A, and then
// repeat the poll. If the mode is still 2 after that, it does not try again and reports the state
// it already had.
TEST_F(DriverTest, StatusRecordUnderLinkMode2InitialisesOnceAndPollsAgain) {
    port.Reply(Reply{Frame(0x1F, 0x32, 0x00, 0, 0), 0, uint8_t{2}});
    port.Reply(Reply{{}, 0, uint8_t{2}});  // the init
    port.Reply(Reply{Frame(0x1F, 0x32, 0x7B, 0, 0), 0, uint8_t{2}});
    TStatusRecord record{};
    driver->ReadStatusRecord(1, 2, 0, record);
    EXPECT_THAT(port.Sent(),
                ElementsAre(Cmd(0x32, 0, 0, 0), Frame(0x1A, 0x32, 0, 0, 0), Cmd(0x32, 0, 0, 0)));
    EXPECT_EQ(record.State, stIdle);  // still mode 2: the second answer is not decoded

    port.ClearCalls();
    port.Reply(Reply{{}, 0, uint8_t{2}}).Reply(Reply{{}, 0, uint8_t{1}}).Answer(0x7B);
    driver->StartDispenser(1, 2, 4, 0);
    port.ClearCalls();
    port.Reply(Reply{{}, 0, uint8_t{2}});
    // This time the init is answered under mode 1, so the repeated poll is decoded and its volume
    // answer turns the state busy.
    port.Reply(Reply{{}, 0, uint8_t{1}});
    port.Answer(0xE0, 0x00, 0x10);
    driver->ReadStatusRecord(1, 2, 0, record);
    EXPECT_EQ(record.State, 0xD9);  // volume answer decoded: busy with the preset nozzle 1
    EXPECT_EQ(record.Nozzle, 1);
}

// The three blocks fail in turn the first poll, the init and the repeated poll. The record must
// keep its pattern through all of them, so nothing may be written to it until the last exchange
// has succeeded. The message tells a failed init from a failed poll.
TEST_F(DriverTest, StatusRecordFailuresWriteNoByte) {
    TStatusRecord record{};
    std::memset(&record, 0x5A, sizeof(record));
    port.Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->ReadStatusRecord(1, 1, 0, record); }),
              kPollFailed);
    port.Reply(Reply{{}, 0, uint8_t{2}}).Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->ReadStatusRecord(1, 1, 0, record); }),
              Cp1251("Невозможно выполнить инициализацию состояния ТРК"));
    port.Reply(Reply{{}, 0, uint8_t{2}}).Reply(Reply{{}, 0, uint8_t{2}}).Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->ReadStatusRecord(1, 1, 0, record); }),
              kPollFailed);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    for (std::size_t i = 0; i < sizeof(record); ++i) {
        EXPECT_EQ(bytes[i], 0x5A) << i;
    }
}

// --- totalizers ---------------------------------------------------------------------------

TEST_F(DriverTest, TotalsRequestThenFourPollsAssembleTheCounter) {
    // 0xB1 carries the upper four digits and 0xB2 the lower four: 1234 x 10000 + 5678 = 12345678.
    // The counter is complete after the second poll, yet four polls are still sent. The money
    // total comes back as 0.
    port.Answer(0x5B).Answer(0xB1, 0x12, 0x34).Answer(0xB2, 0x56, 0x78).Answer(0x00).Answer(0x00);
    double total = -1;
    double money = -1;
    driver->ReadTotals(1, 1, 1, total, money, 0, 0);
    EXPECT_EQ(total, 12345678.0);
    EXPECT_EQ(money, 0.0);
    EXPECT_THAT(port.Sent(),
                ElementsAre(Cmd(0x31, 0x5B, 0x10, 0x22), Cmd(0x31, 0, 0, 0), Cmd(0x31, 0, 0, 0),
                            Cmd(0x31, 0, 0, 0), Cmd(0x31, 0, 0, 0)));
}

TEST_F(DriverTest, TotalsNozzleByte) {
    // Only the low byte is read: 0x103 is nozzle 3.
    const std::pair<uint32_t, uint8_t> cases[] = {{1, 0x10}, {4, 0x40}, {0x103, 0x30}};
    for (const auto& [nozzle, d3] : cases) {
        port.ClearCalls();
        // Each nozzle has its own pair of codes, the high half first: nozzle 1 uses 0xB1 and 0xB2,
        // nozzle 3 uses 0xB5 and 0xB6. The request carries the nozzle in the upper nibble, so 3
        // becomes 0x30. Halves of 1 and 2 make 1 x 10000 + 2 = 10002.
        const auto high = static_cast<uint8_t>(0xB1 + 2 * ((nozzle & 0xFFU) - 1));
        port.Answer(0x5B).Answer(high, 0, 1).Answer(high + 1, 0, 2).Answer(0).Answer(0);
        double total = 0;
        double money = 0;
        driver->ReadTotals(1, 1, nozzle, total, money, 0, 0);
        EXPECT_EQ(port.Sent().at(0), Cmd(0x31, 0x5B, d3, 0x22)) << nozzle;
        EXPECT_EQ(total, 10002.0) << nozzle;
    }
}

// One scripted totalizer read: the nozzle asked for, the four poll answers and the outcome. An
// empty total means that the read must throw.
struct TotalsCase {
    const char* name;
    uint32_t nozzle;
    std::vector<std::array<uint8_t, 3>> answers;  // to the four polls
    std::optional<double> total;                  // none: no reading, ESerialIO
};

class TotalsAnswers : public DriverTest, public ::testing::WithParamInterface<TotalsCase> {};

TEST_P(TotalsAnswers, OnlyTheAskedCountersHighThenLowHalfIsAReading) {
    const TotalsCase& c = GetParam();
    port.Answer(0x5B);
    for (const auto& a : c.answers) {
        port.Answer(a[0], a[1], a[2]);
    }
    double total = -1;
    double money = -1;
    if (c.total) {
        driver->ReadTotals(1, 1, c.nozzle, total, money, 0, 0);
        EXPECT_EQ(total, *c.total) << c.name;
    } else {
        EXPECT_EQ(
            MessageOf<ESerialIO>([&] { driver->ReadTotals(1, 1, c.nozzle, total, money, 0, 0); }),
            Cp1251("Невозможно выполнить запрос счетчиков ТРК"))
            << c.name;
        // The total is 0.0 and no longer -1, so it is cleared even when the read throws. Zero
        // alone does not mean an empty counter; the exception is what tells the two apart.
        EXPECT_EQ(total, 0.0) << c.name;
    }
    EXPECT_EQ(money, 0.0) << c.name;
    // One request and four polls go out whatever the answers are. The sequence is neither cut
    // short by a complete reading nor prolonged by a broken one.
    EXPECT_EQ(port.Sent().size(), 5U) << c.name;
}

// A high half starts the reading afresh, so high_low_high_low yields the second pair, 30004, and
// not a sum. A second low, a low before its high, or a closing high without its low spoils the
// reading, and so does another counter's half coming after a good pair. Idle answers before or
// after the pair do no harm. Bytes of 0xFF count as 165, so each half there is 165 x 100 + 165 =
// 16665.
INSTANTIATE_TEST_SUITE_P(
    Orders, TotalsAnswers,
    ::testing::Values(
        TotalsCase{"high_low",
                   1,
                   {{0xB1, 0x12, 0x34}, {0xB2, 0x56, 0x78}, {0, 0, 0}, {0, 0, 0}},
                   12345678},
        TotalsCase{
            "idle_then_high_low", 4, {{0, 0, 0}, {0xB7, 0, 9}, {0xB8, 0, 1}, {0, 0, 0}}, 90001},
        TotalsCase{"high_low_high_low",
                   1,
                   {{0xB1, 0, 1}, {0xB2, 0, 2}, {0xB1, 0, 3}, {0xB2, 0, 4}},
                   30004},
        TotalsCase{"nibbles_above_nine",
                   2,
                   {{0xB3, 0xFF, 0xFF}, {0xB4, 0xFF, 0xFF}, {0, 0, 0}, {0, 0, 0}},
                   (165 * 100 + 165) * 10000.0 + 165 * 100 + 165},
        TotalsCase{"high_low_low", 3, {{0xB5, 0, 1}, {0xB6, 0, 7}, {0xB6, 0, 7}, {0, 0, 0}}, {}},
        TotalsCase{"none", 1, {{0x00, 0, 0}, {0x7B, 0, 0}, {0x07, 0, 0}, {0x00, 0, 0}}, {}},
        TotalsCase{"high_only", 1, {{0xB1, 0, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {}},
        TotalsCase{"low_only", 1, {{0xB2, 0, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {}},
        TotalsCase{"low_before_high", 1, {{0xB2, 0, 1}, {0xB1, 0, 2}, {0, 0, 0}, {0, 0, 0}}, {}},
        TotalsCase{"high_low_high", 1, {{0xB1, 0, 1}, {0xB2, 0, 2}, {0xB1, 0, 3}, {0, 0, 0}}, {}},
        TotalsCase{"another_counter", 4, {{0xB7, 0, 1}, {0xB8, 0, 2}, {0xB1, 0, 1}, {0, 0, 0}}, {}},
        TotalsCase{"only_another_counter",
                   2,
                   {{0xB7, 0x12, 0x34}, {0xB8, 0x56, 0x78}, {0, 0, 0}, {0, 0, 0}},
                   {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DriverTest, TotalsUnderAnotherLinkModeMakeNoPollAndFail) {
    // Polls under another link mode would not be decoded: no reading can be made, and 0.0
    // must not pass for one.
    for (const uint8_t mode : {0, 2}) {
        port.ClearCalls();
        port.Reply(Reply{{}, 0, mode});
        double total = -1;
        double money = -1;
        EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->ReadTotals(1, 1, 1, total, money, 0, 0); }),
                  Cp1251("Невозможно выполнить запрос счетчиков ТРК"));
        // The request is the only frame sent. Unlike ReadStatusRecord, this read does not answer
        // link mode 2 with an init and a retry.
        EXPECT_EQ(port.Sent().size(), 1U);
        EXPECT_EQ(total, 0.0);
        EXPECT_EQ(money, 0.0);
    }
}

TEST_F(DriverTest, TotalsFailures) {
    double total = -1;
    double money = -1;
    port.Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->ReadTotals(1, 1, 1, total, money, 0, 0); }),
              Cp1251("Невозможно выполнить запрос счетчиков ТРК"));
    EXPECT_EQ(total, 0.0);
    EXPECT_EQ(money, 0.0);
    EXPECT_EQ(port.Sent().size(), 1U);

    total = -1;
    // Both halves have arrived when the third poll fails, and the total is still 0.0: a reading is
    // handed over only after all four polls have gone through. The message is that of the poll,
    // not of the totals request.
    port.Answer(0x5B).Answer(0xB1, 0, 1).Answer(0xB2, 0, 1).Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->ReadTotals(1, 1, 1, total, money, 0, 0); }),
              kPollFailed);
    EXPECT_EQ(total, 0.0);
}

TEST_F(DriverTest, EachReadStartsFromAClearedAccumulator) {
    // A read on address 2 starts from 0 even though address 1's high half came last; another
    // channel's accumulator is separate.
    port.Answer(0x5B).Answer(0xB1, 0, 1).Answer(0xB2, 0, 2).Answer(0xB1, 0, 9).Answer(0);
    double total = 0;
    double money = 0;
    EXPECT_THROW(driver->ReadTotals(1, 1, 1, total, money, 0, 0), ESerialIO);
    port.Answer(0x5B).Answer(0xB1, 0, 0).Answer(0xB2, 0, 5).Answer(0).Answer(0);
    driver->ReadTotals(1, 2, 1, total, money, 0, 0);
    EXPECT_EQ(total, 5.0);
    port.Answer(0x5B).Answer(0xB1, 0, 0).Answer(0xB2, 0, 6).Answer(0).Answer(0);
    driver->ReadTotals(2, 1, 1, total, money, 0, 0);
    EXPECT_EQ(total, 6.0);
}

// --- a whole delivery ------------------------------------------------------------------------

TEST_F(DriverTest, WholeDeliveryThroughTheTable) {
    driver->SetPrice(1, 1, 1, 0, 0, 50.00);
    driver->SetPrice(1, 1, 2, 0, 0, 55.50);
    // Customer lifts nozzle 2: identification, then lifted answers until calling.
    EXPECT_EQ(Poll(0xDD, 0x00, '6'), 0x00C0);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(Poll(0x07), 0x00C0);
    }
    EXPECT_EQ(Poll(0x07), 0x00E2);
    driver->PresetVolume(1, 1, 2, 0, 20.00);
    driver->StartDispenser(1, 1, 2, 0);
    EXPECT_EQ(Poll(0x7B), 0x00DA);
    const auto progress = std::to_array<std::tuple<uint8_t, uint8_t, uint8_t, double, double>>({
        {0xE0, 0x01, 0x50, 1.50, 83.25},    // 150 x 5550 = 832500
        {0xE0, 0x10, 0x01, 10.01, 555.56},  // 1001 x 5550 = 5555550: the half goes up
        {0xE0, 0x20, 0x00, 20.00, 1110.00},
    });
    for (const auto& [d2, d3, d4, litres, money] : progress) {
        EXPECT_EQ(Poll(d2, d3, d4), 0x00DA);
        EXPECT_EQ(Delivery(), std::make_pair(litres, money));
    }
    // The done answer brings the state back to idle at once, without the 22 idle answers that busy
    // otherwise needs. The figures read out next are those of the last volume answer.
    EXPECT_EQ(Poll(0xF0, 0x20, 0x00), 0x00C0);
    double volume = 0;
    double money = 0;
    driver->CloseDelivery(1, 1, volume, money);
    EXPECT_EQ(volume, 20.0);
    EXPECT_EQ(money, 1110.0);
    EXPECT_EQ(Poll(0x7C), 0x00C0);
    // Nozzle 2 answers with 0xB3 and 0xB4: 12 x 10000 + 3456 = 123456.
    port.Answer(0x5B).Answer(0xB3, 0x00, 0x12).Answer(0xB4, 0x34, 0x56).Answer(0).Answer(0);
    double total = 0;
    double moneyTotal = 0;
    driver->ReadTotals(1, 1, 2, total, moneyTotal, 0, 0);
    EXPECT_EQ(total, 123456.0);
    EXPECT_EQ(moneyTotal, 0.0);

    const Bytes poll = Cmd(0x31, 0, 0, 0);
    // The whole traffic is compared in order, so one extra, missing or swapped frame anywhere in
    // the delivery fails the test. Each SetPrice accounts for three frames, the last of which
    // holds the price digits: 0x20 0x50 0x00 for 50.00 on nozzle 1 and 0x60 0x55 0x50 for 55.50 on
    // nozzle 2.
    std::vector<Bytes> expected = {Cmd(0x31, 0x51, 0x59, 0x0F), Cmd(0x31, 0x51, 0x0C, 0x22),
                                   Cmd(0x31, 0x20, 0x50, 0x00), Cmd(0x31, 0x51, 0x59, 0x0F),
                                   Cmd(0x31, 0x51, 0x0C, 0x22), Cmd(0x31, 0x60, 0x55, 0x50)};
    expected.insert(expected.end(), 13, poll);  // identification, twelve lifted
    for (const Bytes& frame :
         {Cmd(0x31, 0xE0, 0x20, 0x00), Cmd(0x31, 0x51, 0x59, 0x02), Cmd(0x31, 0x59, 0x00, 0x00)}) {
        expected.push_back(frame);
    }
    expected.insert(expected.end(), 5, poll);  // authorised, three volumes, done
    expected.push_back(Cmd(0x31, 0x51, 0x59, 0x0F));
    expected.push_back(poll);
    expected.push_back(Cmd(0x31, 0x5B, 0x20, 0x22));
    // These are the four polls that follow the totals request.
    expected.insert(expected.end(), 4, poll);
    EXPECT_EQ(port.Sent(), expected);
}

}  // namespace
}  // namespace trivex::testing
