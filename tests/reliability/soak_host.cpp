#include "tests/reliability/soak_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>

namespace trivex::reliability {
namespace {

constexpr int64_t kCounterModulus = 100'000'000;

int64_t Hundredths(double value) { return std::llround(value * 100.0); }

int64_t MoneyOf(int64_t price, int64_t volume) { return (price * volume + 50) / 100; }

bool ValidState(uint8_t state) {
    return state == stIdle || (state >= 0xD8 && state <= 0xDF) || (state >= 0xE1 && state <= 0xE5);
}

bool Calling(uint8_t state) { return state >= 0xE1 && state <= 0xE5; }

}  // namespace

Library::Library() : FHandle(dlopen(TRIVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
    if (FHandle == nullptr) {
        throw std::runtime_error(std::string("cannot load " TRIVEX_LIBRARY ": ") + dlerror());
    }
    FFactory = reinterpret_cast<TGetDZ47>(dlsym(FHandle, "GetDZ47"));
    if (FFactory == nullptr) {
        dlclose(FHandle);
        throw std::runtime_error(TRIVEX_LIBRARY " exports no GetDZ47; rebuild the Trivex target");
    }
}

Library::~Library() { dlclose(FHandle); }

void InitCounter::OnEvent(std::string_view text) {
    for (unsigned address = 1; address <= kAddresses; ++address) {
        if (text == "dispenser " + std::to_string(address) + ": init") {
            Inits.at(address).fetch_add(1);
        }
    }
}

void LineOutcome::Add(const LineOutcome& o) {
    Deliveries += o.Deliveries;
    FiguresChecked += o.FiguresChecked;
    TotalsAccepted += o.TotalsAccepted;
    TotalsReread += o.TotalsReread;
    TotalsMismatch += o.TotalsMismatch;
    PowerCycles += o.PowerCycles;
    Disconnects += o.Disconnects;
    Restarts += o.Restarts;
    for (std::size_t op = 0; op < kOps; ++op) {
        Failures.at(op) += o.Failures.at(op);
    }
    LetThrough += o.LetThrough;
    LostReports += o.LostReports;
    LostDetected += o.LostDetected;
    LostAtComeback += o.LostAtComeback;
    Hangs += o.Hangs;
    Unexpected += o.Unexpected;
    GaveUp += o.GaveUp;
    Stuck += o.Stuck;
    ReinitChecked += o.ReinitChecked;
    ReinitSpoiled += o.ReinitSpoiled;
    ReinitMissing += o.ReinitMissing;
    LinkModeTwoSeen += o.LinkModeTwoSeen;
    WorstRecovery = std::max(WorstRecovery, o.WorstRecovery);
    if (o.WorstRatio > WorstRatio) {
        WorstRatio = o.WorstRatio;
        WorstTime = o.WorstTime;
        WorstOp = o.WorstOp;
    }
    Problems.insert(Problems.end(), o.Problems.begin(), o.Problems.end());
}

// Thrown inside a host to end its line after a broken expectation it cannot go on from.
struct LineAbort {};

Host::Host(TDZ47& driver, serial::SerialPort& port, sim::Simulator& simulator,
           const InitCounter& inits, uint32_t channel, const Bounds& bounds,
           const Settings& settings, const std::atomic<bool>& stop)
    : FDriver(driver),
      FPort(port),
      FSim(simulator),
      FInits(inits),
      FChannel(channel),
      FBounds(bounds),
      FSettings(settings),
      FStop(stop),
      FRandom(settings.Seed * 7919 + channel) {}

LineOutcome Host::Run() {
    try {
        Open();
        for (uint64_t cycle = 0; !FStop.load(); ++cycle) {
            Cycle(cycle);
        }
        for (unsigned address = 1; address <= kAddresses; ++address) {
            for (unsigned nozzle = 1; nozzle <= kCounted; ++nozzle) {
                const Counter& counter = FCounters.at(address).at(nozzle);
                if (counter.Reading && counter.Since != 0) {
                    Totals(address, nozzle);
                }
            }
        }
    } catch (const LineAbort&) {
        Problem("line stopped after the problem above");
    }
    return FOutcome;
}

void Host::Note(const std::string& what) const {
    if (FSettings.Trace == FChannel) {
        Trace("host: " + what);
    }
}

void Host::Problem(const std::string& what) {
    Note("problem: " + what);
    if (FOutcome.Problems.size() < kKeptProblems) {
        FOutcome.Problems.push_back("channel " + std::to_string(FChannel) + ": " + what);
    }
}

void Host::Wrong(const std::string& what) {
    ++FOutcome.LetThrough;
    Problem("wrong figure let through: " + what);
}

// One call of an operation: true when it returned, false when it raised ESerialIO. Any
// other exception is a broken contract and ends the line. Before it, the line may meet an
// outage at the set rates.
template <typename F>
bool Host::Attempt(Op op, F&& call) {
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
    Note(std::string(Name(op)) + (through ? " returned" : " raised ESerialIO"));
    Timed(op, Clock::now() - begin);
    if (FDriver.GetLinkMode(FChannel) == 2) {
        ++FOutcome.LinkModeTwoSeen;
    }
    return through;
}

void Host::Timed(Op op, Clock::duration took) {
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
void Host::Retry(Op op, F&& call) {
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

bool Host::Dice(uint64_t permille) {
    return permille > 0 && std::uniform_int_distribution<uint64_t>(0, 999)(FRandom) < permille;
}

void Host::Open() {
    Retry(Op::OpenChannel, [&] { FDriver.OpenChannel(FChannel); });
}

// ------------------------------------------------------------------ outages

void Host::MaybeOutage() {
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
void Host::Outage(bool power) {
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
            Problem("no status read got through within the retry window after the line came back");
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

void Host::StatusRead(unsigned address) {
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
bool Host::StatusOnce(unsigned address) {
    // A read that finds link mode 2 after its poll initialises the dispenser (so does the
    // port's init handler when the line comes back during the read, and then the poll gets
    // link mode 2): the simulator sees an init of it before the read returns.
    const uint64_t inits = FInits.Of(address);
    if (!Attempt(Op::ReadStatusRecord, [&] { StatusRead(address); })) {
        return false;
    }
    Pump& pump = FPumps.at(address);
    if (pump.Active && FInits.Of(address) > inits) {
        pump.ComebackRead = true;
    }
    if (pump.Active) {
        double money = -1;
        const double volume = FDriver.GetDelivery(FChannel, address, money);
        CheckFigure(pump, "GetDelivery", Hundredths(volume), Hundredths(money));
    }
    return true;
}

// A volume the host read must be one the dispenser put on the wire during this delivery, and
// its money that volume's money at the delivery's price. 0 and 0 is what StartDispenser
// leaves before the first figure.
void Host::CheckFigure(const Pump& pump, const char* what, int64_t volume, int64_t money) {
    ++FOutcome.FiguresChecked;
    if (volume == 0 && money == 0) {
        return;
    }
    const std::vector<sim::ReportedVolume> reported = FSim.ReportedVolumes(pump.Address);
    const bool found =
        std::any_of(reported.begin() + static_cast<std::ptrdiff_t>(pump.Window), reported.end(),
                    [&](const sim::ReportedVolume& r) { return r.Volume == volume; });
    const std::string where = std::string(what) + " on dispenser " + std::to_string(pump.Address) +
                              " (nozzle " + std::to_string(pump.Nozzle) + ")";
    if (!found) {
        const unsigned other = pump.Address == 1 ? 2 : 1;
        const std::vector<sim::ReportedVolume> elsewhere = FSim.ReportedVolumes(other);
        const bool theOther =
            std::any_of(elsewhere.begin(), elsewhere.end(),
                        [&](const sim::ReportedVolume& r) { return r.Volume == volume; });
        Wrong(where + ": volume " + std::to_string(volume) +
              " hundredths is no figure the dispenser reported in this delivery" +
              (theOther ? " (dispenser " + std::to_string(other) + " reported it)" : ""));
    }
    if (money != MoneyOf(pump.Price, volume)) {
        Wrong(where + ": money " + std::to_string(money) + " for volume " + std::to_string(volume) +
              " at price " + std::to_string(pump.Price) + ", which makes " +
              std::to_string(MoneyOf(pump.Price, volume)));
    }
}

// ------------------------------------------------------------------ deliveries

void Host::Cycle(uint64_t cycle) {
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
    // Each delivery's counter, read after it: the reading must have grown by the volume.
    for (unsigned address = 1; address <= kAddresses; ++address) {
        Totals(address, FPumps.at(address).Nozzle);
    }
}

void Host::Preset(const Pump& pump, bool money, uint32_t value) {
    if (money) {
        Retry(Op::PresetMoney,
              [&] { FDriver.PresetMoney(FChannel, pump.Address, pump.Nozzle, 0, value / 100.0); });
    } else {
        Retry(Op::PresetVolume,
              [&] { FDriver.PresetVolume(FChannel, pump.Address, pump.Nozzle, 0, value / 100.0); });
    }
}

// The counter's first reading, price, preset and authorisation; then the customer lifts the
// nozzle. Only nozzles with a counter deliver: a figure lost on the nozzle without one could
// not be noticed by any host.
void Host::Prepare(Pump& pump, unsigned address, uint64_t cycle) {
    pump.Address = address;
    pump.Nozzle = 1 + static_cast<unsigned>((cycle + address) % kCounted);
    if (!FCounters.at(address).at(pump.Nozzle).Reading) {
        Totals(address, pump.Nozzle);
    }
    pump.Price = std::uniform_int_distribution<uint32_t>(100, 9999)(FRandom);
    FMoneyPreset.at(address) = (cycle + address) % 2 == 0;
    FPresetValue.at(address) = FMoneyPreset.at(address)
                                   ? std::uniform_int_distribution<uint32_t>(500, 30000)(FRandom)
                                   : std::uniform_int_distribution<uint32_t>(100, 3000)(FRandom);
    Retry(Op::SetPrice,
          [&] { FDriver.SetPrice(FChannel, address, pump.Nozzle, 0, 0, pump.Price / 100.0); });
    Preset(pump, FMoneyPreset.at(address), FPresetValue.at(address));
    pump.Window = FSim.ReportedVolumes(address).size();
    pump.DeliveriesBefore = FSim.Snapshot(address).value().Deliveries;
    // The nozzle is still hung up: a start repeated after a lost answer changes nothing.
    Retry(Op::StartDispenser,
          [&] { FDriver.StartDispenser(FChannel, address, static_cast<int32_t>(pump.Nozzle), 0); });
    if (const sim::Error lifted = FSim.LiftNozzle(address, pump.Nozzle);
        lifted != sim::Error::None) {
        Problem("the customer could not lift nozzle " + std::to_string(pump.Nozzle) + ": " +
                std::string(sim::ErrorMessage(lifted)));
        throw LineAbort{};
    }
    pump.Active = true;
    pump.ComebackRead = false;
    pump.Deadline = Clock::now() + kDeliveryBound;
}

// One poll of a running delivery; closes it once the driver and the dispenser agree it
// ended. A dispenser that lost its authorisation (power cycle, init) calls with the nozzle
// up: the host presets and starts it again, once per call (not repeated blindly: a start
// that did get through may have started a delivery that ends before a repeat).
void Host::Follow(Pump& pump) {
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
        Restart(pump);
    }
}

void Host::Restart(const Pump& pump) {
    ++FOutcome.Restarts;
    const bool money = FMoneyPreset.at(pump.Address);
    const double value = FPresetValue.at(pump.Address) / 100.0;
    const bool preset =
        money ? Attempt(Op::PresetMoney,
                        [&] { FDriver.PresetMoney(FChannel, pump.Address, pump.Nozzle, 0, value); })
              : Attempt(Op::PresetVolume, [&] {
                    FDriver.PresetVolume(FChannel, pump.Address, pump.Nozzle, 0, value);
                });
    if (preset) {
        Attempt(Op::StartDispenser, [&] {
            FDriver.StartDispenser(FChannel, pump.Address, static_cast<int32_t>(pump.Nozzle), 0);
        });
    }
}

void Host::Close(Pump& pump) {
    const sim::DispenserSnapshot seen = FSim.Snapshot(pump.Address).value();
    double volume = -1;
    double money = -1;
    Retry(Op::CloseDelivery, [&] { FDriver.CloseDelivery(FChannel, pump.Address, volume, money); });
    Note("CloseDelivery on dispenser " + std::to_string(pump.Address) + " handed over " +
         std::to_string(Hundredths(volume)) + " / " + std::to_string(Hundredths(money)));
    const bool lost = JudgeClose(pump, seen, Hundredths(volume), Hundredths(money));
    Counter& counter = FCounters.at(pump.Address).at(pump.Nozzle);
    counter.Since += Hundredths(volume);
    counter.LostSince += lost ? 1 : 0;
    if (const sim::Error hung = FSim.HangUp(pump.Address); hung != sim::Error::None) {
        Problem("the customer could not hang up: " + std::string(sim::ErrorMessage(hung)));
        throw LineAbort{};
    }
    pump.Active = false;
    ++FOutcome.Deliveries;
}

bool Host::JudgeClose(const Pump& pump, const sim::DispenserSnapshot& seen, int64_t volume,
                      int64_t money) {
    ++FOutcome.FiguresChecked;
    if (volume == seen.Volume && money == seen.Money && seen.DeliveryPrice == pump.Price) {
        return false;
    }
    const std::string handed =
        "CloseDelivery on dispenser " + std::to_string(pump.Address) + " handed over " +
        std::to_string(volume) + " / " + std::to_string(money) + " at price " +
        std::to_string(pump.Price) + "; the dispenser delivered " + std::to_string(seen.Volume) +
        " / " + std::to_string(seen.Money) + " at price " + std::to_string(seen.DeliveryPrice);
    // Lost with the report: an earlier figure of this delivery (or the 0 that StartDispenser
    // left), with its money, while the dispenser's one final report was spoiled on the wire,
    // or reached the port only as the answer to a poll at link mode 2, which the driver does
    // not decode (the init that follows gives the report once more, and a fault may spoil
    // that one: the simulator counts the report whole, as one of its copies was).
    const std::vector<sim::ReportedVolume> reported = FSim.ReportedVolumes(pump.Address);
    bool earlier = volume == 0;
    bool finalSpoiled = false;
    for (std::size_t i = pump.Window; i < reported.size(); ++i) {
        earlier = earlier || (!reported[i].Final && reported[i].Volume == volume);
        if (reported[i].Final && reported[i].Volume == seen.Volume) {
            finalSpoiled = reported[i].Spoiled;
        }
    }
    if (earlier && (finalSpoiled || pump.ComebackRead) && money == MoneyOf(pump.Price, volume) &&
        seen.DeliveryPrice == pump.Price) {
        ++FOutcome.LostReports;
        FOutcome.LostAtComeback += finalSpoiled ? 0 : 1;
        return true;
    }
    Wrong(handed);
    return false;
}

// ------------------------------------------------------------------ totals

void Host::Totals(unsigned address, unsigned nozzle) {
    std::optional<int64_t> previous;
    unsigned agreeing = 0;
    for (unsigned read = 0; read < kTotalsReads; ++read) {
        double total = -1;
        double moneyTotal = -1;
        Retry(Op::ReadTotals,
              [&] { FDriver.ReadTotals(FChannel, address, nozzle, total, moneyTotal, 0, 0); });
        const int64_t reading = std::llround(total);
        Note("ReadTotals of nozzle " + std::to_string(nozzle) + " on dispenser " +
             std::to_string(address) + " read " + std::to_string(reading));
        if (moneyTotal != 0.0) {
            Wrong("ReadTotals gave a money total of " + std::to_string(moneyTotal));
        }
        agreeing = previous == reading ? agreeing + 1 : 1;
        if (agreeing == kTotalsAgreeing) {
            CheckCounter(address, nozzle, reading);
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

void Host::CheckCounter(unsigned address, unsigned nozzle, int64_t reading) {
    ++FOutcome.TotalsAccepted;
    const uint32_t actual = FSim.Snapshot(address).value().Totalizers.at(nozzle - 1);
    if (reading != actual) {
        Wrong("totalizer of nozzle " + std::to_string(nozzle) + " on dispenser " +
              std::to_string(address) + ": read " + std::to_string(reading) +
              " three times, the counter is " + std::to_string(actual));
    }
    Counter& counter = FCounters.at(address).at(nozzle);
    if (counter.Reading) {
        const int64_t expected = (*counter.Reading + counter.Since) % kCounterModulus;
        if (reading != expected) {
            // The host notices: the counter grew by other than the volumes it was handed.
            ++FOutcome.TotalsMismatch;
            FOutcome.LostDetected += counter.LostSince;
        }
    }
    counter.Reading = reading;
    counter.Since = 0;
    counter.LostSince = 0;
}

}  // namespace trivex::reliability
