// The simulator through a real pseudo-terminal: the host's side writes request frames to
// the published path and reads the answers, as the serial port does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "simulator/request.h"
#include "simulator/simulator.h"
#include "simulator/wire.h"
#include "tests/support/pty_rig.h"
#include "trivex/trivex.h"

namespace trivex::sim {
namespace {

using test::PtyEnd;
using namespace std::chrono_literals;
using Data3 = std::array<uint8_t, 3>;

// As d2, 0x51 opens two different commands, and d3 tells them apart: with kConfirmD3 it confirms a
// delivery, with 0x0C it is the frame SetPrice sends ahead of a price. So kConfirm has to go out
// together with kConfirmD3. kConfirmD3 and kStart share the value 0x59 but stand in different
// bytes, d3 and d2.
constexpr uint8_t kConfirm = 0x51;
constexpr uint8_t kConfirmD3 = 0x59;
constexpr uint8_t kStart = 0x59;
constexpr uint8_t kStop = 0x45;
constexpr uint8_t kTotals = 0x5B;

// A frame has eight bytes: the start byte at 0, the address at 1 (0x30 plus the number, so 0x32
// for dispenser 2), d2 d3 d4 at 2 to 4, the end byte at 5 and the check from 6 on. The tests
// compare the three data bytes and leave the rest to CheckFrame.
Data3 DataOf(const link::TFrame& frame) { return {frame[2], frame[3], frame[4]}; }

std::vector<uint8_t> BytesOf(const link::TFrame& frame) { return {frame.begin(), frame.end()}; }

// The volume is five decimal digits, one per half byte, in hundredths of a litre. The high half of
// d2 is the state code and is masked off; its low half is the leading digit. For example E0 05 00
// gives 0 * 10000 + 0 * 1000 + 5 * 100 = 500, which is 5.00 l.
uint32_t VolumeOf(const Data3& data) {
    return (data[0] & 0x0FU) * 10000U + (data[1] >> 4U) * 1000U + (data[1] & 0x0FU) * 100U +
           (data[2] >> 4U) * 10U + (data[2] & 0x0FU);
}

// Asks about the link itself and does not follow it, so a link that points at a vanished terminal
// still counts as present. With stat() such a leftover link would look removed, and the tests for
// clean-up would pass wrongly.
bool PathExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Holds one simulator and the host's end of its line. A test calls StartWith first, then talks to
// the dispensers through FHost as a port would, while it moves nozzles and reads the inner state
// directly through FSim. Comparing the two sides shows whether the wire tells what the dispenser
// did.
class SimulatorLine : public testing::Test {
protected:
    // 40 l/min: with scale 1, 0.67 l per second; with scale 600, 400 l per second.
    static Options Fast() {
        Options options;
        // At 400 l per second a delivery of 5.00 l lasts about 12.5 ms, so tests that need a
        // delivery to reach its preset finish quickly, yet a few running figures can still be
        // polled on the way.
        options.TimeScale = 600.0;
        return options;
    }
    // At the real rate a delivery gains about one hundredth of a litre every 15 ms. Tests use it
    // where a delivery has to be still running when they look at it, or where flow plays no part.
    static Options RealTime() { return Options{}; }

    // Returns nothing because the ASSERT macros need a void function. It may be called again
    // within a test, as EachFault does, and then replaces both the simulator and the host's end.
    void StartWith(Options options) {
        FSim = std::make_unique<Simulator>(std::move(options));
        ASSERT_EQ(FSim->Start(), Error::None) << FSim->LastSystemError();
        // The path to open is known once Start has succeeded, so the host's end comes second.
        FHost = std::make_unique<PtyEnd>(FSim->DevicePath());
        ASSERT_TRUE(FHost->IsOpen())
            << "open " << FSim->DevicePath() << ": " << std::strerror(FHost->OpenError());
    }
    void TearDown() override {
        // The host lets go of the terminal before the simulator takes it down. Both resets do
        // nothing on an empty pointer, so a test that stopped early is torn down the same way.
        FHost.reset();
        FSim.reset();
    }

    // Sends a command and checks that the answer echoes its data bytes.
    void Acknowledged(const link::TFrame& request) const {
        // Exchange gives an empty optional when no whole answer came, so that has to be ruled out
        // before the answer is read.
        const auto answer = FHost->Exchange(request);
        ASSERT_TRUE(answer.has_value()) << "no acknowledgement";
        EXPECT_TRUE(link::CheckFrame(answer->data(), answer->size()).Good());
        // Bytes 1 to 4 are the address and the three data bytes, which an acknowledgement repeats.
        // The start byte, end byte and check are not compared with the request, since a command
        // may open with another start byte, such as kStartInit; CheckFrame has judged them above.
        for (std::size_t i = 1; i <= 4; ++i) {
            EXPECT_EQ((*answer)[i], request[i]) << "byte " << i;
        }
    }
    // Sends a price as two acknowledged frames: the fixed 0x51 0x0C 0x22, then the grade's code
    // with four decimal digits, two to a byte. Code 0x20 with 0x45 and 0x50 sets grade 1 to 4550,
    // which is 45.50.
    void SetPrice(unsigned address, uint8_t gradeCode, uint8_t pair2, uint8_t pair0) const {
        Acknowledged(test::Request(address, 0x51, 0x0C, 0x22));
        Acknowledged(test::Request(address, gradeCode, pair2, pair0));
    }
    // Polls until the answer's d2 satisfies `done`; returns every answer on the way
    // (the last one satisfies `done`), empty if it never came.
    std::vector<Data3> PollUntil(unsigned address, const std::function<bool(uint8_t)>& done,
                                 std::chrono::seconds limit = 20s) const {
        // Polling is not passive: some answers are given once and then gone, such as a nozzle's
        // identification or the final running figure. That is why each answer is kept for the
        // caller and not just the last.
        std::vector<Data3> answers;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            answers.push_back(FHost->Poll(address));
            if (done(answers.back()[0])) {
                return answers;
            }
            // A short pause between polls keeps the loop from spinning while leaving it quick
            // enough to catch running figures of a delivery that lasts only some milliseconds.
            std::this_thread::sleep_for(2ms);
        }
        // On a timeout the answers gathered so far are dropped, so a caller needs just the check
        // for an empty result to know that the awaited state never came.
        return {};
    }

