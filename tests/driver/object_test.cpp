// The driver object: factories, initial tables, the operations that need no traffic, the
// forwarding slots, the table's slot order and the refusal of out-of-range channels and
// addresses.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "tests/driver/driver_fixture.h"

namespace trivex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The position of a virtual function in the table (Itanium C++ ABI: a pointer to a virtual
// member holds 1 + its byte offset in the table).
template <typename F>
std::size_t SlotOf(F member) {
    // A member pointer of another size would not have this two-word layout, and the copy below
    // would misread it.
    static_assert(sizeof(member) == 2 * sizeof(std::ptrdiff_t));
    std::array<std::ptrdiff_t, 2> words{};
    std::memcpy(words.data(), &member, sizeof(words));
    return static_cast<std::size_t>(words[0] - 1) / sizeof(void*);
}

// The host finds operations by position, not by name. A virtual function inserted, removed or
// moved shifts the ones after it and makes the host call the wrong operation, while the code still
// compiles.
TEST(OperationTable, SlotsAreInTheHostsOrder) {
    EXPECT_EQ(SlotOf(&TDZ47::Reserved), 0U);
    EXPECT_EQ(SlotOf(&TDZ47::GetDriverInfo), 1U);
    EXPECT_EQ(SlotOf(&TDZ47::SetLinkMode), 2U);
    EXPECT_EQ(SlotOf(&TDZ47::GetLinkMode), 3U);
    EXPECT_EQ(SlotOf(&TDZ47::StopDispenser), 4U);
    EXPECT_EQ(SlotOf(&TDZ47::NoOp5), 5U);
    EXPECT_EQ(SlotOf(&TDZ47::CloseDelivery), 6U);
    EXPECT_EQ(SlotOf(&TDZ47::ReadTotals), 7U);
    EXPECT_EQ(SlotOf(&TDZ47::ProgramCounters), 8U);
    EXPECT_EQ(SlotOf(&TDZ47::GetDelivery), 9U);
    EXPECT_EQ(SlotOf(&TDZ47::PollStatus), 10U);
    EXPECT_EQ(SlotOf(&TDZ47::SetPrice), 11U);
    EXPECT_EQ(SlotOf(&TDZ47::NoOp12), 12U);
    EXPECT_EQ(SlotOf(&TDZ47::PresetVolume), 13U);
    EXPECT_EQ(SlotOf(&TDZ47::PresetMoney), 14U);
    EXPECT_EQ(SlotOf(&TDZ47::StartFirstNozzle), 15U);
    EXPECT_EQ(SlotOf(&TDZ47::OpenChannel), 16U);
    EXPECT_EQ(SlotOf(&TDZ47::NoOp17), 17U);
    EXPECT_EQ(SlotOf(&TDZ47::NoOp18), 18U);
    EXPECT_EQ(SlotOf(&TDZ47::StartDispenser), 19U);
    EXPECT_EQ(SlotOf(&TDZ47::QueryFeature), 20U);
    EXPECT_EQ(SlotOf(&TDZ47::ReadStatusRecord), 21U);
    EXPECT_EQ(SlotOf(&TDZ47::StopDispenserAlt), 22U);
    EXPECT_EQ(SlotOf(&TDZ47::StopDispenserAlt2), 23U);
}

// The same holds in the other direction, for the calls the driver makes into the port. A virtual
// destructor declared ahead of GetLastResult would take two slots in this ABI and move every call
// by two.
TEST(ChannelPortTable, DriverCallsAreInThePortsOrder) {
    EXPECT_EQ(SlotOf(&TChannelPort::GetLastResult), 0U);
    EXPECT_EQ(SlotOf(&TChannelPort::SetAnswerError), 1U);
    EXPECT_EQ(SlotOf(&TChannelPort::SetAnswerStatus), 2U);
    EXPECT_EQ(SlotOf(&TChannelPort::QueryLinkMode), 3U);
    EXPECT_EQ(SlotOf(&TChannelPort::Transfer), 4U);
    EXPECT_EQ(SlotOf(&TChannelPort::Configure), 5U);
    EXPECT_EQ(SlotOf(&TChannelPort::SetAnswerCheck), 6U);
    EXPECT_EQ(SlotOf(&TChannelPort::SetInitHandler), 7U);
}

// The drivers share a port but not their tables: channel 7 set to 0 in the first still reads 1 in
// the second. Making a driver causes no port call.
TEST(Factory, BothFactoriesMakeIndependentObjectsAndTouchNoPort) {
    FakePort port;
    DriverPtr first{GetDZ47(0xFF, 1, &port)};
    DriverPtr second{GetDriver25(0, 2, &port, 1, 2, 3, 4, 5)};
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    first->SetLinkMode(7, 0);
    EXPECT_EQ(first->GetLinkMode(7), 0);
    EXPECT_EQ(second->GetLinkMode(7), 1);
    EXPECT_TRUE(port.Calls().empty());
}

TEST(Factory, NullPortGivesNoObject) {
    EXPECT_EQ(GetDZ47(0, 0, nullptr), nullptr);
    EXPECT_EQ(GetDriver25(0, 0, nullptr, 0, 0, 0, 0, 0), nullptr);
}

// All 32 x 32 pairs are read. Delivery() presets money to -1, so the 0.0 here was written by the
// driver.
TEST_F(DriverTest, NewObjectHasEveryChannelAtLinkMode1AndEveryDispenserIdleAndEmpty) {
    for (uint32_t channel = 1; channel <= 32; ++channel) {
        EXPECT_EQ(driver->GetLinkMode(channel), 1) << channel;
        for (uint32_t address = 1; address <= 32; ++address) {
            EXPECT_EQ(Delivery(channel, address), std::make_pair(0.0, 0.0));
            EXPECT_EQ(State(channel, address), stIdle);
        }
    }
}

TEST_F(DriverTest, DriverInfoIsTheLengthPrefixedWindows1251Text) {
    TShortString text;
    // The 0xAA filler reveals any write past the text. The length byte 0x15 and its 21 characters
    // take 22 bytes, and the rest of the caller's buffer must stay as it was.
    std::fill(std::begin(text), std::end(text), uint8_t{0xAA});
    driver->GetDriverInfo(text);
    const std::string expected = "\x15" + Cp1251("v2.50#Протокол Trivex");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), 22), expected);
    for (std::size_t i = 22; i < sizeof(text); ++i) {
        ASSERT_EQ(text[i], 0xAA) << i;
    }
}

