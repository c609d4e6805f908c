// SerialPort against pseudo-terminals: deadlines, split and odd-sized answers, retries,
// echo, stale input, configuration errors and channels running side by side.
#include "serial/serial_port.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "serial_rig.h"

namespace trivex::serial {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Frame;
using testing::Peer;
using testing::Pty;
using testing::RecordingCheck;

// The request and the idle answer are the same bytes, so an idle answer cannot be told from an
// echo of the request. Tests about echo therefore answer with kRunning.
const Bytes kPoll = Frame(0x31, 0x00, 0x00, 0x00);
const Bytes kIdle = Frame(0x31, 0x00, 0x00, 0x00);
const Bytes kRunning = Frame(0x31, 0xE0, 0x01, 0x23);

// Takes the frame by value, so the shared constants stay as they are. The index is not checked and
// must lie inside the frame.
Bytes WithByte(Bytes frame, std::size_t at, uint8_t value) {
    frame[at] = value;
    return frame;
}

// The using declaration is needed because the Exchange declared here would otherwise hide the base
// class's overload that takes a request.
class SerialPortTest : public testing::PortOnPty {
protected:
    using PortOnPty::Exchange;
    Outcome Exchange() { return Exchange(kPoll); }
};

// --- Deadlines -----------------------------------------------------------------------

class SilentDispenser : public SerialPortTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SilentDispenser, TimesOutOnEveryTryAndKeepsTheLineUp) {
    const unsigned retries = GetParam();
    // With no script the peer records the requests and never answers.
    Peer peer(FPty, nullptr);
    LineOptions options = Options();
    options.ResponseTimeout = 150ms;
    options.Retries = retries;
    Open(options);

    const auto start = Clock::now();
    const Outcome outcome = Exchange();
    const auto elapsed = Clock::now() - start;

    EXPECT_EQ(outcome.Result, TransferResult::Timeout);
    // The buffer was filled with kUntouched beforehand, so this shows that a timed-out transfer
    // writes nothing into the caller's memory.
    EXPECT_EQ(outcome.Answer, Bytes(8, kUntouched));
    ASSERT_TRUE(peer.WaitForRequests(retries + 1, 5s));
    // The wait above is for a minimum; this rules out extra requests. With 2 retries there are 3
    // requests, and the transfer lasts at least 3 * 150 = 450 ms.
    EXPECT_EQ(peer.Requests().size(), retries + 1);
    for (const Bytes& request : peer.Requests()) {
        EXPECT_EQ(request, kPoll);
    }
    // Every try waits out its own response timeout; none hangs.
    EXPECT_GE(elapsed, (retries + 1) * 150ms);
    EXPECT_LT(elapsed, 30s);
    // With no bytes received there is nothing to judge, so the check is not called at all.
    EXPECT_TRUE(FCheck.Counts().empty());

    // A dispenser that does not answer is not a lost device.
    const ChannelHealth health = FPort.Health(kChannel);
    EXPECT_EQ(FPort.QueryLinkMode(kChannel), SerialPort::kLinkUp);
    EXPECT_TRUE(health.Open);
    // Timeouts counts tries, while Retries counts only the repeats: 3 and 2 in the second case.
    EXPECT_EQ(health.Timeouts, retries + 1);
    EXPECT_EQ(health.Retries, retries);
    EXPECT_EQ(health.Successes, 0U);
    EXPECT_EQ(health.IoErrors, 0U);
    EXPECT_EQ(FPort.GetLastResult(kChannel), static_cast<int32_t>(TransferResult::Timeout));
}

INSTANTIATE_TEST_SUITE_P(Retries, SilentDispenser, ::testing::Values(0U, 2U));

TEST_F(SerialPortTest, StopsReadingAtTheAnswerLengthWithoutWaitingForSilence) {
    Peer peer(FPty, [](Peer& self, const Bytes&, std::size_t) { self.Write(kIdle); });
    LineOptions options = Options();
    // Set far above the limit checked below. A port that waited for silence after the eighth byte
    // would need at least 10 s, so finishing within 8 s shows that the requested length ended the
    // read.
    options.InterByteTimeout = 10s;
    Open(options);

    const auto start = Clock::now();
    const Outcome outcome = Exchange();
    EXPECT_EQ(outcome.Result, TransferResult::Ok);
    EXPECT_EQ(outcome.Answer, kIdle);
    EXPECT_LT(Clock::now() - start, 8s);
}

// --- Split answers and true counts ---------------------------------------------------

struct SplitCase {
    // Becomes part of the test's name, so it must be unique in its suite and hold only letters,
    // digits and underscores; GoogleTest refuses other names. The same holds for Name in the other
    // case tables that pass a naming function.
    const char* Name;
    // Sizes of the successive writes; in each case they add up to the 8 bytes of kRunning.
    std::vector<std::size_t> Chunks;
    // The pause between one write and the next.
    std::chrono::milliseconds Gap;
    std::chrono::milliseconds InterByte;
    TransferResult Expected;
    std::vector<unsigned> Counts;  // what the answer check saw
};

void PrintTo(const SplitCase& param, std::ostream* out) { *out << param.Name; }

class SplitAnswer : public SerialPortTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitAnswer, IsJoinedWhileTheGapsStayShorterThanTheInterByteTimeout) {
    const SplitCase& param = GetParam();
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t) {
        self.WriteChunks(kRunning, param.Chunks, param.Gap);
    });
    LineOptions options = Options();
    options.InterByteTimeout = param.InterByte;
    Open(options);

    const Outcome outcome = Exchange();
    EXPECT_EQ(outcome.Result, param.Expected);
    // One entry means one call of the check: pieces that were joined must not be judged
    // separately, and an answer cut short is judged with the bytes it had.
    EXPECT_EQ(FCheck.Counts(), param.Counts);
    if (param.Expected == TransferResult::Ok) {
        EXPECT_EQ(outcome.Answer, kRunning);
    }
}

