// A device that vanishes and comes back: the port closes it, reports the loss, reopens it
// by its path at a bounded rate, re-initialises the channel and reports the comeback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <thread>

#include "serial/serial_port.h"
#include "serial_rig.h"

namespace trivex::serial {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Frame;
using testing::Peer;
using testing::Pty;
using testing::RecordingCheck;

constexpr uint32_t kLostChannel = 3;
const Bytes kLostPoll = Frame(0x31, 0x00, 0x00, 0x00);
const Bytes kLostIdle = Frame(0x31, 0x00, 0x00, 0x00);

Bytes InitRequest() {
    const std::array<uint8_t, 5> command{0x1A, 0x31, 0x00, 0x00, 0x00};
    const link::TFrame frame = link::BuildFrame(command.data(), command.size());
    return {frame.begin(), frame.end()};
}

// A directory of the test's own holding a symlink "line" to the current pseudo-terminal,
// as /dev/serial/by-id holds one to a USB adapter.
class LinkDirectory {
public:
    LinkDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trivex-serial-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        FDirectory = pattern;
    }
    ~LinkDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(FDirectory, ignored);
    }
    LinkDirectory(const LinkDirectory&) = delete;
    LinkDirectory& operator=(const LinkDirectory&) = delete;
    LinkDirectory(LinkDirectory&&) = delete;
    LinkDirectory& operator=(LinkDirectory&&) = delete;

    [[nodiscard]] std::string Path() const { return (FDirectory / "line").string(); }
    // Points the link at target, replacing it in one step.
    void PointTo(const std::string& target) const {
        const auto temporary = FDirectory / "line.new";
        std::filesystem::create_symlink(target, temporary);
        std::filesystem::rename(temporary, FDirectory / "line");
    }
    void Remove() const { std::filesystem::remove(FDirectory / "line"); }

private:
    std::filesystem::path FDirectory;
};

enum class InitBehaviour { SendsInit, Raises, ReturnsFailure };

const char* NameOf(InitBehaviour behaviour) {
    switch (behaviour) {
        case InitBehaviour::SendsInit:
            return "SendsInit";
        case InitBehaviour::Raises:
            return "Raises";
        case InitBehaviour::ReturnsFailure:
            return "ReturnsFailure";
    }
    return "Unknown";
}

void PrintTo(InitBehaviour behaviour, std::ostream* out) { *out << NameOf(behaviour); }

// Plays the driver's init handler: configures the line and sends the init command, through
// the port it was installed on, from inside the port's own transfer.
struct InitHandler {
    SerialPort* Port = nullptr;
    InitBehaviour Behaviour = InitBehaviour::SendsInit;
    int Runs = 0;
    int32_t NestedResult = -1;

    static int32_t Call(void* object, uint32_t channel) {
        auto* self = static_cast<InitHandler*>(object);
        ++self->Runs;
        self->Port->Configure(channel, 11, 2400);
        const Bytes request = InitRequest();
        Bytes answer(8);
        self->NestedResult = self->Port->Transfer(channel, request.data(), 8, answer.data(), 8, 0);
        switch (self->Behaviour) {
            case InitBehaviour::SendsInit:
                return 0;
            case InitBehaviour::Raises:
                throw trivex::ESerialIO("init failed");
            case InitBehaviour::ReturnsFailure:
                return 7;
        }
        return 0;
    }
    TInitHandler Handle() { return {&Call, this}; }
};

class LostLine : public ::testing::Test {
protected:
    void Open(Milliseconds reopenInterval) {
        FLink.PointTo(FFirst->SlavePath());
        LineOptions options;
        options.Device = FLink.Path();
        options.ResponseTimeout = 3000ms;
        options.Retries = 0;
        options.ReopenInterval = reopenInterval;
        options.ProbeEcho = false;
        FPort.AddLine(kLostChannel, options);
        FPort.Configure(kLostChannel, 11, 2400);
        FPort.SetAnswerCheck(kLostChannel, FCheck.Handle());
        FInit.Port = &FPort;
        FPort.SetInitHandler(kLostChannel, FInit.Handle());
    }

    TransferResult Poll() {
        Bytes answer(8);
        return static_cast<TransferResult>(
            FPort.Transfer(kLostChannel, kLostPoll.data(), 8, answer.data(), 8, 0));
    }

    // Answers, then vanishes: the peer stops and the master closes, so the slave hangs up.
    void LoseTheDevice() {
        {
            Peer peer(*FFirst,
                      [](Peer& self, const Bytes&, std::size_t) { self.Write(kLostIdle); });
            ASSERT_EQ(Poll(), TransferResult::Ok);
            ASSERT_EQ(FPort.QueryLinkMode(kLostChannel), SerialPort::kLinkUp);
        }
        FFirst->CloseMaster();
        EXPECT_EQ(Poll(), TransferResult::IoError);
        EXPECT_EQ(FPort.QueryLinkMode(kLostChannel), SerialPort::kLinkDown);
        EXPECT_EQ(FPort.GetLastResult(kLostChannel), static_cast<int32_t>(TransferResult::IoError));
        const ChannelHealth health = FPort.Health(kLostChannel);
        EXPECT_FALSE(health.Open);
        EXPECT_EQ(health.IoErrors, 1U);
    }

