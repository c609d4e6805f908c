// Only the answer to its own request reaches the driver: answers from another address, late
// and repeated answers, noise before an answer, and a line that echoes every request, each
// played by a misbehaving peer on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial/serial_port.h"
#include "serial_rig.h"

namespace trivex::serial {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Frame;
using testing::Peer;
using testing::Pty;

constexpr uint32_t kChannel = testing::PortOnPty::kChannel;
constexpr uint8_t kUntouched = testing::PortOnPty::kUntouched;

uint8_t AddressCharacter(unsigned address) { return static_cast<uint8_t>(0x30U + address); }
Bytes Poll(unsigned address) { return Frame(AddressCharacter(address), 0x00, 0x00, 0x00); }
// A running delivery's answer (12.34 l), from the given address.
Bytes Volume(unsigned address) { return Frame(AddressCharacter(address), 0xE0, 0x12, 0x34); }
// The final report of a delivery that ended (0xE0 with the figure, given once).
const Bytes kFinal = Frame(AddressCharacter(1), 0xE0, 0x05, 0x44);
Bytes Init(unsigned address) {
    Bytes frame = Frame(AddressCharacter(address), 0x00, 0x00, 0x00);
    frame[0] = 0x1A;
    return frame;
}

Bytes WithoutStartByte(Bytes frame) {
    frame.erase(frame.begin());
    return frame;
}

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Something the test and a peer's script both wait for; a wait that outlasts its generous
// bound fails the test instead of hanging it.
class Event {
public:
    void Set() {
        {
            const std::lock_guard guard(FLock);
            FSet = true;
        }
        FChanged.notify_all();
    }
    bool Wait(std::chrono::milliseconds bound = 20s) {
        std::unique_lock guard(FLock);
        return FChanged.wait_for(guard, bound, [this] { return FSet; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FSet = false;
};

using AnswerTurn = testing::PortOnPty;

// --- Answers from another address --------------------------------------------------------

struct AddressCase {
    const char* Name;
    Bytes Request;
    bool CheckAddress;
    unsigned Retries;
    TransferResult Result;
    Bytes Answer;  // what the driver gets
    uint64_t RejectedAddress;
};

void PrintTo(const AddressCase& param, std::ostream* out) { *out << param.Name; }

class AnotherAddress : public AnswerTurn, public ::testing::WithParamInterface<AddressCase> {};

// The first answer comes from address 2; a retry gets address 1's own.
TEST_P(AnotherAddress, IsRefusedAndRetriedUnlessTheCheckIsOff) {
    const AddressCase& param = GetParam();
    Peer peer(FPty, [](Peer& self, const Bytes& request, std::size_t index) {
        self.Write(index == 0 ? Volume(2) : Frame(request[1], 0xE0, 0x00, 0x01));
    });
    LineOptions options = Options();
    options.CheckAddress = param.CheckAddress;
    options.Retries = param.Retries;
    Open(options);

    const auto outcome = Exchange(param.Request);
    EXPECT_EQ(outcome.Result, param.Result);
    EXPECT_EQ(outcome.Answer, param.Answer);
    const ChannelHealth health = FPort.Health(kChannel);
    EXPECT_EQ(health.RejectedAddress, param.RejectedAddress);
    EXPECT_EQ(health.Rejected, param.RejectedAddress);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnotherAddress,
    ::testing::Values(AddressCase{"PollRefused", Poll(1), true, 0, TransferResult::ForeignAnswer,
                                  Bytes(8, kUntouched), 1},
                      AddressCase{"PollRetried", Poll(1), true, 1, TransferResult::Ok,
                                  Frame(0x31, 0xE0, 0x00, 0x01), 1},
                      AddressCase{"InitRefused", Init(1), true, 0, TransferResult::ForeignAnswer,
                                  Bytes(8, kUntouched), 1},
                      AddressCase{"CheckOff", Poll(1), false, 0, TransferResult::Ok, Volume(2), 0}),
    [](const auto& tested) { return std::string(tested.param.Name); });

// --- Late and repeated answers -------------------------------------------------------------

// Poll 1 of address 1 times out; its answer comes while poll 2 of the same address is due.
// Poll 2 must get its own answer, not poll 1's.
TEST_F(AnswerTurn, ALateAnswerIsNotTheNextRequestsToTheSameAddress) {
    Event firstReturned;
    Event lateWritten;
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t index) {
        if (index == 0) {
            firstReturned.Wait();
            self.Write(Volume(1));  // poll 1's answer, late
            lateWritten.Set();
        } else {
            self.Write(Poll(1));  // poll 2's: idle
        }
    });
    LineOptions options = Options();
    options.ResponseTimeout = 1000ms;
    options.LateAnswerLimit = 2000ms;
    Open(options);

    EXPECT_EQ(Exchange(Poll(1)).Result, TransferResult::Timeout);
    firstReturned.Set();
    const auto second = Exchange(Poll(1));
    EXPECT_EQ(second.Result, TransferResult::Ok);
    EXPECT_EQ(second.Answer, Poll(1)) << "poll 1's late answer was taken for poll 2's";
    ASSERT_TRUE(lateWritten.Wait());
    const ChannelHealth health = FPort.Health(kChannel);
    EXPECT_EQ(health.LateAnswerWaits, 1U);
    EXPECT_GE(health.StaleBytes, 8U);
}

// Only address 1 answers, always later than the response timeout: a scan of addresses 1 to 4
// never finds 2, 3 or 4, and what address 1's polls get is address 1's answer.
TEST_F(AnswerTurn, AScanOfALineWithLateAnswersFindsNoAddressThatIsNotThere) {
    Peer peer(FPty, [](Peer& self, const Bytes& request, std::size_t) {
        if (request[1] == AddressCharacter(1)) {
            std::this_thread::sleep_for(320ms);
            self.Write(Volume(1));
        }
    });
    LineOptions options = Options();
    options.ResponseTimeout = 150ms;
    options.Retries = 2;
    options.LateAnswerLimit = 1000ms;
    Open(options);

    for (int round = 0; round < 2; ++round) {
        for (unsigned address = 1; address <= 4; ++address) {
            const auto outcome = Exchange(Poll(address));
            if (address == 1) {
                if (outcome.Result == TransferResult::Ok) {
                    EXPECT_EQ(outcome.Answer, Volume(1));
                }
            } else {
                EXPECT_NE(outcome.Result, TransferResult::Ok)
                    << "address " << address << " found, round " << round;
                EXPECT_EQ(outcome.Answer, Bytes(8, kUntouched));
            }
        }
    }
}

// Address 1's answer comes twice, the copy a little later; the next dispenser polled, which
// is not there, must not get it.
TEST_F(AnswerTurn, ARepeatedAnswerDoesNotAnswerTheNextDispenser) {
    Peer peer(FPty, [](Peer& self, const Bytes& request, std::size_t) {
        if (request[1] == AddressCharacter(1)) {
            self.Write(Volume(1));
            std::this_thread::sleep_for(60ms);
            self.Write(Volume(1));
        }
    });
    LineOptions options = Options();
    options.ResponseTimeout = 500ms;
    options.Retries = 1;
    Open(options);

    // Whether this poll gets the answer or finds both copies in one read and refuses them
    // depends on scheduling; what matters is the next poll.
    Exchange(Poll(1));
    const auto next = Exchange(Poll(2));
    EXPECT_NE(next.Result, TransferResult::Ok) << "the copy of address 1's answer was taken";
    EXPECT_EQ(next.Answer, Bytes(8, kUntouched));
    // The copy was read either as stale input or as a refused answer; it was never delivered.
    const ChannelHealth health = FPort.Health(kChannel);
    EXPECT_GE(health.StaleBytes + health.RejectedAddress * 8, 8U);
}

// A copy that arrives after its transfer returned is discarded before the next request to
// the same address, which gets its own answer.
TEST_F(AnswerTurn, ACopyArrivingBetweenRequestsIsDiscardedAsStale) {
    Event firstReturned;
    Event copyWritten;
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t index) {
        if (index == 0) {
            self.Write(Volume(1));
            firstReturned.Wait();
            self.Write(Volume(1));
            copyWritten.Set();
        } else {
            self.Write(Poll(1));
        }
    });
    Open(Options());