// The gaps keep a wide distance from the timeout on either side, 20 and 40 ms against 500 ms and
// 600 ms against 100 ms, so that a slow machine is unlikely to turn one outcome into the other.
INSTANTIATE_TEST_SUITE_P(
    Chunks, SplitAnswer,
    ::testing::Values(
        SplitCase{"Whole", {8}, 0ms, 300ms, TransferResult::Ok, {8}},
        SplitCase{"ByteByByte", {1, 1, 1, 1, 1, 1, 1, 1}, 20ms, 500ms, TransferResult::Ok, {8}},
        SplitCase{"ThreePieces", {2, 3, 3}, 40ms, 500ms, TransferResult::Ok, {8}},
        // A pause longer than the inter-byte timeout ends the answer after 5 bytes.
        SplitCase{"GapTooLong", {5, 3}, 600ms, 100ms, TransferResult::Rejected, {5}}),
    [](const auto& tested) { return std::string(tested.param.Name); });

struct CountCase {
    const char* Name;
    Bytes Sent;  // in one write
    TransferResult Expected;
    unsigned Count;
};

void PrintTo(const CountCase& param, std::ostream* out) { *out << param.Name; }

class AnswerCount : public SerialPortTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(AnswerCount, ReachesTheCheckAsReceivedOnEveryTry) {
    const CountCase& param = GetParam();
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t) { self.Write(param.Sent); });
    LineOptions options = Options();
    options.InterByteTimeout = 100ms;
    // One retry makes a second try visible: a rejected answer must reach the check twice, with the
    // same count both times.
    options.Retries = 1;
    Open(options);

    const Outcome outcome = Exchange();
    EXPECT_EQ(outcome.Result, param.Expected);
    // A good answer ends the transfer on the first try; a rejected one uses up the retry. For the
    // seven-byte case the counts are {7, 7}.
    const unsigned tries = param.Expected == TransferResult::Ok ? 1 : 2;
    EXPECT_EQ(FCheck.Counts(), std::vector<unsigned>(tries, param.Count));
    const ChannelHealth health = FPort.Health(kChannel);
    // Counted for each rejected try, not once for the transfer as a whole.
    EXPECT_EQ(health.RejectedLength, param.Expected == TransferResult::Ok ? 0U : 2U);
    EXPECT_EQ(health.AnswerError, param.Expected == TransferResult::Ok ? ceNone : ceLength);
}

// The length must not exceed the frame's size, or the end iterator would run past the data.
Bytes Truncated(const Bytes& frame, std::size_t length) {
    return {frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length)};
}

Bytes Extended(Bytes frame, uint8_t extra) {
    frame.push_back(extra);
    return frame;
}

// In the last case the ninth byte comes in the same write as the other eight. The port has to
// report the 9 bytes it received and not the 8 it was asked for, or the check would accept a frame
// with trailing data.
INSTANTIATE_TEST_SUITE_P(Counts, AnswerCount,
                         ::testing::Values(CountCase{"Seven", Truncated(kIdle, 7),
                                                     TransferResult::Rejected, 7},
                                           CountCase{"Eight", kIdle, TransferResult::Ok, 8},
                                           CountCase{"NineInOneRead", Extended(kIdle, 0x55),
                                                     TransferResult::Rejected, 9}),
                         [](const auto& tested) { return std::string(tested.param.Name); });

// --- Rejected answers and retries ------------------------------------------------------

struct RejectCase {
    const char* Name;
    Bytes Bad;
    // The counter that this fault must raise; a pointer to member lets a single test body serve
    // every kind of rejection.
    uint64_t ChannelHealth::*Counter;
};

void PrintTo(const RejectCase& param, std::ostream* out) { *out << param.Name; }

class RejectedAnswer : public SerialPortTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectedAnswer, IsRetriedAndTheRetryRecovers) {
    const RejectCase& param = GetParam();
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t index) {
        // Only the first request gets the faulty answer, so the second try has to succeed.
        self.Write(index == 0 ? param.Bad : kRunning);
    });
    LineOptions options = Options();
    options.InterByteTimeout = 100ms;
    // One more than needed: exactly two requests below show that the port stops retrying after the
    // first good answer.
    options.Retries = 2;
    Open(options);

    const Outcome outcome = Exchange();
    EXPECT_EQ(outcome.Result, TransferResult::Ok);
    EXPECT_EQ(outcome.Answer, kRunning);
    EXPECT_EQ(peer.Requests().size(), 2U);
    EXPECT_EQ(FCheck.Counts().size(), 2U);

    const ChannelHealth health = FPort.Health(kChannel);
    // Two tries in all: one rejected, one retry, and one success that is also counted as
    // recovered.
    EXPECT_EQ(health.Rejected, 1U);
    EXPECT_EQ(health.*(param.Counter), 1U);
    EXPECT_EQ(health.Retries, 1U);
    EXPECT_EQ(health.RecoveredByRetry, 1U);
    EXPECT_EQ(health.Successes, 1U);
    // Status and error describe the latest answer, so nothing of the rejected first one may be
    // left in them.
    EXPECT_EQ(health.AnswerStatus, csGood);
    EXPECT_EQ(health.AnswerError, ceNone);
    EXPECT_TRUE(health.LastAnswer.has_value());
}

