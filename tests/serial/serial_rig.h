// The serial port tests' rig: the shared pseudo-terminal rig (a pair the test owns, a
// scripted peer playing the far end of the line) and a recording answer check.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "serial/serial_port.h"
#include "tests/support/pty_rig.h"

namespace trivex::serial::testing {

using test::Bytes;
using test::Frame;
using test::Peer;
using test::Pty;

// An answer check that applies the frame codec's CheckFrame, reports to the port as the
// driver does, and records the counts it was called with.
class RecordingCheck {
public:
    explicit RecordingCheck(TChannelPort& port) : FPort(port) {}
    [[nodiscard]] TAnswerCheck Handle() noexcept { return {&Call, this}; }
    [[nodiscard]] std::vector<unsigned> Counts() const;

private:
    static bool Call(void* object, uint8_t channel, const uint8_t* received, uint32_t reserved1,
                     const uint8_t& count, uint32_t reserved2);

    TChannelPort& FPort;
    mutable std::mutex FLock;
    std::vector<unsigned> FCounts;
};

// One line of a SerialPort on the test's pseudo-terminal, with the recording check installed.
class PortOnPty : public ::testing::Test {
public:
    static constexpr uint32_t kChannel = 1;
    static constexpr uint8_t kUntouched = 0xEE;  // in the answer buffer where nothing came

protected:
    // Timeouts generous enough for a loaded machine unless a test is about them; the
    // peer's scripts answer requests, so no echo probe unless a test is about it.
    static LineOptions Options() {
        using namespace std::chrono_literals;
        LineOptions options;
        options.ResponseTimeout = 3000ms;
        options.InterByteTimeout = 300ms;
        options.Retries = 0;
        options.ProbeEcho = false;
        return options;
    }

    void Open(LineOptions options) {
        options.Device = FPty.SlavePath();
        FPort.AddLine(kChannel, options);
        FPort.Configure(kChannel, 11, 2400);
        FPort.SetAnswerCheck(kChannel, FCheck.Handle());
    }

    struct Outcome {
        TransferResult Result;
        Bytes Answer;
    };

    // One transfer of the request with an 8-byte answer buffer.
    Outcome Exchange(const Bytes& request) {
        Bytes answer(8, kUntouched);
        const int32_t result =
            FPort.Transfer(kChannel, request.data(), static_cast<uint32_t>(request.size()),
                           answer.data(), static_cast<uint32_t>(answer.size()), 0);
        return {static_cast<TransferResult>(result), answer};
    }

    Pty FPty;
    SerialPort FPort;
    RecordingCheck FCheck{FPort};
};

}  // namespace trivex::serial::testing