    EXPECT_EQ(Exchange(Poll(1)).Answer, Volume(1));
    firstReturned.Set();
    ASSERT_TRUE(copyWritten.Wait());
    // The pty has the copy before this request goes out.
    const auto second = Exchange(Poll(1));
    EXPECT_EQ(second.Result, TransferResult::Ok);
    EXPECT_EQ(second.Answer, Poll(1));
    EXPECT_EQ(FPort.Health(kChannel).StaleBytes, 8U);
}

// The next poll of the same dispenser meets a copy of its previous answer ahead of its own
// (a delivery that started meanwhile): it gets its own answer, not the copy.
TEST_F(AnswerTurn, ACopyAheadOfTheSameDispensersNextAnswerIsNotTaken) {
    Peer peer(FPty, [](Peer& self, const Bytes&, std::size_t index) {
        if (index == 0) {
            self.Write(Poll(1));  // idle
        } else {
            if (index == 1) {
                self.Write(Poll(1));  // the copy, ahead
                std::this_thread::sleep_for(20ms);
            }
            self.Write(Volume(1));  // its own answer
        }
    });
    LineOptions options = Options();
    options.Retries = 1;  // both frames in one read are refused as too long; a retry then
    options.RepeatWindow = 60s;
    Open(options);
    // The trace shows the copy set aside as such, so that a reader of the traffic does not
    // take it for the answer.
    std::mutex traced;
    std::vector<std::pair<Direction, Bytes>> trace;
    FPort.SetTraceHook([&](const TraceEvent& event) {
        const std::lock_guard lock(traced);
        trace.emplace_back(event.Dir, Bytes(event.Bytes.begin(), event.Bytes.end()));
    });

    EXPECT_EQ(Exchange(Poll(1)).Answer, Poll(1));
    const auto second = Exchange(Poll(1));
    EXPECT_EQ(second.Result, TransferResult::Ok);
    EXPECT_EQ(second.Answer, Volume(1)) << "the copy of the previous answer was taken";
    const std::lock_guard lock(traced);
    const auto copies = std::count_if(trace.begin(), trace.end(), [](const auto& each) {
        return each.first == Direction::Copy && each.second == Poll(1);
    });
    const auto volumes = std::count_if(trace.begin(), trace.end(), [](const auto& each) {
        return each.first == Direction::In && each.second == Volume(1);
    });
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(volumes, 1);
}

