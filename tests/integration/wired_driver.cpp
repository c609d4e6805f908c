/*
 * Sets up the real driver library, serial port and simulator as one chain for a test, and works
 * out the time limits the tests check against. A request goes from the driver object through the
 * port to the simulator's device, and the answer comes back the same way. Two hooks watch this
 * path: the simulator's events go into the event log, and the port's outgoing frames are counted.
 * The quiet-line wait compares that count with the simulator's own statistics. Construction runs
 * from the simulator up to the driver, and teardown runs in reverse.
 */
#include "tests/integration/wired_driver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "serial/trace_format.h"

namespace trivex::integration {
namespace {

// Parsed once, on first use, and shared by the derived timeouts. The result is dereferenced
// unchecked, so kSettings8N1 must stay a code that FormatForSettings accepts.
const serial::LineFormat& DispenserFormat() {
    static const serial::LineFormat format = *serial::FormatForSettings(kSettings8N1);
    return format;
}

constexpr std::size_t kFrameLength = 8;

}  // namespace

sim::Options FastSimulator() {
    sim::Options options;
    options.Addresses = {1, 2};
    options.FlowLitresPerMinute = 40.0;
    options.TimeScale = 30.0;
    return options;
}

// RTLD_NOW makes unresolved symbols fail here rather than in the middle of a test. RTLD_LOCAL
// keeps the library's symbols out of the global scope, so the factory is looked up through the
// handle.
Library::Library() : FHandle(dlopen(TRIVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
    if (FHandle == nullptr) {
        const char* why = dlerror();
        throw std::runtime_error(
            std::string("could not load the driver library " TRIVEX_LIBRARY ": ") +
            (why != nullptr ? why : "unknown error") + "; build the Trivex target first");
    }
    FFactory = reinterpret_cast<TGetDZ47>(dlsym(FHandle, "GetDZ47"));
    if (FFactory == nullptr) {
        // A constructor that throws gets no destructor call, so the handle is closed here.
        dlclose(FHandle);
        throw std::runtime_error("the driver library " TRIVEX_LIBRARY
                                 " does not export GetDZ47; check its export map");
    }
}

Library::~Library() { dlclose(FHandle); }

void EventLog::Add(std::string_view line) {
    const std::lock_guard guard(FLock);
    FLines.emplace_back(line);
}

std::size_t EventLog::Count(std::string_view line) const {
    const std::lock_guard guard(FLock);
    return static_cast<std::size_t>(std::count(FLines.begin(), FLines.end(), line));
}

std::vector<std::string> EventLog::Lines() const {
    const std::lock_guard guard(FLock);
    return FLines;
}

WiredDriver::WiredDriver(WiredDriverOptions options)
    : FEvents(std::make_unique<EventLog>()), FWritten(std::make_unique<std::atomic<uint64_t>>(0)) {
    // TRIVEX_INTEGRATION_TRACE=1 prints the line's traffic and the simulator's events.
    const char* trace = std::getenv("TRIVEX_INTEGRATION_TRACE");
    // Unset, empty, or starting with 0 means off, so "01" is off too.
    const bool tracing = trace != nullptr && *trace != '\0' && *trace != '0';
    const Clock::time_point origin = Clock::now();
    // The hooks capture raw pointers to heap objects that are declared before the simulator and
    // the port, and so outlive both.
    EventLog* events = FEvents.get();
    options.Simulator.OnEvent = [events, tracing, origin](std::string_view line) {
        events->Add(line);
        if (tracing) {
            const auto at = std::chrono::duration<double>(Clock::now() - origin).count();
            std::cerr << "+" << at << " sim: " << line << '\n';
        }
    };
    FSimulator = std::make_unique<sim::Simulator>(std::move(options.Simulator));
    if (const sim::Error error = FSimulator->Start(); error != sim::Error::None) {
        throw std::runtime_error(
            "the simulator did not start: " + std::string(sim::ErrorMessage(error)) + " (" +
            FSimulator->LastSystemError() + ")");
    }

    FPort = std::make_unique<serial::SerialPort>();
    std::atomic<uint64_t>* written = FWritten.get();
    FPort->SetTraceHook([written, tracing, origin](const serial::TraceEvent& event) {
        // Counts every outgoing frame, retries included, whether or not tracing is on.
        if (event.Dir == serial::Direction::Out) {
            written->fetch_add(1);
        }
        if (tracing) {
            std::cerr << serial::FormatTraceEvent(event, origin) << '\n';
        }
    });
    options.Line.Device = FSimulator->DevicePath();
    FPort->AddLine(kChannel, std::move(options.Line));

    FLibrary = std::make_unique<Library>();
    FDriver.reset(FLibrary->Factory()(0, 0, FPort.get()));
    if (!FDriver) {
        throw std::runtime_error("GetDZ47 gave no driver for a valid port");
    }
    // If this throws, the destructor body does not run; the members unwind in reverse declaration
    // order, which gives the same teardown.
    if (options.OpenChannel) {
        FDriver->OpenChannel(kChannel);
    }
}

WiredDriver::~WiredDriver() {
    // The driver goes first because its release needs the library's code still loaded and it was
    // built on the port.
    FDriver.reset();
    FLibrary.reset();
    FPort.reset();
    FSimulator.reset();
}

bool WiredDriver::WaitForQuietLine(Milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    while (Clock::now() < until) {
        const sim::LineStats stats = FSimulator->Stats();
        // Requests that these faults leave unanswered must count as settled, or the wait would run
        // to its limit. With 3 received, 2 answered and 1 silenced, the sum reaches 3 and the line
        // is quiet.
        const uint64_t silent = stats.Faults[static_cast<std::size_t>(sim::FaultKind::NoAnswer)] +
                                stats.Faults[static_cast<std::size_t>(sim::FaultKind::Disconnect)];
        if (stats.FramesReceived >= FramesWritten() &&
            stats.FramesAnswered + silent + stats.FramesIgnored + stats.FramesMissed >=
                stats.FramesReceived) {
            return true;
        }
        std::this_thread::sleep_for(Milliseconds{10});
    }
    return false;
}

Milliseconds ResponseTimeout(const serial::LineOptions& line) {
    return line.ResponseTimeout.count() > 0
               ? line.ResponseTimeout
               : serial::DefaultResponseTimeout(DispenserFormat(), kSpeed, kFrameLength);
}

Milliseconds InterByteTimeout(const serial::LineOptions& line) {
    return line.InterByteTimeout.count() > 0
               ? line.InterByteTimeout
               : serial::DefaultInterByteTimeout(DispenserFormat(), kSpeed);
}

Milliseconds WriteTimeout(const serial::LineOptions& line) {
    return line.WriteTimeout.count() > 0
               ? line.WriteTimeout
               : serial::DefaultWriteTimeout(DispenserFormat(), kSpeed, kFrameLength);
}

Milliseconds FailureBound(const serial::LineOptions& line) {
    const auto perTry = WriteTimeout(line) + ResponseTimeout(line) + InterByteTimeout(line);
    // Retries come on top of the first try: 2 retries make 3 tries. At 1000 ms a try, worst is
    // 3050 ms and the bound 8100 ms.
    const auto worst = kDriverPause + perTry * (1 + static_cast<int>(line.Retries));
    return 2 * worst + Milliseconds{2000};
}

// Rounds rather than truncates, so a product just below 6108 still gives 6108.
uint32_t Hundredths(double value) { return static_cast<uint32_t>(std::lround(value * 100.0)); }

}  // namespace trivex::integration
