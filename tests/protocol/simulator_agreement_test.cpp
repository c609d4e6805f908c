// The simulator models the dispenser on its own, with its own copy of the protocol's bytes,
// so that the driver is tested against something it does not share code with. This test
// holds that copy equal to the named constants: every command built from them is the
// request the simulator takes it for, and every answer the simulator gives carries the
// codes the driver decodes.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "link/frame.h"
#include "link/protocol.h"
#include "simulator/dispenser.h"
#include "simulator/request.h"

namespace trivex {
namespace {

namespace p = protocol;
using sim::RequestKind;

sim::Request Parse(uint8_t start, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    const std::array<uint8_t, p::kInitLength> command{start, d1, d2, d3, d4};
    const link::TFrame frame = link::BuildFrame(command.data(), command.size());
    return sim::ParseRequest(frame);
}

sim::Request Parse(uint8_t d2, uint8_t d3, uint8_t d4) {
    return Parse(p::kStartCommand, p::AddressCharacter(7), d2, d3, d4);
}

struct CommandCase {
    const char* Name;
    uint8_t D2, D3, D4;
    RequestKind Kind;
    uint8_t Index;   // grade, counter or nozzle the simulator reads from it
    uint32_t Value;  // the decimal value it reads
};

TEST(SimulatorAgreement, EveryCommandBuiltFromTheNamesIsTheRequestTheSimulatorSees) {
    const std::vector<CommandCase> cases = {
        {"poll", p::kPoll, 0x00, 0x00, RequestKind::Poll, 0, 0},
        {"confirm", p::kConfirm, p::kConfirmNozzles, p::kAllNozzles, RequestKind::Confirm, 0, 0},
        {"start", p::kStart, 0x00, 0x00, RequestKind::Start, 0, 0},
        {"stop", p::kStop, 0x00, 0x00, RequestKind::Stop, 0, 0},
        {"volume preset", p::Plus(p::kVolumePreset, 1), 0x23, 0x45, RequestKind::VolumePreset, 0,
         12345},
        {"money preset", p::Plus(p::kMoneyPreset, 9), 0x99, 0x99, RequestKind::MoneyPreset, 0,
         99999},
        {"money whole", p::kMoneyWhole, 0x01, 0x00, RequestKind::MoneyWhole, 0, 100},
        {"price preface", p::kPricePreface, p::kPricePrefaceCode, p::kQuote,
         RequestKind::PricePreface, 0, 0},
        {"totals nozzle 1", p::kTotalsRequest, 0x10, p::kQuote, RequestKind::Totals, 1, 0},
        {"totals nozzle 4", p::kTotalsRequest, 0x40, p::kQuote, RequestKind::Totals, 4, 0},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const sim::Request request = Parse(c.D2, c.D3, c.D4);
        EXPECT_EQ(request.Kind, c.Kind);
        EXPECT_EQ(request.Address, 7);
        EXPECT_EQ(request.Index, c.Index);
        EXPECT_EQ(request.Value, c.Value);
    }
}

TEST(SimulatorAgreement, GradeAndCounterCodesNameTheSameGradesAndCounters) {
    for (uint32_t grade = 1; grade <= p::kGradeCodes.size(); ++grade) {
        SCOPED_TRACE(grade);
        EXPECT_EQ(sim::GradeCode(grade), p::GradeCode(grade));
        const sim::Request request = Parse(p::GradeCode(grade), 0x28, 0x50);
        EXPECT_EQ(request.Kind, RequestKind::PriceValue);
        EXPECT_EQ(request.Index, grade);
        EXPECT_EQ(request.Value, 2850U);
    }
    EXPECT_EQ(sim::kNozzles, p::kGradeCodes.size());
    EXPECT_EQ(sim::GradeCode(0), 0);
    EXPECT_EQ(sim::GradeCode(p::kGradeCodes.size() + 1), 0);

    EXPECT_EQ(sim::kCounters, static_cast<unsigned>(p::kHighestCounter));
    for (int counter = p::kLowestCounter; counter <= p::kHighestCounter; ++counter) {
        SCOPED_TRACE(counter);
        const auto n = static_cast<uint32_t>(counter);
        const sim::Request high = Parse(p::CounterHighCode(n), 0x12, 0x34);
        EXPECT_EQ(high.Kind, RequestKind::CounterHigh);
        EXPECT_EQ(high.Index, counter);
        const sim::Request low = Parse(p::CounterLowCode(n), 0x56, 0x78);
        EXPECT_EQ(low.Kind, RequestKind::CounterLow);
        EXPECT_EQ(low.Index, counter);
        // The simulator reports a totalizer in the codes the driver decodes, for that counter.
        const uint8_t reportedHigh = sim::TotalizerAnswer(1, n, true, 12345678)[2];
        const uint8_t reportedLow = sim::TotalizerAnswer(1, n, false, 12345678)[2];
        EXPECT_TRUE(p::IsTotalHigh(reportedHigh));
        EXPECT_TRUE(p::IsTotalLow(reportedLow));
        EXPECT_EQ(p::CounterOfCode(reportedHigh), counter);
        EXPECT_EQ(p::CounterOfCode(reportedLow), counter);
    }
}

TEST(SimulatorAgreement, FrameBytesAndAddressCharactersAreTheSame) {
    EXPECT_EQ(Parse(p::kStartInit, p::AddressCharacter(2), 0, 0, 0).Kind, RequestKind::Init);
    EXPECT_EQ(sim::AddressCharacter(p::kLowestAddress), p::AddressCharacter(p::kLowestAddress));
    EXPECT_EQ(sim::kMaxAddress, static_cast<unsigned>(p::kHighestAddress));
    EXPECT_EQ(
        Parse(p::kStartCommand, p::AddressCharacter(p::kHighestAddress), p::kPoll, 0, 0).Address,
        p::kHighestAddress);
    EXPECT_EQ(
        Parse(p::kStartCommand, p::AddressCharacter(p::kHighestAddress + 1), p::kPoll, 0, 0).Reason,
        sim::IgnoreReason::Address);
    EXPECT_EQ(sim::kMaxVolume, static_cast<uint32_t>(p::kMaxVolumeHundredths));
}

// A dispenser of the simulator walked through a whole sale with an explicit clock; each
// answer's code is the one the protocol names.
class SimulatorAnswers : public testing::Test {
protected:
    uint8_t PollCode(int ms) {
        const sim::Answer answer = FDispenser.Handle(Parse(p::kPoll, 0, 0), At(ms));
        FDispenser.Commit(answer);
        FLastD4 = answer.Frame[4];
        return answer.Frame[2];
    }
    void Send(uint8_t d2, uint8_t d3, uint8_t d4, int ms) {
        const sim::Request request = Parse(d2, d3, d4);
        ASSERT_NE(request.Kind, RequestKind::Ignore);
        FDispenser.Handle(request, At(ms));
    }
    [[nodiscard]] sim::Clock::time_point At(int ms) const {
        return FStart + std::chrono::milliseconds(ms);
    }

