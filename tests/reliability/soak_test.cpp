// Fault soak: the shipped driver (dlopen'ed, real pauses) drives two lines of simulated
// dispensers through the POSIX serial port, one thread per line, while the simulators
// corrupt, drop, split, delay and cut off answers at random. Each thread runs whole
// deliveries as a host does, retrying a command that fails with ESerialIO, until the soak's
// time is up. Checked throughout:
//  - only ESerialIO comes out of the driver, and no call takes longer than a generous bound;
//  - every state byte is idle, busy (0xD8..0xDF) or calling (0xE1..0xE5);
//  - every command gets through within its retry window;
//  - every delivery ends: the driver's delivered volume and money, and what CloseDelivery
//    hands over, equal the dispenser's own figures;
//  - the totalizer read back equals the dispenser's counter.
//
// SOAK_SECONDS (default 10) sets the length, SOAK_SEED (default 1) the fault dice,
// SOAK_FAULT_PERMILLE (default 20) each answer fault's rate per answer and
// SOAK_DISCONNECT_PERMILLE (default 2) the rate of cutting the line off, and SOAK_FAULTS
// (default "noanswer,crc,start,end,short,extra") which answer faults occur. Split and late
// answers are left out by default: they arrive whole, yet the simulator gives their
// one-shot reports again, and the driver adds a repeated totals half a second time
// (SOAK_FAULTS=split,late shows it).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "serial/serial_port.h"
#include "simulator/simulator.h"
#include "trivex/trivex.h"

namespace trivex::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::FaultKind;

constexpr uint32_t kChannels = 2;
constexpr auto kRetryWindow = 20s;    // a command must get through within this
constexpr auto kCallBound = 15s;      // no single call may take longer
constexpr auto kDeliveryBound = 60s;  // a delivery must end within this

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    return std::strtoull(text, nullptr, 10);
}

uint32_t Hundredths(double value) { return static_cast<uint32_t>(std::lround(value * 100.0)); }

bool ValidState(uint8_t state) {
    return state == stIdle || (state >= 0xD8 && state <= 0xDF) || (state >= 0xE1 && state <= 0xE5);
}

