#include "trivexd/line_worker.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "link/protocol.h"
#include "serial/errors.h"
#include "text/cp1251.h"
#include "trivexd/figures.h"
#include "trivexd/log.h"

namespace trivex::station {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr auto kFlowWindow = std::chrono::milliseconds(1500);
constexpr unsigned kFailuresBeforeOffline = 2;
// Answers in a row that show the dispenser no longer holds an authorised sale (idle, a nozzle
// lifted and not authorised) before the sale is taken as ended without a report.
constexpr unsigned kNotHoldingLimit = 3;
constexpr int kCountedNozzles = 4;  // nozzles with a totalizer
// Sends of a preset (with its check), of the start, or of the close's confirmation before the
// service gives up: enough to outlast a dispenser busy with a late answer (a second or two),
// which hears nothing meanwhile.
constexpr int kPresetTries = 5;
// A delivery that still runs past its preset this long after its stop is stopped again.
constexpr auto kOverrunStopAgain = std::chrono::milliseconds(1000);

std::string Text(const trivex::Exception& error) { return text::Cp1251ToUtf8(error.what()); }

}  // namespace

const char* StateName(DispenserState state) noexcept {
    switch (state) {
        case DispenserState::Offline:
            return "offline";
        case DispenserState::Idle:
            return "idle";
        case DispenserState::Calling:
            return "calling";
        case DispenserState::Authorised:
            return "authorised";
        case DispenserState::Delivering:
            return "delivering";
        case DispenserState::Finished:
            return "finished";
    }
    return "offline";
}

struct LineWorker::Slot {
    const DispenserConfig* Setup = nullptr;
    int Address = 0;

    // The clients' view (written by the worker under FViewMutex).
    DispenserState State = DispenserState::Offline;
    std::string Since = NowText();
    std::string OfflineReason = "not polled yet";
    std::optional<int64_t> Litres;
    std::optional<double> Flow;
    std::array<std::optional<int64_t>, kCountedNozzles> TotalCounts{};
    std::array<std::string, kCountedNozzles> TotalAt{};
    nlohmann::json Cached;
    std::string CachedText;  // Cached as JSON text, for the dispensers' list

    // The worker's own.
    unsigned Failures = 0;
    SteadyClock::time_point NextTry{};
    unsigned Identified = 0;  // the nozzle the dispenser named since it was lifted
    std::optional<SaleRecord> Sale;
    bool DriverFresh = false;  // this process started the sale: the driver's figures are its
    unsigned NotHoldingCount = 0;
    // The authorise sequence runs on this dispenser (preset sent, start not yet): what it
    // answers meanwhile does not end the sale.
    bool Starting = false;
    // When a stop last went out because the delivery ran past its preset.
    std::optional<SteadyClock::time_point> OverrunStop;
    std::array<std::optional<int64_t>, protocol::kHighestPricedGrade + 1> KnownPrice{};
    SteadyClock::time_point LastProgress{};
    std::deque<std::pair<SteadyClock::time_point, double>> Samples;
    bool EventDue = false;  // the state changed: a journaled dispenser event is due
    std::string LastEventState;

    [[nodiscard]] bool Active() const {
        return Sale.has_value() || State == DispenserState::Calling ||
               State == DispenserState::Authorised || State == DispenserState::Delivering ||
               State == DispenserState::Finished;
    }
};

LineWorker::LineWorker(EngineContext& context, LineConfig line, const std::vector<SaleRecord>& open,
                       const std::vector<TotalizerReading>& totalizers)
    : FContext(context), FLine(std::move(line)), FSince(NowText()) {
    for (const auto& dispenser : FLine.Dispensers) {
        auto slot = std::make_unique<Slot>();
        slot->Setup = &dispenser;
        slot->Address = dispenser.Address;
        for (const auto& sale : open) {
            if (sale.Line == FLine.Channel && sale.Address == dispenser.Address) {
                slot->Sale = sale;
            }
        }
        for (const auto& reading : totalizers) {
            if (reading.Line == FLine.Channel && reading.Address == dispenser.Address &&
                reading.Nozzle >= 1 && reading.Nozzle <= kCountedNozzles) {
                const auto n = static_cast<std::size_t>(reading.Nozzle - 1);
                slot->TotalCounts[n] = reading.Counts;
                slot->TotalAt[n] = reading.At;
            }
        }
        FSlots.push_back(std::move(slot));
    }
    const std::lock_guard lock(FViewMutex);
    for (auto& slot : FSlots) {
        Refresh(*slot);
    }
}

LineWorker::~LineWorker() { Stop(); }

bool LineWorker::Has(int address) const noexcept {
    return std::any_of(FSlots.begin(), FSlots.end(),
                       [address](const auto& slot) { return slot->Address == address; });
}

LineWorker::Slot& LineWorker::Require(int address) const {
    for (const auto& slot : FSlots) {
        if (slot->Address == address) {
            return *slot;
        }
    }
    throw Problem(404, "No such dispenser",
                  "line " + std::to_string(FLine.Channel) + " has no dispenser at address " +
                      std::to_string(address) + " in the configuration");
}

std::string LineWorker::Where(const Slot& slot) const {
    return "dispenser " + std::to_string(slot.Address) + " on line " +
           std::to_string(FLine.Channel);
}

LineWorker::Opened LineWorker::Start() {
    std::promise<Opened> opened;
    auto result = opened.get_future();
    FThread =
        std::thread([this, promise = std::move(opened)]() mutable { Run(std::move(promise)); });
    return result.get();
}

void LineWorker::Stop() {
    {
        const std::lock_guard lock(FQueueMutex);
        FStopping = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) {
        FThread.join();
    }
    // Commands that never ran answer that the service is stopping.
    std::deque<Command> left;
    {
        const std::lock_guard lock(FQueueMutex);
        FJoined = true;
        left.swap(FCommands);
    }
    for (auto& command : left) {
        command.Run();
    }
}

void LineWorker::Run(std::promise<Opened> opened) {
    opened.set_value(OpenLine());
    while (true) {
        FBeat.store(SteadyClock::now().time_since_epoch().count());
        {
            const std::lock_guard lock(FQueueMutex);
            if (FStopping) {
                break;
            }
        }
        if (RunCommand()) {
            continue;
        }
        const auto now = SteadyClock::now();
        Slot* slot = NextToPoll(now);
        if (slot == nullptr) {
            std::unique_lock lock(FQueueMutex);
            FWake.wait_for(lock, std::chrono::milliseconds(50),
                           [this] { return FStopping || !FCommands.empty(); });
            continue;
        }
        Poll(*slot);
        Publish();
        if (!RunCommand()) {
            ApplyPendingPrice();
        }
        Publish();
    }
}

LineWorker::Opened LineWorker::OpenLine() {
    UpdateGuard();
    const auto channel = static_cast<uint32_t>(FLine.Channel);
    Opened opened;
    std::string& error = opened.Error;
    try {
        FContext.Driver.OpenChannel(channel);
    } catch (const serial::EPortError& e) {
        error = e.what();  // the port's messages are UTF-8 already
        opened.Busy = e.Cause() == serial::PortErrorCause::LineBusy;
    } catch (const trivex::Exception& e) {
        error = Text(e);
    }
    FAnswers.clear();
    if (error.empty()) {
        log::Info("line " + std::to_string(FLine.Channel) + " (" + FLine.Device + ") is open");
        const std::lock_guard lock(FViewMutex);
        FUp = true;
        FSince = NowText();
    } else {
        {
            const std::lock_guard lock(FViewMutex);
            FDownReason = error;
        }
        log::Warning("line " + std::to_string(FLine.Channel) + " (" + FLine.Device +
                     ") did not open: " + error + "; the service keeps trying");
    }
    return opened;
}