// The first case flips the lowest bit of the last byte and the second overwrites the byte at index
// 5. The third sends 6 of 8 bytes, so that answer ends only when the 100 ms inter-byte timeout
// runs out.
INSTANTIATE_TEST_SUITE_P(
    Faults, RejectedAnswer,
    ::testing::Values(RejectCase{"Crc", WithByte(kIdle, 7, static_cast<uint8_t>(kIdle[7] ^ 0x01U)),
                                 &ChannelHealth::RejectedCrc},
                      RejectCase{"EndByte", WithByte(kIdle, 5, 0x0A), &ChannelHealth::RejectedEnd},
                      RejectCase{"Short", Truncated(kIdle, 6), &ChannelHealth::RejectedLength}),
    [](const auto& tested) { return std::string(tested.param.Name); });

// --- Echo of half-duplex adapters ------------------------------------------------------

enum class EchoMode { WithAnswer, ThenPause, None };

struct EchoCase {
    const char* Name;
    EchoMode Mode;
    // How many echoes the port must count as dropped over the whole transfer.
    uint64_t Dropped;
    // The order of traced directions, with stale input left out.
    std::vector<Direction> Trace;
};

void PrintTo(const EchoCase& param, std::ostream* out) { *out << param.Name; }

class EchoingAdapter : public SerialPortTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoingAdapter, EchoIsDroppedAndTheAnswerKept) {
    const EchoCase& param = GetParam();
    Peer peer(FPty, [&](Peer& self, const Bytes& request, std::size_t) {
        switch (param.Mode) {
            case EchoMode::WithAnswer: {
                // Request and answer arrive as a single run of 16 bytes, so the port has to split
                // it: the first 8 are the echo and the other 8 the answer.
                Bytes both = request;
                both.insert(both.end(), kRunning.begin(), kRunning.end());
                self.Write(both);
                break;
            }
            case EchoMode::ThenPause:
                self.Write(request);
                // Longer than the 100 ms inter-byte timeout set below, so an echo taken for the
                // start of the answer would end the read here.
                std::this_thread::sleep_for(150ms);
                self.Write(kRunning);
                break;
            case EchoMode::None:
                self.Write(kRunning);
                break;
        }
    });
    std::mutex lock;
    std::vector<Direction> trace;
    FPort.SetTraceHook([&](const TraceEvent& event) {
        const std::lock_guard guard(lock);
        // Input discarded before the request is no part of the order being compared, and whether
        // there is any depends on the line.
        if (event.Dir != Direction::Stale) {
            trace.push_back(event.Dir);
        }
    });
    LineOptions options = Options();
    options.Echo = true;
    // Shorter than the pause after the echo: the response deadline restarts once the echo
    // is recognised, so the pause does not end the answer.
    options.InterByteTimeout = 100ms;
    Open(options);

    const Outcome outcome = Exchange();
    EXPECT_EQ(outcome.Result, TransferResult::Ok);
    EXPECT_EQ(outcome.Answer, kRunning);
    // The check sees 8 bytes, not 16: the echo is removed before the answer is counted and judged.
    EXPECT_EQ(FCheck.Counts(), std::vector<unsigned>{8});
    EXPECT_EQ(FPort.Health(kChannel).EchoesDropped, param.Dropped);
    const std::lock_guard guard(lock);
    EXPECT_EQ(trace, param.Trace);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EchoingAdapter,
    ::testing::Values(EchoCase{"InOneWriteWithTheAnswer",
                               EchoMode::WithAnswer,
                               1,
                               {Direction::Out, Direction::Echo, Direction::In}},
                      EchoCase{"ThenAPause",
                               EchoMode::ThenPause,
                               1,
                               {Direction::Out, Direction::Echo, Direction::In}},
                      // Bytes that are not the request are answer bytes.
                      EchoCase{"NoEchoAtAll", EchoMode::None, 0, {Direction::Out, Direction::In}}),
    [](const auto& tested) { return std::string(tested.param.Name); });

// --- Output that does not drain -------------------------------------------------------------

TEST_F(SerialPortTest, WriteThatCannotFinishStallsWithinItsDeadlineAndKeepsTheLine) {
    // Nobody reads the master: the pseudo-terminal's buffer fills and stays full.
    LineOptions options = Options();
    options.WriteTimeout = 200ms;
    options.Echo = false;
    Open(options);
    // 1 MiB, far more than a pseudo-terminal buffers, so the write is bound to get stuck partway.
    const Bytes flood(1U << 20U, 0x55);
    Bytes answer(8, kUntouched);

    const auto start = Clock::now();
    const int32_t result = FPort.Transfer(kChannel, flood.data(),
                                          static_cast<uint32_t>(flood.size()), answer.data(), 8, 0);
    // A code of its own: the request never went out whole, so this is neither a missing answer nor
    // a device error.
    EXPECT_EQ(result, static_cast<int32_t>(TransferResult::WriteStalled));
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(answer, Bytes(8, kUntouched));
    // A stalled write is not taken for a lost device; the line stays open for the next transfer.
    EXPECT_TRUE(FPort.Health(kChannel).Open);
    EXPECT_EQ(FPort.QueryLinkMode(kChannel), SerialPort::kLinkUp);
}

// A line that never stops talking (a babbling device, noise on a floating line): discarding
// what waits before the request, and waiting for an answer among the noise, both end.
// --- A thread that wakes late ---------------------------------------------------------

// What the signal handler below does to the transferring thread: the rest of the answer
// reaches the line while the thread is held, and the thread comes back to its read only
// once its inter-byte deadline has passed, as a thread the scheduler runs late does.
struct LateWake {
    int Master = -1;  // writes the rest of the answer here
    int Slave = -1;   // and waits until the port can read it here
    // Filled before the signal is sent, because the handler may not allocate memory; it only reads
    // these bytes.
    Bytes Rest;
    timespec Hold{};  // how long past its start the handler keeps the thread
};
// A signal handler receives no user data, so it finds its work through this pointer. It must be
// set before the signal is sent, and the object must live until the transferring thread has been
// joined.
std::atomic<const LateWake*> gLateWake{nullptr};

