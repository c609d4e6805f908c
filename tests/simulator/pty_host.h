// The host's end of a simulated line in the tests: opens the path a serial port would open,
// in raw mode, writes request frames and reads answers with generous timeouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/frame.h"

namespace trivex::sim::test {

using namespace std::chrono_literals;

// A request frame: start byte 0x1F (0x1A for init), then d1 = address character, d2 d3 d4.
link::TFrame Request(unsigned address, uint8_t d2, uint8_t d3 = 0, uint8_t d4 = 0,
                     uint8_t start = link::kStartCommand);

class PtyHost {
public:
    explicit PtyHost(const std::string& path);
    ~PtyHost();
    PtyHost(const PtyHost&) = delete;
    PtyHost& operator=(const PtyHost&) = delete;
    PtyHost(PtyHost&&) = delete;
    PtyHost& operator=(PtyHost&&) = delete;

    [[nodiscard]] bool IsOpen() const { return FFd >= 0; }
    // errno of the open, when it failed.
    [[nodiscard]] int OpenError() const { return FOpenError; }

    bool Send(const link::TFrame& frame) const;
    bool SendBytes(const std::vector<uint8_t>& bytes) const;
    // Reads until `count` bytes arrived or `timeout` passed; returns what arrived.
    std::vector<uint8_t> Receive(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
    // Reads whatever arrives until the line stays quiet for `quiet`.
    std::vector<uint8_t> ReceiveUntilQuiet(std::chrono::milliseconds quiet) const;
    // Sends the frame and returns the 8-byte answer, or nothing if it did not come in time.
    std::optional<link::TFrame> Exchange(const link::TFrame& frame,
                                         std::chrono::milliseconds timeout = 5s) const;
    // Polls the address and returns the answer's data bytes d2 d3 d4 (0xFFFFFF... on no
    // answer: d2 0xFF, which no answer uses).
    std::array<uint8_t, 3> Poll(unsigned address) const;
    // True once the other end went away (hang-up or read error).
    bool WaitHangUp(std::chrono::milliseconds timeout) const;

private:
    int FFd = -1;
    int FOpenError = 0;
};

}  // namespace trivex::sim::test