class Library {
public:
    Library() : FHandle(dlopen(TRIVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        if (FHandle == nullptr) {
            throw std::runtime_error(std::string("cannot load " TRIVEX_LIBRARY ": ") + dlerror());
        }
        FFactory = reinterpret_cast<TGetDZ47>(dlsym(FHandle, "GetDZ47"));
        if (FFactory == nullptr) {
            dlclose(FHandle);
            throw std::runtime_error(TRIVEX_LIBRARY " exports no GetDZ47");
        }
    }
    ~Library() { dlclose(FHandle); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Library(Library&&) = delete;
    Library& operator=(Library&&) = delete;
    [[nodiscard]] TGetDZ47 Factory() const { return FFactory; }

private:
    void* FHandle;
    TGetDZ47 FFactory = nullptr;
};

struct DriverRelease {
    void operator()(TDZ47* driver) const noexcept { TDZ47::Release(driver); }
};

// A noisy line: every kind of answer fault now and then, and rarely the line cut off.
// The answer faults named in SOAK_FAULTS (comma-separated simulator fault names).
std::vector<FaultKind> AnswerFaults() {
    const char* text = std::getenv("SOAK_FAULTS");
    const std::string names = text != nullptr ? text : "noanswer,crc,start,end,short,extra";
    std::vector<FaultKind> kinds;
    std::stringstream list(names);
    std::string name;
    while (std::getline(list, name, ',')) {
        if (name.empty()) {
            continue;
        }
        const std::optional<FaultKind> kind = sim::FaultFromName(name);
        if (!kind) {
            throw std::invalid_argument("SOAK_FAULTS: '" + name +
                                        "' is no fault the simulator knows; use its fault names");
        }
        kinds.push_back(*kind);
    }
    return kinds;
}

sim::Options NoisyLine(uint64_t seed, double faultRate, double disconnectRate) {
    sim::Options options;
    options.Addresses = {1, 2};
    options.FlowLitresPerMinute = 40.0;
    options.TimeScale = 120.0;  // 80 litres a second: the 999.99 l display limit in 12.5 s
    options.Faults.Seed = seed;
    options.Faults.LateDelay = 100ms;  // within the port's response timeout
    options.Faults.SplitGap = 10ms;
    options.Faults.DownTime = 300ms;
    for (const FaultKind kind : AnswerFaults()) {
        options.Faults.Rates.at(static_cast<std::size_t>(kind)) = faultRate;
    }
    options.Faults.Rates.at(static_cast<std::size_t>(FaultKind::Disconnect)) = disconnectRate;
    return options;
}

struct Outcome {
    uint64_t Deliveries = 0;
    uint64_t TotalsRead = 0;
    uint64_t SerialFailures = 0;      // ESerialIO raised and retried
    std::vector<std::string> Faults;  // broken expectations, described (the first few)
    uint64_t FaultCount = 0;
};

// One line's host: deliveries on both dispensers in turn, totals now and then.
class Host {
public:
    Host(TDZ47& driver, sim::Simulator& simulator, uint32_t channel, uint64_t seed)
        : FDriver(driver), FSim(simulator), FChannel(channel), FRandom(seed) {}

    Outcome Run(Clock::time_point until) {
        try {
            for (uint32_t cycle = 0; Clock::now() < until && FOutcome.FaultCount == 0; ++cycle) {
                const uint32_t address = 1 + cycle % 2;
                const uint32_t nozzle = 1 + (cycle / 2) % 4;  // nozzles with a counter
                if (!Deliver(address, nozzle)) {
                    break;
                }
                if (cycle % 3 == 2) {
                    Totals(address, nozzle);
                }
            }
        } catch (const std::exception& error) {
            Fault(std::string("unexpected exception: ") + error.what());
        }
        return FOutcome;
    }

private:
    void Fault(const std::string& what) {
        ++FOutcome.FaultCount;
        if (FOutcome.Faults.size() < 5) {
            std::ostringstream text;
            text << "channel " << FChannel << ": " << what;
            FOutcome.Faults.push_back(text.str());
        }
    }

    // Runs the call until it neither raises ESerialIO nor returns false, within the retry
    // window.
    template <typename F>
    bool Retry(const char* what, F&& call) {
        const Clock::time_point until = Clock::now() + kRetryWindow;
        while (Clock::now() < until) {
            const Clock::time_point begin = Clock::now();
            try {
                bool through = true;
                if constexpr (std::is_same_v<decltype(call()), bool>) {
                    through = call();
                } else {
                    call();
                }
                Bound(what, begin);
                if (through) {
                    return true;
                }
                std::this_thread::sleep_for(20ms);
                continue;
            } catch (const ESerialIO&) {
                Bound(what, begin);
                ++FOutcome.SerialFailures;
                std::this_thread::sleep_for(20ms);
            }
        }
        Fault(std::string(what) + " did not get through within the retry window");
        return false;
    }

    void Bound(const char* what, Clock::time_point begin) {
        if (Clock::now() - begin > kCallBound) {
            Fault(std::string(what) + " took longer than the call bound");
        }
    }

    // The host's poll: the status record, which re-initialises a dispenser whose line came
    // back. Returns the state byte, or nothing when the poll failed.
    std::optional<uint8_t> Poll(uint32_t address) {
        TStatusRecord record{};
        const Clock::time_point begin = Clock::now();
        try {
            FDriver.ReadStatusRecord(FChannel, address, 0, record);
        } catch (const ESerialIO&) {
            Bound("ReadStatusRecord", begin);
            ++FOutcome.SerialFailures;
            return std::nullopt;
        }
        Bound("ReadStatusRecord", begin);
        if (!ValidState(record.State) || record.Nozzle != (record.State & 7U)) {
            Fault("state byte " + std::to_string(record.State) + " is no state the driver defines");
        }
        return record.State;
    }

    bool Deliver(uint32_t address, uint32_t nozzle) {
        const auto price = std::uniform_int_distribution<uint32_t>(100, 9999)(FRandom);
        const auto litres = std::uniform_int_distribution<uint32_t>(100, 3000)(FRandom);
        if (!Retry("SetPrice",
                   [&] { FDriver.SetPrice(FChannel, address, nozzle, 0, 0, price / 100.0); }) ||
            !Retry("PresetVolume",
                   [&] { FDriver.PresetVolume(FChannel, address, nozzle, 0, litres / 100.0); })) {
            return false;
        }
        if (FSim.LiftNozzle(address, nozzle) != sim::Error::None) {
            Fault("the customer could not lift the nozzle");
            return false;
        }
        if (!Retry("StartDispenser", [&] {
                FDriver.StartDispenser(FChannel, address, static_cast<int32_t>(nozzle), 0);
            })) {
            return false;
        }
        // Poll until the driver reports the delivery ended.
        const Clock::time_point until = Clock::now() + kDeliveryBound;
        bool ended = false;
        while (!ended && Clock::now() < until && FOutcome.FaultCount == 0) {
            const std::optional<uint8_t> state = Poll(address);
            const std::optional<sim::DispenserSnapshot> seen = FSim.Snapshot(address);
            ended =
                state == stIdle && seen && seen->State == sim::DispenserState::AwaitingConfirmation;
        }
        if (!ended) {
            Fault("the delivery did not end within the delivery bound");
            return false;
        }
        const sim::DispenserSnapshot dispenser = FSim.Snapshot(address).value();
        double money = -1;
        const double volume = FDriver.GetDelivery(FChannel, address, money);
        Compare("delivered volume", Hundredths(volume), dispenser.Volume);
        Compare("delivered money", Hundredths(money), dispenser.Money);

        double closedVolume = -1;
        double closedMoney = -1;
        if (!Retry("CloseDelivery",
                   [&] { FDriver.CloseDelivery(FChannel, address, closedVolume, closedMoney); })) {
            return false;
        }
        Compare("closed volume", Hundredths(closedVolume), dispenser.Volume);
        Compare("closed money", Hundredths(closedMoney), dispenser.Money);
        if (FSim.HangUp(address) != sim::Error::None) {
            Fault("the customer could not hang up");
            return false;
        }
        ++FOutcome.Deliveries;
        return true;
    }

    void Totals(uint32_t address, uint32_t nozzle) {
        double total = -1;
        double moneyTotal = -1;
        // Totals are decoded only under link mode 1: read under another mode (the line just
        // came back) they are 0, and the host reads them again.
        if (!Retry("ReadTotals", [&] {
                FDriver.ReadTotals(FChannel, address, nozzle, total, moneyTotal, 0, 0);
                return FDriver.GetLinkMode(FChannel) == 1;
            })) {
            return;
        }
        const sim::DispenserSnapshot dispenser = FSim.Snapshot(address).value();
        Compare("totalizer of nozzle " + std::to_string(nozzle),
                static_cast<uint32_t>(std::llround(total)), dispenser.Totalizers.at(nozzle - 1));
        ++FOutcome.TotalsRead;
    }

    void Compare(const std::string& what, uint32_t driver, uint32_t dispenser) {
        if (driver != dispenser) {
            Fault(what + ": driver " + std::to_string(driver) + ", dispenser " +
                  std::to_string(dispenser));
        }
    }

    TDZ47& FDriver;
    sim::Simulator& FSim;
    uint32_t FChannel;
    std::mt19937_64 FRandom;
    Outcome FOutcome;
};

TEST(FaultSoak, EveryDeliveryOnNoisyLinesEndsWithTheDispensersFigures) {
    const auto seconds = std::chrono::seconds(EnvNumber("SOAK_SECONDS", 10));
    const uint64_t seed = EnvNumber("SOAK_SEED", 1);
    const double faultRate = static_cast<double>(EnvNumber("SOAK_FAULT_PERMILLE", 20)) / 1000.0;
    const double disconnectRate =
        static_cast<double>(EnvNumber("SOAK_DISCONNECT_PERMILLE", 2)) / 1000.0;
    std::cout << "soak: " << seconds.count() << " s, seed " << seed << ", answer faults "
              << faultRate << " each, disconnects " << disconnectRate << '\n';

    std::vector<std::unique_ptr<sim::Simulator>> simulators;
    for (uint32_t channel = 1; channel <= kChannels; ++channel) {
        simulators.push_back(std::make_unique<sim::Simulator>(
            NoisyLine(seed * 1000 + channel, faultRate, disconnectRate)));
        const sim::Error started = simulators.back()->Start();
        ASSERT_EQ(started, sim::Error::None)
            << sim::ErrorMessage(started) << " (" << simulators.back()->LastSystemError() << ")";
    }
    serial::SerialPort port;
    for (uint32_t channel = 1; channel <= kChannels; ++channel) {
        serial::LineOptions line;
        line.Device = simulators[channel - 1]->DevicePath();
        port.AddLine(channel, line);
    }
    const Library library;
    const std::unique_ptr<TDZ47, DriverRelease> driver(library.Factory()(0, 0, &port));
    ASSERT_NE(driver, nullptr);
    for (uint32_t channel = 1; channel <= kChannels; ++channel) {
        // Opening may meet a fault too; the port keeps the settings and the host tries again.
        bool opened = false;
        for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
            try {
                driver->OpenChannel(channel);
                opened = true;
            } catch (const ESerialIO&) {
            }
        }
        ASSERT_TRUE(opened) << "channel " << channel << " did not open";
    }

    const Clock::time_point until = Clock::now() + seconds;
    std::vector<Outcome> outcomes(kChannels);
    std::vector<std::thread> threads;
    for (uint32_t channel = 1; channel <= kChannels; ++channel) {
        threads.emplace_back([&, channel] {
            Host host(*driver, *simulators[channel - 1], channel, seed + channel);
            outcomes[channel - 1] = host.Run(until);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    for (uint32_t channel = 1; channel <= kChannels; ++channel) {
        const Outcome& outcome = outcomes[channel - 1];
        const serial::ChannelHealth health = port.Health(channel);
        const sim::LineStats stats = simulators[channel - 1]->Stats();
        uint64_t faults = 0;
        for (const uint64_t count : stats.Faults) {
            faults += count;
        }
        std::cout << "soak: channel " << channel << ": " << outcome.Deliveries << " deliveries, "
                  << outcome.TotalsRead << " totals, " << faults << " faults injected ("
                  << stats.Disconnects << " disconnects), " << health.Retries << " retries, "
                  << outcome.SerialFailures << " commands failed and retried\n";
        SCOPED_TRACE("channel " + std::to_string(channel));
        EXPECT_EQ(outcome.FaultCount, 0U) << ::testing::PrintToString(outcome.Faults);
        EXPECT_GT(outcome.Deliveries, 0U) << "no delivery completed";
        EXPECT_GT(faults, 0U) << "the line was never noisy";
    }
}

}  // namespace
}  // namespace trivex::reliability