// Bytes waiting to be read at the terminal (-1 when it cannot be asked); async-signal-safe.
int Waiting(int fd) noexcept {
    int waiting = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    return ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : -1;
}

// Runs on the transferring thread itself, because the test sends the signal to that one thread;
// for as long as the handler runs, the port's code stands still.
extern "C" void HoldTheThread(int /*signal*/) {
    const LateWake* wake = gLateWake.load();
    // The end of the hold is fixed before anything else, so the time spent writing and waiting
    // below counts as part of it.
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += wake->Hold.tv_sec;
    until.tv_nsec += wake->Hold.tv_nsec;
    // clock_nanosleep rejects a nanosecond part of a full second or more. Both parts are below one
    // second, so one carry is enough: 950,000,000 + 100,000,000 becomes one second more and
    // 50,000,000.
    if (until.tv_nsec >= 1'000'000'000L) {
        until.tv_nsec -= 1'000'000'000L;
        ++until.tv_sec;
    }
    if (::write(wake->Master, wake->Rest.data(), wake->Rest.size()) < 0) {
        return;
    }
    // Bytes written to the master may take a moment to show up at the slave, so the queue is asked
    // every millisecond. The loop also ends when the terminal cannot be asked.
    const timespec step{0, 1'000'000L};
    for (int waiting = Waiting(wake->Slave);
         waiting >= 0 && static_cast<std::size_t>(waiting) < wake->Rest.size();
         waiting = Waiting(wake->Slave)) {
        ::nanosleep(&step, nullptr);
    }
    // The deadline is absolute, so a sleep cut short by another signal resumes without making the
    // hold longer. The call returns its error number directly and does not set errno.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Whether the thread is blocked in poll (what /proc says of it).
bool BlockedInPoll(pid_t thread) {
    // The kernel puts the number of the system call a thread is blocked in first in this file. If
    // the file cannot be opened the extraction below fails too, and the answer is no.
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    if (!(file >> number)) {
        return false;  // "running"
    }
#ifdef SYS_poll
    // Some architectures, arm64 among them, have no poll system call; there the library's poll
    // goes through ppoll, hence the guard and the second comparison.
    if (number == SYS_poll) {
        return true;
    }
#endif
    return number == SYS_ppoll;
}

TEST_F(SerialPortTest, AnAnswerThatCameWhileTheThreadWasLateIsReadNotTimedOut) {
    // The peer sends a noise byte (so the test can see the port has read this far) and the
    // answer's first three bytes; the rest comes while the thread is held past its deadline.
    Peer peer(FPty, [](Peer& self, const Bytes&, std::size_t) {
        // The zero byte in front is the noise. With it 4 bytes are sent now, and 5 of the 8 answer
        // bytes remain for the signal handler.
        Bytes first{0x00};
        first.insert(first.end(), kRunning.begin(), kRunning.begin() + 3);
        self.Write(first);
    });
    // A second descriptor on the slave side, used to ask how much is waiting without reading any
    // of it away from the port.
    const test::PtyEnd slave(FPty.SlavePath());
    ASSERT_TRUE(slave.IsOpen());
    // Long enough that the thread is still waiting when the signal comes, however late the
    // test's own thread runs; the hold outlasts it.
    LineOptions options = Options();
    options.InterByteTimeout = 1000ms;
    Open(options);
    // The hold is 1.1 s against an inter-byte timeout of 1 s. It starts after the port has read
    // the first bytes, so by the time the thread runs again its deadline is at least 100 ms past.
    LateWake wake{FPty.Master(), slave.Fd(), Bytes(kRunning.begin() + 3, kRunning.end()),
                  timespec{1, 100'000'000L}};
    gLateWake = &wake;
    struct sigaction hold {};
    hold.sa_handler = &HoldTheThread;  // no SA_RESTART: poll comes back with EINTR
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &hold, &before), 0);

    // Written by the thread itself, since /proc needs the kernel's thread number and not the
    // pthread handle; zero means it has not started yet.
    std::atomic<pid_t> tid{0};
    // Starts as a failure, so a transfer that never ran cannot pass for a good one.
    Outcome outcome{TransferResult::NotOpen, {}};
    std::thread transfer([&] {
        tid = ::gettid();
        outcome = Exchange();
    });
    const auto limit = Clock::now() + 10s;
    bool held = false;
    while (!held && Clock::now() < limit) {
        // All of this has to hold at once: the thread has started, the noise byte was counted,
        // nothing is left to read, and the thread is blocked in poll. A signal sent earlier could
        // land before the first bytes were read, and then no inter-byte deadline would be running.
        held = tid.load() != 0 && FPort.Health(kChannel).NoiseBytes == 1 &&
               Waiting(slave.Fd()) == 0 && BlockedInPoll(tid.load());
        if (!held) {
            std::this_thread::yield();
        }
    }
    if (held) {
        ::pthread_kill(transfer.native_handle(), SIGUSR1);
    }
    // Joined before the assertion on held, because a fatal failure returns from the test and
    // destroying a joinable std::thread ends the process. The pointer is cleared only afterwards,
    // when no handler can still be using it.
    transfer.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    gLateWake = nullptr;

    ASSERT_TRUE(held) << "the port never waited for the rest of the answer";
    EXPECT_EQ(outcome.Result, TransferResult::Ok);
    EXPECT_EQ(outcome.Answer, kRunning);
    // One call with all 8 bytes: the 3 read before the hold and the 5 that came during it were
    // joined into one answer.
    EXPECT_EQ(FCheck.Counts(), std::vector<unsigned>{8});
}

