// Fault soak: the shipped driver (dlopen'ed, real 50 ms pauses) drives several lines of
// simulated dispensers through the POSIX serial port on pseudo-terminals, one host thread per
// line, all on one driver object. Each line plays two dispensers, and each host runs a
// delivery on both at once (so that a figure of one dispenser showing up on the other would
// be seen), closes them, and now and then reads the totalizers.
//
// The lines are noisy:
//  - every answer fault of the simulator (noanswer, crc, start, end, short, extra, split,
//    late) at SOAK_FAULT_PERMILLE each, per answer, and the disconnect fault (the line goes
//    away for 300 ms) at SOAK_DISCONNECT_PERMILLE;
//  - the host's line is cut off and comes back (Disconnect, a pause, Reconnect) at
//    SOAK_DISCONNECT_PERMILLE per operation, and a dispenser is power-cycled at
//    SOAK_POWER_PERMILLE per operation. A power cycle takes the line away and brings it back
//    with the dispenser power-cycled meanwhile: on its own it would not change the port's
//    link mode (the tty stays). Each line does one of each early on whatever the rates, so
//    that even a short run meets them;
//  - echo: the port cannot tell an echo from an answer unless the line is set up as an
//    echoing line (and an echo of a poll is a valid frame: answer 0x00, idle). So the last
//    line (when there are two or more) is an echoing line: LineOptions::Echo set and the
//    simulator's echo fault at rate 1 on every answer. It has no other answer fault: the
//    simulator sends no echo with a faulted answer, which an echoing line never does, and the
//    port would then drop an acknowledgement (byte-for-byte equal to its request) as the echo.
//    It meets the outages and power cycles like every line.
//
// Checked throughout, and counted in the one summary the run prints:
//  - hangs: every operation returns or raises within a bound computed from the port's
//    timeouts and retries: per exchange the 50 ms pause plus (Retries + 1) tries of write,
//    response and inter-byte timeouts (one more response timeout on the echoing line, whose
//    wait starts again after the echo), times the operation's exchanges plus the two of an init
//    handler run (a line that comes back is re-initialised within whatever transfer reopens
//    it), plus a margin for a loaded machine (SOAK_MARGIN_MS). A watchdog aborts the run
//    with a message if a call does not return at all;
//  - wrong figures: every volume and amount the host reads (GetDelivery after each poll,
//    CloseDelivery) is a volume the simulator put on the wire for that dispenser during this
//    delivery, and its money is floor((price * volume + 50) / 100) with the delivery's price;
//    what CloseDelivery hands over is the dispenser's final figure; an accepted totalizer
//    reading equals the dispenser's counter;
//  - a careful host's totals: the driver adds every low half it receives (a late answer the
//    port still takes is sent again by the dispenser, which did not see it arrive, and so
//    counts twice), so the host reads the totalizer until three readings in a row agree (two
//    equal wrong readings in a row do occur, about 3 in 10,000); the reads that did not agree
//    are counted as "totals re-read";
//  - recovery: every operation gets through within the retry window, and after each outage
//    the line carries a status read within it; a power-cycled or reconnected dispenser is
//    re-initialised: the simulator sees its init from the port's init handler and, for the
//    dispenser whose status is read first, a second one from the status read that met link
//    mode 2 (unless a line fault spoiled that init run: counted separately);
//  - nothing but ESerialIO comes out of the driver.
//
// Settings (environment): SOAK_SECONDS minimum length (default 10), SOAK_EXCHANGES minimum
// exchanges over all lines (default 2000; the run lasts until both are reached),
// SOAK_LINES (default 8), SOAK_FAULT_PERMILLE (default 20), SOAK_DISCONNECT_PERMILLE
// (default 2), SOAK_POWER_PERMILLE (default 2), SOAK_SEED (default 1), SOAK_MARGIN_MS
// (default 3000), SOAK_MAX_SECONDS (default SOAK_SECONDS + 180: the run stops then even if
// the exchanges were not reached, and fails).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serial/serial_line.h"
#include "serial/serial_port.h"
#include "simulator/simulator.h"
#include "trivex/trivex.h"

namespace trivex::reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;
using sim::FaultKind;

constexpr unsigned kAddresses = 2;       // dispensers per line, addresses 1 and 2
constexpr uint32_t kSpeed = 2400;        // the dispenser line
constexpr uint32_t kSettings = 11;       // 8N1
constexpr std::size_t kFrame = 8;        // request and answer length
constexpr Milliseconds kPause{50};       // the driver's pause before every request
constexpr unsigned kInitRun = 2;         // exchanges of one init handler run (addresses 1, 2)
constexpr auto kDeliveryBound = 60s;     // the display limit is reached in 12.5 s
constexpr unsigned kTotalsReads = 12;    // reads before the host gives up on agreeing ones
constexpr unsigned kTotalsAgreeing = 3;  // equal readings in a row the host accepts
constexpr std::size_t kKeptProblems = 8;

// ---------------------------------------------------------------------------------------
// Settings

uint64_t EnvNumber(const char* name, uint64_t fallback, uint64_t low, uint64_t high) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    const std::string_view view(text);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value < low || value > high) {
        throw std::invalid_argument(std::string(name) + " is '" + text +
                                    "'; set it to a whole number from " + std::to_string(low) +
                                    " to " + std::to_string(high) + " or leave it unset");
    }
    return value;
}

struct Settings {
    std::chrono::seconds Seconds{10};
    uint64_t Exchanges = 2000;
    uint32_t Lines = 8;
    uint64_t FaultPermille = 20;
    uint64_t DisconnectPermille = 2;
    uint64_t PowerPermille = 2;
    uint64_t Seed = 1;
    Milliseconds Margin{3000};
    std::chrono::seconds MaxSeconds{190};

