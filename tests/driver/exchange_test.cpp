// One exchange through the port, and channel opening.
#include "tests/driver/driver_fixture.h"

namespace trivex::testing {
namespace {

using ::testing::ElementsAre;

// The two verdict calls belong to the transfer: the port runs the installed check on the answer,
// and the check reports status, then error. The check must therefore be in place before the
// transfer, and the link mode is read last.
TEST_F(DriverTest, ExchangePausesInstallsTheCheckThenTransfersAndReadsTheLinkMode) {
    port.Answer(0x00);
    driver->PollStatus(3, 1);
    EXPECT_THAT(port.Ops(),
                ElementsAre(Op::Pause, Op::SetAnswerCheck, Op::Transfer, Op::SetAnswerStatus,
                            Op::SetAnswerError, Op::QueryLinkMode));
    const auto& calls = port.Calls();
    // The pause is 50, in milliseconds. Each later index relies on the order asserted above.
    EXPECT_EQ(calls[0].A, 50U);
    EXPECT_EQ(calls[1].Channel, 3U);
    const Call& transfer = calls[2];
    EXPECT_EQ(transfer.Channel, 3U);
    EXPECT_EQ(transfer.A, 8U);  // request length
    EXPECT_EQ(transfer.B, 8U);  // answer length
    EXPECT_EQ(transfer.C, 0U);
    EXPECT_EQ(calls[5].Channel, 3U);
}

TEST_F(DriverTest, InstalledCheckIsBoundToThisDriverObject) {
    FakePort otherPort;  // a second object on a second port
    DriverPtr other{GetDZ47(0, 0, &otherPort)};
    driver->PollStatus(1, 1);
    other->PollStatus(1, 1);
    // Both checks must exist before they are dereferenced below, so a missing one ends the test
    // here.
    ASSERT_TRUE(port.CheckFor(1) && otherPort.CheckFor(1));
    EXPECT_EQ(port.CheckFor(1)->Object, driver.get());
    EXPECT_EQ(otherPort.CheckFor(1)->Object, other.get());
    // Each object reports its verdicts to its own port.
    EXPECT_EQ(port.Verdicts().size(), 1U);
    EXPECT_EQ(otherPort.Verdicts().size(), 1U);
}

// 0x12 0x34 reads as 12.34, two decimal digits per byte. At a price of 1.0 the money equals the
// volume, so both halves of the pair come from the answer's bytes.
TEST_F(DriverTest, AnswerOverwritesTheCommandInTheCallersBuffer) {
    // The volume answer's bytes reach the decoding only if the answer replaced the command.
    driver->SetPrice(1, 1, 1, 0, 0, 1.0);
    driver->PresetVolume(1, 1, 1, 0, 50.0);
    Poll(0xE0, 0x12, 0x34);
    EXPECT_EQ(Delivery(), std::make_pair(12.34, 12.34));
}

// A result of 7 fails the poll, yet the link mode 0 from the same reply is stored in place of the
// initial 1.
TEST_F(DriverTest, NonZeroResultFailsButTheLinkModeIsStillRead) {
    port.Reply(Reply{{}, 7, uint8_t{0}});
    EXPECT_THROW(driver->PollStatus(1, 1), ESerialIO);
    EXPECT_EQ(port.Count(Op::QueryLinkMode), 1U);
    EXPECT_EQ(driver->GetLinkMode(1), 0);
}

// An exception from the transfer skips the link mode query, and GetLastResult alone then decides:
// 0 lets the poll succeed, 4 becomes ESerialIO.
TEST_F(DriverTest, PortExceptionIsAbsorbedAndGetLastResultDecides) {
    // Mode 5 differs from the initial 1, so a mode that was merely reset would show.
    driver->SetLinkMode(1, 5);
    port.Throw(0);  // raised, but the port says it succeeded
    EXPECT_EQ(driver->PollStatus(1, 1), stIdle);
    EXPECT_EQ(port.Count(Op::QueryLinkMode), 0U);
    EXPECT_EQ(port.Count(Op::GetLastResult), 1U);
    EXPECT_EQ(driver->GetLinkMode(1), 5);  // unchanged

    port.Throw(4);
    EXPECT_THROW(driver->PollStatus(1, 1), ESerialIO);
}

// Here the transfer succeeds and the query after it raises. It is handled like a raising transfer:
// the last result 3 fails the poll, and the table keeps the initial mode 1.
TEST_F(DriverTest, LinkModeQueryExceptionKeepsThePreviousMode) {
    Reply reply;
    reply.LinkModeThrows = true;
    reply.LastResult = 3;
    port.Reply(reply);
    EXPECT_THROW(driver->PollStatus(1, 1), ESerialIO);
    EXPECT_EQ(driver->GetLinkMode(1), 1);
}

TEST_F(DriverTest, ExceptionsNotOfTheDriversFamilyPassThrough) {
    port.ThrowForeign();
    EXPECT_THROW(driver->PollStatus(1, 1), std::runtime_error);
}

// The absorption of port exceptions does not cover installing the check. The error reaches the
// caller, and no frame leaves without a check for its answer.
TEST_F(DriverTest, SetAnswerCheckFailureStopsBeforeTheTransfer) {
    port.OnSetAnswerCheck = [](uint32_t) { throw Exception("no such channel"); };
    EXPECT_THROW(driver->PollStatus(1, 1), Exception);
    EXPECT_EQ(port.Count(Op::Transfer), 0U);
}

// The handler goes in first, then the line is configured, then each address gets one full
// exchange. The second frame byte is 0x30 plus the address, so address 2 gives 0x32.
TEST_F(DriverTest, OpenChannelConfiguresThenInitialisesAddresses1And2) {
    EXPECT_EQ(driver->OpenChannel(4), 0);
    EXPECT_THAT(port.Ops(), ElementsAre(Op::SetInitHandler, Op::Configure,            //
                                        Op::Pause, Op::SetAnswerCheck, Op::Transfer,  //
                                        Op::SetAnswerStatus, Op::SetAnswerError,      //
                                        Op::QueryLinkMode,                            //
                                        Op::Pause, Op::SetAnswerCheck, Op::Transfer,  //
                                        Op::SetAnswerStatus, Op::SetAnswerError,      //
                                        Op::QueryLinkMode));
    const Call& configure = port.Calls()[1];
    EXPECT_EQ(configure.Channel, 4U);
    EXPECT_EQ(configure.A, 11U);
    EXPECT_EQ(configure.B, 2400U);
    EXPECT_THAT(port.Sent(), ElementsAre(Frame(0x1A, 0x31, 0, 0, 0), Frame(0x1A, 0x32, 0, 0, 0)));
    // The bytes are spelled out so that the expectation does not rest on the Frame helper alone.
    EXPECT_EQ(port.Sent()[1], (Bytes{0x1A, 0x32, 0x00, 0x00, 0x00, 0x0D, 0x0E, 0xB8}));
    ASSERT_TRUE(port.InitHandlerFor(4));
    EXPECT_EQ(port.InitHandlerFor(4)->Object, driver.get());
}

// The handler survives because it is installed before Configure raises; nothing rolls it back.
TEST_F(DriverTest, OpenChannelWithFailingConfigureSendsNothingAndKeepsTheHandler) {
    port.OnConfigure = [](uint32_t) { throw ESerialIO("line missing"); };
    EXPECT_THROW(driver->OpenChannel(1), ESerialIO);
    EXPECT_EQ(port.Count(Op::Transfer), 0U);
    EXPECT_TRUE(port.InitHandlerFor(1));
}

// The first failure ends the opening, so address 2 is not tried.
TEST_F(DriverTest, OpenChannelWhoseFirstInitFailsSendsOneInit) {
    port.Fail();
    EXPECT_EQ(MessageOf<ESerialIO>([&] { driver->OpenChannel(1); }),
              Cp1251("Невозможно выполнить инициализацию состояния ТРК"));
    EXPECT_EQ(port.Sent().size(), 1U);
}

// The handler configures the line and initialises both addresses again, so a port can repeat the
// opening by itself.
TEST_F(DriverTest, InstalledInitHandlerCanBeRunByThePort) {
    driver->OpenChannel(2);
    port.ClearCalls();
    const TInitHandler handler = *port.InitHandlerFor(2);
    EXPECT_EQ(handler(2), 0);
    EXPECT_EQ(port.Count(Op::Configure), 1U);
    EXPECT_THAT(port.Sent(), ElementsAre(Frame(0x1A, 0x31, 0, 0, 0), Frame(0x1A, 0x32, 0, 0, 0)));
    // A handler run for a channel the driver has no entry for is refused, not indexed.
    EXPECT_THROW(handler(40), EArgument);
}

}  // namespace
}  // namespace trivex::testing