TEST_F(SerialPortTest, AThreadThatTransfersSleepsItsPauseWithoutTheDefaultSlack) {
    Peer peer(FPty, [](Peer& self, const Bytes&, std::size_t) { self.Write(kIdle); });
    Open(Options());
    constexpr unsigned long kDefaultSlack = 50'000;  // nanoseconds, as a process starts with
    int set = -1;
    int after = -1;
    TransferResult result = TransferResult::NotOpen;
    // Timer slack belongs to a thread, and a new thread inherits its creator's. The default is
    // therefore set explicitly first, as the creator may already have had its slack lowered by a
    // transfer in an earlier test.
    std::thread([&] {
        // NOLINTBEGIN(cppcoreguidelines-pro-type-vararg): the system call's own interface
        set = ::prctl(PR_SET_TIMERSLACK, kDefaultSlack, 0UL, 0UL, 0UL);
        result = Exchange().Result;
        after = ::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
        // NOLINTEND(cppcoreguidelines-pro-type-vararg)
    }).join();
    ASSERT_EQ(set, 0);
    EXPECT_EQ(result, TransferResult::Ok);
    // The port's value stays with the thread after the transfer has returned.
    EXPECT_EQ(after, static_cast<int>(kTimerSlackNs));
}

TEST_F(SerialPortTest, ALineThatNeverFallsSilentStillEndsTheTransfer) {
    std::atomic<bool> stop{false};
    std::thread babble([&] {
        const Bytes noise(64, 0x55);
        while (!stop) {
            // Never blocks: once nobody reads, the buffer stays full and this just loops.
            if (::write(FPty.Master(), noise.data(), noise.size()) < 0) {
                // Waits for room for at most 10 ms, so the loop notices the stop flag soon even
                // while the buffer stays full.
                pollfd entry{FPty.Master(), POLLOUT, 0};
                ::poll(&entry, 1, 10);
            }
        }
    });
    LineOptions options = Options();
    options.ResponseTimeout = 300ms;
    options.InterByteTimeout = 100ms;
    Open(options);

    const auto start = Clock::now();
    const Outcome outcome = Exchange();
    const auto elapsed = Clock::now() - start;
    // Set only after the elapsed time is taken, so the noise goes on for the whole transfer.
    stop = true;
    babble.join();
    EXPECT_EQ(outcome.Result, TransferResult::Timeout) << "noise is no answer";
    EXPECT_EQ(outcome.Answer, Bytes(8, kUntouched));
    EXPECT_LT(elapsed, 30s);
    // The noise must have been read and counted; otherwise the timeout could come from a line that
    // was simply silent.
    EXPECT_GT(FPort.Health(kChannel).NoiseBytes, 0U);
}

// --- Stale input ---------------------------------------------------------------------

TEST_F(SerialPortTest, InputWaitingBeforeTheRequestIsDiscarded) {
    std::mutex lock;
    std::condition_variable changed;
    // Guarded by the lock above. It remembers that the tail was sent, so the test cannot miss a
    // notification that came before it began to wait.
    bool tailWritten = false;
    const Bytes tail{0x07, 0x00, 0x1F};
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t index) {
        self.Write(index == 0 ? kIdle : kRunning);
        if (index == 0) {
            // A late tail after the first answer, as a noisy line or a slow device leaves.
            std::this_thread::sleep_for(50ms);
            self.Write(tail);
            const std::lock_guard guard(lock);
            tailWritten = true;
            changed.notify_all();
        }
    });
    Open(Options());  // no retries: a poisoned answer would fail the exchange

    // Junk that arrives while nobody asked anything.
    const Bytes junk{0x1F, 0x31, 0x00, 0xFF, 0x0D};
    // Written before any request, so these bytes are already on their way when the first exchange
    // starts.
    FPty.Write(junk);
    Outcome outcome = Exchange();
    EXPECT_EQ(outcome.Result, TransferResult::Ok);
    EXPECT_EQ(outcome.Answer, kIdle);

    {
        std::unique_lock guard(lock);
        // The second exchange may start only once the tail has been written. Otherwise the tail
        // could arrive after the request, which is not the case under test.
        ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return tailWritten; }));
    }
    outcome = Exchange();
    EXPECT_EQ(outcome.Result, TransferResult::Ok);
    EXPECT_EQ(outcome.Answer, kRunning);
    // Two answers of exactly 8 bytes: none of the 5 junk bytes and none of the 3 tail bytes
    // reached the check.
    EXPECT_EQ(FCheck.Counts(), (std::vector<unsigned>{8, 8}));
}

// --- The trace hook --------------------------------------------------------------------

TEST_F(SerialPortTest, TraceHookSeesTheRequestAndTheAnswerWithTheirTime) {
    Peer peer(FPty, [](Peer& self, const Bytes&, std::size_t) { self.Write(kRunning); });
    std::vector<TraceEvent> events;
    std::vector<Bytes> bytes;
    FPort.SetTraceHook([&](const TraceEvent& event) {
        if (event.Dir != Direction::Stale) {
            events.push_back(event);
            // The bytes are copied inside the hook, so the checks below do not depend on the
            // event's data outliving the call.
            bytes.emplace_back(event.Bytes.begin(), event.Bytes.end());
        }
    });
    Open(Options());
    // These two readings bracket the exchange, so each event's time has to fall between them.
    const auto before = Clock::now();
    EXPECT_EQ(Exchange().Result, TransferResult::Ok);
    const auto after = Clock::now();

    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].Dir, Direction::Out);
    EXPECT_EQ(bytes[0], kPoll);
    EXPECT_EQ(events[1].Dir, Direction::In);
    EXPECT_EQ(bytes[1], kRunning);
    for (const TraceEvent& event : events) {
        EXPECT_EQ(event.Channel, kChannel);
        EXPECT_GE(event.Time, before);
        EXPECT_LE(event.Time, after);
    }
    EXPECT_LE(events[0].Time, events[1].Time);

    // Removed: nothing more is seen.
    FPort.SetTraceHook(nullptr);
    EXPECT_EQ(Exchange().Result, TransferResult::Ok);
    // Still the two events of the first exchange, although a second one has been completed since.
    EXPECT_EQ(events.size(), 2U);
}