    static Settings FromEnvironment() {
        Settings s;
        s.Seconds = std::chrono::seconds(EnvNumber("SOAK_SECONDS", 10, 0, 86400));
        s.Exchanges = EnvNumber("SOAK_EXCHANGES", 2000, 0, 100000000);
        s.Lines = static_cast<uint32_t>(EnvNumber("SOAK_LINES", 8, 1, 32));
        s.FaultPermille = EnvNumber("SOAK_FAULT_PERMILLE", 20, 0, 100);
        s.DisconnectPermille = EnvNumber("SOAK_DISCONNECT_PERMILLE", 2, 0, 100);
        s.PowerPermille = EnvNumber("SOAK_POWER_PERMILLE", 2, 0, 100);
        s.Seed = EnvNumber("SOAK_SEED", 1, 0, UINT32_MAX);
        s.Margin = Milliseconds(EnvNumber("SOAK_MARGIN_MS", 3000, 0, 600000));
        s.MaxSeconds = std::chrono::seconds(EnvNumber(
            "SOAK_MAX_SECONDS", static_cast<uint64_t>(s.Seconds.count()) + 180, 1, 172800));
        return s;
    }
};

// ---------------------------------------------------------------------------------------
// Time bounds, from the port's own timeouts

enum class Op : uint8_t {
    OpenChannel,
    ReadStatusRecord,
    SetPrice,
    PresetVolume,
    PresetMoney,
    StartDispenser,
    CloseDelivery,
    ReadTotals,
};
constexpr std::size_t kOps = 8;
constexpr std::array<const char*, kOps> kOpNames = {
    "OpenChannel", "ReadStatusRecord", "SetPrice",      "PresetVolume",
    "PresetMoney", "StartDispenser",   "CloseDelivery", "ReadTotals"};
// Exchanges of each operation at most: init of both addresses; poll, init, poll; confirm,
// preface, price; preset; two preset frames; confirm, start; confirm; request, four polls.
constexpr std::array<unsigned, kOps> kOpExchanges = {2, 3, 3, 1, 2, 2, 1, 5};

const char* Name(Op op) { return kOpNames.at(static_cast<std::size_t>(op)); }

struct Bounds {
    Milliseconds Try{0};       // one try: write + response + inter-byte (+ response: echo)
    Milliseconds Exchange{0};  // pause + (Retries + 1) tries
    Milliseconds Margin{0};
    Milliseconds Reopen{0};  // the port's reopen interval

    [[nodiscard]] Milliseconds For(Op op) const {
        return Exchange * (kOpExchanges.at(static_cast<std::size_t>(op)) + kInitRun) + Margin;
    }
    // An operation must get through, and a line must carry a status read after an outage,
    // within this: the reopen interval and three of the longest operations.
    [[nodiscard]] Milliseconds RetryWindow() const { return Reopen + 3 * For(Op::ReadTotals); }
};

Bounds ComputeBounds(const serial::LineOptions& line, Milliseconds margin) {
    const serial::LineFormat format = serial::FormatForSettings(kSettings).value();
    const Milliseconds write = serial::DefaultWriteTimeout(format, kSpeed, kFrame);
    const Milliseconds response = serial::DefaultResponseTimeout(format, kSpeed, kFrame);
    const Milliseconds interByte = serial::DefaultInterByteTimeout(format, kSpeed);
    Bounds bounds;
    bounds.Try = write + response + interByte + (line.Echo ? response : Milliseconds{0});
    bounds.Exchange = kPause + (line.Retries + 1) * bounds.Try;
    bounds.Margin = margin;
    bounds.Reopen = line.ReopenInterval;
    return bounds;
}

// ---------------------------------------------------------------------------------------
// The library