bool LineWorker::RunCommand() {
    Command command;
    {
        const std::lock_guard lock(FQueueMutex);
        if (FCommands.empty()) {
            return false;
        }
        command = std::move(FCommands.front());
        FCommands.pop_front();
        FContext.Port.SetStopWaiting(static_cast<uint32_t>(FLine.Channel), UrgentQueued());
    }
    command.Run();
    Publish();
    return true;
}

void LineWorker::RunUrgent() {
    while (true) {
        Command command;
        {
            const std::lock_guard lock(FQueueMutex);
            if (FCommands.empty() || !FCommands.front().Urgent) {
                return;
            }
            command = std::move(FCommands.front());
            FCommands.pop_front();
            FContext.Port.SetStopWaiting(static_cast<uint32_t>(FLine.Channel), UrgentQueued());
        }
        command.Run();
    }
}

template <typename T>
T LineWorker::Queue(std::function<void(std::promise<T>&)> work, bool urgent) {
    std::promise<T> done;
    auto result = done.get_future();
    {
        const std::lock_guard lock(FQueueMutex);
        if (FStopping) {
            throw Problem(503, "Service stopping",
                          "the service is stopping; try again after it restarts");
        }
        auto command = [this, &done, work = std::move(work)] {
            bool stopping = false;
            {
                const std::lock_guard queue(FQueueMutex);
                stopping = FJoined;
            }
            if (stopping) {
                done.set_exception(std::make_exception_ptr(
                    Problem(503, "Service stopping",
                            "the service is stopping; try again after it restarts")));
                return;
            }
            try {
                work(done);
            } catch (const Problem&) {
                done.set_exception(std::current_exception());
            } catch (const JournalError& e) {
                done.set_exception(std::make_exception_ptr(
                    Problem(503, "Journal unavailable", std::string(e.what()))));
            } catch (const std::exception& e) {
                done.set_exception(
                    std::make_exception_ptr(Problem(503, "Line failure", std::string(e.what()))));
            }
        };
        if (urgent) {
            // Behind the stops queued before it, ahead of everything else.
            auto at = FCommands.begin();
            while (at != FCommands.end() && at->Urgent) {
                ++at;
            }
            FCommands.insert(at, Command{std::move(command), true});
            // A poll that has not gone out yet gives the line to the stop.
            FContext.Port.SetStopWaiting(static_cast<uint32_t>(FLine.Channel), true);
        } else {
            FCommands.push_back(Command{std::move(command), false});
        }
    }
    FWake.notify_all();
    return result.get();
}

// --- Polling ----------------------------------------------------------------------------

LineWorker::Slot* LineWorker::NextToPoll(SteadyClock::time_point now) {
    const std::size_t count = FSlots.size();
    auto pick = [&](std::size_t& cursor, auto&& wanted) -> Slot* {
        for (std::size_t step = 1; step <= count; ++step) {
            const std::size_t index = (cursor + step) % count;
            if (wanted(*FSlots[index])) {
                cursor = index;
                return FSlots[index].get();
            }
        }
        return nullptr;
    };
    auto due = [now](const Slot& slot) { return slot.NextTry <= now; };
    if (FLineKnownDown) {
        // One try at a time, paced: the port reopens the device at its own rate.
        return pick(FIdleCursor, due);
    }
    auto active = [&](const Slot& slot) {
        return slot.Active() && (slot.State != DispenserState::Offline || due(slot));
    };
    auto idle = [&](const Slot& slot) {
        return !slot.Active() && (slot.State != DispenserState::Offline || due(slot));
    };
    if (FActiveCredit > 0) {
        if (Slot* slot = pick(FActiveCursor, active)) {
            --FActiveCredit;
            return slot;
        }
    }
    if (Slot* slot = pick(FIdleCursor, idle)) {
        FActiveCredit = FContext.Settings.Poll.ActivePerIdle;
        return slot;
    }
    return pick(FActiveCursor, active);
}

bool LineWorker::UrgentQueued() const { return !FCommands.empty() && FCommands.front().Urgent; }

void LineWorker::Poll(Slot& slot) {
    FAnswers.clear();
    std::string failure;
    const auto channel = static_cast<uint32_t>(FLine.Channel);
    FContext.Port.SetPolling(channel, true);
    try {
        FContext.Driver.PollStatus(channel, static_cast<uint32_t>(slot.Address));
    } catch (const trivex::Exception& e) {
        failure = Text(e);
    }
    FContext.Port.SetPolling(channel, false);
    if (FContext.Port.TakeYielded(channel)) {
        return;  // not sent: a stop goes first; the dispenser is asked again later
    }
    {
        const std::lock_guard lock(FViewMutex);
        ++FCounters.Polls;
        if (!failure.empty()) {
            ++FCounters.PollFailures;
        }
    }
    try {
        if (failure.empty()) {
            slot.Failures = 0;
            if (FLineKnownDown || !Up()) {
                LineBack();
            }
            Absorb();
        } else {
            Absorb();
            Failed(slot, failure);
        }
    } catch (const JournalError& e) {
        // Held writes never raise; this is a write the file refused itself.
        std::cerr << "trivexd: line " << FLine.Channel << ": " << e.what() << "\n";
    }
    // Dispenser changes the answers made are journaled together; a poll that changed
    // nothing writes nothing.
    const bool due =
        std::any_of(FSlots.begin(), FSlots.end(), [](const auto& each) { return each->EventDue; });
    try {
        if (due) {
            Commit([](JournalWriter&) {});
        }
    } catch (const JournalError& e) {
        std::cerr << "trivexd: " << e.what() << "\n";
    }
}

