// The serial port tests' rig: the shared pseudo-terminal rig (a pair the test owns, a
// scripted peer playing the far end of the line) and a recording answer check.
#pragma once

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

}  // namespace trivex::serial::testing
