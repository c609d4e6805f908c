// The tests' pseudo-terminal rig: a pseudo-terminal pair the test owns, one end of a
// terminal opened by path as a serial port would open it, and a scripted peer thread that
// plays the far end of a line. Every wait has a generous deadline that fails the caller;
// none is the thing waited on.
#pragma once

#include <termios.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"

namespace trivex::test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A frame with start byte 0x1F and the given data bytes (a request or an answer).
Bytes Frame(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4);
// A request frame: start byte 0x1F (0x1A for init), then d1 = address character, d2 d3 d4.
link::TFrame Request(unsigned address, uint8_t d2, uint8_t d3 = 0, uint8_t d4 = 0,
                     uint8_t start = link::kStartCommand);
inline Bytes BytesOf(const link::TFrame& frame) { return {frame.begin(), frame.end()}; }

// One end of a terminal, owned: the master of a pair, or a terminal opened by path in raw
// mode, non-blocking (the host's end of a simulated line).
class PtyEnd {
public:
    PtyEnd() = default;
    // Opens the path and puts it in raw mode; IsOpen() and OpenError() tell how that went.
    explicit PtyEnd(const std::string& path) : PtyEnd(path, true) {}
    // Opens the path leaving its settings as they were (to look at them).
    static PtyEnd OpenAsFound(const std::string& path) { return {path, false}; }
    ~PtyEnd() { Close(); }
    PtyEnd(const PtyEnd&) = delete;
    PtyEnd& operator=(const PtyEnd&) = delete;
    PtyEnd(PtyEnd&& other) noexcept;
    PtyEnd& operator=(PtyEnd&& other) noexcept;
    // Takes ownership of a descriptor.
    static PtyEnd Adopt(int fd) noexcept;

    [[nodiscard]] bool IsOpen() const noexcept { return FFd >= 0; }
    [[nodiscard]] int Fd() const noexcept { return FFd; }
    [[nodiscard]] int OpenError() const noexcept { return FOpenError; }  // errno of the open
    void Close() noexcept;

    // Writes every byte (waiting while the terminal is full); false when the other side is
    // gone. A test that plays a misbehaving peer may write without asking.
    bool Write(std::span<const uint8_t> bytes) const;  // NOLINT(modernize-use-nodiscard)
    bool Send(const link::TFrame& frame) const {       // NOLINT(modernize-use-nodiscard)
        return Write(frame);
    }
    bool SendBytes(const Bytes& bytes) const {  // NOLINT(modernize-use-nodiscard)
        return Write(bytes);
    }
    // Reads until `count` bytes arrived, the other side hung up, or `timeout` passed;
    // returns what arrived.
    [[nodiscard]] Bytes Receive(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
    // Reads whatever arrives until the line stays quiet for `quiet`.
    // (A test may call it only to drain the line.)
    Bytes ReceiveUntilQuiet(  // NOLINT(modernize-use-nodiscard)
        std::chrono::milliseconds quiet) const;
    // Sends the frame and returns the 8-byte answer, or nothing if it did not come in time.
    [[nodiscard]] std::optional<link::TFrame> Exchange(
        const link::TFrame& frame, std::chrono::milliseconds timeout = 5s) const;
    // Polls the address and returns the answer's data bytes d2 d3 d4 ({0xFF, 0xFF, 0xFF}
    // on no answer: d2 0xFF, which no answer uses).
    // (A test may poll only to move the dispenser's state on.)
    std::array<uint8_t, 3> Poll(unsigned address) const;  // NOLINT(modernize-use-nodiscard)
    // True once the other end went away (hang-up or read error) within the timeout.
    [[nodiscard]] bool WaitHangUp(std::chrono::milliseconds timeout) const;
    // The terminal's settings as every opener sees them.
    [[nodiscard]] std::optional<termios> Settings() const;

private:
    PtyEnd(const std::string& path, bool raw);

    int FFd = -1;
    int FOpenError = 0;
};

// A pseudo-terminal pair. The test keeps the master; the port under test opens the slave
// by its path.
class Pty {
public:
    // Throws std::runtime_error when no pseudo-terminal can be made.
    Pty();
    [[nodiscard]] int Master() const noexcept { return FMaster.Fd(); }
    [[nodiscard]] const PtyEnd& MasterEnd() const noexcept { return FMaster; }
    [[nodiscard]] const std::string& SlavePath() const noexcept { return FSlavePath; }
    // Closes the master: the slave side hangs up.
    void CloseMaster() noexcept { FMaster.Close(); }
    // Writes all bytes to the master (the port will read them).
    void Write(std::span<const uint8_t> bytes) const { FMaster.Write(bytes); }

private:
    PtyEnd FMaster;
    std::string FSlavePath;
};

// Plays the far end of a line: reads what the port writes to the pair's master, cuts it
// into requests of requestLength bytes and calls the script for each, on its own thread.
// The script answers through Write (or stays silent).
class Peer {
public:
    using Script = std::function<void(Peer& peer, const Bytes& request, std::size_t index)>;

    Peer(const Pty& pty, Script script, std::size_t requestLength = link::kFrameLength);
    // Stops and joins the thread.
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    Peer(Peer&&) = delete;
    Peer& operator=(Peer&&) = delete;

    // Writes bytes to the port, in one write.
    void Write(std::span<const uint8_t> bytes) const;
    // Writes bytes in pieces of the given sizes with a pause between them.
    void WriteChunks(std::span<const uint8_t> bytes, std::span<const std::size_t> sizes,
                     std::chrono::milliseconds gap) const;
    // Requests seen so far.
    [[nodiscard]] std::vector<Bytes> Requests() const;
    // Waits (up to timeout) until at least count requests were seen.
    [[nodiscard]] bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void Run();

    const PtyEnd& FMaster;
    Script FScript;
    std::size_t FRequestLength;
    std::atomic<bool> FStop{false};
    mutable std::mutex FLock;
    mutable std::condition_variable FSeen;
    std::vector<Bytes> FRequests;
    std::thread FThread;
};

}  // namespace trivex::test