// Both arguments are cut to their low byte: channel 0x101 is channel 1 and mode 0x102 is mode 2,
// which channel 0x201 then reads back. The range of 1 to 32 applies to the channel after the cut,
// and the mode itself has no range.
TEST_F(DriverTest, LinkModeUsesTheLowByteOfEachWordAndStoresAnyByte) {
    driver->SetLinkMode(0x101, 0x102);
    EXPECT_EQ(driver->GetLinkMode(1), 2);
    EXPECT_EQ(driver->GetLinkMode(0x201), 2);
    driver->SetLinkMode(32, 0xFE);
    EXPECT_EQ(driver->GetLinkMode(32), 0xFE);
    EXPECT_TRUE(port.Calls().empty());
}

// The return value tells whether the kind is known, not what the feature's value is: kind 2
// returns true with the value 0. For an unknown kind the caller's variable is left alone, so 77 is
// set again before each call to make a stray write visible.
TEST_F(DriverTest, QueryFeatureAnswersKinds1And2Only) {
    uint32_t value = 77;
    EXPECT_TRUE(driver->QueryFeature(1, value));
    EXPECT_EQ(value, 1U);
    value = 77;
    EXPECT_TRUE(driver->QueryFeature(2, value));
    EXPECT_EQ(value, 0U);
    for (const int32_t kind : {0, 3, -1}) {
        value = 77;
        EXPECT_FALSE(driver->QueryFeature(kind, value)) << kind;
        EXPECT_EQ(value, 77U) << kind;
    }
}