    LinkDirectory FLink;
    std::unique_ptr<Pty> FFirst = std::make_unique<Pty>();
    SerialPort FPort;
    RecordingCheck FCheck{FPort};
    InitHandler FInit;
};

class LostLineComesBack : public LostLine, public ::testing::WithParamInterface<InitBehaviour> {};

TEST_P(LostLineComesBack, IsReopenedReinitialisedAndReportedOnce) {
    FInit.Behaviour = GetParam();
    Open(100ms);
    LoseTheDevice();

    // Nothing at the path yet: the reopen attempt fails and the transfer does not wait.
    FLink.Remove();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Poll(), TransferResult::NotOpen);
    EXPECT_EQ(FPort.Health(kLostChannel).ReopenFailures, 1U);
    EXPECT_EQ(FPort.QueryLinkMode(kLostChannel), SerialPort::kLinkDown);

    // The device is back under the same path.
    Pty second;
    Peer peer(second, [](Peer& self, const Bytes&, std::size_t) { self.Write(kLostIdle); });
    FLink.PointTo(second.SlavePath());
    TransferResult result = TransferResult::NotOpen;
    const auto giveUp = Clock::now() + 20s;
    while (result == TransferResult::NotOpen && Clock::now() < giveUp) {
        std::this_thread::sleep_for(20ms);
        result = Poll();
    }
    EXPECT_EQ(result, TransferResult::Ok);
    EXPECT_EQ(FPort.QueryLinkMode(kLostChannel), SerialPort::kLinkCameBack);

    // The init handler ran once, from the reopen, and its own transfer went through
    // without starting another reopen.
    EXPECT_EQ(FInit.Runs, 1);
    EXPECT_EQ(FInit.NestedResult, 0);
    const std::vector<Bytes> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0], InitRequest());
    EXPECT_EQ(requests[1], kLostPoll);

    const ChannelHealth health = FPort.Health(kLostChannel);
    EXPECT_TRUE(health.Open);
    EXPECT_EQ(health.Reopenings, 1U);
    EXPECT_EQ(health.InitFailures, GetParam() == InitBehaviour::SendsInit ? 0U : 1U);

    // Reported once: the next exchange is an ordinary one.
    EXPECT_EQ(Poll(), TransferResult::Ok);
    EXPECT_EQ(FPort.QueryLinkMode(kLostChannel), SerialPort::kLinkUp);
    EXPECT_EQ(FInit.Runs, 1);
}

INSTANTIATE_TEST_SUITE_P(InitHandler, LostLineComesBack,
                         ::testing::Values(InitBehaviour::SendsInit, InitBehaviour::Raises,
                                           InitBehaviour::ReturnsFailure),
                         [](const auto& tested) { return std::string(NameOf(tested.param)); });

TEST_F(LostLine, ReopeningIsRateLimitedAndTransfersFailAtOnceMeanwhile) {
    Open(60s);
    LoseTheDevice();

    // The device is back at once, but the interval has not passed.
    Pty second;
    Peer peer(second, [](Peer& self, const Bytes&, std::size_t) { self.Write(kLostIdle); });
    FLink.PointTo(second.SlavePath());
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Poll(), TransferResult::NotOpen);
    }
    EXPECT_LT(Clock::now() - start, 2s);  // no response timeout was waited out
    EXPECT_EQ(FInit.Runs, 0);
    EXPECT_TRUE(peer.Requests().empty());
    const ChannelHealth health = FPort.Health(kLostChannel);
    EXPECT_EQ(health.Reopenings, 0U);
    EXPECT_EQ(health.ReopenFailures, 0U);
    EXPECT_EQ(FPort.QueryLinkMode(kLostChannel), SerialPort::kLinkDown);

    // An explicit Configure opens it regardless of the interval.
    FPort.Configure(kLostChannel, 11, 2400);
    EXPECT_EQ(Poll(), TransferResult::Ok);
    EXPECT_EQ(FPort.QueryLinkMode(kLostChannel), SerialPort::kLinkCameBack);
}

TEST_F(LostLine, ClosedLineIsNotReopened) {
    Open(10ms);
    FPort.CloseLine(kLostChannel);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Poll(), TransferResult::NotOpen);
    EXPECT_EQ(FPort.QueryLinkMode(kLostChannel), SerialPort::kLinkDown);
    EXPECT_EQ(FPort.Health(kLostChannel).Reopenings, 0U);
    EXPECT_EQ(FInit.Runs, 0);
}

}  // namespace
}  // namespace trivex::serial