    sim::Clock::time_point FStart = sim::Clock::now();
    sim::Dispenser FDispenser{7, 100.0};  // one litre a second
    uint8_t FLastD4 = 0;
};

TEST_F(SimulatorAnswers, ASaleAnswersWithTheNamedCodes) {
    EXPECT_EQ(PollCode(0), p::ansIdle);
    Send(p::Plus(p::kVolumePreset, 0), 0x01, 0x00, 0);  // 1.00 l
    Send(p::kStart, 0, 0, 0);
    EXPECT_EQ(PollCode(0), p::ansAuthorized);

    ASSERT_TRUE(FDispenser.LiftNozzle(3, At(10)));
    // Lifted while authorised: the delivery runs at once.
    const uint8_t running = PollCode(500);
    EXPECT_TRUE(p::IsVolume(running)) << int{running};
    // The preset is reached after a second: the final figure, then the done code.
    EXPECT_TRUE(p::IsVolume(PollCode(5000)));
    EXPECT_TRUE(p::IsDone(PollCode(5100)));
    ASSERT_TRUE(FDispenser.HangUp(At(5200)));
    Send(p::kConfirm, p::kConfirmNozzles, p::kAllNozzles, 5300);
    EXPECT_EQ(PollCode(5400), p::ansCleared);
    EXPECT_EQ(PollCode(5500), p::ansIdle);
}

// The quirks of some dispensers answer with the named codes too: armed by the confirmation,
// the dispenser answers "authorised" until the start; a late acknowledgement of a money
// preset carries the preset frame's code, one of the "delivery done" codes.
TEST_F(SimulatorAnswers, QuirksAnswerWithTheNamedCodes) {
    FDispenser.SetQuirk(sim::Quirk::ArmsOnConfirmation, true);
    FDispenser.SetQuirk(sim::Quirk::LatePresetAck, true);
    ASSERT_TRUE(FDispenser.LiftNozzle(1, At(0)));
    EXPECT_EQ(PollCode(1), p::ansNozzleId);
    Send(p::Plus(p::kMoneyPreset, 0), 0x60, 0x00, 2);  // 60.00
    Send(p::kMoneyWhole, 0x00, 0x60, 3);
    Send(p::kConfirm, p::kConfirmNozzles, 0x01, 4);
    EXPECT_EQ(PollCode(5), p::ansAuthorized);
    Send(p::kStart, 0, 0, 6);
    const uint8_t late = PollCode(7);
    EXPECT_TRUE(p::IsDone(late)) << int{late};
    EXPECT_EQ(late, p::Plus(p::kMoneyPreset, 0));
    EXPECT_TRUE(p::IsVolume(PollCode(100)));
}

TEST_F(SimulatorAnswers, ALiftedNozzleIsNamedByTheCharacterOfTheNozzleTable) {
    for (unsigned nozzle = 1; nozzle <= p::kNozzleCharacters.size(); ++nozzle) {
        SCOPED_TRACE(nozzle);
        EXPECT_EQ(sim::NozzleCharacter(nozzle), p::kNozzleCharacters[nozzle - 1U]);
        const int ms = static_cast<int>(nozzle) * 1000;
        ASSERT_TRUE(FDispenser.LiftNozzle(nozzle, At(ms)));
        EXPECT_EQ(PollCode(ms + 1), p::ansNozzleId);
        EXPECT_EQ(p::NozzleOfCharacter(FLastD4), nozzle);
        EXPECT_EQ(PollCode(ms + 2), p::ansLifted);
        ASSERT_TRUE(FDispenser.HangUp(At(ms + 3)));
    }
    EXPECT_EQ(sim::NozzleCharacter(0), 0);
    EXPECT_EQ(sim::NozzleCharacter(p::kNozzleCharacters.size() + 1), 0);
}

}  // namespace
}  // namespace trivex
