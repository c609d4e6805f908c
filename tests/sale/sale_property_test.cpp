// Property: whatever the line does (answers lost, repeated, late or garbled, other
// dispensers' frames, acknowledgements in any place, the host restarting at any step, the
// counter restarting), a sale read through the line reader ends with the volume a small
// reference dispenser delivered, or flagged; never with a figure it did not deliver
// unflagged. The traffic is real frames through a real LineReader; the dispenser is a model
// of a few lines, after the simulator's description.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "sale/line_reader.h"
#include "sale/sale.h"

namespace trivex::sale {
namespace {

using namespace std::chrono_literals;
using Bytes = testing::Bytes;
namespace p = protocol;

constexpr unsigned kAddress = 1;
constexpr unsigned kNozzle = 1;
constexpr int64_t kCounterModulus = 100'000'000;

// What can happen between two steps of the host.
enum class Op : uint8_t {
    Poll,          // a clean poll
    PollLost,      // the poll's answer never comes (the port gives up)
    PollGarbled,   // the answer comes spoiled
    PollForeign,   // another dispenser's frame ahead of the answer (refused by the port)
    PollCopy,      // a copy of the previous answer ahead of it, set aside by the port
    PollRepeat,    // a copy of the previous answer taken for the answer (the real one lost)
    PollLateAck,   // the last command's repeat taken for the answer
    PollLate,      // the answer comes after the port gave up: stale input before the next request
    Flow,          // fuel flows
    Lift,          // the customer lifts the nozzle
    HangUp,        // ... hangs it up
    Later,         // time passes
    Restart,       // the host restarts: its reader and driver start afresh
    CounterReset,  // the dispenser's counter restarts from a small value
    LineLost,      // the host sees the line go down
    Init,          // the host initialises the dispenser
    PowerLoss,     // the dispenser loses power and, with it, an unconfirmed report
};

std::string Name(Op op) {
    static constexpr std::array<const char*, 17> kNames{
        "poll",    "lost",    "garbled",  "foreign", "copy",     "repeat",
        "lateack", "late",    "flow",     "lift",    "hangup",   "later",
        "restart", "counter", "linelost", "init",    "powerloss"};
    return kNames[static_cast<std::size_t>(op)];
}

struct Scenario {
    bool Money = false;
    int64_t Preset = 0;   // hundredths of a litre or money
    bool Calling = true;  // the nozzle is up at the authorisation (else prepay)
    int64_t Counter = 0;
    bool CounterReadable = true;               // the totals request gets its answers
    std::vector<std::pair<Op, unsigned>> Ops;  // each with a small random amount
};

// Shown with a counter-example, to be kept as a table row.
void showValue(const Scenario& scenario, std::ostream& out) {
    out << (scenario.Money ? "money " : "volume ") << scenario.Preset
        << (scenario.Calling ? ", calling" : ", prepay") << ", counter " << scenario.Counter
        << (scenario.CounterReadable ? "" : " (unreadable)") << ":";
    for (const auto& [op, amount] : scenario.Ops) {
        out << " " << Name(op) << " " << amount;
    }
}

// The dispenser, after the simulator's model.
struct Dispenser {
    enum class Phase : uint8_t { None, Running, Finished };
    bool Lifted = false;
    bool IdentifyPending = false;
    bool Authorised = false;
    bool PresetHeld = false;
    int64_t Limit = 0;
    Phase State = Phase::None;
    int64_t Volume = 0;
    bool FinalGiven = false;
    bool ClearedPending = false;
    int64_t Counter = 0;
    int64_t Delivered = 0;  // everything that flowed, all deliveries of the sale