void LineWorker::OnTrace(const serial::TraceEvent& event) {
    if (event.Dir == serial::Direction::Out) {
        FLastRequest = DescribeRequest(event.Bytes);
        FWatch.Awaiting = false;
        if (FLastRequest.Address < FUnstartedPresets.size()) {
            auto& unstarted = FUnstartedPresets[FLastRequest.Address];
            if (FLastRequest.Kind == RequestKind::Start) {
                unstarted.clear();
            } else if (FLastRequest.Kind == RequestKind::Preset &&
                       std::find_if(unstarted.begin(), unstarted.end(), [&](const auto& frame) {
                           return std::equal(frame.begin(), frame.end(), event.Bytes.begin(),
                                             event.Bytes.end());
                       }) == unstarted.end()) {
                unstarted.emplace_back(event.Bytes.begin(), event.Bytes.end());
            }
        }
        const RequestKind kind = FLastRequest.Kind;
        if (FWatch.Address != 0 && FLastRequest.Address == FWatch.Address) {
            if (kind == RequestKind::Poll) {
                ++FWatch.PollTries;
            } else if (kind == RequestKind::Init) {
                FWatch.Initialised = true;
            } else if (kind == RequestKind::Preset || kind == RequestKind::Start ||
                       kind == RequestKind::Confirm) {
                // A retry of the port sends the same frame again.
                if (FWatch.Sent.empty() ||
                    !std::equal(event.Bytes.begin(), event.Bytes.end(),
                                FWatch.Sent.back().Frame.begin(), FWatch.Sent.back().Frame.end())) {
                    FWatch.Sent.push_back(
                        {kind, std::vector<uint8_t>(event.Bytes.begin(), event.Bytes.end()),
                         false});
                }
                FWatch.Awaiting = true;
            }
        }
        return;
    }
    if (event.Dir == serial::Direction::In && FWatch.Awaiting) {
        // The dispenser acknowledges a command by repeating it; any other answer (a late one
        // to an earlier request, say) is not the command's: the dispenser may not have heard it.
        auto& sent = FWatch.Sent.back();
        if (std::search(event.Bytes.begin(), event.Bytes.end(), sent.Frame.begin(),
                        sent.Frame.end()) != event.Bytes.end()) {
            sent.Echoed = true;
        }
        return;
    }
    if (event.Dir != serial::Direction::In || FLastRequest.Kind != RequestKind::Poll) {
        return;
    }
    const auto answer = DecodePollAnswer(event.Bytes);
    // An answer from another address is refused by the port (it looks for the right one
    // behind it): its figures are no dispenser's here.
    if (!answer || event.Bytes[1] != protocol::AddressCharacter(FLastRequest.Address)) {
        return;
    }
    if (FLastRequest.Address < FUnstartedPresets.size()) {
        const auto& unstarted = FUnstartedPresets[FLastRequest.Address];
        if (std::any_of(unstarted.begin(), unstarted.end(), [&](const auto& frame) {
                return std::equal(frame.begin(), frame.end(), event.Bytes.begin(),
                                  event.Bytes.end());
            })) {
            return;  // a preset's late acknowledgement
        }
    }
    if (answer->Kind == AnswerKind::TotalHigh || answer->Kind == AnswerKind::TotalLow) {
        if (FTotalsCounter == 0 || answer->Counter != FTotalsCounter) {
            return;
        }
        // The first high half and the first low half after it: a repeated (late) answer
        // is seen twice and must not count twice.
        if (answer->Kind == AnswerKind::TotalHigh && !FTotalsHigh) {
            FTotalsHigh = answer->Half;
        } else if (answer->Kind == AnswerKind::TotalLow && FTotalsHigh && !FTotalsValue) {
            FTotalsValue = *FTotalsHigh * 10000U + answer->Half;
        }
        return;
    }
    FAnswers.emplace_back(FLastRequest.Address, *answer);
}

void LineWorker::Absorb() {
    auto answers = std::move(FAnswers);
    FAnswers.clear();
    for (const auto& [address, answer] : answers) {
        for (auto& slot : FSlots) {
            if (slot->Address == static_cast<int>(address)) {
                Apply(*slot, answer);
            }
        }
    }
}

void LineWorker::SetState(Slot& slot, DispenserState state) {
    if (slot.State != state) {
        slot.State = state;
        slot.Since = NowText();
        if (state != DispenserState::Delivering && state != DispenserState::Finished) {
            slot.Litres.reset();
            slot.Flow.reset();
            slot.Samples.clear();
        }
    }
    const std::lock_guard lock(FViewMutex);
    Refresh(slot);
}

void LineWorker::Apply(Slot& slot, const PollAnswer& answer) {
    switch (answer.Kind) {
        case AnswerKind::Idle:
            slot.Identified = 0;
            SetState(slot, DispenserState::Idle);
            NotHolding(slot);
            break;
        case AnswerKind::Cleared:
            SetState(slot, DispenserState::Idle);
            NotHolding(slot);
            break;
        case AnswerKind::Lifted:
            SetState(slot, DispenserState::Calling);
            NotHolding(slot);
            break;
        case AnswerKind::NozzleId:
            if (answer.Nozzle != 0) {
                slot.Identified = answer.Nozzle;
            }
            SetState(slot, DispenserState::Calling);
            NotHolding(slot);
            break;
        case AnswerKind::Authorised:
            slot.NotHoldingCount = 0;
            SetState(slot, DispenserState::Authorised);
            break;
        case AnswerKind::Volume:
            slot.NotHoldingCount = 0;
            SetState(slot, DispenserState::Delivering);
            Progress(slot, answer.Volume);
            if (slot.Sale && slot.Sale->Status == SaleStatus::Authorised) {
                SaleRecord sale = *slot.Sale;
                sale.Status = SaleStatus::Delivering;
                sale.DeliveringAt = NowText();
                slot.Sale = sale;
                Commit([&](JournalWriter& w) {
                    w.UpdateSale(sale);
                    w.AppendEvent("sale", SaleJson(sale, FContext.Settings.TotalizerUnit));
                });
            }
            WatchPreset(slot, answer.Volume, true);
            break;
        case AnswerKind::Done:
            slot.NotHoldingCount = 0;
            SetState(slot, DispenserState::Finished);
            Progress(slot, answer.Volume);
            if (slot.Sale && (slot.Sale->Status == SaleStatus::Authorised ||
                              slot.Sale->Status == SaleStatus::Delivering)) {
                SaleRecord sale = *slot.Sale;
                sale.Status = SaleStatus::Finished;
                sale.FinishedAt = NowText();
                sale.ReportedVolume = answer.Volume;
                slot.Sale = sale;
                Commit([&](JournalWriter& w) {
                    w.UpdateSale(sale);
                    w.AppendEvent("sale", SaleJson(sale, FContext.Settings.TotalizerUnit));
                });
            }
            WatchPreset(slot, answer.Volume, false);
            break;
        case AnswerKind::TotalHigh:
        case AnswerKind::TotalLow:
        case AnswerKind::Other:
            break;
    }
}

void LineWorker::NotHolding(Slot& slot) {
    if (!slot.Sale || slot.Starting ||
        (slot.Sale->Status != SaleStatus::Authorised &&
         slot.Sale->Status != SaleStatus::Delivering)) {
        return;
    }
    if (++slot.NotHoldingCount < kNotHoldingLimit) {
        return;
    }
    // The dispenser holds neither the authorisation nor a delivery figure: the sale ended
    // without a report (cancelled before the nozzle, or its figure is gone). The close takes
    // its volume from the totalizer.
    SaleRecord sale = *slot.Sale;
    sale.Status = SaleStatus::Finished;
    sale.FinishedAt = NowText();
    slot.Sale = sale;
    slot.NotHoldingCount = 0;
    {
        const std::lock_guard lock(FViewMutex);
        Refresh(slot);
    }
    Commit([&](JournalWriter& w) {
        w.UpdateSale(sale);
        w.AppendEvent("sale", SaleJson(sale, FContext.Settings.TotalizerUnit));
    });
}

bool LineWorker::PastPreset(const SaleRecord& sale, int64_t volume) const {
    int64_t limit = sale.PresetValue;
    if (sale.MoneyPreset) {
        if (sale.Price <= 0) {
            // The money never grows: the preset bounds nothing, so any volume past the
            // overshoot is past it.
            return volume > ToHundredths(FContext.Settings.PresetOvershoot);
        }
        // The most the money buys: the last volume v with DeliveryMoney(price, v) <= preset.
        limit = (sale.PresetValue * 100 + 49) / sale.Price;
    }
    return volume > limit + ToHundredths(FContext.Settings.PresetOvershoot);
}