// A copy of a dispenser's previous answer ahead of its real one is looked for only where one
// can be on its way: after an exchange with that dispenser that did not end cleanly, or when
// the frame began before the request could have been heard (2400 baud: 33 ms for 8 bytes).
// After a clean exchange an idle answer, byte for byte the one before, is taken as it ends:
// the frame that follows it is left to be discarded as stale.
struct CopyCase {
    const char* Name;
    bool FirstTryRefused;              // the exchange before needed a retry
    std::chrono::milliseconds Answer;  // the peer's delay before the idle frame
    Bytes Taken;
};

void PrintTo(const CopyCase& param, std::ostream* out) { *out << param.Name; }

class CopyAhead : public AnswerTurn, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyAhead, IsLookedForOnlyWhereOneCanBeOnItsWay) {
    const CopyCase& param = GetParam();
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t index) {
        if (index == 0 && param.FirstTryRefused) {
            Bytes spoiled = Poll(1);
            spoiled[6] = static_cast<uint8_t>(spoiled[6] ^ 0xFFU);
            self.Write(spoiled);
        } else if (index <= (param.FirstTryRefused ? 1U : 0U)) {
            self.Write(Poll(1));
        } else {
            std::this_thread::sleep_for(param.Answer);  // the far end's turnaround
            self.Write(Poll(1));
            // Apart enough never to share a read with the idle frame, well within the
            // inter-byte timeout that a search for a frame behind it waits.
            std::this_thread::sleep_for(500ms);
            self.Write(Volume(1));
        }
    });
    LineOptions options = Options();
    options.Retries = 1;
    options.LateAnswerLimit = 0ms;
    options.InterByteTimeout = 3000ms;
    options.RepeatWindow = 60s;
    Open(options);

    ASSERT_EQ(Exchange(Poll(1)).Answer, Poll(1));
    const auto second = Exchange(Poll(1));
    EXPECT_EQ(second.Result, TransferResult::Ok);
    EXPECT_EQ(second.Answer, param.Taken);
    EXPECT_EQ(FPort.Health(kChannel).CopiesAhead, param.Taken == Volume(1) ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyAhead,
    ::testing::Values(CopyCase{"AfterACleanExchangeTheIdleAnswerIsTaken", false, 150ms, Poll(1)},
                      CopyCase{"AfterARetryTheFrameBehindIsTaken", true, 150ms, Volume(1)},
                      CopyCase{"BeforeTheRequestWasHeardTheFrameBehindIsTaken", false, 0ms,
                               Volume(1)}),
    [](const auto& tested) { return std::string(tested.param.Name); });

// --- Noise before an answer ----------------------------------------------------------------

struct NoiseCase {
    const char* Name;
    bool Echo;
    Bytes Stream;  // what the line hands back to the poll of address 1
    TransferResult Result;
    uint64_t Noise;
};

void PrintTo(const NoiseCase& param, std::ostream* out) { *out << param.Name; }