    // Declared before FHost, so that even without TearDown the host's end would be destroyed
    // first.
    std::unique_ptr<Simulator> FSim;
    std::unique_ptr<PtyEnd> FHost;
};

// --- a poll in each state ------------------------------------------------------------------

struct StateCase {
    // Also becomes the last part of the test's name, so it must be unique within the table and
    // hold only characters that googletest allows there.
    std::string Name;
    // Brings dispenser 1 into the state (may send frames through the fixture).
    std::function<void(SimulatorLine&, Simulator&, PtyEnd&)> Setup;
    // The first data byte expected in the answer to the one poll that follows Setup.
    uint8_t D2;
    std::optional<std::pair<uint8_t, uint8_t>> D3D4;  // nothing: d3 d4 not fixed
};

// googletest finds this overload by the argument's type and uses it in failure messages; without
// it a StateCase would be printed as raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.Name; }

class PollEachState : public SimulatorLine, public testing::WithParamInterface<StateCase> {
public:
    // The setups in the table are lambdas outside the class and cannot reach the protected
    // Acknowledged, so this passes it on publicly.
    void Ack(const link::TFrame& request) const { Acknowledged(request); }
};

TEST_P(PollEachState, AnswersWithTheStateCode) {
    StartWith(RealTime());
    const StateCase& c = GetParam();
    // Setup has to leave the dispenser with the wanted answer still unread, because the very next
    // poll is the one that is checked. A further poll in between could use up a one-shot answer
    // and show the following state.
    c.Setup(*this, *FSim, *FHost);
    const Data3 answer = FHost->Poll(1);
    EXPECT_EQ(answer[0], c.D2);
    // The pair is absent for a running delivery, where d3 and d4 depend on how much has flowed by
    // the time of the poll.
    if (c.D3D4) {
        EXPECT_EQ(answer[1], c.D3D4->first);
        EXPECT_EQ(answer[2], c.D3D4->second);
    }
    // The other dispenser on the line stays idle whatever dispenser 1 does.
    EXPECT_EQ(FHost->Poll(2), (Data3{0x00, 0x00, 0x00}));
}

// An immediate delivery: preset 0.00, start, lift: it ends the moment it starts.
void EmptyDelivery(const PollEachState& self, Simulator& sim) {
    self.Ack(test::Request(1, 0xE0, 0x00, 0x00));
    self.Ack(test::Request(1, kStart));
    // The lift comes last because it sets the authorised delivery going. With nothing to deliver
    // the end is reached at once, but the final running answer is still owed: the next poll gives
    // 0xE0 and the one after it 0xF0. The FinalVolume and AwaitingConfirmation cases differ by
    // just that poll.
    ASSERT_EQ(sim.LiftNozzle(1, 1), Error::None);
}

// The lambdas' fixture is the test's own PollEachState.
// NOLINTBEGIN(cppcoreguidelines-pro-type-static-cast-downcast)
INSTANTIATE_TEST_SUITE_P(
    States, PollEachState,
    testing::Values(StateCase{"Idle", [](auto&, auto&, auto&) {}, 0x00, std::pair{0x00, 0x00}},
                    StateCase{"NozzleIdentified",
                              [](auto&, Simulator& sim, auto&) {
                                  // No poll follows the lift, so the identification is still
                                  // waiting for the test's own poll. Its d4 is a character that
                                  // stands for the nozzle: '9' for nozzle 3 here, and in other
                                  // tests '2' for 1, '6' for 2 and '5' for 5.
                                  ASSERT_EQ(sim.LiftNozzle(1, 3), Error::None);
                              },
                              0xDD, std::pair{0x00, '9'}},
                    StateCase{"NozzleLifted",
                              [](auto&, Simulator& sim, PtyEnd& host) {
                                  ASSERT_EQ(sim.LiftNozzle(1, 1), Error::None);
                                  // Takes the one-shot identification, so the test's poll finds
                                  // the plain answer for a lifted nozzle, 0x07.
                                  host.Poll(1);
                              },
                              0x07, std::pair{0x00, 0x00}},
                    StateCase{"Authorised",
                              [](SimulatorLine& base, auto&, auto&) {
                                  auto& self = static_cast<PollEachState&>(base);
                                  self.Ack(test::Request(1, 0xE0, 0x05, 0x00));
                                  // A preset and a start with the nozzle still hung up leave the
                                  // dispenser authorised and waiting; lifting now would turn this
                                  // into the next case.
                                  self.Ack(test::Request(1, kStart));
                              },
                              0x7B, std::pair{0x00, 0x00}},
                    StateCase{"Delivering",
                              [](SimulatorLine& base, Simulator& sim, auto&) {
                                  auto& self = static_cast<PollEachState&>(base);
                                  // Read the way VolumeOf reads digits, the preset is 99999, or
                                  // 999.99 l. At 0.67 l per second that takes about 25 minutes, so
                                  // the delivery cannot have ended by the time the test polls.
                                  self.Ack(test::Request(1, 0xE9, 0x99, 0x99));
                                  self.Ack(test::Request(1, kStart));
                                  ASSERT_EQ(sim.LiftNozzle(1, 1), Error::None);
                              },
                              0xE0, std::nullopt},
                    StateCase{"FinalVolume",
                              [](SimulatorLine& base, Simulator& sim, auto&) {
                                  EmptyDelivery(static_cast<PollEachState&>(base), sim);
                              },
                              0xE0, std::pair{0x00, 0x00}},
                    StateCase{"AwaitingConfirmation",
                              [](SimulatorLine& base, Simulator& sim, PtyEnd& host) {
                                  EmptyDelivery(static_cast<PollEachState&>(base), sim);
                                  // Uses up the final running answer that EmptyDelivery leaves
                                  // behind, so the next poll shows 0xF0.
                                  host.Poll(1);
                              },
                              0xF0, std::pair{0x00, 0x00}},
                    StateCase{"Cleared",
                              [](SimulatorLine& base, Simulator& sim, PtyEnd& host) {
                                  auto& self = static_cast<PollEachState&>(base);
                                  EmptyDelivery(self, sim);
                                  // The host confirms after it has read the final figure, so the
                                  // owed running answer is taken first. The confirmation then
                                  // leaves one 0x7C answer to be polled.
                                  host.Poll(1);
                                  self.Ack(test::Request(1, kConfirm, kConfirmD3, 0x0F));
                              },
                              0x7C, std::pair{0x00, 0x00}},
                    StateCase{"TotalsHighHalf",
                              [](SimulatorLine& base, Simulator& sim, auto&) {
                                  // The counter has eight digits and is sent in two halves of
                                  // four. 87654321 gives 8765 first, as 0x87 0x65 under code 0xB3;
                                  // the request's 0x20 picks counter 2. The low half is left for a
                                  // later poll, which this case does not make.
                                  ASSERT_EQ(sim.SetTotalizer(1, 2, 87654321), Error::None);
                                  static_cast<PollEachState&>(base).Ack(
                                      test::Request(1, kTotals, 0x20, 0x22));
                              },
                              0xB3, std::pair{0x87, 0x65}}),
    [](const testing::TestParamInfo<StateCase>& p) { return p.param.Name; });
// NOLINTEND(cppcoreguidelines-pro-type-static-cast-downcast)

// --- behaviours over several exchanges --------------------------------------------------------

TEST_F(SimulatorLine, LiftIdentifiesTheNozzleOnceThenWaits) {
    StartWith(RealTime());
    ASSERT_EQ(FSim->LiftNozzle(2, 2), Error::None);
    EXPECT_EQ(FHost->Poll(2), (Data3{0xDD, 0x00, '6'}));
    for (int i = 0; i < 15; ++i) {  // the host needs a dozen of these to call it calling
        ASSERT_EQ(FHost->Poll(2), (Data3{0x07, 0x00, 0x00})) << "poll " << i;
    }
    // A different nozzle is refused as well: a dispenser has one nozzle up at a time.
    EXPECT_EQ(FSim->LiftNozzle(2, 3), Error::NozzleAlreadyLifted);
    ASSERT_EQ(FSim->HangUp(2), Error::None);
    EXPECT_EQ(FHost->Poll(2), (Data3{0x00, 0x00, 0x00}));
    // Hanging up twice is reported as an error and not quietly accepted.
    EXPECT_EQ(FSim->HangUp(2), Error::NozzleNotLifted);
}

TEST_F(SimulatorLine, VolumePresetDeliveryToConfirmation) {
    StartWith(Fast());
    // A starting value other than zero shows that the delivery is added to the counter and does
    // not overwrite it: 1000 + 500 gives the 1500 checked at the end.
    ASSERT_EQ(FSim->SetTotalizer(1, 1, 1000), Error::None);
    SetPrice(1, 0x20, 0x45, 0x50);                     // 45.50 for grade 1
    Acknowledged(test::Request(1, 0xE0, 0x05, 0x00));  // 5.00 l
    Acknowledged(test::Request(1, kStart));
    EXPECT_EQ(FHost->Poll(1), (Data3{0x7B, 0x00, 0x00}));
    ASSERT_EQ(FSim->LiftNozzle(1, 1), Error::None);

    // Compares the high half of d2 alone, since the low half is the leading digit of the volume.
    // 0xE marks a figure of a delivery whose final running answer is not yet past, 0xF one that
    // awaits confirmation.
    const auto answers = PollUntil(1, [](uint8_t d2) { return (d2 & 0xF0U) == 0xF0U; });
    // The last two answers are indexed from the end below, so there must be at least two of them.
    ASSERT_GE(answers.size(), 2U) << "the delivery never ended";
    // Running figures below the preset, then exactly one running answer with 5.00.
    for (std::size_t i = 0; i + 2 < answers.size(); ++i) {
        EXPECT_EQ(answers[i][0], 0xE0);
        // Strictly below the preset: were 5.00 to appear here, the final running figure would have
        // been given more than once. How many answers come before it depends on the timing and is
        // not fixed; there may be none.
        EXPECT_LT(VolumeOf(answers[i]), 500U);
        if (i > 0) {
            EXPECT_GE(VolumeOf(answers[i]), VolumeOf(answers[i - 1]));
        }
    }
    EXPECT_EQ(answers[answers.size() - 2], (Data3{0xE0, 0x05, 0x00}));
    EXPECT_EQ(answers.back(), (Data3{0xF0, 0x05, 0x00}));
    // An unconfirmed result is repeated unchanged for as long as the host asks; polling alone does
    // not clear it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(FHost->Poll(1), (Data3{0xF0, 0x05, 0x00}));
    }
    Acknowledged(test::Request(1, kConfirm, kConfirmD3, 0x0F));
    // The 0x7C answer is given once, and the next poll already shows the nozzle's position.
    EXPECT_EQ(FHost->Poll(1), (Data3{0x7C, 0x00, 0x00}));
    EXPECT_EQ(FHost->Poll(1), (Data3{0x07, 0x00, 0x00}));  // the nozzle is still up
    ASSERT_EQ(FSim->HangUp(1), Error::None);
    EXPECT_EQ(FHost->Poll(1), (Data3{0x00, 0x00, 0x00}));

