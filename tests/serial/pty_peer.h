// Test helpers: a pseudo-terminal pair owned by the test, a scripted peer thread that plays
// the dispenser on the master side, and a recording answer check.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "serial/serial_port.h"

namespace trivex::serial::testing {

using Bytes = std::vector<uint8_t>;

// A frame with start byte 0x1F and the given data bytes (a request or an answer).
Bytes Frame(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4);

// A pseudo-terminal pair. The test keeps the master; the serial port opens the slave by
// its path.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    [[nodiscard]] int Master() const noexcept { return FMaster; }
    [[nodiscard]] const std::string& SlavePath() const noexcept { return FSlavePath; }
    // Closes the master: the slave side hangs up.
    void CloseMaster() noexcept;
    // Writes all bytes to the master (the port will read them).
    void Write(std::span<const uint8_t> bytes) const;

private:
    int FMaster = -1;
    std::string FSlavePath;
};

// Plays the far end of a line: reads what the port writes, cuts it into requests of
// requestLength bytes and calls the script for each, on its own thread. The script answers
// through Write (or stays silent).
class Peer {
public:
    using Script = std::function<void(Peer& peer, const Bytes& request, std::size_t index)>;

    Peer(const Pty& pty, Script script, std::size_t requestLength = link::kFrameLength);
    // Stops and joins the thread.
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Writes bytes to the port, in one write.
    void Write(std::span<const uint8_t> bytes) const;
    // Writes bytes in pieces of the given sizes with a pause between them.
    void WriteChunks(std::span<const uint8_t> bytes, std::span<const std::size_t> sizes,
                     std::chrono::milliseconds gap) const;
    // Requests seen so far.
    [[nodiscard]] std::vector<Bytes> Requests() const;
    // Waits (up to timeout) until at least count requests were seen.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void Run();

    int FMaster;
    Script FScript;
    std::size_t FRequestLength;
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;
    mutable std::condition_variable FSeen;
    std::vector<Bytes> FRequests;
    std::thread FThread;
};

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