class Noise : public AnswerTurn, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(Noise, BeforeTheStartByteIsSkippedAndCounted) {
    const NoiseCase& param = GetParam();
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t) { self.Write(param.Stream); });
    LineOptions options = Options();
    options.Echo = param.Echo;
    if (param.Result == TransferResult::Timeout) {
        options.ResponseTimeout = 300ms;  // nothing but noise comes
    }
    Open(options);

    const auto outcome = Exchange(Poll(1));
    EXPECT_EQ(outcome.Result, param.Result);
    EXPECT_EQ(outcome.Answer,
              param.Result == TransferResult::Ok ? Volume(1) : Bytes(8, kUntouched));
    EXPECT_EQ(FPort.Health(kChannel).NoiseBytes, param.Noise);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Noise,
    ::testing::Values(
        NoiseCase{"OneByte", false, Joined({{0x00}, Volume(1)}), TransferResult::Ok, 1},
        NoiseCase{"SeveralBytes", false, Joined({{0xFF, 0x0D, 0x55}, Volume(1)}),
                  TransferResult::Ok, 3},
        NoiseCase{"AroundTheEcho", true, Joined({{0x7F}, Poll(1), {0x00, 0x80}, Volume(1)}),
                  TransferResult::Ok, 3},
        // Noise may hold a start byte: the well-formed frame that ends what came is the
        // answer, and what is ahead of it noise; stray bytes after an answer are not noise.
        NoiseCase{"AStartByteInTheNoise", false, Joined({{0x1A}, Volume(1)}), TransferResult::Ok,
                  1},
        NoiseCase{"StartBytesInTheNoiseAfterTheEcho", true,
                  Joined({Poll(1), {0x1F, 0x00, 0x1A}, Volume(1)}), TransferResult::Ok, 3},
        NoiseCase{"AStartByteAfterTheAnswer", false, Joined({Volume(1), {0x1A}}),
                  TransferResult::Rejected, 0},
        // A frame whose start byte is wrong has no start byte at all: all of it is noise.
        NoiseCase{"FrameWithoutStartByte", false, Joined({{0x1B}, WithoutStartByte(Volume(1))}),
                  TransferResult::Timeout, 8}),
    [](const auto& tested) { return std::string(tested.param.Name); });

// On a real line at 2400 baud the bytes come one by one: a stray start byte ahead of a final
// report makes the 8 bytes from it no frame, yet the report behind it is taken whole; a
// corrupt answer without a second start byte is refused at once, without what follows it.
struct SlowNoiseCase {
    const char* Name;
    bool Echo;
    Bytes Stream;  // written byte by byte
    TransferResult Result;
    Bytes Answer;
    std::vector<unsigned> Checked;  // the counts the answer check saw
    uint64_t Noise;
};

void PrintTo(const SlowNoiseCase& param, std::ostream* out) { *out << param.Name; }

class SlowNoise : public AnswerTurn, public ::testing::WithParamInterface<SlowNoiseCase> {};

TEST_P(SlowNoise, AStartByteInTheNoiseNeverCostsTheAnswer) {
    const SlowNoiseCase& param = GetParam();
    const std::vector<std::size_t> single(param.Stream.size(), 1U);
    // 20 ms between bytes, far below the inter-byte timeout of 300 ms.
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t) {
        self.WriteChunks(param.Stream, single, 20ms);
    });
    LineOptions options = Options();
    options.Echo = param.Echo;
    Open(options);

    const auto outcome = Exchange(Poll(1));
    EXPECT_EQ(outcome.Result, param.Result);
    EXPECT_EQ(outcome.Answer, param.Answer);
    EXPECT_EQ(FCheck.Counts(), param.Checked);
    EXPECT_EQ(FPort.Health(kChannel).NoiseBytes, param.Noise);
}

Bytes CrcSpoiled(Bytes frame) {
    frame[4] ^= 0x01U;  // the last data byte: the CRC no longer holds
    return frame;
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowNoise,
                         ::testing::Values(SlowNoiseCase{"AStrayStartByteAheadOfAFinalReport",
                                                         false,
                                                         Joined({{0x1A}, kFinal}),
                                                         TransferResult::Ok,
                                                         kFinal,
                                                         {8},
                                                         1},
                                           SlowNoiseCase{
                                               "StartBytesInTheNoiseAfterTheEcho",
                                               true,
                                               Joined({Poll(1), {0x1F, 0x00, 0x1A}, kFinal}),
                                               TransferResult::Ok,
                                               kFinal,
                                               {8},
                                               3},
                                           SlowNoiseCase{"ACorruptAnswerWithoutASecondStartByte",
                                                         false,
                                                         Joined({CrcSpoiled(kFinal), {0x55}}),
                                                         TransferResult::Rejected,
                                                         Bytes(8, kUntouched),
                                                         {8},
                                                         0}),
                         [](const auto& tested) { return std::string(tested.param.Name); });