void LineWorker::WatchPreset(Slot& slot, uint32_t volume, bool running) {
    if (!slot.Sale || slot.Sale->Status == SaleStatus::Closed || !PastPreset(*slot.Sale, volume)) {
        return;
    }
    if ((slot.Sale->Flags & kFlagOverran) == 0) {
        SaleRecord sale = *slot.Sale;
        sale.Flags |= kFlagOverran;
        slot.Sale = sale;
        std::cerr << "trivexd: sale " << sale.Id << " on " << Where(slot) << " ran past its "
                  << (sale.MoneyPreset ? "money" : "volume") << " preset of "
                  << Hundredths(sale.PresetValue).dump() << ": "
                  << Hundredths(int64_t{volume}).dump() << " l" << (running ? "; stopping it" : "")
                  << "\n";
        Commit([&](JournalWriter& w) {
            w.UpdateSale(sale);
            w.AppendEvent("sale", SaleJson(sale, FContext.Settings.TotalizerUnit));
        });
    }
    const auto now = SteadyClock::now();
    // A running figure: the delivery may still flow, whatever the sale's state says.
    if (!running || (slot.OverrunStop && now - *slot.OverrunStop < kOverrunStopAgain)) {
        return;
    }
    try {
        FContext.Driver.StopDispenser(static_cast<uint32_t>(FLine.Channel),
                                      static_cast<uint32_t>(slot.Address), 0);
        slot.OverrunStop = now;
    } catch (const trivex::Exception& e) {
        // The next figure past the preset tries again.
        std::cerr << "trivexd: the stop of sale " << slot.Sale->Id << " on " << Where(slot)
                  << " past its preset failed (" << Text(e)
                  << "); it is sent again at the next figure\n";
    }
}

void LineWorker::Progress(Slot& slot, uint32_t volume) {
    const auto now = SteadyClock::now();
    slot.Litres = volume;
    slot.Samples.emplace_back(now, static_cast<double>(volume) / 100.0);
    while (slot.Samples.size() > 2 && now - slot.Samples.front().first > kFlowWindow) {
        slot.Samples.pop_front();
    }
    if (slot.Samples.size() >= 2) {
        const double seconds =
            std::chrono::duration<double>(slot.Samples.back().first - slot.Samples.front().first)
                .count();
        if (seconds > 0.0) {
            slot.Flow = (slot.Samples.back().second - slot.Samples.front().second) / seconds * 60.0;
        }
    }
    nlohmann::json progress;
    {
        const std::lock_guard lock(FViewMutex);
        Refresh(slot);
        progress = {{"line", FLine.Channel},
                    {"address", slot.Address},
                    {"litres", slot.Cached["litres"]},
                    {"money", slot.Cached["money"]},
                    {"flow_lpm", slot.Cached["flow_lpm"]},
                    {"percent", slot.Cached["percent"]}};
    }
    if (slot.State == DispenserState::Delivering && now - slot.LastProgress >= kProgressEvery) {
        slot.LastProgress = now;
        FContext.Hub.PublishLive(Event{std::nullopt, "progress", std::move(progress)});
    }
}

void LineWorker::Failed(Slot& slot, const std::string& why) {
    ++slot.Failures;
    const auto health = FContext.Serial.Health(static_cast<uint32_t>(FLine.Channel));
    const auto now = SteadyClock::now();
    if (!health.Open || health.LinkMode == serial::SerialPort::kLinkDown) {
        LineDown(std::string(serial::Describe(health.LastResult)));
        for (auto& other : FSlots) {
            other->NextTry = now + FContext.Settings.Poll.LineRetry;
        }
        return;
    }
    if (slot.Failures < kFailuresBeforeOffline && slot.State != DispenserState::Offline) {
        return;
    }
    // A sale is never abandoned: its dispenser is asked again soon; others wait longer.
    slot.NextTry =
        now + (slot.Sale ? FContext.Settings.Poll.LineRetry : FContext.Settings.Poll.OfflineRetry);
    if (slot.State != DispenserState::Offline) {
        slot.OfflineReason = "no answer: " + why;
        SetState(slot, DispenserState::Offline);
        if (slot.Sale && (slot.Sale->Flags & kFlagOutage) == 0) {
            SaleRecord sale = *slot.Sale;
            sale.Flags |= kFlagOutage;
            slot.Sale = sale;
            Commit([&](JournalWriter& w) {
                w.UpdateSale(sale);
                w.AppendEvent("sale", SaleJson(sale, FContext.Settings.TotalizerUnit));
            });
        }
    }
}

void LineWorker::LineDown(const std::string& why) {
    if (FLineKnownDown) {
        return;
    }
    FLineKnownDown = true;
    {
        const std::lock_guard lock(FViewMutex);
        FUp = false;
        FSince = NowText();
        FDownReason = why;
    }
    std::vector<SaleRecord> flagged;
    for (auto& slot : FSlots) {
        slot->OfflineReason = "line " + std::to_string(FLine.Channel) + " is down: " + why;
        SetState(*slot, DispenserState::Offline);
        if (slot->Sale && (slot->Sale->Flags & kFlagOutage) == 0) {
            slot->Sale->Flags |= kFlagOutage;
            flagged.push_back(*slot->Sale);
        }
    }
    Commit([&](JournalWriter& w) {
        for (const auto& sale : flagged) {
            w.UpdateSale(sale);
            w.AppendEvent("sale", SaleJson(sale, FContext.Settings.TotalizerUnit));
        }
        w.AppendEvent("line", LineJson());
    });
}

void LineWorker::LineBack() {
    FLineKnownDown = false;
    {
        const std::lock_guard lock(FViewMutex);
        FUp = true;
        FSince = NowText();
        FDownReason.clear();
    }
    for (auto& slot : FSlots) {
        slot->NextTry = {};
        slot->Failures = 0;
    }
    Commit([&](JournalWriter& w) { w.AppendEvent("line", LineJson()); });
}

void LineWorker::Refresh(Slot& slot) {
    const auto& products = slot.Setup->Products;
    std::optional<unsigned> nozzle;
    if (slot.Sale && slot.State != DispenserState::Idle && slot.State != DispenserState::Calling) {
        nozzle = static_cast<unsigned>(slot.Sale->Nozzle);
    } else if (slot.State == DispenserState::Calling || slot.State == DispenserState::Authorised ||
               slot.State == DispenserState::Delivering || slot.State == DispenserState::Finished) {
        if (slot.Identified != 0) {
            nozzle = slot.Identified;
        }
    }
    nlohmann::json product = nullptr;
    if (nozzle && *nozzle >= 1 && *nozzle <= products.size()) {
        product = products[*nozzle - 1];
    }
    const bool figures =
        slot.State == DispenserState::Delivering || slot.State == DispenserState::Finished;
    std::optional<int64_t> money;
    std::optional<double> percent;
    nlohmann::json preset = nullptr;
    if (slot.Sale) {
        preset = {{"kind", slot.Sale->MoneyPreset ? "money" : "volume"},
                  {"value", Hundredths(slot.Sale->PresetValue)}};
        if (figures && slot.Litres) {
            money = DeliveryMoney(slot.Sale->Price, *slot.Litres);
            const int64_t done = slot.Sale->MoneyPreset ? *money : *slot.Litres;
            if (slot.Sale->PresetValue > 0) {
                percent =
                    static_cast<double>(done) * 100.0 / static_cast<double>(slot.Sale->PresetValue);
            }
        }
    }
    bool pending = false;
    nlohmann::json nozzles = nlohmann::json::array();
    for (std::size_t g = 1; g <= products.size(); ++g) {
        const auto price = FContext.Prices.Get(static_cast<int>(g));
        if (price != slot.KnownPrice[g]) {
            pending = true;
        }
        nozzles.push_back({{"nozzle", g},
                           {"product", products[g - 1]},
                           {"grade", g},
                           {"price", Hundredths(price)}});
    }
    slot.Cached = {{"line", FLine.Channel},
                   {"address", slot.Address},
                   {"state", StateName(slot.State)},
                   {"since", slot.Since},
                   {"offline_reason", slot.State == DispenserState::Offline
                                          ? nlohmann::json(slot.OfflineReason)
                                          : nlohmann::json(nullptr)},
                   {"nozzle", nozzle ? nlohmann::json(*nozzle) : nlohmann::json(nullptr)},
                   {"product", product},
                   {"preset", preset},
                   {"litres", figures ? Hundredths(slot.Litres) : nlohmann::json(nullptr)},
                   {"money", figures ? Hundredths(money) : nlohmann::json(nullptr)},
                   {"flow_lpm", slot.State == DispenserState::Delivering ? Rounded2(slot.Flow)
                                                                         : nlohmann::json(nullptr)},
                   {"percent", Rounded2(percent)},
                   {"sale_id", slot.Sale ? nlohmann::json(slot.Sale->Id) : nlohmann::json(nullptr)},
                   {"price_pending", pending},
                   {"nozzles", nozzles}};
    std::string text = slot.Cached.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text != slot.CachedText) {
        slot.CachedText = std::move(text);
        FContext.DispensersVersion.fetch_add(1, std::memory_order_release);
    }
    std::string key = slot.Cached["state"].get<std::string>() + "/" + slot.Cached["nozzle"].dump() +
                      "/" + slot.Cached["sale_id"].dump() + "/" + (pending ? "p" : "-");
    if (key != slot.LastEventState) {
        slot.LastEventState = std::move(key);
        slot.EventDue = true;
    }
}