    void Begin() {
        State = Phase::Running;
        Volume = 0;
        IdentifyPending = false;
        ClearedPending = false;
    }
    void Finish() {
        State = Phase::Finished;
        FinalGiven = false;
        Authorised = false;
        PresetHeld = false;
        Counter = (Counter + Volume) % kCounterModulus;
    }
    void Flow(int64_t amount) {
        if (State != Phase::Running) {
            return;
        }
        const int64_t next = std::min(Volume + amount, PresetHeld ? Limit : 99'999);
        Delivered += next - Volume;
        Volume = next;
        if (Volume >= (PresetHeld ? Limit : 99'999)) {
            Finish();
        }
    }
    void Reset() {
        if (State == Phase::Running) {
            Finish();
        }
        Authorised = false;
        PresetHeld = false;
        ClearedPending = false;
        if (State == Phase::Finished) {
            FinalGiven = false;
        }
        IdentifyPending = Lifted && State == Phase::None;
    }
    Bytes Answer() {
        if (State == Phase::Running || State == Phase::Finished) {
            const bool final = State == Phase::Finished && FinalGiven;
            if (State == Phase::Finished) {
                FinalGiven = true;
            }
            return final ? testing::Final(kAddress, static_cast<uint32_t>(Volume))
                         : testing::Volume(kAddress, static_cast<uint32_t>(Volume));
        }
        if (ClearedPending) {
            ClearedPending = false;
            return testing::Answer(kAddress, p::ansCleared);
        }
        if (Lifted) {
            if (IdentifyPending) {
                IdentifyPending = false;
                return testing::Identified(kAddress, kNozzle);
            }
            return testing::Answer(kAddress, p::ansLifted);
        }
        return testing::Answer(kAddress, Authorised ? p::ansAuthorized : p::ansIdle);
    }
};

// The host: a line worker's part, with the port's behaviour as the trace shows it.
class Host {
public:
    Host(const Scenario& scenario, std::ostringstream& log) : FScenario(scenario), FLog(log) {
        FTerms.Address = kAddress;
        FTerms.Nozzle = kNozzle;
        FTerms.Kind = scenario.Money ? PresetKind::Money : PresetKind::Volume;
        FTerms.Preset = scenario.Preset;
        FTerms.Price = 5690;
        FModel.Counter = scenario.Counter;
        FModel.Lifted = scenario.Calling;
        FModel.IdentifyPending = scenario.Calling;
        FModel.Limit = VolumeLimit(FTerms);
        FSale.emplace(FTerms, FPolicy);
    }

    void Run() {
        Perform(FSale->Begin(FScenario.Calling, FNow));
        for (const auto& [op, amount] : FScenario.Ops) {
            Step(op, amount);
            if (FSale->Status() == State::Finished) {
                CloseSale();
            }
            if (IsOver(FSale->Status())) {
                break;
            }
        }
        // The customer goes; the line behaves; the sale must end.
        FModel.Lifted = false;
        if (FModel.State == Dispenser::Phase::Running) {
            FModel.Finish();
        }
        for (int round = 0; round < 40 && !IsOver(FSale->Status()); ++round) {
            Step(Op::Poll, 0);
            if (FSale->Status() == State::Finished) {
                CloseSale();
            }
            FNow += 10s;
            Perform(FSale->On(Event::Simple(EventKind::Tick), FNow));
        }
    }

    [[nodiscard]] const Sale& TheSale() const { return *FSale; }
    [[nodiscard]] const Dispenser& Model() const { return FModel; }
    [[nodiscard]] const Terms& TermsOf() const { return FTerms; }

private:
    std::optional<LineEvent> Trace(Passage passage, const Bytes& frame) {
        const auto event = FReader.Read(passage, frame, FNow);
        if (event) {
            FLog << "  " << ReadingName(event->Kind) << " " << event->Volume << "\n";
            Perform(FSale->On(Event::Of(*event), FNow));
        }
        return event;
    }

    void Sent(const Bytes& frame) {
        (void)Trace(Passage::Sent, frame);
        FCommands.emplace_back(frame, FNow);
    }

    // The port accepts a well-formed answer of the right address: the driver decodes it.
    void Accepted(const Bytes& frame) {
        if (p::IsVolume(frame[2])) {
            FDriverVolume = p::FiveDigitValue(frame[2], frame[3], frame[4]);
        }
        FPrevious = frame;
        FPreviousAt = FNow;
    }

    void Command(const Bytes& frame) {
        Sent(frame);
        (void)Trace(Passage::Received, frame);  // the dispenser repeats it
        Accepted(frame);
    }

    void Step(Op op, unsigned amount) {
        FLog << Name(op) << " " << amount << " [" << StateName(FSale->Status()) << "]\n";
        FNow += 200ms;
        switch (op) {
            case Op::Poll:
            case Op::PollLost:
            case Op::PollGarbled:
            case Op::PollForeign:
            case Op::PollCopy:
            case Op::PollRepeat:
            case Op::PollLateAck:
            case Op::PollLate:
                Poll(op, amount);
                break;
            case Op::Flow:
                FModel.Flow(amount * 7 + 1);
                break;
            case Op::Lift:
                if (!FModel.Lifted) {
                    FModel.Lifted = true;
                    if (FModel.Authorised && FModel.State == Dispenser::Phase::None) {
                        FModel.Begin();
                    } else {
                        FModel.IdentifyPending = true;
                    }
                }
                break;
            case Op::HangUp:
                if (FModel.Lifted) {
                    if (FModel.State == Dispenser::Phase::Running) {
                        FModel.Finish();
                    }
                    FModel.Lifted = false;
                    FModel.IdentifyPending = false;
                }
                break;
            case Op::Later:
                FNow += std::chrono::seconds(amount % 60);
                Perform(FSale->On(Event::Simple(EventKind::Tick), FNow));
                break;
            case Op::Restart: {
                Actions actions;
                const Record record = FSale->Snapshot();
                FSale = Sale::Restore(record, FPolicy, FNow, actions);
                FReader = LineReader{};
                FDriverVolume.reset();
                FPrevious.reset();
                Perform(actions);
                break;
            }
            case Op::CounterReset:
                FModel.Counter = amount % 50;
                break;
            case Op::LineLost:
                Perform(FSale->On(Event::Simple(EventKind::LineLost), FNow));
                break;
            case Op::PowerLoss:
                // As a reset, and the unconfirmed report is gone; a nozzle still up names
                // itself again.
                FModel.Reset();
                FModel.State = Dispenser::Phase::None;
                FModel.IdentifyPending = FModel.Lifted;
                break;
            case Op::Init:
                Command(testing::Init(kAddress));
                FModel.Reset();
                Perform(FSale->On(Event::Simple(EventKind::InitSent), FNow));
                break;
        }
    }

    void Poll(Op fault, unsigned amount) {
        const Bytes poll = testing::Poll(kAddress);
        (void)Trace(Passage::Sent, poll);
        switch (fault) {
            case Op::PollLost:
                (void)FModel.Answer();  // the dispenser answered; the host never got it
                Perform(FSale->On(Event::Simple(EventKind::NoAnswer), FNow));
                return;
            case Op::PollLate:
                // The port gave up on the poll; the answer is read off as stale input before
                // the next request (the driver never decoded it).
                Perform(FSale->On(Event::Simple(EventKind::NoAnswer), FNow));
                (void)Trace(Passage::Discarded, FModel.Answer());
                return;
            case Op::PollGarbled: {
                Bytes spoiled = FModel.Answer();
                spoiled[6] ^= 0x5AU;
                (void)Trace(Passage::Received, spoiled);
                return;
            }
            case Op::PollForeign:
                (void)Trace(Passage::Received, testing::Volume(2, 7777));
                break;
            case Op::PollCopy:
                if (FPrevious) {
                    (void)Trace(Passage::CopyAhead, *FPrevious);
                }
                break;
            case Op::PollRepeat:
                // A copy comes within moments of its original.
                if (FPrevious && FNow - FPreviousAt <= 1s) {
                    const Bytes copy = *FPrevious;
                    (void)FModel.Answer();  // the real answer is lost behind the copy
                    (void)Trace(Passage::Received, copy);
                    Accepted(copy);
                    return;
                }
                break;
            case Op::PollLateAck: {
                // One of the commands of the last seconds (the port keeps answers later than
                // that from the next request to the same dispenser).
                std::vector<Bytes> recent;
                for (const auto& [frame, at] : FCommands) {
                    if (FNow - at <= 3s) {
                        recent.push_back(frame);
                    }
                }
                if (!recent.empty()) {
                    const Bytes late = recent[amount % recent.size()];
                    (void)FModel.Answer();  // the real answer is lost behind it
                    (void)Trace(Passage::Received, late);
                    Accepted(late);
                    return;
                }
                break;
            }
            default:
                break;
        }
        const Bytes answer = FModel.Answer();
        (void)Trace(Passage::Received, answer);
        Accepted(answer);
    }

    void CloseSale() {
        // The driver's CloseDelivery: its figure, then the confirmation of every nozzle.
        const std::optional<Hundredths> figure = FDriverVolume;
        Command(
            testing::Frame(testing::At(kAddress), p::kConfirm, p::kConfirmNozzles, p::kAllNozzles));
        if (FModel.State == Dispenser::Phase::Finished) {
            FModel.State = Dispenser::Phase::None;
            FModel.ClearedPending = true;
        }
        Perform(FSale->On(Event::Close(figure), FNow));
    }

    void Perform(const Actions& actions) {
        for (const ActionKind action : actions) {
            FLog << "    -> " << ActionName(action) << "\n";
            switch (action) {
                case ActionKind::ReadTotalBefore:
                case ActionKind::ReadTotalAfter:
                    Perform(FSale->On(Event::Total(FScenario.CounterReadable
                                                       ? std::optional<int64_t>(FModel.Counter)
                                                       : std::nullopt),
                                      FNow));
                    break;
                case ActionKind::SendPreset: {
                    const auto value = static_cast<uint32_t>(FTerms.Preset);
                    if (FTerms.Kind == PresetKind::Money) {
                        Command(testing::MoneyPreset(kAddress, value));
                        Command(testing::MoneyWhole(kAddress, value / 100U));
                    } else {
                        Command(testing::VolumePreset(kAddress, value));
                    }
                    if (FModel.State != Dispenser::Phase::Running) {
                        FModel.PresetHeld = true;
                    }
                    Perform(FSale->On(Event::SentCommand(action, false), FNow));
                    break;
                }
                case ActionKind::CheckPreset:
                    Poll(Op::Poll, 0);
                    break;
                case ActionKind::SendStart:
                    Command(
                        testing::Frame(testing::At(kAddress), p::kConfirm, p::kConfirmNozzles, 1));
                    Command(testing::Start(kAddress));
                    FDriverVolume = 0;
                    if (FModel.State == Dispenser::Phase::None) {
                        FModel.Authorised = true;
                        if (FModel.Lifted) {
                            FModel.Begin();
                        }
                    }
                    Perform(FSale->On(Event::SentCommand(action, false), FNow));
                    break;
                case ActionKind::SendStop:
                    Command(testing::Stop(kAddress));
                    if (FModel.State == Dispenser::Phase::Running) {
                        FModel.Finish();
                    } else if (FModel.Authorised) {
                        FModel.Authorised = false;
                        FModel.PresetHeld = false;
                    }
                    Perform(FSale->On(Event::SentCommand(action, false), FNow));
                    break;
                case ActionKind::Record:
                    break;
            }
        }
    }

    const Scenario& FScenario;
    std::ostringstream& FLog;
    Terms FTerms;
    Policy FPolicy;
    Dispenser FModel;
    LineReader FReader;
    std::optional<Sale> FSale;
    Time FNow{1'000'000};
    std::vector<std::pair<Bytes, Time>> FCommands;  // every command sent, with its time
    std::optional<Bytes> FPrevious;
    Time FPreviousAt{0};
    std::optional<Hundredths> FDriverVolume;
};

// Flags that say a figure is in doubt.
constexpr unsigned kDoubt = kFlagDisagree | kFlagNoFigure | kFlagCounterBack | kFlagCounterJump |
                            kFlagOutage | kFlagRestarted | kFlagUnconfirmed;

rc::Gen<Scenario> Scenarios() {
    return rc::gen::build<Scenario>(
        rc::gen::set(&Scenario::Money, rc::gen::arbitrary<bool>()),
        rc::gen::set(&Scenario::Preset, rc::gen::inRange<int64_t>(50, 6000)),
        rc::gen::set(&Scenario::Calling, rc::gen::arbitrary<bool>()),
        rc::gen::set(&Scenario::Counter, rc::gen::inRange<int64_t>(0, kCounterModulus)),
        rc::gen::set(&Scenario::CounterReadable,
                     rc::gen::weightedElement<bool>({{3, true}, {1, false}})),
        rc::gen::set(&Scenario::Ops,
                     rc::gen::container<std::vector<std::pair<Op, unsigned>>>(
                         rc::gen::pair(rc::gen::weightedElement<Op>({{30, Op::Poll},
                                                                     {3, Op::PollLost},
                                                                     {3, Op::PollGarbled},
                                                                     {3, Op::PollForeign},
                                                                     {2, Op::PollCopy},
                                                                     {2, Op::PollRepeat},
                                                                     {2, Op::PollLateAck},
                                                                     {2, Op::PollLate},
                                                                     {20, Op::Flow},
                                                                     {4, Op::Lift},
                                                                     {3, Op::HangUp},
                                                                     {4, Op::Later},
                                                                     {1, Op::Restart},
                                                                     {1, Op::CounterReset},
                                                                     {1, Op::LineLost},
                                                                     {1, Op::Init},
                                                                     {1, Op::PowerLoss}}),
                                       rc::gen::inRange<unsigned>(0, 100)))));
}

RC_GTEST_PROP(SaleProperty, EndsWithTheDeliveredFigureOrFlagged, ()) {
    const Scenario scenario = *Scenarios();
    std::ostringstream log;
    Host host(scenario, log);
    host.Run();
    const Sale& sale = host.TheSale();
    RC_LOG() << log.str();
    RC_ASSERT(IsOver(sale.Status()));
    const int64_t delivered = host.Model().Delivered;
    RC_TAG(StateName(sale.Status()), delivered > 0 ? "delivered" : "nothing delivered",
           (sale.Flags() & kDoubt) != 0 ? "in doubt" : "certain");
    const auto volume = sale.Volume();
    RC_LOG() << "delivered " << delivered << ", settled "
             << (volume ? std::to_string(*volume) : "unknown") << " from "
             << SourceName(sale.Snapshot().Settled.From) << ", state " << StateName(sale.Status())
             << ", flags " << sale.Flags() << ", " << sale.Snapshot().Note << "\n";
    if ((sale.Flags() & kDoubt) == 0) {
        RC_ASSERT(volume.has_value());
        RC_ASSERT(*volume == delivered);
    }
    if (volume) {
        RC_ASSERT(sale.Money() == MoneyOf(host.TermsOf().Price, *volume));
    }
}

}  // namespace
}  // namespace trivex::sale