    const auto s = FSim->Snapshot(1);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->State, DispenserState::Idle);
    // The last delivery's volume and money stay readable after the dispenser has gone back to
    // idle.
    EXPECT_EQ(s->Volume, 500U);
    EXPECT_EQ(s->Money, 22750U);  // floor((4550 * 500 + 50) / 100)
    EXPECT_EQ(s->Totalizers[0], 1500U);
    const auto reported = FSim->ReportedVolumes(1);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back(), (ReportedVolume{500, true}));
    for (const auto& figure : reported) {
        EXPECT_LE(figure.Volume, 500U);
        // Holds in both directions: the full figure is marked final, and no smaller one is. The
        // repeated 0xF0 answers therefore add no entry that breaks the rule.
        EXPECT_EQ(figure.Final, figure.Volume == 500U);
    }
}

// Two deliveries in a row that end on the same figure, each over before the host's first
// poll: the second one's only figure is a report of its own, not a repeat of the first's.
TEST_F(SimulatorLine, EachDeliveryKeepsItsFiguresWhenTwoEndAlike) {
    StartWith(Fast());
    for (int delivery = 0; delivery < 2; ++delivery) {
        SCOPED_TRACE("delivery " + std::to_string(delivery + 1));
        // The list of reported figures keeps growing over deliveries, so the second round has to
        // be measured against the length the first one left.
        const std::size_t before = FSim->ReportedVolumes(1).size();
        Acknowledged(test::Request(1, 0xE0, 0x01, 0x00));  // 1.00 l
        Acknowledged(test::Request(1, kStart));
        ASSERT_EQ(FSim->LiftNozzle(1, 1), Error::None);
        const auto until = std::chrono::steady_clock::now() + 10s;
        // Waits through Snapshot and not by polling, because a poll could report a running figure
        // or take the final one, and the test needs the delivery over before the host has asked at
        // all.
        while (FSim->Snapshot(1)->State != DispenserState::AwaitingConfirmation) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the delivery never ended";
            std::this_thread::sleep_for(5ms);
        }
        // The state is already AwaitingConfirmation, yet the final figure is still first given as
        // a running answer. This one poll is what adds the single new entry counted below.
        EXPECT_EQ(FHost->Poll(1), (Data3{0xE0, 0x01, 0x00}));
        EXPECT_EQ(FHost->Poll(1), (Data3{0xF0, 0x01, 0x00}));
        const auto reported = FSim->ReportedVolumes(1);
        ASSERT_EQ(reported.size(), before + 1);
        EXPECT_EQ(reported.back(), (ReportedVolume{100, true}));
        Acknowledged(test::Request(1, kConfirm, kConfirmD3, 0x0F));
        EXPECT_EQ(FHost->Poll(1), (Data3{0x7C, 0x00, 0x00}));
        // Without hanging up, the next round's lift would be refused as NozzleAlreadyLifted.
        ASSERT_EQ(FSim->HangUp(1), Error::None);
        EXPECT_EQ(FHost->Poll(1), (Data3{0x00, 0x00, 0x00}));
    }
}

TEST_F(SimulatorLine, MoneyPresetStopsAtTheLastFigureNotAboveTheMoney) {
    StartWith(Fast());
    SetPrice(1, 0x60, 0x45, 0x50);                     // 45.50 for grade 2
    Acknowledged(test::Request(1, 0xF0, 0x10, 0x00));  // 10.00 (hundredths frame)
    // A money preset takes two frames that carry the same amount, first in hundredths (1000) and
    // then in whole units (0010).
    Acknowledged(test::Request(1, 0x7C, 0x00, 0x10));  // 10 whole units
    Acknowledged(test::Request(1, kStart));
    ASSERT_EQ(FSim->LiftNozzle(1, 2), Error::None);
    // With the price at 4550, a volume of 21 hundredths costs (4550 * 21 + 50) / 100 = 956, and 22
    // would cost 1001. The preset is 1000, so the delivery has to stop at 21 and leaves 44
    // hundredths of the money unused.
    const auto answers = PollUntil(1, [](uint8_t d2) { return d2 == 0xF0; });
    ASSERT_FALSE(answers.empty());
    // 0.21 l make 9.56; 0.22 l would make 10.01, more than the 10.00 prepaid.
    EXPECT_EQ(answers.back(), (Data3{0xF0, 0x00, 0x21}));
    const auto s = FSim->Snapshot(1);
    EXPECT_EQ(s->Money, 956U);
    EXPECT_EQ(s->DeliveryNozzle, 2U);
    EXPECT_EQ(s->Totalizers[1], 21U);
}