void LineWorker::Commit(const std::function<void(JournalWriter&)>& write, bool mayHold) {
    std::vector<Slot*> due;
    // The dispensers' changes that led to the write first, then what the write records, then
    // the changes the write itself made.
    auto appendDue = [&](JournalWriter& w) {
        std::vector<nlohmann::json> views;
        {
            const std::lock_guard lock(FViewMutex);
            for (auto& slot : FSlots) {
                if (slot->EventDue && std::find(due.begin(), due.end(), slot.get()) == due.end()) {
                    due.push_back(slot.get());
                    views.push_back(slot->Cached);
                }
            }
        }
        for (auto& view : views) {
            w.AppendEvent("dispenser", std::move(view));
        }
    };
    auto transaction = [&](JournalWriter& w) {
        due.clear();
        appendDue(w);
        write(w);
        appendDue(w);
    };
    // What a dispenser did is held in memory while the journal cannot take it; what answers
    // a request (a new sale, a close) is acknowledged only once committed.
    auto events =
        mayHold ? FContext.Records.WriteOrHold(transaction) : FContext.Records.Write(transaction);
    for (Slot* slot : due) {
        slot->EventDue = false;
    }
    FUnpublished.insert(FUnpublished.end(), std::make_move_iterator(events.begin()),
                        std::make_move_iterator(events.end()));
    // Committed: the events go out now, not when the poll or the command that made them ends
    // (a command's totals read would hold them back for several exchanges).
    Publish();
}

void LineWorker::Publish() {
    if (!FUnpublished.empty()) {
        FContext.Hub.Publish(std::move(FUnpublished));
        FUnpublished.clear();
    }
}

void LineWorker::UpdateGuard() {
    uint32_t mask = 0;
    for (const auto& slot : FSlots) {
        if (slot->Sale) {
            mask |= 1U << static_cast<unsigned>(slot->Address - 1);
        }
    }
    FContext.Port.SetGuarded(static_cast<uint32_t>(FLine.Channel), mask);
    uint32_t absent = 0xFFFFFFFFU;
    for (const auto& slot : FSlots) {
        absent &= ~(1U << static_cast<unsigned>(slot->Address - 1));
    }
    FContext.Port.SetAbsent(static_cast<uint32_t>(FLine.Channel), absent);
}

std::optional<int64_t> LineWorker::ReadTotalizer(Slot& slot, int nozzle) {
    if (nozzle < 1 || nozzle > kCountedNozzles) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        FAnswers.clear();
        FTotalsCounter = static_cast<unsigned>(nozzle);
        FTotalsHigh.reset();
        FTotalsValue.reset();
        double total = 0.0;
        double moneyTotal = 0.0;
        try {
            FContext.Driver.ReadTotals(static_cast<uint32_t>(FLine.Channel),
                                       static_cast<uint32_t>(slot.Address),
                                       static_cast<uint32_t>(nozzle), total, moneyTotal, 0, 0);
        } catch (const trivex::Exception&) {  // NOLINT(bugprone-empty-catch): tried again below
        }
        FTotalsCounter = 0;
        Absorb();
        if (FTotalsValue) {
            const std::lock_guard lock(FViewMutex);
            slot.TotalCounts[static_cast<std::size_t>(nozzle - 1)] = *FTotalsValue;
            slot.TotalAt[static_cast<std::size_t>(nozzle - 1)] = NowText();
            return *FTotalsValue;
        }
    }
    return std::nullopt;
}

// --- Prices -------------------------------------------------------------------------------

bool LineWorker::ApplyPendingPrice() {
    for (auto& slot : FSlots) {
        if (slot->State != DispenserState::Idle || slot->Sale) {
            continue;
        }
        for (std::size_t g = 1; g <= slot->Setup->Products.size(); ++g) {
            const auto price = FContext.Prices.Get(static_cast<int>(g));
            if (!price || price == slot->KnownPrice[g]) {
                continue;
            }
            FAnswers.clear();
            bool done = false;
            try {
                FContext.Driver.SetPrice(
                    static_cast<uint32_t>(FLine.Channel), static_cast<uint32_t>(slot->Address),
                    static_cast<uint32_t>(g), 0, 0, static_cast<double>(*price) / 100.0);
                done = true;
            } catch (const trivex::Exception&) {  // NOLINT(bugprone-empty-catch): tried again later
            }
            Absorb();
            {
                const std::lock_guard lock(FViewMutex);
                // A failed SetPrice may or may not have stored the price.
                slot->KnownPrice[g] = done ? price : std::nullopt;
                Refresh(*slot);
            }
            if (done) {
                if (FContext.PriceApplied) {
                    FContext.PriceApplied(static_cast<int>(g));
                }
            }
            return true;
        }
    }
    return false;
}

void LineWorker::PricesChanged() {
    // The views are rebuilt on the worker, which owns what they are made of.
    {
        const std::lock_guard lock(FQueueMutex);
        if (FStopping) {
            return;
        }
        FCommands.push_back(Command{[this] {
                                        const std::lock_guard view(FViewMutex);
                                        for (auto& slot : FSlots) {
                                            Refresh(*slot);
                                        }
                                    },
                                    false});
    }
    FWake.notify_all();
}

void LineWorker::AppendPending(int grade, nlohmann::json& list) const {
    const std::lock_guard lock(FViewMutex);
    const auto price = FContext.Prices.Get(grade);
    for (const auto& slot : FSlots) {
        if (static_cast<std::size_t>(grade) <= slot->Setup->Products.size() &&
            slot->KnownPrice[static_cast<std::size_t>(grade)] != price) {
            list.push_back({{"line", FLine.Channel}, {"address", slot->Address}});
        }
    }
}

bool LineWorker::HasPending(int grade) const {
    const std::lock_guard lock(FViewMutex);
    const auto price = FContext.Prices.Get(grade);
    return std::any_of(FSlots.begin(), FSlots.end(), [&](const auto& slot) {
        return static_cast<std::size_t>(grade) <= slot->Setup->Products.size() &&
               slot->KnownPrice[static_cast<std::size_t>(grade)] != price;
    });
}

// --- Commands -----------------------------------------------------------------------------