// --- A line that echoes every request ------------------------------------------------------

// A line with no dispenser whose adapter hands every byte back.
void EchoEverything(Peer& self, const Bytes& request, std::size_t /*index*/) {
    self.Write(request);
}

TEST_F(AnswerTurn, AnEchoingLineIsFoundWhenConfiguredAndDeliversNothing) {
    Peer peer(FPty, EchoEverything);
    LineOptions options = Options();
    options.ProbeEcho = true;
    Open(options);
    EXPECT_EQ(FPort.LineEchoes(kChannel), std::optional<bool>(true));

    for (unsigned address = 1; address <= 3; ++address) {
        const auto outcome = Exchange(Poll(address));
        EXPECT_EQ(outcome.Result, TransferResult::EchoingLine) << "address " << address;
        EXPECT_EQ(outcome.Answer, Bytes(8, kUntouched));
    }
    // Only probes went out: no request reached the line while it echoed.
    for (const Bytes& request : peer.Requests()) {
        EXPECT_NE(request[1], AddressCharacter(1));
        EXPECT_NE(request[1], AddressCharacter(2));
        EXPECT_NE(request[1], AddressCharacter(3));
    }
    const ChannelHealth health = FPort.Health(kChannel);
    EXPECT_EQ(health.EchoProbes, 4U);
    EXPECT_EQ(health.LineEchoes, std::optional<bool>(true));
    EXPECT_EQ(health.Successes, 0U);
}

TEST_F(AnswerTurn, EchoSetOnALineThatDoesNotEchoIsReported) {
    Peer peer(FPty, [](Peer& self, const Bytes& request, std::size_t) {
        if (request[1] == AddressCharacter(1)) {  // the probe, to address 0, goes unanswered
            self.Write(Volume(1));
        }
    });
    LineOptions options = Options();
    options.ProbeEcho = true;
    options.Echo = true;
    options.ResponseTimeout = 500ms;
    Open(options);
    EXPECT_EQ(FPort.LineEchoes(kChannel), std::optional<bool>(false));
}

// --- How long the echo probe waits -----------------------------------------------------------

// An echo is the line handing the probe back as it goes out: the probe waits for it as long as
// the probe takes to send plus the inter-byte timeout (at least kEchoMargin), never the
// response timeout a dispenser's answer gets. An echo that an adapter hands over a little after
// the data, or in latency-timer chunks, is still found; one that comes as late as an answer
// may is not an echo.
struct ProbeWaitCase {
    const char* Name;
    std::chrono::milliseconds Pause;  // from reading the probe to the echo's first piece
    std::vector<std::size_t> Pieces;  // the echo's pieces
    std::chrono::milliseconds Gap;    // between them
    bool Echoes;
};

void PrintTo(const ProbeWaitCase& param, std::ostream* out) { *out << param.Name; }

class ProbeWait : public AnswerTurn, public ::testing::WithParamInterface<ProbeWaitCase> {};