TEST_F(SimulatorLine, StopEndsTheDeliveryWhereItIs) {
    StartWith(RealTime());
    Acknowledged(test::Request(1, 0xE5, 0x00, 0x00));  // 50.00 l: far away at 0.67 l/s
    Acknowledged(test::Request(1, kStart));
    ASSERT_EQ(FSim->LiftNozzle(1, 4), Error::None);
    ASSERT_FALSE(PollUntil(1, [](uint8_t d2) { return d2 == 0xE0; }).empty());
    // About 0.067 l flows in this time, six hundredths, so the figure is surely above zero when
    // the stop arrives.
    std::this_thread::sleep_for(100ms);
    Acknowledged(test::Request(1, kStop));
    // A stopped delivery ends like one that reached its preset: one final 0xE0 answer with the
    // figure, then 0xF0 with the same figure.
    const Data3 last = FHost->Poll(1);
    EXPECT_EQ(last[0], 0xE0);
    const uint32_t volume = VolumeOf(last);
    EXPECT_GT(volume, 0U);
    EXPECT_LT(volume, 5000U);
    // The figure no longer moves.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(FHost->Poll(1), (Data3{0xF0, last[1], last[2]}));
    // Hanging up does not dismiss the result: the dispenser goes on answering 0xF0 until the host
    // confirms.
    ASSERT_EQ(FSim->HangUp(1), Error::None);
    EXPECT_EQ(FHost->Poll(1), (Data3{0xF0, last[1], last[2]}));
    const auto s = FSim->Snapshot(1);
    EXPECT_EQ(s->State, DispenserState::AwaitingConfirmation);
    EXPECT_EQ(s->Volume, volume);
    // Counters are indexed from zero, so nozzle 4 is entry 3. It started at zero and therefore
    // equals the volume of this one delivery.
    EXPECT_EQ(s->Totalizers[3], volume);
    EXPECT_EQ(FSim->ReportedVolumes(1).back(), (ReportedVolume{volume, true}));
}

TEST_F(SimulatorLine, TotalsAfterADeliveryComeInTwoHalves) {
    StartWith(Fast());
    ASSERT_EQ(FSim->SetTotalizer(1, 1, 12345678), Error::None);
    Acknowledged(test::Request(1, 0xE0, 0x05, 0x00));
    Acknowledged(test::Request(1, kStart));
    ASSERT_EQ(FSim->LiftNozzle(1, 1), Error::None);
    ASSERT_FALSE(PollUntil(1, [](uint8_t d2) { return d2 == 0xF0; }).empty());
    // The request's 0x10 picks counter 1. Its two halves then take the place of the status in the
    // next two polls, even while a finished delivery awaits confirmation.
    Acknowledged(test::Request(1, kTotals, 0x10, 0x22));
    EXPECT_EQ(FHost->Poll(1), (Data3{0xB1, 0x12, 0x34}));
    EXPECT_EQ(FHost->Poll(1), (Data3{0xB2, 0x61, 0x78}));  // 12345678 + 500
    EXPECT_EQ(FHost->Poll(1), (Data3{0xF0, 0x05, 0x00}));  // status answers resume
}

TEST_F(SimulatorLine, CounterProgrammingSetsTheCounter) {
    StartWith(RealTime());
    Acknowledged(test::Request(2, 0xB5, 0x00, 0x12));
    Acknowledged(test::Request(2, 0xB6, 0x34, 0x56));
    // The two halves are programmed one frame each: 0012 and 3456 make 00123456. The codes 0xB5
    // and 0xB6 are the same ones the counter is read back with below.
    EXPECT_EQ(FSim->Snapshot(2)->Totalizers[2], 123456U);
    Acknowledged(test::Request(2, kTotals, 0x30, 0x22));
    EXPECT_EQ(FHost->Poll(2), (Data3{0xB5, 0x00, 0x12}));
    EXPECT_EQ(FHost->Poll(2), (Data3{0xB6, 0x34, 0x56}));
    // The commands went to dispenser 2, so the counters of dispenser 1 must all be zero still.
    EXPECT_EQ(FSim->Snapshot(1)->Totalizers, (std::array<uint32_t, kCounters>{}));
}

TEST_F(SimulatorLine, EveryCommandIsAcknowledgedByAnEcho) {
    StartWith(RealTime());
    const link::TFrame commands[] = {
        test::Request(1, 0x00, 0x00, 0x00, link::kStartInit),
        test::Request(1, 0x51, 0x0C, 0x22),
        test::Request(1, 0xA0, 0x12, 0x34),
        test::Request(1, 0xE1, 0x23, 0x45),
        test::Request(1, 0xF0, 0x10, 0x00),
        test::Request(1, 0x7C, 0x00, 0x10),
        test::Request(1, kStart),
        test::Request(1, kStop),
        test::Request(1, kConfirm, kConfirmD3, 0x0F),
        test::Request(1, 0xB7, 0x00, 0x01),
        test::Request(1, 0xB8, 0x00, 0x02),
        test::Request(1, kTotals, 0x40, 0x22),
    };
    for (const auto& command : commands) {
        // The conversion to int makes the trace print a number; a uint8_t would be printed as a
        // character.
        SCOPED_TRACE(testing::Message() << "d2 " << int{command[2]});
        // No nozzle is lifted here, so the start, stop and confirmation meet no delivery. They are
        // echoed all the same: the echo says that the frame was taken, not that it changed
        // anything.
        Acknowledged(command);
    }
    // Code 0xA0 set the price at index 4 to 1234, the digits in 0x12 0x34. Codes 0xB7 and 0xB8 set
    // the halves 0001 and 0002 of counter 4, which make 00010002.
    EXPECT_EQ(FSim->Snapshot(1)->Prices[4], 1234U);
    EXPECT_EQ(FSim->Snapshot(1)->Totalizers[3], 10002U);
}

TEST_F(SimulatorLine, IgnoresOtherAddressesAndMalformedFrames) {
    StartWith(RealTime());
    link::TFrame badCrc = test::Request(1, 0);
    // One flipped bit spoils the check and leaves the rest of the frame as it was.
    badCrc[6] = static_cast<uint8_t>(badCrc[6] ^ 0x01U);
    link::TFrame badEnd = test::Request(1, 0);
    badEnd[5] = 0x0C;
    std::vector<uint8_t> junk{0x00, 0xFF, 0x1F, 0x31};
    // Both spoiled frames follow the stray bytes without a gap, so the simulator has to find its
    // way back to a real frame start in a single run of 4 + 8 + 8 = 20 bytes.
    junk.insert(junk.end(), badCrc.begin(), badCrc.end());
    junk.insert(junk.end(), badEnd.begin(), badEnd.end());
    ASSERT_TRUE(FHost->SendBytes(junk));
    ASSERT_TRUE(FHost->Send(test::Request(3, 0)));           // nobody plays address 3
    ASSERT_TRUE(FHost->Send(test::Request(1, 0x30, 0, 0)));  // no command of the protocol
    // The next answer on the line is the one to this poll, and nothing follows it.
    const auto answer = FHost->Exchange(test::Request(2, 0));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)[1], 0x32);
    EXPECT_EQ(DataOf(*answer), (Data3{0x00, 0x00, 0x00}));
    // An answer to one of the ignored frames might come late, so the line is watched until it
    // stays quiet.
    EXPECT_TRUE(FHost->ReceiveUntilQuiet(200ms).empty());
    const LineStats stats = FSim->Stats();
    // The three whole frames are the one to address 3, the unknown command and the poll. The first
    // two are ignored and one is answered. The spoiled frames do not count as frames at all; their
    // bytes are counted as dropped.
    EXPECT_EQ(stats.FramesReceived, 3U);
    EXPECT_EQ(stats.FramesIgnored, 2U);
    EXPECT_EQ(stats.FramesAnswered, 1U);
    EXPECT_EQ(stats.BytesDropped, junk.size());
    // Requests is indexed by address. The unknown command was sent to dispenser 1 but is not
    // counted as a request of it.
    EXPECT_EQ(stats.Requests[1], 0U);
    EXPECT_EQ(stats.Requests[2], 1U);
}