TEST_F(DriverTest, EmptyOperationsDoNothing) {
    driver->NoOp5(1);
    driver->NoOp12(1, 2, 3);
    driver->NoOp17(1, 2, 3);
    driver->NoOp18(1, 2, 3, 4);
    EXPECT_TRUE(port.Calls().empty());
    EXPECT_EQ(State(), stIdle);
}

TEST_F(DriverTest, ReservedSlotRaisesAClearError) {
    EXPECT_THAT(MessageOf<EUnsupported>([&] { driver->Reserved(); }), HasSubstr("slot 0"));
    EXPECT_TRUE(port.Calls().empty());
}

// One call sends two frames in a fixed order, and the last argument has no effect on either. The
// state changes to 0xD9 without a status poll, as State() decodes no answer.
TEST_F(DriverTest, StartFirstNozzleIsAStartWithNozzle1) {
    driver->StartFirstNozzle(1, 1, 0xFFFFFFFF);
    EXPECT_THAT(port.Sent(), ElementsAre(Frame(0x1F, 0x31, 0x51, 0x59, 0x01),
                                         Frame(0x1F, 0x31, 0x59, 0x00, 0x00)));
    EXPECT_EQ(State(), 0xD9);
}

// Address 3 gives 0x33 in the frame. The last two arguments do not reach it, and the result is 0
// for both forms.
TEST_F(DriverTest, StopAlternativesSendOneStopWhateverTheirOtherWords) {
    EXPECT_EQ(driver->StopDispenserAlt(2, 3, 0xFFFFFFFF, 0x12345678), 0U);
    EXPECT_EQ(driver->StopDispenserAlt2(2, 3, 0xFFFFFFFF, 0x12345678), 0U);
    EXPECT_THAT(port.Sent(),
                ElementsAre(Frame(0x1F, 0x33, 0x45, 0, 0), Frame(0x1F, 0x33, 0x45, 0, 0)));
    // The channel is not part of a frame, so the Sent() comparison cannot show a wrong one; it has
    // to be read from the recorded calls.
    for (const Call& call : port.Calls()) {
        if (call.Kind == Op::Transfer) {
            EXPECT_EQ(call.Channel, 2U);
        }
    }
}

// The caller gets the message of the plain stop operation, so the forwarding adds no wrapping or
// text of its own.
TEST_F(DriverTest, ForwardedFailuresPassThroughUnchanged) {
    port.Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->StopDispenserAlt2(1, 1, 0, 0); }),
              Cp1251("Невозможно выполнить останов ТРК"));
}

// Every operation, called with a channel or address outside 1..32, is refused with
// EArgument naming the argument, sends nothing and calls no port operation.
struct RangeCase {
    const char* name;
    std::function<void(TDZ47&, uint32_t channel, uint32_t address)> call;
    // This selects the bad values to try. When an operation takes bytes, the call in the table
    // narrows the words before the driver sees them.
    bool byteWords;  // channel and address are byte arguments
};

class RangeRefusal : public DriverTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeRefusal, OutOfRangeChannelOrAddressIsRefusedBeforeAnything) {
    const RangeCase& c = GetParam();
    struct Bad {
        uint32_t channel, address;
        const char* what;
    };
    // 0 and 33 are the nearest values outside each end of the range, so a bound that is off by one
    // is caught.
    std::vector<Bad> bad = {
        {0, 1, "channel 0"}, {33, 1, "channel 33"}, {1, 0, "address 0"}, {1, 33, "address 33"}};
    if (c.byteWords) {
        // 0x100 narrows to 0 and is refused as channel 0. 0x101 is left out for these operations,
        // because it narrows to 1 and is a valid channel.
        bad.push_back({0x100, 1, "channel 0"});  // the low byte is what counts
    } else {
        bad.push_back({0xFFFFFFFF, 1, "channel 4294967295"});
        // An operation that takes whole words must test them before any narrowing. If
        // StopDispenserAlt cut 0x101 to a byte first, it would stop a dispenser on channel 1.
        bad.push_back({0x101, 1, "channel 257"});  // whole word: not channel 1
        bad.push_back({1, 0x101, "address 257"});
    }
    for (const Bad& b : bad) {
        const std::string message =
            MessageOf<EArgument>([&] { c.call(*driver, b.channel, b.address); });
        EXPECT_THAT(message, HasSubstr(b.what)) << c.name;
        EXPECT_THAT(message, HasSubstr("1 to 32")) << c.name;
    }
    // Not even the pause or the installing of a check may come before the range test.
    EXPECT_TRUE(port.Calls().empty()) << c.name;
}