TEST_P(ProbeWait, FindsTheEchoThatFollowsTheProbeAndNoLaterOne) {
    const ProbeWaitCase& param = GetParam();
    Peer peer(FPty, [&](Peer& self, const Bytes& request, std::size_t index) {
        if (index == 0) {
            std::this_thread::sleep_for(param.Pause);
            self.WriteChunks(request, param.Pieces, param.Gap);
        }
    });
    LineOptions options = Options();  // response 3000 ms, inter-byte 300 ms
    options.ProbeEcho = true;
    Open(options);

    const ChannelHealth health = FPort.Health(kChannel);
    EXPECT_EQ(health.EchoProbes, 1U);
    EXPECT_EQ(health.LastProbeWait, 334ms) << "8 characters at 2400 baud (34 ms) + 300 ms";
    EXPECT_EQ(FPort.LineEchoes(kChannel), std::optional<bool>(param.Echoes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeWait,
    ::testing::Values(ProbeWaitCase{"RightBehindTheProbe", 0ms, {8}, 0ms, true},
                      ProbeWaitCase{"WellAfterTheProbeWithinTheMargin", 150ms, {8}, 0ms, true},
                      ProbeWaitCase{"InLatencyTimerChunks", 16ms, {3, 3, 2}, 16ms, true},
                      // Within the response timeout, long past the probe's wait.
                      ProbeWaitCase{"AsLateAsAnAnswer", 1500ms, {8}, 0ms, false}),
    [](const auto& tested) { return std::string(tested.param.Name); });

// The wait the port computes for a silent line, for the line's speed, character format and
// inter-byte timeout (derived: max(50 ms, 5 characters)); the response timeout has no part
// in it.
TEST(ProbeWaitBound, IsTheProbesOwnTimePlusTheInterByteTimeoutOrTheMargin) {
    struct Case {
        uint32_t Settings;
        uint32_t Speed;
        std::chrono::milliseconds InterByte;  // 0: derived
        std::chrono::milliseconds Wait;
    };
    const Case cases[] = {
        {11, 2400, 0ms, 84ms},     // 8 x 4.17 ms -> 34 ms, + 50 ms
        {14, 2400, 0ms, 87ms},     // 8N2: 11 bits, 8 x 4.58 ms -> 37 ms, + 50 ms
        {21, 2400, 0ms, 84ms},     // 7E1: 10 bits, as 8N1
        {11, 1200, 0ms, 117ms},    // 67 ms + 50 ms (5 characters are 42 ms, under 50)
        {11, 9600, 0ms, 59ms},     // 9 ms + 50 ms
        {11, 115200, 0ms, 51ms},   // 1 ms + 50 ms
        {11, 2400, 10ms, 66ms},    // a short inter-byte timeout: the margin, 32 ms
        {11, 2400, 300ms, 334ms},  // a long one counts whole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("settings " + std::to_string(c.Settings) + ", " + std::to_string(c.Speed) +
                     " baud, inter-byte " + std::to_string(c.InterByte.count()) + " ms");
        Pty pty;  // nobody at the far end: the probe goes unanswered
        SerialPort port;
        LineOptions options;
        options.Device = pty.SlavePath();
        options.ResponseTimeout = 5000ms;
        options.InterByteTimeout = c.InterByte;
        port.AddLine(kChannel, options);
        EXPECT_EQ(port.Health(kChannel).LastProbeWait, 0ms) << "no probe sent yet";
        port.Configure(kChannel, c.Settings, c.Speed);

        const ChannelHealth health = port.Health(kChannel);
        EXPECT_EQ(health.EchoProbes, 1U);
        EXPECT_EQ(health.LineEchoes, std::optional<bool>(false));
        EXPECT_EQ(health.LastProbeWait, c.Wait);
        const auto format = FormatForSettings(c.Settings);
        ASSERT_TRUE(format.has_value());
        const auto interByte =
            c.InterByte.count() > 0 ? c.InterByte : DefaultInterByteTimeout(*format, c.Speed);
        EXPECT_EQ(EchoProbeWait(*format, c.Speed, interByte, 8), c.Wait);
    }
}

// --- Echoes that come late, on a line with Echo set ------------------------------------------

// The first try's request reached the far end late: its echo (and its answer) come during the
// retry, after the retry's own request went out. Whatever equals the request ahead of the
// answer is an echo, not the answer: an idle answer taken from a late echo would hide a
// dispenser's one final report behind it.
struct LateEchoCase {
    const char* Name;
    Bytes Request;
    // What the far end writes, one write each, once it has read the given copy of the request
    // (0: the first try's, 1: the retry's, ...) and paused; the first try's turn passes in
    // silence.
    struct Write {
        std::size_t After;
        std::chrono::milliseconds Pause;
        Bytes Data;
    };
    std::vector<Write> Writes;
    unsigned Retries;
    TransferResult Result;
    Bytes Answer;
};

void PrintTo(const LateEchoCase& param, std::ostream* out) { *out << param.Name; }

class LateEcho : public AnswerTurn, public ::testing::WithParamInterface<LateEchoCase> {};

TEST_P(LateEcho, IsNeverTakenForTheAnswer) {
    const LateEchoCase& param = GetParam();
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t index) {
        for (const LateEchoCase::Write& write : param.Writes) {
            if (write.After == index) {
                std::this_thread::sleep_for(write.Pause);
                self.Write(write.Data);
            }
        }
    });
    LineOptions options = Options();
    options.Echo = true;
    options.ResponseTimeout = 300ms;
    options.Retries = param.Retries;
    Open(options);

    const auto outcome = Exchange(param.Request);
    EXPECT_EQ(outcome.Result, param.Result);
    EXPECT_EQ(outcome.Answer, param.Answer);
}

// A confirmation of all nozzles, acknowledged by its own bytes.
const Bytes kConfirm = Frame(AddressCharacter(1), 0x51, 0x59, 0x0F);

