// The wired driver: the shipped driver library (loaded with dlopen, so every request
// is preceded by its real 50 ms pause), the POSIX serial port, and the dispenser simulator on
// a pseudo-terminal of its own. A WiredDriver owns all three and tears them down in order: the
// driver object, the library, the port (closing the line), then the simulator.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "serial/serial_port.h"
#include "simulator/simulator.h"
#include "trivex/trivex.h"

namespace trivex::integration {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

inline constexpr uint32_t kChannel = 1;
inline constexpr uint32_t kSettings8N1 = 11;
inline constexpr uint32_t kSpeed = 2400;
inline constexpr Milliseconds kDriverPause{50};

// The first of those dispensers, the one most tests drive.
inline constexpr uint32_t kAddress = 1;

// The simulator's defaults for the wired driver: dispensers 1 and 2, deliveries 30 times faster
// than real time (40 l/min becomes 20 l/s), answers at once.
sim::Options FastSimulator();

struct WiredDriverOptions {
    sim::Options Simulator = FastSimulator();  // OnEvent is the wired driver's
    serial::LineOptions Line;                  // Device is the simulator's
    bool OpenChannel = true;                   // run OpenChannel(kChannel) in the constructor
};

// The dlopen'ed library and its factory.
class Library {
public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Library(Library&&) = delete;
    Library& operator=(Library&&) = delete;

    [[nodiscard]] TGetDZ47 Factory() const noexcept { return FFactory; }

private:
    void* FHandle = nullptr;
    TGetDZ47 FFactory = nullptr;
};

// Lines the simulator reported through OnEvent, from any thread.
class EventLog {
public:
    void Add(std::string_view line);
    [[nodiscard]] std::size_t Count(std::string_view line) const;
    [[nodiscard]] std::vector<std::string> Lines() const;

private:
    mutable std::mutex FLock;
    std::vector<std::string> FLines;
};

class WiredDriver {
public:
    // Starts the simulator, adds its line to the port as channel 1, loads the library, makes
    // a driver on the port and (unless told not to) opens the channel. Raises
    // std::runtime_error naming the step that failed.
    explicit WiredDriver(WiredDriverOptions options = {});
    ~WiredDriver();
    WiredDriver(const WiredDriver&) = delete;
    WiredDriver& operator=(const WiredDriver&) = delete;
    WiredDriver(WiredDriver&&) = delete;
    WiredDriver& operator=(WiredDriver&&) = delete;

    [[nodiscard]] sim::Simulator& Sim() noexcept { return *FSimulator; }
    [[nodiscard]] serial::SerialPort& Port() noexcept { return *FPort; }
    [[nodiscard]] TDZ47& Driver() noexcept { return *FDriver; }
    [[nodiscard]] const EventLog& Events() const noexcept { return *FEvents; }
    [[nodiscard]] serial::ChannelHealth Health() const { return FPort->Health(kChannel); }
    // Requests the port wrote on the line (every try counts).
    [[nodiscard]] uint64_t FramesWritten() const noexcept { return FWritten->load(); }

    // Waits until the simulator has taken every request the port wrote and sent whatever it
    // meant to send back (a late answer, say), so that the next exchange starts on a quiet
    // line. False if that did not happen within the limit.
    bool WaitForQuietLine(Milliseconds limit = Milliseconds{10'000});

private:
    // Declared in construction order; destroyed the other way round.
    std::unique_ptr<EventLog> FEvents;
    std::unique_ptr<std::atomic<uint64_t>> FWritten;
    std::unique_ptr<sim::Simulator> FSimulator;
    std::unique_ptr<serial::SerialPort> FPort;
    std::unique_ptr<Library> FLibrary;
    struct Release {
        void operator()(TDZ47* driver) const noexcept { TDZ47::Release(driver); }
    };
    std::unique_ptr<TDZ47, Release> FDriver;
};

// The longest a failing exchange may take: the driver's pause, then every try of the port
// (write, wait for the first byte, the silence that ends an answer), doubled and with two
// seconds on top for a loaded or instrumented build.
[[nodiscard]] Milliseconds FailureBound(const serial::LineOptions& line);

// The port's effective timeouts for the wired driver's line (the options' own, or those derived
// from 8N1 at 2400 baud for 8-byte frames).
[[nodiscard]] Milliseconds ResponseTimeout(const serial::LineOptions& line);
[[nodiscard]] Milliseconds InterByteTimeout(const serial::LineOptions& line);
[[nodiscard]] Milliseconds WriteTimeout(const serial::LineOptions& line);

// Driver figures (litres, money units) as the hundredths they were made from.
[[nodiscard]] uint32_t Hundredths(double value);

}  // namespace trivex::integration