Authorised LineWorker::Authorise(int address, const AuthoriseRequest& request, int64_t price) {
    Slot& slot = Require(address);
    return Queue<Authorised>(
        [this, &slot, &request, price](std::promise<Authorised>& done) {
            DoAuthorise(slot, request, price, done);
        },
        false);
}

nlohmann::json LineWorker::StopDispenser(int address) {
    Slot& slot = Require(address);
    return Queue<nlohmann::json>(
        [this, &slot](std::promise<nlohmann::json>& done) { DoStop(slot, done); }, true);
}

nlohmann::json LineWorker::Close(int address) {
    Slot& slot = Require(address);
    return Queue<nlohmann::json>(
        [this, &slot](std::promise<nlohmann::json>& done) { DoClose(slot, done); }, false);
}

namespace {
Problem Offline(const std::string& where, const std::string& since, const std::string& why) {
    return {503, "Dispenser offline",
            where + " has been offline since " + since + " (" + why +
                "); nothing was sent; try again when it answers"};
}
}  // namespace

void LineWorker::DoAuthorise(Slot& slot, const AuthoriseRequest& request, int64_t price,
                             std::promise<Authorised>& done) {
    const double unit = FContext.Settings.TotalizerUnit;
    if (auto existing = FContext.Records.SaleByKey(request.IdempotencyKey)) {
        done.set_value(Authorised{SaleJson(*existing, unit), false});
        return;
    }
    if (slot.State == DispenserState::Offline) {
        throw Offline(Where(slot), slot.Since, slot.OfflineReason);
    }
    if (slot.Sale) {
        throw Problem(409, "Dispenser busy",
                      Where(slot) + " has sale " + std::to_string(slot.Sale->Id) + ", " +
                          StatusName(slot.Sale->Status) + "; close it first");
    }
    if (slot.State != DispenserState::Calling) {
        throw Problem(409, "Dispenser not calling",
                      Where(slot) + " is " + StateName(slot.State) +
                          "; the customer lifts nozzle " + std::to_string(request.Nozzle) +
                          " first, then authorise");
    }
    if (slot.Identified == 0) {
        throw Problem(409, "Nozzle not identified",
                      Where(slot) +
                          " has a nozzle lifted that it has not named; ask the customer to hang it "
                          "up and lift it again");
    }
    if (slot.Identified != static_cast<unsigned>(request.Nozzle)) {
        throw Problem(409, "Other nozzle lifted",
                      Where(slot) + " has nozzle " + std::to_string(slot.Identified) +
                          " lifted, not nozzle " + std::to_string(request.Nozzle));
    }
    const auto channel = static_cast<uint32_t>(FLine.Channel);
    const auto address = static_cast<uint32_t>(slot.Address);
    const int nozzle = request.Nozzle;
    const int grade = nozzle;
    // The dispenser bills at its own price of the grade: make sure it holds the sale's.
    if (slot.KnownPrice[static_cast<std::size_t>(grade)] != price) {
        FAnswers.clear();
        try {
            FContext.Driver.SetPrice(channel, address, static_cast<uint32_t>(grade), 0, 0,
                                     static_cast<double>(price) / 100.0);
        } catch (const trivex::Exception& e) {
            Absorb();
            {
                const std::lock_guard lock(FViewMutex);
                slot.KnownPrice[static_cast<std::size_t>(grade)].reset();
            }
            throw Problem(503, "Price not set",
                          Where(slot) + " did not take the price (" + Text(e) +
                              "); nothing was authorised; try again");
        }
        Absorb();
        const std::lock_guard lock(FViewMutex);
        slot.KnownPrice[static_cast<std::size_t>(grade)] = price;
    }
    SaleRecord sale;
    sale.Line = FLine.Channel;
    sale.Address = slot.Address;
    sale.Nozzle = nozzle;
    sale.Grade = grade;
    sale.Product = slot.Setup->Products[static_cast<std::size_t>(nozzle - 1)];
    sale.Price = price;
    sale.MoneyPreset = request.Money.has_value();
    sale.PresetValue = ToHundredths(request.Money ? *request.Money : *request.Volume);
    sale.Status = SaleStatus::Authorised;
    RunUrgent();
    sale.TotalizerBefore = ReadTotalizer(slot, nozzle);
    RunUrgent();
    sale.AuthorisedAt = NowText();
    sale.IdempotencyKey = request.IdempotencyKey;
    sale.Fingerprint = request.Fingerprint;
    slot.Sale = sale;
    try {
        Commit(
            [&](JournalWriter& w) {
                sale.Id = w.InsertSale(sale);
                slot.Sale = sale;
                {
                    const std::lock_guard lock(FViewMutex);
                    Refresh(slot);
                }
                w.AppendEvent("sale", SaleJson(sale, unit));
            },
            false);
    } catch (...) {
        slot.Sale.reset();
        const std::lock_guard lock(FViewMutex);
        Refresh(slot);
        throw;
    }
    UpdateGuard();
    slot.NotHoldingCount = 0;
    slot.DriverFresh = false;
    RunUrgent();
    if ((slot.Sale->Flags & kFlagStopped) != 0) {
        // Stopped before it started: nothing goes out, the sale ends at what the
        // dispenser holds (nothing), from the totalizer.
        done.set_value(Authorised{SaleJson(*slot.Sale, unit), true});
        return;
    }
    slot.OverrunStop.reset();
    // The start goes out only to a dispenser that holds the preset: one that missed it, or
    // lost it to a reset, would deliver without a limit. The preset goes again until the
    // dispenser holds it, and the start until the dispenser shows it took it, a few times
    // at most (neither does harm twice: a held preset is replaced by itself, a start to a
    // delivering dispenser changes nothing).
    struct Sequence {
        LineWorker& Worker;
        Slot& Of;
        Sequence(LineWorker& worker, Slot& of) : Worker(worker), Of(of) {}
        Sequence(const Sequence&) = delete;
        Sequence& operator=(const Sequence&) = delete;
        Sequence(Sequence&&) = delete;
        Sequence& operator=(Sequence&&) = delete;
        ~Sequence() {
            Worker.FWatch = {};
            Of.Starting = false;
        }
    } sequence{*this, slot};
    slot.Starting = true;
    auto stopped = [&] {
        RunUrgent();
        if ((slot.Sale->Flags & kFlagStopped) == 0) {
            return false;
        }
        done.set_value(Authorised{SaleJson(*slot.Sale, unit), true});
        return true;
    };
    const double value = static_cast<double>(sale.PresetValue) / 100.0;
    std::string notHeld;
    int tries = 0;
    do {
        ++tries;
        notHeld.clear();
        FAnswers.clear();
        Watch(address);
        try {
            if (sale.MoneyPreset) {
                FContext.Driver.PresetMoney(channel, address, static_cast<uint32_t>(nozzle), 0,
                                            value);
            } else {
                FContext.Driver.PresetVolume(channel, address, static_cast<uint32_t>(nozzle), 0,
                                             value);
            }
        } catch (const trivex::Exception& e) {
            notHeld = "the preset went unconfirmed: " + Text(e);
        }
        Absorb();
        if (stopped()) {
            return;
        }
        if (notHeld.empty()) {
            notHeld = PresetNotHeld(slot, sale.MoneyPreset ? 2 : 1);
            if (stopped()) {
                return;
            }
        }
        if (!notHeld.empty()) {
            std::cerr << "trivexd: sale " << sale.Id << ": " << Where(slot)
                      << " does not hold the preset (" << notHeld << ")"
                      << (tries < kPresetTries ? "; sending it again" : "") << "\n";
        }
    } while (!notHeld.empty() && tries < kPresetTries);
    if (!notHeld.empty()) {
        throw Problem(503, "Preset not held",
                      "sale " + std::to_string(sale.Id) + " is journaled but " + Where(slot) +
                          " did not hold its preset after " + std::to_string(tries) + " sends (" +
                          notHeld +
                          "), so it was not started; the sale ends with nothing delivered once "
                          "the dispenser shows it does not hold it (see GET /api/v1/sales/" +
                          std::to_string(sale.Id) +
                          "); check the dispenser and the line, then authorise again");
    }
    for (int starts = 1;; ++starts) {
        FAnswers.clear();
        Watch(address);
        std::string failure;
        try {
            FContext.Driver.StartDispenser(channel, address, nozzle, 0);
            slot.DriverFresh = true;
        } catch (const trivex::Exception& e) {
            failure = Text(e);
        }
        Absorb();
        // Only a dispenser seen waiting gets the start again: the start confirms the nozzle
        // first, which would end a delivery the first start began, and begin one without
        // the preset.
        bool again = false;
        const std::string notTaken = StartNotTaken(slot, failure, again);
        if (notTaken.empty()) {
            break;
        }
        again = again && starts < kPresetTries;
        std::cerr << "trivexd: sale " << sale.Id << ": " << Where(slot)
                  << " did not take the start (" << notTaken << ")"
                  << (again ? "; sending it again" : "") << "\n";
        if (!again) {
            throw Problem(503, "Start not confirmed",
                          "sale " + std::to_string(sale.Id) + " is journaled but " + Where(slot) +
                              " did not confirm the start after " + std::to_string(starts) +
                              " sends (" + notTaken +
                              "); the service follows the dispenser and settles the sale; see "
                              "GET /api/v1/sales/" +
                              std::to_string(sale.Id));
        }
        if (stopped()) {
            return;
        }
    }
    done.set_value(Authorised{SaleJson(sale, unit), true});
}