TEST_F(SerialPortTest, ATraceHookThatThrowsIsCountedAndChangesNothing) {
    Peer peer(FPty, [](Peer& self, const Bytes&, std::size_t) { self.Write(kRunning); });
    unsigned calls = 0;
    FPort.SetTraceHook([&](const TraceEvent& event) {
        if (event.Dir != Direction::Stale) {
            // Counted before the throw, so the number includes the calls that fail.
            ++calls;
            throw std::runtime_error("trace sink full");
        }
    });
    Open(Options());
    const Outcome outcome = Exchange();
    EXPECT_EQ(outcome.Result, TransferResult::Ok);
    EXPECT_EQ(outcome.Answer, kRunning);
    EXPECT_EQ(calls, 2U) << "the request and the answer were still traced";
    const ChannelHealth health = FPort.Health(kChannel);
    // One failure for the request and one for the answer: the first exception neither removes the
    // hook nor stops the transfer.
    EXPECT_EQ(health.TraceHookFailures, 2U);
    EXPECT_EQ(health.Successes, 1U);
    EXPECT_EQ(FPort.QueryLinkMode(kChannel), SerialPort::kLinkUp);
}

// --- Configuration and argument errors -------------------------------------------------

struct ConfigureCase {
    const char* Name;
    uint32_t Channel;
    uint32_t Settings;
    uint32_t Speed;
    bool AddLine;
    const char* Device;  // nullptr: the test's pseudo-terminal
    // Fragments that must each appear in the message; the wording around them is free to change.
    std::vector<std::string> Mentions;
};

void PrintTo(const ConfigureCase& param, std::ostream* out) { *out << param.Name; }

class ConfigureError : public SerialPortTest,
                       public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(ConfigureError, RaisesAPortErrorThatSaysWhatFailed) {
    const ConfigureCase& param = GetParam();
    // The cases without a line call Configure directly, either on a channel that was never given
    // one or on a number out of range.
    if (param.AddLine) {
        LineOptions options = Options();
        options.Device = param.Device != nullptr ? param.Device : FPty.SlavePath();
        FPort.AddLine(param.Channel, options);
    }
    try {
        FPort.Configure(param.Channel, param.Settings, param.Speed);
        FAIL() << "Configure accepted it";
    } catch (const EPortError& error) {
        for (const std::string& mention : param.Mentions) {
            EXPECT_NE(error.Message().find(mention), std::string::npos)
                << "'" << error.Message() << "' does not mention '" << mention << "'";
        }
    }
    // Numbers outside 1 to 32 name no channel whose state could be asked; how Transfer refuses
    // them is checked in RefusedTransfer.
    if (param.Channel >= 1 && param.Channel <= 32) {
        EXPECT_EQ(FPort.QueryLinkMode(param.Channel), SerialPort::kLinkDown);
        EXPECT_FALSE(FPort.Health(param.Channel).Open);
        const Bytes request = kPoll;
        Bytes answer(8);
        // A failed Configure leaves the channel closed, and a transfer on it says so by its return
        // code without throwing.
        EXPECT_EQ(FPort.Transfer(param.Channel, request.data(), 8, answer.data(), 8, 0),
                  static_cast<int32_t>(TransferResult::NotOpen));
    }
}

// The messages must also help the reader on: an unknown code or speed is answered with values that
// are accepted, and a channel without a line with the call that adds one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureError,
    ::testing::Values(
        ConfigureCase{
            "UnknownSettings", 1, 99, 2400, true, nullptr, {"settings code 99", "11 (8N1)"}},
        ConfigureCase{"UnknownSpeed", 1, 11, 2401, true, nullptr, {"line speed 2401", "2400"}},
        ConfigureCase{"NoLine", 5, 11, 2400, false, nullptr, {"channel 5", "AddLine"}},
        ConfigureCase{"ChannelZero", 0, 11, 2400, false, nullptr, {"channel 0", "1 to 32"}},
        ConfigureCase{"Channel33", 33, 11, 2400, false, nullptr, {"channel 33", "1 to 32"}},
        ConfigureCase{"MissingDevice",
                      1,
                      11,
                      2400,
                      true,
                      "/nonexistent/ttyTRIVEX",
                      {"/nonexistent/ttyTRIVEX", std::strerror(ENOENT)}},
        ConfigureCase{
            "NotATerminal", 1, 11, 2400, true, "/dev/null", {"/dev/null", std::strerror(ENOTTY)}}),
    [](const auto& tested) { return std::string(tested.param.Name); });

struct NegativeDurationCase {
    // Has to match the member's name in LineOptions, because the error message is searched for it.
    const char* Name;
    Milliseconds LineOptions::*Field;
};

void PrintTo(const NegativeDurationCase& param, std::ostream* out) { *out << param.Name; }

class NegativeDuration : public SerialPortTest,
                         public ::testing::WithParamInterface<NegativeDurationCase> {};