class Library {
public:
    Library() : FHandle(dlopen(TRIVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        if (FHandle == nullptr) {
            throw std::runtime_error(std::string("cannot load " TRIVEX_LIBRARY ": ") + dlerror());
        }
        FFactory = reinterpret_cast<TGetDZ47>(dlsym(FHandle, "GetDZ47"));
        if (FFactory == nullptr) {
            dlclose(FHandle);
            throw std::runtime_error(TRIVEX_LIBRARY
                                     " exports no GetDZ47; rebuild the Trivex target");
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

int64_t Hundredths(double value) { return std::llround(value * 100.0); }

int64_t MoneyOf(int64_t price, int64_t volume) { return (price * volume + 50) / 100; }

bool ValidState(uint8_t state) {
    return state == stIdle || (state >= 0xD8 && state <= 0xDF) || (state >= 0xE1 && state <= 0xE5);
}

bool Calling(uint8_t state) { return state >= 0xE1 && state <= 0xE5; }

// The inits each dispenser of a line received, counted from the simulator's events. The
// simulator delivers an event before it sends the answer that goes with it.
struct InitCounter {
    std::array<std::atomic<uint64_t>, kAddresses + 1> Inits{};

    void OnEvent(std::string_view text) {
        for (unsigned address = 1; address <= kAddresses; ++address) {
            if (text == "dispenser " + std::to_string(address) + ": init") {
                Inits.at(address).fetch_add(1);
            }
        }
    }
    [[nodiscard]] uint64_t Of(unsigned address) const { return Inits.at(address).load(); }
};

// ---------------------------------------------------------------------------------------
// One line's host

struct LineOutcome {
    uint64_t Deliveries = 0;
    uint64_t FiguresChecked = 0;
    uint64_t TotalsAccepted = 0;
    uint64_t TotalsReread = 0;
    uint64_t PowerCycles = 0;
    uint64_t Disconnects = 0;  // made by the host, power cycles apart
    uint64_t Restarts = 0;     // authorisations the dispenser lost and the host gave again
    std::array<uint64_t, kOps> Failures{};  // ESerialIO per operation
    uint64_t WrongFigures = 0;
    uint64_t Hangs = 0;
    uint64_t Unexpected = 0;       // exceptions other than ESerialIO
    uint64_t GaveUp = 0;           // operations or recoveries that did not get through in time
    uint64_t Stuck = 0;            // deliveries that did not end within the delivery bound
    uint64_t ReinitChecked = 0;    // outages whose dispensers were seen re-initialised (init
                                   // run, and the status read's own init on link mode 2)
    uint64_t ReinitSpoiled = 0;    // outages whose init run a line fault spoiled
    uint64_t ReinitMissing = 0;    // re-initialisation missing without such a fault
    uint64_t LinkModeTwoSeen = 0;  // operations after which the driver held link mode 2
    double WorstRatio = 0;         // worst operation time / its bound
    Milliseconds WorstTime{0};
    Op WorstOp = Op::OpenChannel;
    Milliseconds WorstRecovery{0};  // outage end to the first status read through
    std::vector<std::string> Problems;
};

// Thrown inside a host to end its line after a broken expectation it cannot go on from.
struct LineAbort {};

class Host {
public:
    Host(TDZ47& driver, serial::SerialPort& port, sim::Simulator& simulator,
         const InitCounter& inits, uint32_t channel, const Bounds& bounds, const Settings& settings,
         const std::atomic<bool>& stop)
        : FDriver(driver),
          FPort(port),
          FSim(simulator),
          FInits(inits),
          FChannel(channel),
          FBounds(bounds),
          FSettings(settings),
          FStop(stop),
          FRandom(settings.Seed * 7919 + channel) {}

    // The start of the operation in flight (Clock ticks), 0 between operations; and its op.
    [[nodiscard]] int64_t InFlightSince() const { return FInFlight.load(); }
    [[nodiscard]] Op InFlightOp() const { return FInFlightOp.load(); }

    LineOutcome Run() {
        try {
            Open();
            for (uint64_t cycle = 0; !FStop.load(); ++cycle) {
                Cycle(cycle);
            }
        } catch (const LineAbort&) {
            Problem("line stopped after the problem above");
        }
        return FOutcome;
    }

private:
    struct Pump {
        unsigned Address = 0;
        unsigned Nozzle = 0;
        uint32_t Price = 0;  // hundredths
        bool Active = false;
        std::size_t Window = 0;  // reported volumes before this delivery
        unsigned DeliveriesBefore = 0;
        Clock::time_point Deadline;
    };

    void Problem(const std::string& what) {
        if (FOutcome.Problems.size() < kKeptProblems) {
            FOutcome.Problems.push_back("channel " + std::to_string(FChannel) + ": " + what);
        }
    }
    void Wrong(const std::string& what) {
        ++FOutcome.WrongFigures;
        Problem("wrong figure: " + what);
    }

    // One call of an operation: true when it returned, false when it raised ESerialIO. Any
    // other exception is a broken contract and ends the line. Before it, the line may meet an
    // outage at the set rates.
    template <typename F>
    bool Attempt(Op op, F&& call) {
        MaybeOutage();
        const Clock::time_point begin = Clock::now();
        FInFlightOp.store(op);
        FInFlight.store(begin.time_since_epoch().count());
        bool through = false;
        try {
            call();
            through = true;
        } catch (const ESerialIO&) {
            ++FOutcome.Failures.at(static_cast<std::size_t>(op));
        } catch (const std::exception& error) {
            FInFlight.store(0);
            ++FOutcome.Unexpected;
            Problem(std::string(Name(op)) +
                    " raised an exception the driver does not document: " + error.what());
            throw LineAbort{};
        } catch (...) {
            FInFlight.store(0);
            ++FOutcome.Unexpected;
            Problem(std::string(Name(op)) + " raised something that is no std::exception");
            throw LineAbort{};
        }
        FInFlight.store(0);
        Timed(op, Clock::now() - begin);
        if (FDriver.GetLinkMode(FChannel) == 2) {
            ++FOutcome.LinkModeTwoSeen;
        }
        return through;
    }

    void Timed(Op op, Clock::duration took) {
        const auto time = std::chrono::duration_cast<Milliseconds>(took);
        const Milliseconds bound = FBounds.For(op);
        const double ratio = static_cast<double>(time.count()) / static_cast<double>(bound.count());
        if (ratio > FOutcome.WorstRatio) {
            FOutcome.WorstRatio = ratio;
            FOutcome.WorstTime = time;
            FOutcome.WorstOp = op;
        }
        if (time > bound) {
            ++FOutcome.Hangs;
            Problem(std::string(Name(op)) + " took " + std::to_string(time.count()) +
                    " ms, over its bound of " + std::to_string(bound.count()) + " ms");
        }
    }

    // Calls the operation until it gets through, within the retry window.
    template <typename F>
    void Retry(Op op, F&& call) {
        const Clock::time_point until = Clock::now() + FBounds.RetryWindow();
        while (!Attempt(op, call)) {
            if (Clock::now() > until) {
                ++FOutcome.GaveUp;
                Problem(std::string(Name(op)) + " did not get through within the retry window");
                throw LineAbort{};
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    bool Dice(uint64_t permille) {
        return permille > 0 && std::uniform_int_distribution<uint64_t>(0, 999)(FRandom) < permille;
    }

    void Open() {
        Retry(Op::OpenChannel, [&] { FDriver.OpenChannel(FChannel); });
    }

    // ------------------------------------------------------------------ outages
    void MaybeOutage() {
        if (FInOutage) {
            return;
        }
        ++FOperations;
        // Every line meets one power cycle and one plain disconnect early, whatever the rates.
        if (FOperations == 20 || Dice(FSettings.PowerPermille)) {
            Outage(true);
        } else if (FOperations == 45 || Dice(FSettings.DisconnectPermille)) {
            Outage(false);
        }
    }

    // The line goes away and comes back (with one dispenser power-cycled meanwhile, for a
    // power cycle). Then the host reads the status of that dispenser first and of the other
    // next, as a careful host does after its line came back, and checks the re-inits.
    void Outage(bool power) {
        FInOutage = true;
        const unsigned first = std::uniform_int_distribution<unsigned>(1, kAddresses)(FRandom);
        const unsigned second = first == 1 ? 2 : 1;
        const serial::ChannelHealth before = FPort.Health(FChannel);
        const std::array<uint64_t, kAddresses + 1> inits = {0, FInits.Of(1), FInits.Of(2)};

        if (const sim::Error down = FSim.Disconnect(); down != sim::Error::None) {
            Problem(std::string("the simulator could not take the line down: ") +
                    std::string(sim::ErrorMessage(down)));
            throw LineAbort{};
        }
        if (power) {
            FSim.PowerCycle(first);
            ++FOutcome.PowerCycles;
        } else {
            ++FOutcome.Disconnects;
        }
        std::this_thread::sleep_for(
            Milliseconds(std::uniform_int_distribution<int>(100, 600)(FRandom)));
        if (const sim::Error up = FSim.Reconnect(); up != sim::Error::None) {
            Problem(std::string("the simulator could not bring the line back: ") +
                    std::string(sim::ErrorMessage(up)) + " (" + FSim.LastSystemError() + ")");
            throw LineAbort{};
        }
        const Clock::time_point back = Clock::now();

        // The first dispenser: its status read must get through, and it must have been
        // re-initialised by the port's init handler and, seeing link mode 2, by the read.
        uint64_t failedAfterReopen = 0;
        const Clock::time_point until = back + FBounds.RetryWindow();
        while (!StatusOnce(first)) {
            if (FPort.Health(FChannel).Reopenings > before.Reopenings) {
                ++failedAfterReopen;
            }
            if (Clock::now() > until) {
                ++FOutcome.GaveUp;
                Problem(
                    "no status read got through within the retry window after the line "
                    "came back");
                throw LineAbort{};
            }
            std::this_thread::sleep_for(20ms);
        }
        const auto recovery = std::chrono::duration_cast<Milliseconds>(Clock::now() - back);
        FOutcome.WorstRecovery = std::max(FOutcome.WorstRecovery, recovery);
        Retry(Op::ReadStatusRecord, [&] { StatusRead(second); });

        const serial::ChannelHealth after = FPort.Health(FChannel);
        const bool spoiled = after.InitFailures > before.InitFailures || failedAfterReopen > 0;
        const uint64_t firstInits = FInits.Of(first) - inits.at(first);
        const uint64_t secondInits = FInits.Of(second) - inits.at(second);
        if (after.Reopenings <= before.Reopenings) {
            ++FOutcome.ReinitMissing;
            Problem("the port did not reopen the line after it came back");
        } else if (spoiled) {
            ++FOutcome.ReinitSpoiled;
        } else if (firstInits >= 2 && secondInits >= 1) {
            ++FOutcome.ReinitChecked;
        } else {
            ++FOutcome.ReinitMissing;
            Problem("after the line came back dispenser " + std::to_string(first) + " got " +
                    std::to_string(firstInits) + " inits (2 wanted: init run, status read) and " +
                    std::to_string(second) + " got " + std::to_string(secondInits) +
                    " (1 wanted), with no init failure on the line");
        }
        FInOutage = false;
    }

    // ------------------------------------------------------------------ status
    void StatusRead(unsigned address) {
        TStatusRecord record{};
        FDriver.ReadStatusRecord(FChannel, address, 0, record);
        FLastState.at(address) = record.State;
        if (!ValidState(record.State) || record.Nozzle != (record.State & 7U) ||
            record.StateHigh != 0 || record.Zero != 0) {
            Problem("status record with state byte " + std::to_string(record.State) +
                    ", which is no state the driver defines");
        }
    }

    // One status read, then the delivery figures the driver holds checked against what the
    // dispenser reported. False when the read raised ESerialIO.
    bool StatusOnce(unsigned address) {
        if (!Attempt(Op::ReadStatusRecord, [&] { StatusRead(address); })) {
            return false;
        }
        Pump& pump = FPumps.at(address);
        if (pump.Active) {
            double money = -1;
            const double volume = FDriver.GetDelivery(FChannel, address, money);
            CheckFigure(pump, "GetDelivery", Hundredths(volume), Hundredths(money), false);
        }
        return true;
    }

    // A volume the host read must be one the dispenser put on the wire during this delivery
    // (a final one for what CloseDelivery hands over), and its money that volume's money at
    // the delivery's price. 0 and 0 is what StartDispenser leaves before the first figure.
    void CheckFigure(const Pump& pump, const char* what, int64_t volume, int64_t money,
                     bool final) {
        ++FOutcome.FiguresChecked;
        if (!final && volume == 0 && money == 0) {
            return;
        }
        const std::vector<sim::ReportedVolume> reported = FSim.ReportedVolumes(pump.Address);
        bool found = false;
        for (std::size_t i = pump.Window; i < reported.size() && !found; ++i) {
            found = reported[i].Volume == volume && (!final || reported[i].Final);
        }
        const std::string where = std::string(what) + " on dispenser " +
                                  std::to_string(pump.Address) + " (nozzle " +
                                  std::to_string(pump.Nozzle) + ")";
        if (!found) {
            const unsigned other = pump.Address == 1 ? 2 : 1;
            const std::vector<sim::ReportedVolume> elsewhere = FSim.ReportedVolumes(other);
            const bool theOther =
                std::any_of(elsewhere.begin(), elsewhere.end(),
                            [&](const sim::ReportedVolume& r) { return r.Volume == volume; });
            Wrong(where + ": volume " + std::to_string(volume) + " hundredths is no " +
                  (final ? "final " : "") + "figure the dispenser reported in this delivery" +
                  (theOther ? " (dispenser " + std::to_string(other) + " reported it)" : ""));
        }
        if (money != MoneyOf(pump.Price, volume)) {
            Wrong(where + ": money " + std::to_string(money) + " for volume " +
                  std::to_string(volume) + " at price " + std::to_string(pump.Price) +
                  ", which makes " + std::to_string(MoneyOf(pump.Price, volume)));
        }
    }

    // ------------------------------------------------------------------ deliveries
    void Cycle(uint64_t cycle) {
        for (unsigned address = 1; address <= kAddresses; ++address) {
            Prepare(FPumps.at(address), address, cycle);
        }
        for (bool running = true; running;) {
            running = false;
            for (unsigned address = 1; address <= kAddresses; ++address) {
                Pump& pump = FPumps.at(address);
                if (pump.Active) {
                    Follow(pump);
                    running = running || pump.Active;
                }
            }
        }
        if (cycle % 3 == 2) {
            for (unsigned address = 1; address <= kAddresses; ++address) {
                Totals(address, 1 + static_cast<unsigned>((cycle / 3 + address) % sim::kCounters));
            }
        }
    }

    void Preset(const Pump& pump, bool money, uint32_t value) {
        if (money) {
            Retry(Op::PresetMoney, [&] {
                FDriver.PresetMoney(FChannel, pump.Address, pump.Nozzle, 0, value / 100.0);
            });
        } else {
            Retry(Op::PresetVolume, [&] {
                FDriver.PresetVolume(FChannel, pump.Address, pump.Nozzle, 0, value / 100.0);
            });
        }
    }

    // Price, preset and authorisation; then the customer lifts the nozzle.
    void Prepare(Pump& pump, unsigned address, uint64_t cycle) {
        pump.Address = address;
        pump.Nozzle = 1 + static_cast<unsigned>((cycle * kAddresses + address) % sim::kNozzles);
        pump.Price = std::uniform_int_distribution<uint32_t>(100, 9999)(FRandom);
        FMoneyPreset.at(address) = (cycle + address) % 2 == 0;
        FPresetValue.at(address) =
            FMoneyPreset.at(address) ? std::uniform_int_distribution<uint32_t>(500, 30000)(FRandom)
                                     : std::uniform_int_distribution<uint32_t>(100, 3000)(FRandom);
        Retry(Op::SetPrice,
              [&] { FDriver.SetPrice(FChannel, address, pump.Nozzle, 0, 0, pump.Price / 100.0); });
        Preset(pump, FMoneyPreset.at(address), FPresetValue.at(address));
        pump.Window = FSim.ReportedVolumes(address).size();
        pump.DeliveriesBefore = FSim.Snapshot(address).value().Deliveries;
        // The nozzle is still hung up: a start repeated after a lost answer changes nothing.
        Retry(Op::StartDispenser, [&] {
            FDriver.StartDispenser(FChannel, address, static_cast<int32_t>(pump.Nozzle), 0);
        });
        if (const sim::Error lifted = FSim.LiftNozzle(address, pump.Nozzle);
            lifted != sim::Error::None) {
            Problem("the customer could not lift nozzle " + std::to_string(pump.Nozzle) + ": " +
                    std::string(sim::ErrorMessage(lifted)));
            throw LineAbort{};
        }
        pump.Active = true;
        pump.Deadline = Clock::now() + kDeliveryBound;
    }

    // One poll of a running delivery; closes it once the driver and the dispenser agree it
    // ended. A dispenser that lost its authorisation (power cycle, init) calls with the nozzle
    // up: the host presets and starts it again, once per call (not repeated blindly: a start
    // that did get through may have started a delivery that ends before a repeat).
    void Follow(Pump& pump) {
        if (Clock::now() > pump.Deadline) {
            ++FOutcome.Stuck;
            const std::optional<sim::DispenserSnapshot> seen = FSim.Snapshot(pump.Address);
            Problem("the delivery on dispenser " + std::to_string(pump.Address) +
                    " did not end within the delivery bound (dispenser " +
                    (seen ? sim::StateName(seen->State) : "unknown") + ", driver state " +
                    std::to_string(FLastState.at(pump.Address)) + ")");
            throw LineAbort{};
        }
        if (!StatusOnce(pump.Address)) {
            std::this_thread::sleep_for(20ms);
            return;
        }
        const uint8_t state = FLastState.at(pump.Address);
        const sim::DispenserSnapshot seen = FSim.Snapshot(pump.Address).value();
        if (state == stIdle && seen.State == sim::DispenserState::AwaitingConfirmation &&
            seen.Deliveries > pump.DeliveriesBefore) {
            Close(pump);
        } else if (Calling(state)) {
            ++FOutcome.Restarts;
            const bool money = FMoneyPreset.at(pump.Address);
            const uint32_t value = FPresetValue.at(pump.Address);
            const bool preset =
                money ? Attempt(Op::PresetMoney,
                                [&] {
                                    FDriver.PresetMoney(FChannel, pump.Address, pump.Nozzle, 0,
                                                        value / 100.0);
                                })
                      : Attempt(Op::PresetVolume, [&] {
                            FDriver.PresetVolume(FChannel, pump.Address, pump.Nozzle, 0,
                                                 value / 100.0);
                        });
            if (preset) {
                Attempt(Op::StartDispenser, [&] {
                    FDriver.StartDispenser(FChannel, pump.Address,
                                           static_cast<int32_t>(pump.Nozzle), 0);
                });
            }
        }
    }

    void Close(Pump& pump) {
        const sim::DispenserSnapshot seen = FSim.Snapshot(pump.Address).value();
        double volume = -1;
        double money = -1;
        Retry(Op::CloseDelivery,
              [&] { FDriver.CloseDelivery(FChannel, pump.Address, volume, money); });
        CheckFigure(pump, "CloseDelivery", Hundredths(volume), Hundredths(money), true);
        if (Hundredths(volume) != seen.Volume || Hundredths(money) != seen.Money ||
            seen.DeliveryPrice != pump.Price) {
            Wrong("CloseDelivery on dispenser " + std::to_string(pump.Address) + " handed over " +
                  std::to_string(Hundredths(volume)) + " / " + std::to_string(Hundredths(money)) +
                  " at price " + std::to_string(pump.Price) + "; the dispenser delivered " +
                  std::to_string(seen.Volume) + " / " + std::to_string(seen.Money) + " at price " +
                  std::to_string(seen.DeliveryPrice));
        }
        if (const sim::Error hung = FSim.HangUp(pump.Address); hung != sim::Error::None) {
            Problem("the customer could not hang up: " + std::string(sim::ErrorMessage(hung)));
            throw LineAbort{};
        }
        pump.Active = false;
        ++FOutcome.Deliveries;
    }

    // ------------------------------------------------------------------ totals
    void Totals(unsigned address, unsigned nozzle) {
        std::optional<int64_t> previous;
        unsigned agreeing = 0;
        for (unsigned read = 0; read < kTotalsReads; ++read) {
            double total = -1;
            double moneyTotal = -1;
            Retry(Op::ReadTotals,
                  [&] { FDriver.ReadTotals(FChannel, address, nozzle, total, moneyTotal, 0, 0); });
            const int64_t reading = std::llround(total);
            if (moneyTotal != 0.0) {
                Wrong("ReadTotals gave a money total of " + std::to_string(moneyTotal));
            }
            agreeing = previous == reading ? agreeing + 1 : 1;
            if (agreeing == kTotalsAgreeing) {
                ++FOutcome.TotalsAccepted;
                const uint32_t counter = FSim.Snapshot(address).value().Totalizers.at(nozzle - 1);
                if (reading != counter) {
                    Wrong("totalizer of nozzle " + std::to_string(nozzle) + " on dispenser " +
                          std::to_string(address) + ": read " + std::to_string(reading) +
                          " three times, the counter is " + std::to_string(counter));
                }
                return;
            }
            if (previous && agreeing == 1) {
                ++FOutcome.TotalsReread;
            }
            previous = reading;
        }
        ++FOutcome.GaveUp;
        Problem("no three totalizer readings in a row agreed in " + std::to_string(kTotalsReads) +
                " reads");
    }

    TDZ47& FDriver;
    serial::SerialPort& FPort;
    sim::Simulator& FSim;
    const InitCounter& FInits;
    uint32_t FChannel;
    Bounds FBounds;
    const Settings& FSettings;
    const std::atomic<bool>& FStop;
    std::mt19937_64 FRandom;
    LineOutcome FOutcome;
    std::array<Pump, kAddresses + 1> FPumps{};
    std::array<uint8_t, kAddresses + 1> FLastState{};
    std::array<bool, kAddresses + 1> FMoneyPreset{};
    std::array<uint32_t, kAddresses + 1> FPresetValue{};
    uint64_t FOperations = 0;
    bool FInOutage = false;
    std::atomic<int64_t> FInFlight{0};
    std::atomic<Op> FInFlightOp{Op::OpenChannel};
};

// ---------------------------------------------------------------------------------------
// The run

constexpr std::array<FaultKind, 8> kAnswerFaults = {
    FaultKind::NoAnswer, FaultKind::BadCrc, FaultKind::BadStart, FaultKind::BadEnd,
    FaultKind::Short,    FaultKind::Extra,  FaultKind::Split,    FaultKind::Late};

sim::Options LineOptions(const Settings& settings, uint32_t channel, bool echo,
                         InitCounter& inits) {
    sim::Options options;
    options.Addresses = {1, 2};
    options.FlowLitresPerMinute = 40.0;
    options.TimeScale = 120.0;  // 80 litres a second: the 999.99 l display limit in 12.5 s
    options.Faults.Seed = settings.Seed * 1000 + channel;
    options.Faults.LateDelay = 100ms;  // within the port's response timeout: taken late
    options.Faults.SplitGap = 10ms;
    options.Faults.DownTime = 300ms;
    const double rate = static_cast<double>(settings.FaultPermille) / 1000.0;
    if (echo) {
        options.Faults.Rates.at(static_cast<std::size_t>(FaultKind::Echo)) = 1.0;
    } else {
        for (const FaultKind kind : kAnswerFaults) {
            options.Faults.Rates.at(static_cast<std::size_t>(kind)) = rate;
        }
        options.Faults.Rates.at(static_cast<std::size_t>(FaultKind::Disconnect)) =
            static_cast<double>(settings.DisconnectPermille) / 1000.0;
    }
    options.OnEvent = [&inits](std::string_view text) { inits.OnEvent(text); };
    return options;
}

std::string Ms(Milliseconds value) { return std::to_string(value.count()) + " ms"; }

TEST(FaultSoak, NoisyLinesNeverHangTheHostNorReportFiguresTheDispensersDidNot) {
    Settings settings;
    try {
        settings = Settings::FromEnvironment();
    } catch (const std::invalid_argument& error) {
        FAIL() << error.what();
    }
    const uint32_t lines = settings.Lines;
    const uint32_t echoLine = lines >= 2 ? lines : 0;

    std::vector<std::unique_ptr<InitCounter>> inits;
    std::vector<std::unique_ptr<sim::Simulator>> simulators;
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        inits.push_back(std::make_unique<InitCounter>());
        simulators.push_back(std::make_unique<sim::Simulator>(
            LineOptions(settings, channel, channel == echoLine, *inits.back())));
        const sim::Error started = simulators.back()->Start();
        ASSERT_EQ(started, sim::Error::None)
            << sim::ErrorMessage(started) << " (" << simulators.back()->LastSystemError() << ")";
    }
    serial::SerialPort port;
    std::vector<Bounds> bounds;
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        serial::LineOptions line;
        line.Device = simulators[channel - 1]->DevicePath();
        line.Echo = channel == echoLine;
        port.AddLine(channel, line);
        bounds.push_back(ComputeBounds(line, settings.Margin));
    }
    const Library library;
    const std::unique_ptr<TDZ47, DriverRelease> driver(library.Factory()(0, 0, &port));
    ASSERT_NE(driver, nullptr);

    std::cout << "soak: " << lines << " lines (line " << echoLine << " echoes; 0: none), at least "
              << settings.Seconds.count() << " s and " << settings.Exchanges << " exchanges, seed "
              << settings.Seed << ", answer faults " << settings.FaultPermille
              << " permille each, disconnects " << settings.DisconnectPermille
              << " permille, power cycles " << settings.PowerPermille << " permille\n"
              << "soak: bounds: one try " << Ms(bounds[0].Try) << " (echo line "
              << Ms(bounds.back().Try) << "), one exchange " << Ms(bounds[0].Exchange)
              << ", margin " << Ms(settings.Margin) << "; ReadStatusRecord "
              << Ms(bounds[0].For(Op::ReadStatusRecord)) << ", ReadTotals "
              << Ms(bounds[0].For(Op::ReadTotals)) << ", retry window "
              << Ms(bounds[0].RetryWindow()) << std::endl;

    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Host>> hosts;
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        hosts.push_back(std::make_unique<Host>(*driver, port, *simulators[channel - 1],
                                               *inits[channel - 1], channel, bounds[channel - 1],
                                               settings, stop));
    }
    std::vector<LineOutcome> outcomes(lines);
    std::atomic<uint32_t> finished{0};
    std::vector<std::thread> threads;
    const Clock::time_point begin = Clock::now();
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        threads.emplace_back([&, channel] {
            outcomes[channel - 1] = hosts[channel - 1]->Run();
            finished.fetch_add(1);
        });
    }

    // Until both the time and the exchanges are reached (or the hard limit). A call that
    // never returns would keep the threads from ending: the watchdog says which and aborts.
    const auto exchanges = [&] {
        uint64_t sum = 0;
        for (uint32_t channel = 1; channel <= lines; ++channel) {
            sum += port.Health(channel).Exchanges;
        }
        return sum;
    };
    bool stopped = false;
    while (finished.load() < lines) {
        std::this_thread::sleep_for(100ms);
        const Clock::duration elapsed = Clock::now() - begin;
        if (!stopped && ((elapsed >= settings.Seconds && exchanges() >= settings.Exchanges) ||
                         elapsed >= settings.MaxSeconds)) {
            stop.store(true);
            stopped = true;
        }
        for (uint32_t channel = 1; channel <= lines; ++channel) {
            const int64_t since = hosts[channel - 1]->InFlightSince();
            if (since == 0) {
                continue;
            }
            const Clock::duration flight = Clock::now() - Clock::time_point(Clock::duration(since));
            const Op op = hosts[channel - 1]->InFlightOp();
            if (flight > bounds[channel - 1].For(op) + 60s) {
                std::cerr << "soak: HANG: " << Name(op) << " on channel " << channel
                          << " has not returned after "
                          << std::chrono::duration_cast<Milliseconds>(flight).count()
                          << " ms (bound " << Ms(bounds[channel - 1].For(op)) << ")" << std::endl;
                std::abort();
            }
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    // The one summary.
    LineOutcome total;
    std::array<uint64_t, sim::kFaultKinds> faults{};
    uint64_t faultDisconnects = 0;
    serial::ChannelHealth health;
    double worstRatio = 0;
    std::string worst = "none";
    uint32_t lineWithoutDelivery = 0;
    for (uint32_t channel = 1; channel <= lines; ++channel) {
        const LineOutcome& o = outcomes[channel - 1];
        const serial::ChannelHealth h = port.Health(channel);
        const sim::LineStats stats = simulators[channel - 1]->Stats();
        for (std::size_t kind = 0; kind < sim::kFaultKinds; ++kind) {
            faults.at(kind) += stats.Faults.at(kind);
        }
        faultDisconnects += stats.Faults.at(static_cast<std::size_t>(FaultKind::Disconnect));
        health.Exchanges += h.Exchanges;
        health.Retries += h.Retries;
        health.RecoveredByRetry += h.RecoveredByRetry;
        health.Reopenings += h.Reopenings;
        health.InitFailures += h.InitFailures;
        health.EchoesDropped += h.EchoesDropped;
        total.Deliveries += o.Deliveries;
        total.FiguresChecked += o.FiguresChecked;
        total.TotalsAccepted += o.TotalsAccepted;
        total.TotalsReread += o.TotalsReread;
        total.PowerCycles += o.PowerCycles;
        total.Disconnects += o.Disconnects;
        total.Restarts += o.Restarts;
        for (std::size_t op = 0; op < kOps; ++op) {
            total.Failures.at(op) += o.Failures.at(op);
        }
        total.WrongFigures += o.WrongFigures;
        total.Hangs += o.Hangs;
        total.Unexpected += o.Unexpected;
        total.GaveUp += o.GaveUp;
        total.Stuck += o.Stuck;
        total.ReinitChecked += o.ReinitChecked;
        total.ReinitSpoiled += o.ReinitSpoiled;
        total.ReinitMissing += o.ReinitMissing;
        total.LinkModeTwoSeen += o.LinkModeTwoSeen;
        total.WorstRecovery = std::max(total.WorstRecovery, o.WorstRecovery);
        if (o.WorstRatio > worstRatio) {
            worstRatio = o.WorstRatio;
            const Milliseconds bound = bounds[channel - 1].For(o.WorstOp);
            worst = std::string(Name(o.WorstOp)) + " " + Ms(o.WorstTime) + " of its " + Ms(bound) +
                    " bound (" + std::to_string(std::lround(o.WorstRatio * 100)) + " %), channel " +
                    std::to_string(channel);
        }
        if (o.Deliveries == 0) {
            lineWithoutDelivery = channel;
        }
        total.Problems.insert(total.Problems.end(), o.Problems.begin(), o.Problems.end());
    }
    uint64_t injected = 0;
    std::ostringstream byKind;
    for (std::size_t kind = 0; kind < sim::kFaultKinds; ++kind) {
        injected += faults.at(kind);
        byKind << (kind == 0 ? "" : ", ") << sim::FaultName(static_cast<FaultKind>(kind)) << ' '
               << faults.at(kind);
    }
    uint64_t failures = 0;
    std::ostringstream byOp;
    for (std::size_t op = 0; op < kOps; ++op) {
        failures += total.Failures.at(op);
        if (total.Failures.at(op) > 0) {
            byOp << (byOp.tellp() == 0 ? "" : ", ") << kOpNames.at(op) << ' '
                 << total.Failures.at(op);
        }
    }
    std::ostringstream summary;
    summary << std::fixed << std::setprecision(1);
    summary << "==== soak summary: " << lines << " lines, " << seconds << " s, seed "
            << settings.Seed << " ====\n"
            << "exchanges          " << health.Exchanges << " (at least " << settings.Exchanges
            << "), " << health.Retries << " retries, " << health.RecoveredByRetry
            << " recovered by retry\n"
            << "faults injected    " << injected << ": " << byKind.str() << "\n"
            << "echoes dropped     " << health.EchoesDropped << "\n"
            << "power cycles       " << total.PowerCycles << ", host disconnects "
            << total.Disconnects << ", disconnect faults " << faultDisconnects << "; reopenings "
            << health.Reopenings << ", init runs failed " << health.InitFailures << "\n"
            << "re-initialised     " << total.ReinitChecked
            << " outages (init run, and the status read's init on link mode 2), "
            << total.ReinitSpoiled << " spoiled by a line fault, " << total.ReinitMissing
            << " missing; link mode 2 left after " << total.LinkModeTwoSeen << " operations\n"
            << "failures reported  " << failures << " ESerialIO"
            << (failures > 0 ? " (" + byOp.str() + ")" : "") << "\n"
            << "deliveries         " << total.Deliveries << " (" << total.Restarts
            << " authorisations given again), figures checked " << total.FiguresChecked << "\n"
            << "totals reads       " << total.TotalsAccepted << " accepted, " << total.TotalsReread
            << " re-read\n"
            << "wrong figures      " << total.WrongFigures << "\n"
            << "hangs              " << total.Hangs << "; worst operation " << worst << "\n"
            << "worst recovery     " << Ms(total.WorstRecovery) << " of the "
            << Ms(bounds[0].RetryWindow()) << " retry window\n"
            << "other exceptions   " << total.Unexpected << ", gave up " << total.GaveUp
            << ", stuck deliveries " << total.Stuck << "\n";
    for (const std::string& problem : total.Problems) {
        summary << "problem: " << problem << "\n";
    }
    std::cout << summary.str() << std::flush;

    EXPECT_EQ(total.WrongFigures, 0U);
    EXPECT_EQ(total.Hangs, 0U);
    EXPECT_GE(health.Exchanges, settings.Exchanges)
        << "the run reached SOAK_MAX_SECONDS before its exchanges";
    EXPECT_EQ(total.Unexpected, 0U);
    EXPECT_EQ(total.GaveUp, 0U);
    EXPECT_EQ(total.Stuck, 0U);
    EXPECT_EQ(total.ReinitMissing, 0U);
    EXPECT_EQ(lineWithoutDelivery, 0U) << "a line completed no delivery";
    EXPECT_GT(total.PowerCycles, 0U);
    EXPECT_GT(total.ReinitChecked, 0U) << "no outage was seen re-initialised";
    if (settings.FaultPermille > 0 && lines >= 2) {
        for (const FaultKind kind : kAnswerFaults) {
            EXPECT_GT(faults.at(static_cast<std::size_t>(kind)), 0U)
                << "no " << sim::FaultName(kind) << " fault was injected";
        }
    }
    if (echoLine != 0) {
        EXPECT_GT(health.EchoesDropped, 0U) << "the echoing line dropped no echo";
    }
}

}  // namespace
}  // namespace trivex::reliability