// With wire timing, answer byte i (from 0) arrives no sooner than 8 character times after
// the request's first byte, plus the turnaround, plus i + 1 character times.
TEST_F(SimulatorLine, WireTimingHandsEachByteOverAfterItsCharacterTime) {
    Options options = RealTime();
    options.WireTiming = true;
    options.Baud = 1200;  // a character takes 8.33 ms
    options.Turnaround = 20ms;
    StartWith(options);
    const auto character = CharacterTimes(1, options.Baud);
    // Taken before the request is written, so a delay in sending can only make the answer later
    // than the bound, not earlier.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(FHost->Send(test::Request(1, 0)));
    // Reading single bytes lets each arrival be timed on its own. Byte 0 is due after 9 characters
    // and the turnaround, 75 + 20 = 95 ms, and byte 7 after 16 characters, about 133 + 20 = 153
    // ms.
    for (std::size_t i = 0; i < link::kFrameLength; ++i) {
        ASSERT_EQ(FHost->Receive(1).size(), 1U) << "byte " << i;
        const auto earliest =
            sent + CharacterTimes(link::kFrameLength + i + 1, options.Baud) + options.Turnaround;
        EXPECT_GE(std::chrono::steady_clock::now(), earliest) << "byte " << i;
    }
    // Generous: the whole answer is due 16 character times and the turnaround after the
    // request was sent.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, character * 16 + options.Turnaround + 2s);
}

// A request that arrives in pieces ends 8 character times after its FIRST byte, however many
// reads it took.
TEST_F(SimulatorLine, WireTimingCountsARequestInPiecesFromItsFirstByte) {
    Options options = RealTime();
    options.WireTiming = true;
    // The slow rate makes room for the pieces: they go out at 0, 200 and 400 ms, all before the
    // 533 ms at which a request counted from its first byte is over.
    options.Baud = 150;  // a character takes 66.7 ms, the request 533 ms
    options.Turnaround = 10ms;
    StartWith(options);
    const auto request = BytesOf(test::Request(1, 0));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(FHost->SendBytes({request[0]}));
    // Sleeping until a fixed point after the first byte keeps small delays from adding up over the
    // pieces.
    std::this_thread::sleep_until(sent + 200ms);
    ASSERT_TRUE(FHost->SendBytes({request[1]}));
    std::this_thread::sleep_until(sent + 400ms);
    ASSERT_TRUE(FHost->SendBytes({request.begin() + 2, request.end()}));
    ASSERT_EQ(FHost->Receive(1).size(), 1U);
    const auto arrived = std::chrono::steady_clock::now() - sent;
    // Due 9 character times and the turnaround after the first byte: 610 ms, and never
    // before. That it is counted from the first byte and not from a later piece (810 ms) is
    // held by RequestReceiver's own test to the tick: an upper bound on a wall clock would
    // fail on a loaded machine.
    const auto due = CharacterTimes(9, options.Baud) + options.Turnaround;
    EXPECT_GE(arrived, due);
}

TEST_F(SimulatorLine, PowerCycleForgetsAuthorisationAndPresets) {
    StartWith(RealTime());
    // A price is set as well, because it has to outlast the power cycle while the preset and the
    // authorisation do not. The digits 01 00 make the 100 checked below.
    SetPrice(1, 0x20, 0x01, 0x00);
    Acknowledged(test::Request(1, 0xE0, 0x05, 0x00));
    Acknowledged(test::Request(1, kStart));
    EXPECT_EQ(FHost->Poll(1), (Data3{0x7B, 0x00, 0x00}));
    ASSERT_EQ(FSim->PowerCycle(1), Error::None);
    EXPECT_EQ(FHost->Poll(1), (Data3{0x00, 0x00, 0x00}));
    auto s = FSim->Snapshot(1);
    EXPECT_EQ(s->Preset, PresetKind::None);
    EXPECT_EQ(s->Prices[0], 100U);
    // Lifting now does not start a delivery: the dispenser waits for a new authorisation.
    ASSERT_EQ(FSim->LiftNozzle(1, 1), Error::None);
    EXPECT_EQ(FHost->Poll(1), (Data3{0xDD, 0x00, '2'}));
    EXPECT_EQ(FHost->Poll(1), (Data3{0x07, 0x00, 0x00}));
    // Dispensers 1 and 2 are the ones these options put on the line, so address 7 is refused.
    EXPECT_EQ(FSim->PowerCycle(7), Error::UnknownAddress);
}

// --- faults ------------------------------------------------------------------------------------

struct FaultCase {
    FaultKind Kind;
    // The whole, well-formed answer still reached the host: its one-shot report counts as
    // given even when spoiled reports are given again.
    bool AnswerArrives;
    // The dispenser put its own answer on the wire: its report counts as given when spoiled
    // reports are lost, as on a real line.
    bool Sent;
    // Checks what arrived for the faulted answer to a poll of dispenser 1, whose clean
    // answer would be `clean`.
    std::function<void(const PtyEnd&, const link::TFrame& clean, const link::TFrame& poll,
                       std::chrono::steady_clock::time_point sent)>
        Observe;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << FaultName(c.Kind); }

class EachFault : public SimulatorLine, public testing::WithParamInterface<FaultCase> {};

TEST_P(EachFault, ShowsOnTheWireAndGivesTheReportAsTheSettingSays) {
    for (const bool again : {true, false}) {
        SCOPED_TRACE(again ? "spoiled reports given again" : "spoiled reports lost");
        // Each round gets a fresh simulator, so the counts below begin at zero and the nozzle has
        // its identification to give again.
        Options options = RealTime();
        options.Faults.SplitGap = 500ms;
        options.Faults.LateDelay = 500ms;
        options.Faults.RepeatDelay = 300ms;
        options.Faults.GiveSpoiledReportsAgain = again;
        StartWith(options);
        ASSERT_EQ(FSim->LiftNozzle(1, 1), Error::None);
        // The identification of nozzle 1 serves as the probe: it is given once, so whether it
        // comes a second time shows if the simulator took the spoiled answer as delivered.
        const link::TFrame clean = BuildAnswer(0x31, 0xDD, 0x00, '2');
        const link::TFrame poll = test::Request(1, 0);

        FSim->InjectOnce(GetParam().Kind);
        // Taken before the poll goes out, so the lower bounds that Observe checks cannot fail
        // because of a slow send.
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(FHost->Send(poll));
        GetParam().Observe(*FHost, clean, poll, sent);
        // Clears whatever the fault may have left on the line, so the next exchange does not read
        // it as its answer.
        FHost->ReceiveUntilQuiet(300ms);

        // The one-shot identification comes again, clean, when it was not given; then 0x07.
        const bool given = again ? GetParam().AnswerArrives : GetParam().Sent;
        if (!given) {
            EXPECT_EQ(FHost->Exchange(poll), clean) << "the identification is given again";
        }
        EXPECT_EQ(FHost->Poll(1), (Data3{0x07, 0x00, 0x00}));
        const LineStats stats = FSim->Stats();
        // The injected kind shows exactly once although more polls followed, so the order is used
        // up by one answer and no other kind slips in.
        for (std::size_t i = 0; i < kFaultKinds; ++i) {
            EXPECT_EQ(stats.Faults[i], i == static_cast<std::size_t>(GetParam().Kind) ? 1U : 0U);
        }
        EXPECT_EQ(FSim->Snapshot(1)->State, DispenserState::NozzleLifted);
    }
}