// These are targets for output arguments. They are global so that the lambdas in the table need no
// captures, and their values are not examined.
double gDouble = 0;
TStatusRecord gRecord{};

// An operation that takes both a channel and an address needs a row here to be covered. The flag
// must follow its parameter types: true for bytes, false for whole words. StopDispenser takes
// bytes while its two alternatives take words, so their flags differ.
INSTANTIATE_TEST_SUITE_P(
    Operations, RangeRefusal,
    ::testing::Values(
        RangeCase{"StopDispenser",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.StopDispenser(c, a, 0); }, true},
        RangeCase{"CloseDelivery",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.CloseDelivery(c, a, gDouble, gDouble); },
                  false},
        RangeCase{
            "ReadTotals",
            [](TDZ47& d, uint32_t c, uint32_t a) { d.ReadTotals(c, a, 1, gDouble, gDouble, 0, 0); },
            false},
        RangeCase{
            "ProgramCounters",
            [](TDZ47& d, uint32_t c, uint32_t a) { d.ProgramCounters(c, a, 1, 5.0, 0, 0, 0); },
            true},
        RangeCase{"GetDelivery",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.GetDelivery(c, a, gDouble); }, false},
        RangeCase{"PollStatus", [](TDZ47& d, uint32_t c, uint32_t a) { d.PollStatus(c, a); },
                  false},
        RangeCase{"SetPrice",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.SetPrice(c, a, 1, 0, 0, 1.0); }, false},
        RangeCase{"PresetVolume",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.PresetVolume(c, a, 1, 0, 1.0); }, false},
        RangeCase{"PresetMoney",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.PresetMoney(c, a, 1, 0, 1.0); }, false},
        RangeCase{"StartFirstNozzle",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.StartFirstNozzle(c, a, 0); }, false},
        RangeCase{"StartDispenser",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.StartDispenser(c, a, 1, 0); }, false},
        RangeCase{"ReadStatusRecord",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.ReadStatusRecord(c, a, 0, gRecord); },
                  true},
        RangeCase{"StopDispenserAlt",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.StopDispenserAlt(c, a, 0, 0); }, false},
        RangeCase{"StopDispenserAlt2",
                  [](TDZ47& d, uint32_t c, uint32_t a) { d.StopDispenserAlt2(c, a, 0, 0); },
                  false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DriverTest, ChannelOnlyOperationsRefuseOutOfRangeChannels) {
    // The link mode operations take the low byte, so 0x100 counts as channel 0. 0x101 would be
    // accepted as channel 1 and appears only in the OpenChannel list below.
    for (const uint32_t channel : {0U, 33U, 0x100U}) {
        EXPECT_THAT(MessageOf<EArgument>([&] { driver->GetLinkMode(channel); }),
                    HasSubstr("GetLinkMode: channel"));
        EXPECT_THAT(MessageOf<EArgument>([&] { driver->SetLinkMode(channel, 2); }),
                    HasSubstr("SetLinkMode: channel"));
    }
    // OpenChannel tests the whole word, so 0x101 is refused here and does not open channel 1.
    for (const uint32_t channel : {0U, 33U, 0x101U, 0xFFFFFFFFU}) {
        EXPECT_THAT(MessageOf<EArgument>([&] { driver->OpenChannel(channel); }),
                    HasSubstr("OpenChannel: channel"));
    }
    EXPECT_TRUE(port.Calls().empty());
    // The refused SetLinkMode calls asked for mode 2, and channel 1 must still have its initial
    // mode.
    EXPECT_EQ(driver->GetLinkMode(1), 1);
}

}  // namespace
}  // namespace trivex::testing