TEST_P(NegativeDuration, IsRefusedByAddLineWhichChangesNothing) {
    LineOptions options = Options();
    options.Device = FPty.SlavePath();
    // The nearest value below zero, so a limit that is off by one shows up here.
    options.*GetParam().Field = Milliseconds{-1};
    try {
        FPort.AddLine(kChannel, options);
        FAIL() << "AddLine accepted it";
    } catch (const EPortError& error) {
        EXPECT_NE(error.Message().find(GetParam().Name), std::string::npos) << error.Message();
        EXPECT_NE(error.Message().find("negative"), std::string::npos) << error.Message();
    }
    // A refused call is all or nothing: the valid options given along with the negative one do not
    // create a line either.
    EXPECT_FALSE(FPort.Health(kChannel).HasLine);
    // Zero is allowed (derived, or no reopen wait).
    options.*GetParam().Field = Milliseconds{0};
    EXPECT_NO_THROW(FPort.AddLine(kChannel, options));
    EXPECT_TRUE(FPort.Health(kChannel).HasLine);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, NegativeDuration,
    ::testing::Values(NegativeDurationCase{"ResponseTimeout", &LineOptions::ResponseTimeout},
                      NegativeDurationCase{"InterByteTimeout", &LineOptions::InterByteTimeout},
                      NegativeDurationCase{"WriteTimeout", &LineOptions::WriteTimeout},
                      NegativeDurationCase{"ReopenInterval", &LineOptions::ReopenInterval}),
    [](const auto& tested) { return std::string(tested.param.Name); });

TEST_F(SerialPortTest, AddLineWithTheSameDeviceTakesTheNewOptionsAndKeepsTheLineOpen) {
    Peer peer(FPty, nullptr);
    LineOptions options = Options();
    options.ResponseTimeout = 100ms;
    Open(options);
    // No retries yet, so this exchange adds a single timeout.
    EXPECT_EQ(Exchange().Result, TransferResult::Timeout);
    EXPECT_EQ(FPort.Health(kChannel).Retries, 0U);

    // The device has to be the one already in use, as this test covers only the case where the
    // line is kept.
    options.Device = FPty.SlavePath();
    options.Retries = 2;
    FPort.AddLine(kChannel, options);  // no Configure again
    EXPECT_TRUE(FPort.Health(kChannel).Open);
    EXPECT_EQ(Exchange().Result, TransferResult::Timeout);
    const ChannelHealth health = FPort.Health(kChannel);
    EXPECT_EQ(health.Retries, 2U);
    // One timeout from the first exchange and three from the second, with its two retries. The
    // total also shows that AddLine does not reset the counters.
    EXPECT_EQ(health.Timeouts, 4U);
    EXPECT_TRUE(health.Open);
}

struct RefusalCase {
    const char* Name;
    uint32_t Channel;
    bool NullRequest;
    uint32_t AnswerLength;
    bool Echo;
    TransferResult Expected;
};

void PrintTo(const RefusalCase& param, std::ostream* out) { *out << param.Name; }

class RefusedTransfer : public SerialPortTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedTransfer, ReturnsItsOwnCodeWithoutTouchingTheLine) {
    const RefusalCase& param = GetParam();
    Peer peer(FPty, [](Peer& self, const Bytes&, std::size_t) { self.Write(kIdle); });
    LineOptions options = Options();
    options.Echo = param.Echo;
    Open(options);

    const Bytes request = kPoll;
    // Larger than the longest answer asked for in the cases, so a length accepted by mistake would
    // not overrun the buffer.
    std::array<uint8_t, 128> answer{};
    const int32_t result =
        FPort.Transfer(param.Channel, param.NullRequest ? nullptr : request.data(), 8,
                       answer.data(), param.AnswerLength, 0);
    EXPECT_EQ(result, static_cast<int32_t>(param.Expected));
    // The refusal is remembered as the last result too, even for channels 0 and 33.
    EXPECT_EQ(FPort.GetLastResult(param.Channel), result);
    // A refusal must come before anything is written, so the peer may not have seen a request.
    EXPECT_TRUE(peer.Requests().empty());
    EXPECT_NE(Describe(result), Describe(TransferResult::Ok));
}

// The last two cases exceed the same size in different ways: an answer of 65 bytes, and an echo of
// 8 with an answer of 57, which is also 65. With echo on, the request's own length counts as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTransfer,
    ::testing::Values(
        RefusalCase{"ChannelZero", 0, false, 8, false, TransferResult::InvalidChannel},
        RefusalCase{"Channel33", 33, false, 8, false, TransferResult::InvalidChannel},
        RefusalCase{"ChannelWithoutLine", 2, false, 8, false, TransferResult::NotOpen},
        RefusalCase{"NullRequest", 1, true, 8, false, TransferResult::InvalidArgument},
        RefusalCase{"AnswerTooLong", 1, false, 65, false, TransferResult::InvalidArgument},
        RefusalCase{"EchoAndAnswerTooLong", 1, false, 57, true, TransferResult::InvalidArgument}),
    [](const auto& tested) { return std::string(tested.param.Name); });

TEST(TransferResultText, EveryCodeHasItsOwnMessage) {
    // The list is kept by hand, so a new result code is covered only once it is added here.
    const std::vector<TransferResult> codes{TransferResult::Ok,
                                            TransferResult::Timeout,
                                            TransferResult::Rejected,
                                            TransferResult::NotOpen,
                                            TransferResult::IoError,
                                            TransferResult::InvalidChannel,
                                            TransferResult::InvalidArgument,
                                            TransferResult::WriteStalled,
                                            TransferResult::LineBusy,
                                            TransferResult::EchoingLine,
                                            TransferResult::ForeignAnswer,
                                            TransferResult::Yielded};
    std::vector<std::string_view> texts;
    for (const TransferResult code : codes) {
        const std::string_view text = Describe(code);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(Describe(static_cast<int32_t>(code)), text);
        // Each text is compared with all those before it, which covers every pair once.
        for (const std::string_view other : texts) {
            EXPECT_NE(text, other);
        }
        texts.push_back(text);
    }
    // A number that is no known code still gets a text, so callers can print whatever Transfer
    // returned.
    EXPECT_NE(Describe(int32_t{1234}).find("unknown"), std::string_view::npos);
}