// Checks that a spoiled frame has the one expected error and no other, and that the fault left the
// address and data bytes as they were.
void ExpectVerdict(const PtyEnd& host, const link::TFrame& clean, uint32_t error) {
    const auto bytes = host.Receive(8);
    ASSERT_EQ(bytes.size(), 8U);
    EXPECT_EQ(link::CheckFrame(bytes.data(), bytes.size()).Error, error);
    EXPECT_TRUE(std::equal(bytes.begin() + 1, bytes.begin() + 5, clean.begin() + 1))
        << "the data bytes are those of the clean answer";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EachFault,
    testing::Values(
        FaultCase{FaultKind::NoAnswer, false, false,
                  [](const PtyEnd& host, auto&, auto&, auto) {
                      // Nothing should come, so the whole limit is waited out; a shorter one than
                      // usual keeps the test quick.
                      EXPECT_TRUE(host.Receive(8, 400ms).empty());
                  }},
        FaultCase{FaultKind::BadCrc, false, true,
                  [](const PtyEnd& host, const link::TFrame& clean, auto&, auto) {
                      ExpectVerdict(host, clean, ceCrc);
                  }},
        FaultCase{FaultKind::BadStart, false, true,
                  [](const PtyEnd& host, const link::TFrame& clean, auto&, auto) {
                      ExpectVerdict(host, clean, ceStartByte);
                  }},
        FaultCase{FaultKind::BadEnd, false, true,
                  [](const PtyEnd& host, const link::TFrame& clean, auto&, auto) {
                      ExpectVerdict(host, clean, ceEndByte);
                  }},
        FaultCase{FaultKind::Short, false, true,
                  [](const PtyEnd& host, const link::TFrame& clean, auto&, auto) {
                      // Asks for a whole frame although five bytes are expected, so that a sixth
                      // byte would be noticed. The limit ends the wait.
                      const auto bytes = host.Receive(8, 400ms);
                      EXPECT_EQ(bytes, std::vector<uint8_t>(clean.begin(), clean.begin() + 5));
                  }},
        FaultCase{FaultKind::Extra, false, true,
                  [](const PtyEnd& host, const link::TFrame& clean, auto&, auto) {
                      auto expected = BytesOf(clean);
                      // The answer is whole but has a zero byte behind it, and the simulator
                      // treats its report as spoiled.
                      expected.push_back(0x00);
                      EXPECT_EQ(host.Receive(9), expected);
                  }},
        FaultCase{
            FaultKind::Split, true, true,
            [](const PtyEnd& host, const link::TFrame& clean, auto&, auto sent) {
                // Reading in two parts of four matches the point where the answer is cut. Both
                // halves arrive in the end, so the report counts as given in both rounds.
                EXPECT_EQ(host.Receive(4), std::vector<uint8_t>(clean.begin(), clean.begin() + 4));
                EXPECT_EQ(host.Receive(4), std::vector<uint8_t>(clean.begin() + 4, clean.end()));
                // The second half waited for the gap (a lower bound: load only delays).
                EXPECT_GE(std::chrono::steady_clock::now() - sent, 500ms) << "no gap";
            }},
        FaultCase{FaultKind::Late, false, true,
                  [](const PtyEnd& host, const link::TFrame& clean, auto&, auto sent) {
                      // The bytes are those of the clean answer, yet the case has AnswerArrives
                      // false: an answer this late counts as spoiled. The bound sits a little
                      // under the 500 ms delay.
                      EXPECT_EQ(host.Receive(8), BytesOf(clean));
                      EXPECT_GE(std::chrono::steady_clock::now() - sent, 450ms);
                  }},
        FaultCase{
            FaultKind::Echo, true, true,
            [](const PtyEnd& host, const link::TFrame& clean, const link::TFrame& poll, auto) {
                // The host first gets its own poll back, then the answer straight behind it, 16
                // bytes in all.
                auto expected = BytesOf(poll);
                expected.insert(expected.end(), clean.begin(), clean.end());
                EXPECT_EQ(host.Receive(16), expected);
            }},
        FaultCase{FaultKind::OtherAddress, false, false,
                  [](const PtyEnd& host, auto&, auto&, auto) {
                      const auto bytes = host.Receive(8);
                      ASSERT_EQ(bytes.size(), 8U);
                      // This is a well-formed frame, so nothing but its address shows that it is
                      // not the awaited one. Dispenser 1 put out no answer of its own, hence its
                      // identification is given again in both rounds.
                      EXPECT_TRUE(link::CheckFrame(bytes.data(), 8).Good());
                      EXPECT_EQ(bytes[1], 0x32) << "address 2 answers";
                      EXPECT_EQ(bytes[2] & 0xF0U, 0xE0U) << "with a volume";
                      const uint32_t volume = VolumeOf(Data3{bytes[2], bytes[3], bytes[4]});
                      EXPECT_GE(volume, 1U);
                      EXPECT_LE(volume, 9999U);
                  }},
        FaultCase{FaultKind::Repeat, true, true,
                  [](const PtyEnd& host, const link::TFrame& clean, auto&, auto sent) {
                      EXPECT_EQ(host.Receive(8), BytesOf(clean));
                      EXPECT_EQ(host.Receive(8), BytesOf(clean)) << "the copy";
                      // Both copies are in by now, and the second one waited for RepeatDelay. The
                      // copy is no new report: the poll after it gives 0x07.
                      EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
                  }},
        FaultCase{FaultKind::Noise, true, true,
                  [](const PtyEnd& host, const link::TFrame& clean, auto&, auto) {
                      // 1..3 stray bytes (any value, a start byte too), then the answer.
                      std::vector<uint8_t> bytes;
                      // A stray byte may equal a start byte, so the answer cannot be found by
                      // looking for one. Bytes are read singly until the last eight match the
                      // clean answer, or until 3 + 8 have come. The size test comes first because
                      // end() - 8 needs eight bytes.
                      while (bytes.size() < 3 + 8 &&
                             (bytes.size() < 8 ||
                              !std::equal(clean.begin(), clean.end(), bytes.end() - 8))) {
                          const auto more = host.Receive(1);
                          ASSERT_EQ(more.size(), 1U) << "the answer never came";
                          bytes.push_back(more[0]);
                      }
                      // Nine or more bytes mean that at least one stray byte came ahead of the
                      // answer. The next check is needed because the loop also ends at its limit,
                      // without a match.
                      ASSERT_GE(bytes.size(), 9U);
                      ASSERT_TRUE(std::equal(clean.begin(), clean.end(), bytes.end() - 8));
                  }}),
    [](const testing::TestParamInfo<FaultCase>& p) {
        return std::string(FaultName(p.param.Kind));
    });

TEST_F(SimulatorLine, FaultRatesApplyPerAnswerAndLeaveTheFiguresAlone) {
    StartWith(Fast());
    ASSERT_EQ(FSim->SetFault(FaultKind::BadCrc, 1.0), Error::None);
    // Every answer is faulted, yet the commands take effect: the delivery runs.
    ASSERT_TRUE(FHost->Send(test::Request(1, 0xE0, 0x02, 0x00)));
    EXPECT_EQ(link::CheckFrame(FHost->Receive(8).data(), 8).Error, ceCrc);
    ASSERT_TRUE(FHost->Send(test::Request(1, kStart)));
    EXPECT_EQ(link::CheckFrame(FHost->Receive(8).data(), 8).Error, ceCrc);
    ASSERT_EQ(FSim->LiftNozzle(1, 1), Error::None);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(FHost->Send(test::Request(1, 0)));
        const auto bytes = FHost->Receive(8);
        ASSERT_EQ(bytes.size(), 8U);
        EXPECT_EQ(link::CheckFrame(bytes.data(), 8).Error, ceCrc);
    }
    // Two acknowledgements and five polls make seven answers, each spoiled and each counted.
    EXPECT_EQ(FSim->Stats().Faults[static_cast<std::size_t>(FaultKind::BadCrc)], 7U);
    // A rate is a share of the answers, so a value above 1 is refused.
    EXPECT_EQ(FSim->SetFault(FaultKind::BadCrc, 1.5), Error::BadValue);
    ASSERT_EQ(FSim->SetFault(FaultKind::BadCrc, 0.0), Error::None);
    // The final running answer was never delivered clean, so it is still owed.
    const auto answers = PollUntil(1, [](uint8_t d2) { return d2 == 0xF0; });
    ASSERT_GE(answers.size(), 2U);
    EXPECT_EQ(answers[answers.size() - 2], (Data3{0xE0, 0x02, 0x00}));
    EXPECT_EQ(FSim->Snapshot(1)->Volume, 200U);
}

