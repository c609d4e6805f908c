// The fault soak's host of one line: it runs deliveries on both dispensers of its line at
// once through the shared driver object, reads each delivery nozzle's totalizer before its
// first delivery and after each one, meets the outages the soak deals it, and checks every
// figure against what the simulated dispensers did and put on the wire.
//
// Wrong figures fall into two columns:
//  - let through: a figure the port and the driver should never have handed over (a volume
//    the dispenser did not put on the wire in this delivery, money that is not the volume's
//    at the delivery's price, a delivery closed on a figure other than the final one although
//    the dispenser's final report arrived whole, an accepted totalizer reading that is not the
//    counter);
//  - lost with the report: a delivery closed on an earlier figure (or on the 0 it started
//    from) because the dispenser's one final 0xE0 answer was spoiled on the wire (no driver can get
//    it right: the 0xF0 answers that follow carry no figure the driver takes). The host must notice
//    these: the totalizer reading after the delivery disagrees with the previous reading plus the
//    volume it was handed. Each is counted detected or undetected.
// A reading that loses or repeats a half is noticed the same way, by readings that disagree:
// the host reads until kTotalsAgreeing readings in a row agree.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "serial/serial_port.h"
#include "simulator/simulator.h"
#include "tests/reliability/soak_settings.h"
#include "trivex/trivex.h"

namespace trivex::reliability {

inline constexpr unsigned kTotalsReads = 12;    // reads before the host gives up on agreeing
inline constexpr unsigned kTotalsAgreeing = 3;  // equal readings in a row the host accepts
inline constexpr std::size_t kKeptProblems = 8;

// The dlopen'ed driver library and its factory.
class Library {
public:
    // Raises std::runtime_error when the library cannot be loaded.
    Library();
    ~Library();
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

// The inits each dispenser of a line received, counted from the simulator's events. The
// simulator delivers an event before it sends the answer that goes with it.
struct InitCounter {
    std::array<std::atomic<uint64_t>, kAddresses + 1> Inits{};

    void OnEvent(std::string_view text);
    [[nodiscard]] uint64_t Of(unsigned address) const { return Inits.at(address).load(); }
};

struct LineOutcome {
    uint64_t Deliveries = 0;
    uint64_t FiguresChecked = 0;
    uint64_t TotalsAccepted = 0;
    uint64_t TotalsReread = 0;    // readings that disagreed with the one before
    uint64_t TotalsMismatch = 0;  // accepted readings that disagree with the delivered volume
    uint64_t PowerCycles = 0;
    uint64_t Disconnects = 0;  // made by the host, power cycles apart
    uint64_t Restarts = 0;     // authorisations the dispenser lost and the host gave again
    std::array<uint64_t, kOps> Failures{};  // ESerialIO per operation
    uint64_t LetThrough = 0;                // wrong figures the port and driver let through
    uint64_t LostReports = 0;   // deliveries closed wrong after their final report was lost
    uint64_t LostDetected = 0;  // ... that the totalizer check flagged
    // ... of which the report did reach the port whole, but as the answer to the status
    // read that took the line's comeback report (link mode 2), which the driver does not
    // decode (it re-initialises the dispenser instead), and the report given again after
    // that init was spoiled
    uint64_t LostAtComeback = 0;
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

    // Adds another line's outcome (the worst figures are the worse of the two).
    void Add(const LineOutcome& other);
};

class Host {
public:
    Host(TDZ47& driver, serial::SerialPort& port, sim::Simulator& simulator,
         const InitCounter& inits, uint32_t channel, const Bounds& bounds, const Settings& settings,
         const std::atomic<bool>& stop);

    // The start of the operation in flight (Clock ticks), 0 between operations; and its op.
    [[nodiscard]] int64_t InFlightSince() const { return FInFlight.load(); }
    [[nodiscard]] Op InFlightOp() const { return FInFlightOp.load(); }

    // Runs deliveries until stop is set, then reads every counter a delivery since its last
    // reading went to, so that no lost figure escapes the check.
    LineOutcome Run();

private:
    struct Pump {
        unsigned Address = 0;
        unsigned Nozzle = 0;
        uint32_t Price = 0;  // hundredths
        bool Active = false;
        std::size_t Window = 0;  // reported volumes before this delivery
        unsigned DeliveriesBefore = 0;
        Clock::time_point Deadline;
        // A status read of this delivery re-initialised the dispenser: its poll came back at
        // link mode 2 (the line had come back) and its answer was not decoded.
        bool ComebackRead = false;
    };
    // What the host knows of one counter: the last accepted reading, the volumes it was
    // handed since, and whether those deliveries were lost reports.
    struct Counter {
        std::optional<int64_t> Reading;
        int64_t Since = 0;
        uint64_t LostSince = 0;  // deliveries closed wrong after a lost report, since Reading
    };

    void Problem(const std::string& what);
    // A line of the trace, when SOAK_TRACE names this line.
    void Note(const std::string& what) const;
    void Wrong(const std::string& what);

    template <typename F>
    bool Attempt(Op op, F&& call);
    template <typename F>
    void Retry(Op op, F&& call);
    void Timed(Op op, Clock::duration took);
    bool Dice(uint64_t permille);
    void Open();

    void MaybeOutage();
    void Outage(bool power);

    void StatusRead(unsigned address);
    bool StatusOnce(unsigned address);
    void CheckFigure(const Pump& pump, const char* what, int64_t volume, int64_t money);

    void Cycle(uint64_t cycle);
    void Preset(const Pump& pump, bool money, uint32_t value);
    void Prepare(Pump& pump, unsigned address, uint64_t cycle);
    void Follow(Pump& pump);
    void Restart(const Pump& pump);
    void Close(Pump& pump);
    // Judges what CloseDelivery handed over; true when it was a lost report.
    bool JudgeClose(const Pump& pump, const sim::DispenserSnapshot& seen, int64_t volume,
                    int64_t money);

    // Reads the counter until readings agree and checks it against the volumes handed over
    // since the last reading.
    void Totals(unsigned address, unsigned nozzle);
    void CheckCounter(unsigned address, unsigned nozzle, int64_t reading);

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
    std::array<std::array<Counter, kCounted + 1>, kAddresses + 1> FCounters{};
    uint64_t FOperations = 0;
    bool FInOutage = false;
    std::atomic<int64_t> FInFlight{0};
    std::atomic<Op> FInFlightOp{Op::OpenChannel};
};

}  // namespace trivex::reliability