// --- Giving way to an urgent transfer ----------------------------------------------------

// A yieldable transfer that reaches the line while an urgent one waits writes nothing, also
// when it was already waiting for the line's lock as the urgent one was announced; others
// go as ever, and once nothing urgent waits it goes too.
TEST_F(SerialPortTest, AYieldableTransferGivesWayWhileAnUrgentOneWaits) {
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    Peer peer(FPty, [&](Peer& self, const Bytes&, std::size_t index) {
        // The first answer is held back until the test releases it, which keeps the first transfer
        // on the line. The wait is bounded so that a failing test cannot hang the peer.
        if (index == 0) {
            std::unique_lock guard(lock);
            changed.wait_for(guard, 20s, [&] { return release; });
        }
        self.Write(kIdle);
    });
    Open(Options());
    // Each call has its own answer buffer, since the lambda runs on several threads at once.
    auto transfer = [this](uint32_t flags) {
        Bytes answer(8, kUntouched);
        return static_cast<TransferResult>(
            FPort.Transfer(kChannel, kPoll.data(), static_cast<uint32_t>(kPoll.size()),
                           answer.data(), static_cast<uint32_t>(answer.size()), flags));
    };

    std::thread busy([&] { EXPECT_EQ(transfer(0), TransferResult::Ok); });
    ASSERT_TRUE(peer.WaitForRequests(1, 20s));  // the line's lock is held by that transfer
    std::promise<TransferResult> behind;
    std::thread queued([&] { behind.set_value(transfer(SerialPort::kYieldable)); });
    // The queued thread may be waiting for the lock by now or may not have got that far. It must
    // yield in both cases, so the test needs no timing here.
    FPort.SetUrgentWaiting(kChannel, true);
    {
        const std::lock_guard guard(lock);
        // Changed under the lock, so the peer cannot check the flag, find it unset and then sleep
        // through the notification.
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(behind.get_future().get(), TransferResult::Yielded);
    busy.join();
    queued.join();
    // Nothing holds the line any more; the announcement alone is enough to make a yieldable
    // transfer give way.
    EXPECT_EQ(transfer(SerialPort::kYieldable), TransferResult::Yielded);
    EXPECT_EQ(peer.Requests().size(), 1U) << "a transfer that gave way was written";
    EXPECT_EQ(transfer(0), TransferResult::Ok);  // the urgent one itself

    FPort.SetUrgentWaiting(kChannel, false);
    EXPECT_EQ(transfer(SerialPort::kYieldable), TransferResult::Ok);
    // The first transfer, the urgent one and the last yieldable one; the two that gave way never
    // reached the peer.
    EXPECT_EQ(peer.Requests().size(), 3U);
}

// --- Channels side by side ---------------------------------------------------------------

// Both dispensers answer only once both requests are on their lines: a port that ran one
// channel's transfer after the other would never bring them together.
class Rendezvous {
public:
    // Returns true once two callers have arrived and false when the timeout passes first. The
    // count never goes down, so an object serves for one meeting only.
    bool ArriveAndWait(std::chrono::milliseconds timeout) {
        std::unique_lock guard(FLock);
        ++FArrived;
        FChanged.notify_all();
        return FChanged.wait_for(guard, timeout, [&] { return FArrived >= 2; });
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FArrived = 0;
};

TEST(SerialPortChannels, TransfersOnTwoChannelsRunAtTheSameTime) {
    Pty first;
    Pty second;
    SerialPort port;
    RecordingCheck check(port);
    Rendezvous meeting;
    std::atomic<int> met{0};
    auto script = [&](const Bytes& answer) {
        // The answer is copied into the closure, because the reference it came by is gone once
        // script returns; the rest is captured by reference and outlives the peers.
        return [&, answer](Peer& self, const Bytes&, std::size_t) {
            if (meeting.ArriveAndWait(5s)) {
                ++met;
            }
            // Sent even when the meeting failed, so the transfers still end and the failure shows
            // in met.
            self.Write(answer);
        };
    };
    Peer firstPeer(first, script(kIdle));
    Peer secondPeer(second, script(kRunning));

    const Pty* ptys[] = {&first, &second};
    for (uint32_t channel = 1; channel <= 2; ++channel) {
        LineOptions options;
        options.Device = ptys[channel - 1]->SlavePath();
        // Longer than the 5 s the peers wait for each other, so a failed meeting is reported as
        // such and not as a timeout of the port.
        options.ResponseTimeout = 15s;
        options.Retries = 0;
        // The first peer answers with the same bytes as the request, which cannot be told from an
        // echo, so probing for echo is kept out of this test.
        options.ProbeEcho = false;
        port.AddLine(channel, options);
        port.Configure(channel, 11, 2400);
        port.SetAnswerCheck(channel, check.Handle());
    }

    // Success is 0, so a transfer that never ran cannot pass.
    std::array<int32_t, 2> results{-1, -1};
    std::array<Bytes, 2> answers{Bytes(8), Bytes(8)};
    {
        // Leaving this block joins both threads, so the results are complete before they are read
        // below.
        std::vector<std::jthread> threads;
        for (uint32_t channel = 1; channel <= 2; ++channel) {
            // The channel is captured by value because the loop changes it while the threads are
            // running.
            threads.emplace_back([&, channel] {
                results[channel - 1] =
                    port.Transfer(channel, kPoll.data(), 8, answers[channel - 1].data(), 8, 0);
            });
        }
    }
    // Both peers met, so both requests were on their lines before either answer was sent.
    EXPECT_EQ(met.load(), 2);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(answers[0], kIdle);
    EXPECT_EQ(answers[1], kRunning);
}

}  // namespace
}  // namespace trivex::serial