// An echoing line hands back every frame, those no dispenser takes included, before any
// answer; it is switched at run time.
TEST_F(SimulatorLine, EchoingLineHandsEveryFrameBack) {
    Options options = RealTime();
    options.Faults.EchoLine = true;
    StartWith(options);
    EXPECT_TRUE(FSim->EchoLine());
    const link::TFrame absent = test::Request(7, 0);
    link::TFrame badCheck = test::Request(1, 0);
    // Turns a good poll into a frame with a wrong check, which is still echoed byte for byte but
    // gets no answer.
    badCheck[6] = static_cast<uint8_t>(badCheck[6] ^ 0x01U);
    const link::TFrame poll = test::Request(1, 0);

    ASSERT_TRUE(FHost->Send(absent));
    EXPECT_EQ(FHost->Receive(8), BytesOf(absent));
    ASSERT_TRUE(FHost->Send(badCheck));
    EXPECT_EQ(FHost->Receive(8), BytesOf(badCheck));
    ASSERT_TRUE(FHost->Send(poll));
    auto expected = BytesOf(poll);
    const link::TFrame idle = BuildAnswer(0x31, 0x00, 0x00, 0x00);
    expected.insert(expected.end(), idle.begin(), idle.end());
    EXPECT_EQ(FHost->Receive(16), expected);
    EXPECT_TRUE(FHost->Receive(1, 200ms).empty()) << "nothing answers the absent address";
    // Three frames of eight bytes were handed back. The answer to the poll is not part of this
    // count.
    EXPECT_EQ(FSim->Stats().BytesEchoed, 24U);
    EXPECT_EQ(FSim->Stats().FramesIgnored, 1U) << "the frame with the bad check is no request";

    FSim->SetEchoLine(false);
    // With the echo off, the answer alone comes back, and the count of echoed bytes below stays
    // where it was.
    EXPECT_EQ(FHost->Exchange(poll), idle);
    EXPECT_EQ(FSim->Stats().BytesEchoed, 24U);
}