bool LineWorker::CommandWatch::Echoed(RequestKind kind, std::size_t count) const {
    std::size_t seen = 0;
    for (const auto& sent : Sent) {
        if (sent.Kind == kind) {
            if (!sent.Echoed) {
                return false;
            }
            ++seen;
        }
    }
    return seen == count;
}

void LineWorker::Watch(unsigned address) {
    FWatch = {};
    FWatch.Address = address;
}

std::optional<AnswerKind> LineWorker::PollKind(Slot& slot, std::string& why) {
    FAnswers.clear();
    FWatch.PollTries = 0;
    try {
        FContext.Driver.PollStatus(static_cast<uint32_t>(FLine.Channel),
                                   static_cast<uint32_t>(slot.Address));
    } catch (const trivex::Exception& e) {
        Absorb();
        why = "it did not answer the status request: " + Text(e);
        return std::nullopt;
    }
    std::optional<AnswerKind> kind;
    for (const auto& [from, answer] : FAnswers) {
        if (static_cast<int>(from) == slot.Address) {
            kind = answer.Kind;
        }
    }
    Absorb();
    if (!kind) {
        why = "its answer to the status request was unreadable";
    }
    return kind;
}

std::string LineWorker::PresetNotHeld(Slot& slot, std::size_t frames) {
    if (FWatch.Initialised) {
        return "it was initialised after the preset";
    }
    if (!FWatch.Echoed(RequestKind::Preset, frames)) {
        return "its answer to the preset did not repeat the preset";
    }
    // What the dispenser says now: a nozzle lifted, waiting for the start. A dispenser that
    // names its nozzle again was reset; one that is idle has its nozzle hung up.
    std::string why;
    const auto kind = PollKind(slot, why);
    if (FWatch.Initialised) {
        return "it was initialised after the preset";
    }
    if (!kind) {
        return why + " after the preset";
    }
    switch (*kind) {
        case AnswerKind::Lifted:
            // A reset names the nozzle once: an answer lost to the line may have carried it.
            return FWatch.PollTries > 1 ? "its status answer after the preset needed a retry, "
                                          "and a lost one may have reported a reset"
                                        : std::string();
        case AnswerKind::NozzleId:
            return "it named its nozzle again after the preset: it was reset";
        case AnswerKind::Idle:
            return "it reports idle after the preset: the nozzle was hung up, or it was reset";
        default:
            return "it no longer shows the nozzle lifted and waiting after the preset";
    }
}

std::string LineWorker::StartNotTaken(Slot& slot, const std::string& failure, bool& again) {
    again = false;
    if (failure.empty() && FWatch.Echoed(RequestKind::Start, 1)) {
        return {};
    }
    // The start went unanswered, or the answer the port took for its own was another's: the
    // dispenser may not have heard it. Its state tells, once a poll gets a status (the late
    // acknowledgement of a command, taken for the poll's answer, is none).
    std::string why;
    std::optional<AnswerKind> kind;
    for (int polls = 0; polls < kPresetTries && (!kind || *kind == AnswerKind::Other); ++polls) {
        kind = PollKind(slot, why);
    }
    const std::string sent = failure.empty()
                                 ? std::string("its answer to the start did not repeat it")
                                 : "the start went unconfirmed (" + failure + ")";
    if (!kind) {
        return sent + ", and " + why;
    }
    switch (*kind) {
        case AnswerKind::Authorised:
        case AnswerKind::Volume:
        case AnswerKind::Done:
            return {};
        case AnswerKind::Lifted:
            // Waiting, with no delivery to confirm: the start's own nozzle confirmation
            // cannot end one, so the start may go again.
            again = true;
            return sent + ", and it still waits with the nozzle lifted";
        default:
            return sent + ", and it does not show a delivery";
    }
}

void LineWorker::DoStop(Slot& slot, std::promise<nlohmann::json>& done) {
    if (slot.State == DispenserState::Offline) {
        throw Offline(Where(slot), slot.Since, slot.OfflineReason);
    }
    const bool saleRuns = slot.Sale && (slot.Sale->Status == SaleStatus::Authorised ||
                                        slot.Sale->Status == SaleStatus::Delivering);
    if (!saleRuns && slot.State != DispenserState::Authorised &&
        slot.State != DispenserState::Delivering) {
        throw Problem(409, "Nothing to stop",
                      Where(slot) + " is " + StateName(slot.State) +
                          "; only an authorised or "
                          "delivering dispenser stops");
    }
    FAnswers.clear();
    try {
        FContext.Driver.StopDispenser(static_cast<uint32_t>(FLine.Channel),
                                      static_cast<uint32_t>(slot.Address), 0);
    } catch (const trivex::Exception& e) {
        Absorb();
        throw Problem(503, "Stop not confirmed",
                      Where(slot) + " did not confirm the stop (" + Text(e) +
                          "); try again at once, or use the dispenser's own stop button");
    }
    Absorb();
    if (slot.Sale && (slot.Sale->Flags & kFlagStopped) == 0) {
        SaleRecord sale = *slot.Sale;
        sale.Flags |= kFlagStopped;
        slot.Sale = sale;
        Commit([&](JournalWriter& w) {
            w.UpdateSale(sale);
            w.AppendEvent("sale", SaleJson(sale, FContext.Settings.TotalizerUnit));
        });
    }
    const std::lock_guard lock(FViewMutex);
    done.set_value(slot.Cached);
}