INSTANTIATE_TEST_SUITE_P(
    Cases, LateEcho,
    ::testing::Values(
        // Both copies were read at once: both echoes in one write, the dispenser's answer a
        // turnaround later (the second echo, taken for an idle answer, hid it).
        LateEchoCase{"BothEchoesThenTheAnswer",
                     Poll(1),
                     {{1, 0ms, Joined({Poll(1), Poll(1)})}, {1, 100ms, kFinal}},
                     1,
                     TransferResult::Ok,
                     kFinal},
        LateEchoCase{"BothEchoesAndTheAnswerInOneWrite",
                     Poll(1),
                     {{1, 0ms, Joined({Poll(1), Poll(1), kFinal})}},
                     1,
                     TransferResult::Ok,
                     kFinal},
        // An acknowledgement equals its request: after both echoes it is the answer.
        LateEchoCase{"AnAcknowledgementAfterBothEchoes",
                     kConfirm,
                     {{1, 0ms, Joined({kConfirm, kConfirm})}, {1, 100ms, kConfirm}},
                     1,
                     TransferResult::Ok,
                     kConfirm},
        // The first copy never got through: its echo is waited for in vain, and the idle
        // answer that comes where it is owed is dropped with it; the next try, owing no
        // earlier echo, takes the idle answer.
        LateEchoCase{
            "AFirstCopyThatNeverCameCostsATry",
            Poll(1),
            {{1, 0ms, Poll(1)}, {1, 100ms, Poll(1)}, {2, 0ms, Poll(1)}, {2, 100ms, Poll(1)}},
            2,
            TransferResult::Ok,
            Poll(1)}),
    [](const auto& tested) { return std::string(tested.param.Name); });

// An idle dispenser's answer equals its poll. While the line does not echo, it is delivered
// (the probe that it triggers goes unanswered); once the line starts echoing, the same bytes
// are not; when it stops, transfers go through again.
TEST_F(AnswerTurn, AnswersThatCopyTheirRequestAreCheckedWithAProbe) {
    std::atomic<bool> echoing{false};
    Peer peer(FPty, [&](Peer& self, const Bytes& request, std::size_t) {
        if (echoing) {
            self.Write(request);
        } else if (request[1] == AddressCharacter(1)) {
            self.Write(Poll(1));  // idle
        }
    });
    LineOptions options = Options();
    options.ProbeEcho = true;
    options.ResponseTimeout = 1000ms;
    Open(options);
    EXPECT_EQ(FPort.LineEchoes(kChannel), std::optional<bool>(false));

    auto outcome = Exchange(Poll(1));
    EXPECT_EQ(outcome.Result, TransferResult::Ok);
    EXPECT_EQ(outcome.Answer, Poll(1));
    EXPECT_EQ(FPort.Health(kChannel).EchoProbes, 2U);

    echoing = true;
    outcome = Exchange(Poll(1));
    EXPECT_EQ(outcome.Result, TransferResult::EchoingLine);
    EXPECT_EQ(outcome.Answer, Bytes(8, kUntouched));
    EXPECT_EQ(FPort.LineEchoes(kChannel), std::optional<bool>(true));

    echoing = false;
    outcome = Exchange(Poll(1));
    EXPECT_EQ(outcome.Result, TransferResult::Ok);
    EXPECT_EQ(outcome.Answer, Poll(1));
    EXPECT_EQ(FPort.LineEchoes(kChannel), std::optional<bool>(false));
}

// An idle dispenser's answer is checked with a probe when the dispenser turns idle (its
// answer before was no copy of its poll), not at every poll nor on a clock: on a line whose
// answers are heard in time, and on one without wire timing, where every answer comes before
// its request could have been heard and so an early one says nothing.
class IdleProbe : public AnswerTurn,
                  public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(IdleProbe, AnIdleDispenserCostsOneProbeWhenItTurnsIdle) {
    const std::chrono::milliseconds turnaround = GetParam();
    std::atomic<unsigned> polls{0};
    Peer peer(FPty, [&](Peer& self, const Bytes& request, std::size_t) {
        if (request[1] == AddressCharacter(0)) {
            return;  // the probe: no dispenser answers it, and this line does not echo
        }
        std::this_thread::sleep_for(turnaround);  // the far end's, past the request or not
        self.Write(polls++ == 0 ? Volume(1) : Poll(1));
    });
    LineOptions options = Options();
    options.ProbeEcho = true;
    Open(options);
    ASSERT_EQ(FPort.Health(kChannel).EchoProbes, 1U);  // the line opened

    EXPECT_EQ(Exchange(Poll(1)).Answer, Volume(1));
    EXPECT_EQ(FPort.Health(kChannel).EchoProbes, 1U);
    for (int i = 0; i < 3; ++i) {
        const auto idle = Exchange(Poll(1));
        EXPECT_EQ(idle.Result, TransferResult::Ok);
        EXPECT_EQ(idle.Answer, Poll(1));
    }
    EXPECT_EQ(FPort.Health(kChannel).EchoProbes, 2U) << "one probe as it turned idle, no more";
    EXPECT_EQ(FPort.LineEchoes(kChannel), std::optional<bool>(false));
}