// A dispenser busy with a late answer hears nothing else: it does not answer the port's
// retry once it is done.
TEST_F(SimulatorLine, ARequestDuringALateAnswerIsMissed) {
    Options options = RealTime();
    options.Faults.LateDelay = 2s;
    StartWith(options);
    FSim->InjectOnce(FaultKind::Late);
    ASSERT_TRUE(FHost->Send(test::Request(1, 0)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The retry must not be sent before the first poll has been taken up; only then is the
    // dispenser known to be busy with the late answer.
    while (FSim->Stats().Requests[1] == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the poll never arrived";
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(FHost->Send(test::Request(1, 0)));  // the retry, well within the delay
    EXPECT_EQ(FHost->Receive(8, 10s), BytesOf(BuildAnswer(0x31, 0x00, 0x00, 0x00)));
    EXPECT_TRUE(FHost->Receive(1, 300ms).empty()) << "the retry was answered as well";
    while (FSim->Stats().FramesMissed == 0) {  // counted once the late answer is out
        ASSERT_LT(std::chrono::steady_clock::now(), deadline + 10s) << "nothing counted missed";
        std::this_thread::sleep_for(5ms);
    }
    const LineStats stats = FSim->Stats();
    EXPECT_EQ(stats.FramesMissed, 1U);
    // A missed frame still counts as received, but not as a request to the dispenser.
    EXPECT_EQ(stats.FramesReceived, 2U);
    EXPECT_EQ(stats.Requests[1], 1U);
    EXPECT_EQ(FHost->Poll(1), (Data3{0x00, 0x00, 0x00})) << "it listens again afterwards";
}

// A report whose answer never got out (the line went down while a late answer waited) is
// given again, even when spoiled reports are lost: the dispenser knows it did not send it.
TEST_F(SimulatorLine, AReportThatNeverWentOutIsGivenAgain) {
    Options options = RealTime();
    // Far longer than the test runs, so the answer is certain to be still waiting when the line is
    // taken down.
    options.Faults.LateDelay = 60s;
    options.Faults.GiveSpoiledReportsAgain = false;
    StartWith(options);
    const std::string link = FSim->DevicePath();
    ASSERT_EQ(FSim->LiftNozzle(1, 3), Error::None);
    FSim->InjectOnce(FaultKind::Late);
    ASSERT_TRUE(FHost->Send(test::Request(1, 0)));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (FSim->Stats().Requests[1] == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the poll never arrived";
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(FSim->Disconnect(), Error::None);
    ASSERT_EQ(FSim->Reconnect(), Error::None);
    // The old end belongs to a terminal that is gone. The path was saved earlier, and the new line
    // is reached through the same one.
    FHost = std::make_unique<PtyEnd>(link);
    ASSERT_TRUE(FHost->IsOpen());
    EXPECT_EQ(FHost->Poll(1), (Data3{0xDD, 0x00, '9'}));
    // The simulator counts an answer once it is out, after the host may have read it.
    while (FSim->Stats().FramesAnswered == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline + 10s) << "no answer counted";
        std::this_thread::sleep_for(5ms);
    }
    // The late answer was given up with the line and must not show up in the count.
    EXPECT_EQ(FSim->Stats().FramesAnswered, 1U) << "only the poll above was answered";
}

// --- the line going away ----------------------------------------------------------------------

TEST_F(SimulatorLine, DisconnectAndReconnectThroughTheStableLink) {
    StartWith(RealTime());
    const std::string link = FSim->DevicePath();
    // A value set before the line goes down shows later that the dispensers kept their state while
    // it was away. 4242 comes back as the halves 0000 and 4242.
    ASSERT_EQ(FSim->SetTotalizer(1, 1, 4242), Error::None);
    ASSERT_EQ(FHost->Poll(1), (Data3{0x00, 0x00, 0x00}));

    ASSERT_EQ(FSim->Disconnect(), Error::None);
    EXPECT_TRUE(FHost->WaitHangUp(5s)) << "the host's end did not see the line go";
    EXPECT_FALSE(FSim->Connected());
    EXPECT_FALSE(PathExists(link)) << "the link must not point at a dead terminal";
    EXPECT_TRUE(FSim->TerminalPath().empty());
    // Taking down a line that is already down is an error, as is Reconnect further below while the
    // line is up.
    EXPECT_EQ(FSim->Disconnect(), Error::LineDown);

    ASSERT_EQ(FSim->Reconnect(), Error::None);
    EXPECT_EQ(FSim->DevicePath(), link);
    std::array<char, PATH_MAX> target{};
    // readlink does not end the text with a zero, so the string is built from the returned length.
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    ASSERT_GT(length, 0);
    // The published path stays the same while the terminal behind it may change, so the link has
    // to lead to the current one.
    EXPECT_EQ(std::string(target.data(), static_cast<std::size_t>(length)), FSim->TerminalPath());
    EXPECT_EQ(FSim->Reconnect(), Error::LineUp);

    // A port opening the same path again reaches the same dispensers.
    FHost = std::make_unique<PtyEnd>(link);
    ASSERT_TRUE(FHost->IsOpen());
    Acknowledged(test::Request(1, kTotals, 0x10, 0x22));
    EXPECT_EQ(FHost->Poll(1), (Data3{0xB1, 0x00, 0x00}));
    EXPECT_EQ(FHost->Poll(1), (Data3{0xB2, 0x42, 0x42}));
    const LineStats stats = FSim->Stats();
    EXPECT_EQ(stats.Disconnects, 1U);
    EXPECT_EQ(stats.Reconnects, 1U);
}

TEST_F(SimulatorLine, DisconnectFaultTakesTheLineAwayForAWhile) {
    Options options = RealTime();
    options.Faults.DownTime = 300ms;
    StartWith(options);
    const std::string link = FSim->DevicePath();
    ASSERT_EQ(FSim->LiftNozzle(1, 5), Error::None);
    FSim->InjectOnce(FaultKind::Disconnect);
    // The fault strikes when an answer is due, so it takes a poll to set it off.
    ASSERT_TRUE(FHost->Send(test::Request(1, 0)));
    EXPECT_TRUE(FHost->WaitHangUp(5s));
    // The line comes back by itself, on the same link.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (FSim->Stats().Reconnects == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // The loop above also ends at its deadline, so this is where a line that never came back is
    // noticed.
    ASSERT_TRUE(FSim->Connected());
    FHost = std::make_unique<PtyEnd>(link);
    ASSERT_TRUE(FHost->IsOpen());
    EXPECT_EQ(FHost->Poll(1), (Data3{0xDD, 0x00, '5'}));  // the lost report comes again
    const LineStats stats = FSim->Stats();
    EXPECT_EQ(stats.Faults[static_cast<std::size_t>(FaultKind::Disconnect)], 1U);
    EXPECT_EQ(stats.Disconnects, 1U);
    EXPECT_EQ(stats.Reconnects, 1U);
}

TEST(SimulatorLink, CustomLinkPathAndCleanUp) {
    const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no other thread yet
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/trivex-sim-test-XXXXXX";
    // mkdtemp writes the real name over the X characters in place, so it needs the string's own
    // buffer, and the link path can be put together only afterwards.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string link = dir + "/dispensers";
    {
        Options options;
        options.LinkPath = link;
        Simulator sim(options);
        ASSERT_EQ(sim.Start(), Error::None) << sim.LastSystemError();
        EXPECT_EQ(sim.DevicePath(), link);
        PtyEnd host(link);
        ASSERT_TRUE(host.IsOpen());
        EXPECT_EQ(host.Poll(1), (Data3{0x00, 0x00, 0x00}));
        EXPECT_EQ(sim.Start(), Error::AlreadyStarted);
        sim.Stop();
        EXPECT_FALSE(PathExists(link));
        // It starts again on a new line, at the same path.
        ASSERT_EQ(sim.Start(), Error::None);
        EXPECT_TRUE(PathExists(link));
    }
    // The simulator was still running at the end of the block, so here the destructor did the
    // cleaning up, without a call to Stop.
    EXPECT_FALSE(PathExists(link));

    // A file that is not a link is never replaced.
    {
        // Puts an ordinary file where the link should go. Start then has to fail with Error::Link,
        // and the file must still be there once that simulator has been destroyed.
        FILE* file = std::fopen(link.c_str(), "w");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fclose(file), 0);
    }
    {
        Options options;
        options.LinkPath = link;
        Simulator sim(options);
        EXPECT_EQ(sim.Start(), Error::Link);
        EXPECT_FALSE(sim.LastSystemError().empty());
    }
    EXPECT_TRUE(PathExists(link));
    ::unlink(link.c_str());
    ::rmdir(dir.c_str());
}

TEST(SimulatorLink, PrivateDirectoryIsRemoved) {
    std::string link;
    {
        Simulator sim;
        ASSERT_EQ(sim.Start(), Error::None) << sim.LastSystemError();
        link = sim.DevicePath();
        EXPECT_TRUE(PathExists(link));
    }
    EXPECT_FALSE(PathExists(link));
    // Cutting the path at its last slash gives the directory that was made for the link; it has to
    // go together with the link.
    EXPECT_FALSE(PathExists(link.substr(0, link.rfind('/'))));
}

// The event handler may read the simulator; an observation that notes events of its own
// (Snapshot moves a delivery forward) must not wait for the delivery it is called from.
TEST(SimulatorEvents, TheHandlerMayTakeSnapshots) {
    // The handler is part of the options and so exists before the simulator does. The pointer
    // stays null until construction is over, and the handler takes no snapshot before that.
    Simulator* self = nullptr;
    std::vector<std::string> events;
    std::vector<DispenserState> seen;
    Options options;
    options.OnEvent = [&](std::string_view event) {
        events.emplace_back(event);
        if (self != nullptr) {
            seen.push_back(self->Snapshot(1)->State);
        }
    };
    // Declared after the lists and the pointer that the handler refers to, so it is destroyed
    // before them. It is not started: nozzles and snapshots work without a line.
    Simulator sim(options);
    self = &sim;
    ASSERT_EQ(sim.LiftNozzle(1, 2), Error::None);
    ASSERT_EQ(sim.HangUp(1), Error::None);
    ASSERT_GE(events.size(), 2U);
    // Were an event noted before self was set, the two lists would differ in length.
    EXPECT_EQ(seen.size(), events.size()) << "one snapshot per event, none lost";
    EXPECT_EQ(seen.back(), DispenserState::Idle);
}

TEST(SimulatorOptions, InvalidOptionsAreRefused) {
    // Each entry spoils one thing in options that are otherwise at their defaults, so a refusal
    // can be traced to that entry by its index.
    const std::vector<std::function<void(Options&)>> breakers = {
        [](Options& o) { o.Addresses = {}; },
        [](Options& o) { o.Addresses = {0}; },
        [](Options& o) { o.Addresses = {33}; },
        [](Options& o) {
            // The same address twice is refused even though each one is valid by itself, since two
            // dispensers would answer the same poll.
            o.Addresses = {1, 2, 1};
        },
        [](Options& o) { o.FlowLitresPerMinute = -1.0; },
        [](Options& o) { o.TimeScale = 0.0; },
        [](Options& o) { o.Baud = 0; },
        [](Options& o) { o.Faults.Rates[2] = 1.5; },
        [](Options& o) { o.Turnaround = -1us; },
        [](Options& o) { o.Faults.SplitGap = -1ms; },
        [](Options& o) { o.Faults.LateDelay = -1ms; },
        [](Options& o) { o.Faults.DownTime = -1ms; },
        [](Options& o) { o.Faults.RepeatDelay = -1ms; },
        [](Options& o) { o.Faults.NoiseBytes = 0; },
        [](Options& o) { o.Faults.NoiseBytes = 65; },
    };
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        Options options;
        breakers[i](options);
        Simulator sim(options);
        // The constructor takes the options as they are; it is Start that refuses them, and the
        // simulator must not be left running.
        EXPECT_EQ(sim.Start(), Error::BadOptions) << "case " << i;
        EXPECT_FALSE(sim.Running());
    }
}

}  // namespace
}  // namespace trivex::sim