void LineWorker::DoClose(Slot& slot, std::promise<nlohmann::json>& done) {
    const double unit = FContext.Settings.TotalizerUnit;
    if (!slot.Sale) {
        throw Problem(409, "No sale to close", Where(slot) + " has no open sale");
    }
    if (slot.Sale->Status != SaleStatus::Finished) {
        throw Problem(409, "Sale not finished",
                      "sale " + std::to_string(slot.Sale->Id) + " on " + Where(slot) + " is " +
                          StatusName(slot.Sale->Status) +
                          "; it closes once the dispenser has finished (stop it to end it now)");
    }
    if (slot.State == DispenserState::Offline) {
        throw Offline(Where(slot), slot.Since, slot.OfflineReason);
    }
    const auto channel = static_cast<uint32_t>(FLine.Channel);
    const auto address = static_cast<uint32_t>(slot.Address);
    double volume = 0.0;
    double money = 0.0;
    FAnswers.clear();
    if (slot.State == DispenserState::Finished) {
        // The confirmation ends the delivery on the dispenser; one it did not hear (the port
        // took another's answer for its own) leaves it finished, refusing the next start.
        for (int tries = 1;; ++tries) {
            Watch(address);
            try {
                FContext.Driver.CloseDelivery(channel, address, volume, money);
            } catch (const trivex::Exception& e) {
                FWatch = {};
                Absorb();
                throw Problem(503, "Close not confirmed",
                              Where(slot) + " did not confirm the delivery (" + Text(e) +
                                  "); the sale stays finished; try the close again");
            }
            const bool echoed = FWatch.Echoed(RequestKind::Confirm, 1);
            FWatch = {};
            if (echoed) {
                break;
            }
            if (tries == kPresetTries) {
                Absorb();
                throw Problem(503, "Close not confirmed",
                              Where(slot) +
                                  " did not repeat the confirmation of the delivery; the sale "
                                  "stays finished; try the close again");
            }
        }
    } else {
        volume = FContext.Driver.GetDelivery(channel, address, money);
    }
    Absorb();
    RunUrgent();
    const SaleRecord open = *slot.Sale;
    SaleRecord sale = open;
    sale.TotalizerAfter = ReadTotalizer(slot, sale.Nozzle);
    const std::optional<int64_t> closeFigure =
        slot.DriverFresh ? std::optional<int64_t>(ToHundredths(volume)) : std::nullopt;
    std::optional<int64_t> difference;
    if (sale.TotalizerBefore && sale.TotalizerAfter) {
        constexpr int64_t kWrap = protocol::kMaxCounterValue + 1;
        const int64_t counts =
            ((*sale.TotalizerAfter - *sale.TotalizerBefore) % kWrap + kWrap) % kWrap;
        difference = std::llround(static_cast<double>(counts) * unit * 100.0);
    }
    const auto tolerance = static_cast<int64_t>(std::llround(unit * 100.0));
    auto disagree = [&](int64_t figure) {
        return difference && std::llabs(figure - *difference) > tolerance;
    };
    if (sale.ReportedVolume) {
        sale.Volume = sale.ReportedVolume;
        sale.Source = "report";
    } else if (difference) {
        sale.Volume = difference;
        sale.Source = "totalizer";
    } else if (closeFigure) {
        sale.Volume = closeFigure;
        sale.Source = "close";
    }
    if (sale.Volume && disagree(*sale.Volume)) {
        sale.Volume = difference;
        sale.Source = "totalizer";
        sale.Flags |= kFlagDisagree;
    } else if (!sale.ReportedVolume && closeFigure && disagree(*closeFigure)) {
        sale.Flags |= kFlagDisagree;
    }
    if (sale.Volume) {
        if (PastPreset(sale, *sale.Volume)) {
            sale.Flags |= kFlagOverran;  // whether or not its figures were seen running
        }
        sale.Money = DeliveryMoney(sale.Price, *sale.Volume);
        const bool shortOfPreset =
            sale.MoneyPreset ? DeliveryMoney(sale.Price, *sale.Volume + 1) <= sale.PresetValue
                             : *sale.Volume < sale.PresetValue;
        if (shortOfPreset) {
            sale.Flags |= kFlagShort;
        }
    }
    sale.Status = SaleStatus::Closed;
    sale.ClosedAt = NowText();
    slot.Sale.reset();
    slot.DriverFresh = false;
    {
        const std::lock_guard lock(FViewMutex);
        Refresh(slot);
    }
    try {
        const nlohmann::json closed = SaleJson(sale, unit);
        Commit(
            [&](JournalWriter& w) {
                w.UpdateSale(sale);
                w.AppendEvent("sale", closed);
                if (FContext.Settings.Central) {
                    w.QueueOutbox(sale.Id, closed.dump());
                }
            },
            false);
    } catch (...) {
        slot.Sale = open;  // as it was: the journal may hold less of it now
        const std::lock_guard lock(FViewMutex);
        Refresh(slot);
        throw;
    }
    UpdateGuard();
    done.set_value(SaleJson(sale, unit));
}

// --- Views --------------------------------------------------------------------------------

void LineWorker::AppendDispensers(nlohmann::json& list) const {
    const std::lock_guard lock(FViewMutex);
    for (const auto& slot : FSlots) {
        list.push_back(slot->Cached);
    }
}

void LineWorker::AppendDispensersText(std::string& list) const {
    const std::lock_guard lock(FViewMutex);
    for (const auto& slot : FSlots) {
        if (list.back() != '[') {
            list += ',';
        }
        list += slot->CachedText;
    }
}

std::optional<nlohmann::json> LineWorker::Dispenser(int address) const {
    const std::lock_guard lock(FViewMutex);
    for (const auto& slot : FSlots) {
        if (slot->Address == address) {
            return slot->Cached;
        }
    }
    return std::nullopt;
}

void LineWorker::AppendTotalizers(nlohmann::json& list) const {
    const std::lock_guard lock(FViewMutex);
    const double unit = FContext.Settings.TotalizerUnit;
    for (const auto& slot : FSlots) {
        for (std::size_t n = 1; n <= slot->Setup->Products.size(); ++n) {
            nlohmann::json litres = nullptr;
            nlohmann::json at = nullptr;
            if (n <= static_cast<std::size_t>(kCountedNozzles) && slot->TotalCounts[n - 1]) {
                litres = std::round(static_cast<double>(*slot->TotalCounts[n - 1]) * unit * 100.0) /
                         100.0;
                at = slot->TotalAt[n - 1];
            }
            list.push_back({{"line", FLine.Channel},
                            {"address", slot->Address},
                            {"nozzle", n},
                            {"litres", litres},
                            {"read_at", at}});
        }
    }
}

nlohmann::json LineWorker::LineJson() const {
    const auto health = FContext.Serial.Health(static_cast<uint32_t>(FLine.Channel));
    bool up = false;
    std::string since;
    std::string reason;
    {
        const std::lock_guard lock(FViewMutex);
        up = FUp;
        since = FSince;
        reason = FDownReason;
    }
    return {{"channel", FLine.Channel},
            {"device", FLine.Device},
            {"up", up},
            {"since", since},
            {"down_reason", up ? nlohmann::json(nullptr) : nlohmann::json(reason)},
            {"health",
             {{"exchanges", health.Exchanges},
              {"successes", health.Successes},
              {"retries", health.Retries},
              {"timeouts", health.Timeouts},
              {"rejected", health.Rejected},
              {"io_errors", health.IoErrors},
              {"reopenings", health.Reopenings}}}};
}

bool LineWorker::Up() const {
    const std::lock_guard lock(FViewMutex);
    return FUp;
}

LineWorker::Counters LineWorker::Figures() const {
    const std::lock_guard lock(FViewMutex);
    Counters counters = FCounters;
    counters.SkippedInits = 0;
    return counters;
}

}  // namespace trivex::station