INSTANTIATE_TEST_SUITE_P(Turnarounds, IdleProbe, ::testing::Values(100ms, 0ms),
                         [](const auto& tested) {
                             return tested.param.count() > 0 ? std::string("HeardInTime")
                                                             : std::string("WithoutWireTiming");
                         });

// With kEchoCheckMayFollow, the answer of a dispenser that turned idle goes at once and the
// probe it calls for goes before the line's next request. A line that begins to echo is
// found as before where its echo comes before the request could have been heard; where
// timing cannot tell (no wire timing), one echo is taken for an idle answer, and the next
// exchange finds the line echoing before it writes anything.
struct FollowCase {
    const char* Name;
    std::chrono::milliseconds Turnaround;  // the far end's, before each real answer
    bool OneEchoTaken;                     // the echo that began it is handed over
};

void PrintTo(const FollowCase& param, std::ostream* out) { *out << param.Name; }

class FollowingProbe : public AnswerTurn, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(FollowingProbe, AnIdleAnswerGoesAtOnceAndItsProbeBeforeTheNextRequest) {
    const FollowCase& param = GetParam();
    std::atomic<bool> echoing{false};
    std::atomic<unsigned> polls{0};
    Peer peer(FPty, [&](Peer& self, const Bytes& request, std::size_t) {
        if (echoing) {
            self.Write(request);
            return;
        }
        if (request[1] == AddressCharacter(0)) {
            return;  // the probe: no dispenser answers it, and the line does not echo yet
        }
        std::this_thread::sleep_for(param.Turnaround);
        self.Write(polls++ % 2 == 0 ? Volume(1) : Poll(1));  // delivering, idle, delivering
    });
    LineOptions options = Options();
    options.ProbeEcho = true;
    Open(options);
    const auto exchange = [this] {
        const Bytes request = Poll(1);
        Bytes answer(8, kUntouched);
        const int32_t result = FPort.Transfer(
            kChannel, request.data(), static_cast<uint32_t>(request.size()), answer.data(),
            static_cast<uint32_t>(answer.size()), SerialPort::kEchoCheckMayFollow);
        return Outcome{static_cast<TransferResult>(result), answer};
    };
    ASSERT_EQ(FPort.Health(kChannel).EchoProbes, 1U);  // the line opened
    EXPECT_EQ(exchange().Answer, Volume(1));
    const auto idle = exchange();
    EXPECT_EQ(idle.Result, TransferResult::Ok);
    EXPECT_EQ(idle.Answer, Poll(1));
    EXPECT_EQ(FPort.Health(kChannel).EchoProbes, 1U) << "the idle answer did not wait for it";
    EXPECT_EQ(exchange().Answer, Volume(1));
    EXPECT_EQ(FPort.Health(kChannel).EchoProbes, 2U) << "the probe went before the request";
    EXPECT_EQ(FPort.LineEchoes(kChannel), std::optional<bool>(false));

    echoing = true;
    const auto echoed = exchange();
    if (param.OneEchoTaken) {
        EXPECT_EQ(echoed.Result, TransferResult::Ok);
        EXPECT_EQ(echoed.Answer, Poll(1));
        const auto next = exchange();
        EXPECT_EQ(next.Result, TransferResult::EchoingLine);
        EXPECT_EQ(next.Answer, Bytes(8, kUntouched));
    } else {
        EXPECT_EQ(echoed.Result, TransferResult::EchoingLine);
        EXPECT_EQ(echoed.Answer, Bytes(8, kUntouched));
    }
    EXPECT_EQ(FPort.LineEchoes(kChannel), std::optional<bool>(true));
}

INSTANTIATE_TEST_SUITE_P(Lines, FollowingProbe,
                         ::testing::Values(FollowCase{"HeardInTime", 100ms, false},
                                           FollowCase{"WithoutWireTiming", 0ms, true}),
                         [](const auto& tested) { return std::string(tested.param.Name); });

}  // namespace
}  // namespace trivex::serial
