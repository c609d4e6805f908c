/*
 * Runs the dispensers of one line from a single thread, which polls them in turn, turns their
 * answers into states and sale events, and carries out queued commands between polls. Client calls
 * queue a closure and block until its promise is answered. Frames seen by OnTrace during a driver
 * call collect in FAnswers; Absorb then applies them to the slots and feeds them to the sales.
 * Sale changes are journaled through Commit, and their events leave through Publish. FQueueMutex
 * guards the queue and stop flags, FViewMutex what clients read; neither is held during an
 * exchange with the line.
 */
#include "trivexd/line_worker.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "link/protocol.h"
#include "sale/trace_reading.h"
#include "serial/errors.h"
#include "text/cp1251.h"
#include "trivexd/figures.h"
#include "trivexd/line_worker_detail.h"
#include "trivexd/log.h"

namespace trivex::station {

// These words go into the clients' JSON and into the key RefreshView compares. The switch has no
// default, so a compiler can warn about a state left out; the last return covers a value outside
// the enumeration.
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

// Makes one slot per configured dispenser and gives it back its open sale and last totalizer
// counts, matched by channel and address. The thread is not started here; Start does that.
LineWorker::LineWorker(EngineContext& context, LineConfig line, const std::vector<SaleRecord>& open,
                       const std::vector<TotalizerReading>& totalizers)
    : FContext(context), FLine(std::move(line)), FSince(NowText()) {
    for (const auto& dispenser : FLine.Dispensers) {
        auto slot = std::make_unique<Slot>();
        // Points into FLine's own dispenser list, so that list must not grow or be replaced while
        // the slots live.
        slot->Setup = &dispenser;
        slot->Address = dispenser.Address;
        for (const auto& sale : open) {
            if (sale.Line == FLine.Channel && sale.Address == dispenser.Address) {
                // The sale goes on from its journaled state; what the dispenser holds its
                // answers tell (its lifetime counts from the authorisation, across restarts).
                slot->Sale = sale;
                sale::Actions restored;
                slot->Machine.emplace(sale::Sale::Restore(
                    RestoredRecord(sale), PolicyOf(FContext.Settings), SaleNow(), restored));
                slot->RestoreDue = true;
            }
        }
        for (const auto& reading : totalizers) {
            // The range check keeps the index below within the count arrays; a stored reading for
            // another nozzle number is passed over.
            if (reading.Line == FLine.Channel && reading.Address == dispenser.Address &&
                reading.Nozzle >= 1 && reading.Nozzle <= kCountedNozzles) {
                const auto n = static_cast<std::size_t>(reading.Nozzle - 1);
                slot->TotalCounts[n] = reading.Counts;
                slot->TotalAt[n] = reading.At;
            }
        }
        FSlots.push_back(std::move(slot));
    }
    // No worker runs yet, but RefreshAll expects the lock. This gives every slot its first text
    // before a client can ask for one.
    const std::lock_guard lock(FViewMutex);
    RefreshAll();
}

// The thread has to be joined before the members it uses go away; destroying a thread that is
// still joinable would end the process.
LineWorker::~LineWorker() { Stop(); }

bool LineWorker::Has(int address) const noexcept {
    return std::any_of(FSlots.begin(), FSlots.end(),
                       [address](const auto& slot) { return slot->Address == address; });
}

// Runs in the caller's thread, so an unknown address fails before anything is queued. The
// reference stays good after return because the slots live on the heap behind unique pointers.
LineWorker::Slot& LineWorker::Require(int address) const {
    for (const auto& slot : FSlots) {
        if (slot->Address == address) {
            return *slot;
        }
    }
    throw Problem(ErrorKind::NotFound, "No such dispenser",
                  "line " + std::to_string(FLine.Channel) + " has no dispenser at address " +
                      std::to_string(address) + " in the configuration");
}

std::string LineWorker::Where(const Slot& slot) const {
    return "dispenser " + std::to_string(slot.Address) + " on line " +
           std::to_string(FLine.Channel);
}

// Blocks until the worker has tried to open the line and returns how that went. A failed opening
// is a result, not the end of the thread: Run goes on to its loop either way. The lambda is
// mutable because the promise must be moved out of it.
LineWorker::Opened LineWorker::Start() {
    std::promise<Opened> opened;
    auto result = opened.get_future();
    FThread =
        std::thread([this, promise = std::move(opened)]() mutable { Run(std::move(promise)); });
    return result.get();
}

// The order matters: FStopping first, so Queue refuses new work and Run leaves its loop, then the
// join, then the answers to what is left. A second call finds no thread to join and an empty
// queue.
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
        // Set only after the join. A command made by Queue that runs from here on sees it and
        // answers with an error instead of using the line from the wrong thread.
        FJoined = true;
        left.swap(FCommands);
    }
    // The commands run without FQueueMutex, since those made by Queue lock it themselves.
    for (auto& command : left) {
        command.Run();
    }
}

// The worker's loop. Queued commands come before polling and are taken one per round, so the stop
// flag is looked at between them. With the queue empty, one dispenser is polled and what follows
// from its answer is done.
void LineWorker::Run(std::promise<Opened> opened) {
    opened.set_value(OpenLine());
    while (true) {
        // Renewed at the top of every round, so it grows old while a round is stuck in an exchange
        // or a command.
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
            // The wait is bounded because a dispenser's NextTry comes due without anyone
            // notifying. The predicate also catches a command queued just before the wait began.
            FWake.wait_for(lock, std::chrono::milliseconds(50),
                           [this] { return FStopping || !FCommands.empty(); });
            continue;
        }
        Poll(*slot);
        Publish();
        try {
            PerformDue();  // what the answer asked of its sale (a stop past the preset, say)
            // The short-circuit sets the order: a waiting command first, a pending price if there
            // was none, and the sales' upkeep if neither had work. This keeps the gap between two
            // polls short.
            if (!RunCommand() && !ApplyPendingPrice()) {
                TendSales();
            }
        } catch (const std::exception& e) {
            // Logged and left behind, because an exception that escapes the thread's function
            // would end the process.
            log::Error("line " + std::to_string(FLine.Channel) + ": " + e.what());
        }
        Publish();
    }
}

LineWorker::Opened LineWorker::OpenLine() {
    // The port gets its guarded and absent addresses before the channel is opened, so they are in
    // place for the first exchange.
    UpdateGuard();
    const auto channel = static_cast<uint32_t>(FLine.Channel);
    Opened opened;
    std::string& error = opened.Error;
    try {
        FContext.Driver.OpenChannel(channel);
    } catch (const serial::EPortError& e) {
        error = e.what();  // the port's messages are UTF-8 already
        // Busy tells the starter that the port named another user of the line as the cause, apart
        // from other failures to open.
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
            // FLineKnownDown is not set here. Poll tests Up() as well for this case, so the first
            // answer calls LineBack even though no LineDown came before it.
            const std::lock_guard lock(FViewMutex);
            FDownReason = error;
        }
        log::Warning("line " + std::to_string(FLine.Channel) + " (" + FLine.Device +
                     ") did not open: " + error + "; the service keeps trying");
    }
    return opened;
}

// Takes one command from the front and runs it with the queue unlocked; the closure Queue builds
// locks FQueueMutex itself and would otherwise deadlock. Returns false when nothing was waiting.
bool LineWorker::RunCommand() {
    Command command;
    {
        const std::lock_guard lock(FQueueMutex);
        if (FCommands.empty()) {
            return false;
        }
        command = std::move(FCommands.front());
        FCommands.pop_front();
        // Worked out under the same lock as the pop. Done later, it could overwrite the true that
        // Queue sets for a stop arriving in between.
        FContext.Port.SetStopWaiting(static_cast<uint32_t>(FLine.Channel), UrgentQueued());
    }
    command.Run();
    Publish();
    return true;
}

// Runs the stops waiting at the front and returns at the first other command. As Queue keeps stops
// ahead of the rest, none is missed behind that one.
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

// Puts work on the worker's queue and blocks until it has answered the promise. The promise lives
// on the caller's stack and is captured by reference, which holds because get() below does not
// return before it is answered. Calling this from the worker itself would wait forever. A nonzero
// stopAddress makes the command urgent.
template <typename T>
T LineWorker::Queue(std::function<void(std::promise<T>&)> work, int stopAddress) {
    const bool urgent = stopAddress != 0;
    std::promise<T> done;
    auto result = done.get_future();
    {
        const std::lock_guard lock(FQueueMutex);
        // Tested under the same lock as the insertion below: a command is either refused here or
        // already in the queue when Stop empties it, so no caller is left waiting.
        if (FStopping) {
            throw Problem(ErrorKind::Unavailable, "Service stopping",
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
                    Problem(ErrorKind::Unavailable, "Service stopping",
                            "the service is stopping; try again after it restarts")));
                return;
            }
            try {
                work(done);
            } catch (const Problem&) {
                // A Problem reaches the caller unchanged, with its own kind. The other exceptions
                // caught below are turned into an Unavailable problem that carries their text.
                done.set_exception(std::current_exception());
            } catch (const JournalError& e) {
                done.set_exception(std::make_exception_ptr(
                    Problem(ErrorKind::Unavailable, "Journal unavailable", std::string(e.what()))));
            } catch (const std::exception& e) {
                done.set_exception(std::make_exception_ptr(
                    Problem(ErrorKind::Unavailable, "Line failure", std::string(e.what()))));
            }
        };
        if (urgent) {
            // Behind the stops queued before it, ahead of everything else.
            auto at = FCommands.begin();
            // With a stop, an authorisation and a close waiting, a new stop goes second: after the
            // first stop, before the authorisation.
            while (at != FCommands.end() && at->Urgent) {
                ++at;
            }
            FCommands.insert(at, Command{std::move(command), true, stopAddress});
            // A poll that has not gone out yet gives the line to the stop.
            FContext.Port.SetStopWaiting(static_cast<uint32_t>(FLine.Channel), true);
        } else {
            FCommands.push_back(Command{std::move(command), false});
        }
    }
    FWake.notify_all();
    // Rethrows in the caller's thread whatever exception the worker stored in the promise.
    return result.get();
}

// --- Polling ----------------------------------------------------------------------------

LineWorker::Slot* LineWorker::NextToPoll(SteadyClock::time_point now) {
    const std::size_t count = FSlots.size();
    auto pick = [&](std::size_t& cursor, auto&& wanted) -> Slot* {
        // Starts one past the last pick and ends on it, so that slot comes last. With 3 slots and
        // the cursor at 1, the order is 2, 0, 1.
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
        // An offline dispenser waits for its NextTry even when active; the others may be asked at
        // once.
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
    // No idle dispenser can be asked, so the active ones go on although their credit is spent.
    return pick(FActiveCursor, active);
}

// The caller holds FQueueMutex. Looking at the front is enough, because Queue inserts urgent
// commands ahead of all others.
bool LineWorker::UrgentQueued() const { return !FCommands.empty() && FCommands.front().Urgent; }

// Returns the address of the stop at the head of the queue if WouldStop agrees for its dispenser,
// otherwise 0. The command stays queued and is still run in its turn. The queue lock is released
// before the slots are looked at.
unsigned LineWorker::StopToSendAhead() const {
    int address = 0;
    {
        const std::lock_guard lock(FQueueMutex);
        if (FStopping || FCommands.empty()) {
            return 0;
        }
        address = FCommands.front().StopAddress;
    }
    for (const auto& slot : FSlots) {
        if (slot->Address == address && address != 0) {
            return WouldStop(*slot) ? static_cast<unsigned>(address) : 0U;
        }
    }
    return 0;
}

// Asks one dispenser for its status and applies what came back. The driver's call only tells
// whether the exchange failed; the answers themselves arrive through OnTrace in FAnswers, which is
// why that is emptied first.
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
    // Tested before the failure text is used: a poll that gave way to a stop must not count as a
    // poll made or as a missed answer, which could take the dispenser offline.
    if (FContext.Port.TakeYielded(channel)) {
        return;  // not sent: a stop goes first; the dispenser is asked again later
    }
    {
        const std::lock_guard lock(FViewMutex);
        ++FCounters.Polls;
    }
    try {
        if (failure.empty()) {
            slot.Failures = 0;
            // Up() is asked too because a line that failed to open at the start is down without
            // FLineKnownDown being set.
            if (FLineKnownDown || !Up()) {
                LineBack();
            }
            Absorb();
        } else {
            // Even a failed poll may have brought usable frames, such as a late answer to an
            // earlier one. They are applied before the failure is counted.
            Absorb();
            Failed(slot, failure);
        }
    } catch (const JournalError& e) {
        // Held writes never raise; this is a write the file refused itself.
        std::cerr << "trivexd: line " << FLine.Channel << ": " << e.what() << "\n";
    }
    // The dispenser changes the answers made go out now; a poll that changed nothing sends
    // nothing.
    PublishDue();
}

// Reduces a sent frame to its address and the kinds OnTrace tells apart. The three ways to send a
// preset count as one kind, since they are watched for an echo alike.
LineWorker::RequestInfo LineWorker::Describe(std::span<const uint8_t> frame) {
    const sale::RequestFrame request = sale::ReadRequest(frame);
    RequestInfo info;
    info.Address = request.Address;
    switch (request.Kind) {
        case sale::Request::Poll:
            info.Kind = RequestKind::Poll;
            break;
        case sale::Request::Totals:
            info.Kind = RequestKind::Totals;
            break;
        case sale::Request::Init:
            info.Kind = RequestKind::Init;
            break;
        case sale::Request::VolumePreset:
        case sale::Request::MoneyPreset:
        case sale::Request::MoneyWhole:
            info.Kind = RequestKind::Preset;
            break;
        case sale::Request::Start:
            info.Kind = RequestKind::Start;
            break;
        case sale::Request::Confirm:
            info.Kind = RequestKind::Confirm;
            break;
        default:
            info.Kind = RequestKind::Other;
            break;
    }
    return info;
}

// Sorts the line's traffic by direction and by the last request sent. An outgoing frame sets what
// the next input is read against; an incoming one is checked as an echo of a watched command, as a
// totalizer half, or kept in FAnswers as a poll's answer. Nothing is applied to a slot here;
// Absorb does that after the exchange.
void LineWorker::OnTrace(const serial::TraceEvent& event) {
    if (!sale::PassageOf(event.Dir)) {
        return;  // the echo and the echo probe: not the dispensers' traffic
    }
    // Every frame is read against the request it answers: a late acknowledgement of a command
    // (a money preset's repeat has a "delivery done" code), another address's frame or a copy
    // is nobody's figure.
    const auto reading = sale::ReadTrace(FReader, event);
    if (event.Dir == serial::Direction::Out) {
        FLastRequest = Describe(event.Bytes);
        // A new request ends the wait for the previous command's echo; it is set again below if
        // this one is a command too.
        FWatch.Awaiting = false;
        const RequestKind kind = FLastRequest.Kind;
        // A watch address of 0 means that no command is being followed, so frames are then not
        // recorded.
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
                    // Since a repeat does not make a second entry, an echo to either try marks the
                    // same one. The comparison is with the latest frame alone: the same bytes
                    // after a different command are recorded anew.
                    FWatch.Sent.push_back(
                        {kind, std::vector<uint8_t>(event.Bytes.begin(), event.Bytes.end()),
                         false});
                }
                FWatch.Awaiting = true;
            }
        }
        return;
    }
    // What came in; and from stale input, only the late answer of a poll the port gave up on
    // (the reader tells it: a one-shot identification in it is not given again).
    const bool lateAnswer =
        event.Dir == serial::Direction::Stale && reading && sale::IsPollAnswer(reading->Kind);
    if (event.Dir != serial::Direction::In && !lateAnswer) {
        return;
    }
    if (FWatch.Awaiting) {
        // The dispenser acknowledges a command by repeating it; any other answer (a late one
        // to an earlier request, say) is not the command's: the dispenser may not have heard it.
        auto& sent = FWatch.Sent.back();
        // The frame is looked for anywhere in the input, so other bytes before or after the echo
        // do not hide it. Awaiting is set only once Sent has an entry, which keeps back() valid.
        if (std::search(event.Bytes.begin(), event.Bytes.end(), sent.Frame.begin(),
                        sent.Frame.end()) != event.Bytes.end()) {
            sent.Echoed = true;
        }
        return;
    }
    // Totalizer halves must pass this test as well: they count when the last frame sent was a
    // poll, not the totals request itself.
    if (!reading || FLastRequest.Kind != RequestKind::Poll || !sale::IsPollAnswer(reading->Kind)) {
        return;
    }
    if (reading->Kind == sale::Reading::TotalHigh || reading->Kind == sale::Reading::TotalLow) {
        // The counter is 0 except while ReadTotalizer is asking, so halves that turn up at other
        // times are dropped, as are those of another counter.
        if (FTotalsCounter == 0 || reading->Counter != FTotalsCounter) {
            return;
        }
        // The first high half and the first low half after it: a repeated (late) answer
        // is seen twice and must not count twice.
        if (reading->Kind == sale::Reading::TotalHigh && !FTotalsHigh) {
            FTotalsHigh = reading->Half;
        } else if (reading->Kind == sale::Reading::TotalLow && FTotalsHigh && !FTotalsValue) {
            // The high half carries the digits above the lower four: a high half of 12 and a low
            // half of 3456 make 123456.
            FTotalsValue = *FTotalsHigh * 10000 + reading->Half;
        }
        return;
    }
    FAnswers.emplace_back(reading->Address, *reading);
}

void LineWorker::Absorb() {
    // The list is taken over before anything is applied, and the clear gives FAnswers a known
    // empty state after the move. An answer is so applied once, and one from an address without a
    // slot is dropped.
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

// Takes FViewMutex itself, so the caller must not hold it. The view is refreshed even when the
// state stays the same, because Apply may have changed the identified nozzle just before. Since
// moves only on a real change.
void LineWorker::SetState(Slot& slot, DispenserState state) {
    if (slot.State != state) {
        slot.State = state;
        slot.Since = NowText();
        // The figures survive the step from delivering to finished, so the final litres stay
        // visible. Other states clear them, and the next delivery does not start from old samples.
        if (state != DispenserState::Delivering && state != DispenserState::Finished) {
            slot.Litres.reset();
            slot.Flow.reset();
            slot.Samples.clear();
        }
    }
    const std::lock_guard lock(FViewMutex);
    Refresh(slot);
}

// Turns one answer into the slot's state and figures, then passes it to the sale. The state is set
// first, so the sale's handling starts from a slot that already matches the answer.
void LineWorker::Apply(Slot& slot, const sale::LineEvent& answer) {
    switch (answer.Kind) {
        case sale::Reading::Idle:
            // An idle dispenser forgets its lifted nozzle. The Cleared answer below also leads to
            // Idle but leaves the identification alone.
            slot.Identified = 0;
            SetState(slot, DispenserState::Idle);
            break;
        case sale::Reading::Cleared:
            SetState(slot, DispenserState::Idle);
            break;
        case sale::Reading::Lifted:
            SetState(slot, DispenserState::Calling);
            break;
        case sale::Reading::NozzleId:
            // An answer without a nozzle number must not wipe out one identified earlier.
            if (answer.Nozzle != 0) {
                slot.Identified = answer.Nozzle;
            }
            SetState(slot, DispenserState::Calling);
            break;
        case sale::Reading::Authorised:
            SetState(slot, DispenserState::Authorised);
            break;
        case sale::Reading::Volume:
            // The state comes before the figures, because the view shows litres and money only
            // while delivering or finished.
            SetState(slot, DispenserState::Delivering);
            Progress(slot, answer.Volume);
            break;
        case sale::Reading::Final:
            SetState(slot, DispenserState::Finished);
            Progress(slot, answer.Volume);
            break;
        default:  // totalizer halves, other codes; the rest never reaches a dispenser
            break;
    }
    // The dispenser's own answer, to its sale: what it makes of it is the sale's rule.
    Feed(slot, sale::Event::Of(answer));
}

// Stores the volume, given in hundredths of a litre, and works out the flow from the oldest to the
// newest sample in the window. From 5.00 to 6.50 litres in 3 seconds gives 1.5 / 3 * 60 = 30
// litres a minute.
void LineWorker::Progress(Slot& slot, uint32_t volume) {
    const auto now = SteadyClock::now();
    slot.Litres = volume;
    slot.Samples.emplace_back(now, static_cast<double>(volume) / 100.0);
    // At least two samples are kept, however old, so that slow answers still give a rate.
    while (slot.Samples.size() > 2 && now - slot.Samples.front().first > kFlowWindow) {
        slot.Samples.pop_front();
    }
    if (slot.Samples.size() >= 2) {
        const double seconds =
            std::chrono::duration<double>(slot.Samples.back().first - slot.Samples.front().first)
                .count();
        // Two samples at the same instant leave the earlier flow in place instead of dividing by
        // zero.
        if (seconds > 0.0) {
            slot.Flow = (slot.Samples.back().second - slot.Samples.front().second) / seconds * 60.0;
        }
    }
    // Live progress is held to one event per kProgressEvery for a dispenser. The final volume is
    // not sent this way; the change to finished raises a dispenser event of its own.
    const bool publish =
        slot.State == DispenserState::Delivering && now - slot.LastProgress >= kProgressEvery;
    nlohmann::json progress;
    {
        const std::lock_guard lock(FViewMutex);
        Refresh(slot);
        if (publish) {
            // Read after the refresh and under the same lock, so the event carries the figures
            // just stored. It is sent further down, once the lock is released.
            const nlohmann::json view = slot.View();
            progress = {{"line", FLine.Channel},        {"address", slot.Address},
                        {"litres", view["litres"]},     {"money", view["money"]},
                        {"flow_lpm", view["flow_lpm"]}, {"percent", view["percent"]}};
        }
    }
    if (publish) {
        slot.LastProgress = now;
        FContext.Hub.PublishLive(Event{std::nullopt, "progress", std::move(progress)});
    }
}

// Decides how far one missed answer reaches. The sale hears of it in any case; then a closed or
// dead port takes the whole line down, while otherwise this dispenser alone goes offline, after
// kFailuresBeforeOffline misses in a row.
void LineWorker::Failed(Slot& slot, const std::string& why) {
    ++slot.Failures;
    Feed(slot, sale::Event::Simple(sale::EventKind::NoAnswer));
    const auto health = FContext.Serial.Health(static_cast<uint32_t>(FLine.Channel));
    const auto now = SteadyClock::now();
    if (!health.Open || health.LinkMode == serial::SerialPort::kLinkDown) {
        LineDown(std::string(serial::Describe(health.LastResult)));
        // Every slot is put off, not just this one, or the next dispenser would try the dead port
        // at once.
        for (auto& other : FSlots) {
            other->NextTry = now + FContext.Settings.Poll.LineRetry;
        }
        return;
    }
    // A dispenser already offline goes past this even if its count is low, so that it gets a new
    // NextTry below.
    if (slot.Failures < kFailuresBeforeOffline && slot.State != DispenserState::Offline) {
        return;
    }
    // A sale is never abandoned: its dispenser is asked again soon; others wait longer.
    slot.NextTry =
        now + (slot.Sale ? FContext.Settings.Poll.LineRetry : FContext.Settings.Poll.OfflineRetry);
    if (slot.State != DispenserState::Offline) {
        // The reason has to be there before SetState, which rebuilds the view that shows it.
        // LineLost is fed once per outage, on the way to offline.
        slot.OfflineReason = "no answer: " + why;
        SetState(slot, DispenserState::Offline);
        Feed(slot, sale::Event::Simple(sale::EventKind::LineLost));
    }
}

void LineWorker::LineDown(const std::string& why) {
    // Further failures during the same outage stop here, so one outage gives one line event and
    // one LineLost for each sale.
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
    for (auto& slot : FSlots) {
        slot->OfflineReason = "line " + std::to_string(FLine.Channel) + " is down: " + why;
        SetState(*slot, DispenserState::Offline);
        Feed(*slot, sale::Event::Simple(sale::EventKind::LineLost));
    }
    // LineJson takes FViewMutex on its own, so this has to run after the lock above is released.
    Commit([&](JournalWriter& w) { w.AppendEvent("line", LineJson()); });
}

void LineWorker::LineBack() {
    FLineKnownDown = false;
    {
        const std::lock_guard lock(FViewMutex);
        FUp = true;
        FSince = NowText();
        FDownReason.clear();
    }
    // A default time point lies in the past, so every dispenser is due at once. Their states stay
    // offline until each has answered for itself.
    for (auto& slot : FSlots) {
        slot->NextTry = {};
        slot->Failures = 0;
    }
    Commit([&](JournalWriter& w) { w.AppendEvent("line", LineJson()); });
}

// Must be called without FViewMutex, because PublishDue locks it. With mayHold the write is handed
// to the journal and control returns; without it the events of the finished write are collected in
// FUnpublished for the Publish at the end.
void LineWorker::Commit(const std::function<void(JournalWriter&)>& write, bool mayHold) {
    // The dispensers' changes that led to the write first, then what the write records, then
    // the changes the write itself made: a dispenser the write changed again (a close takes
    // the sale off a dispenser that has just gone idle) is recorded twice, once each way.
    PublishDue();
    // What a dispenser did is committed by the journal's thread, before any later write, and
    // held in memory while the journal cannot take it: the line goes on polling meanwhile
    // (a stop does not wait for the disk). What answers a request (a new sale, a close) is
    // acknowledged only once committed.
    if (mayHold) {
        FContext.Records.WriteSoon(write);
    } else {
        auto events = FContext.Records.Write(write);
        FUnpublished.insert(FUnpublished.end(), std::make_move_iterator(events.begin()),
                            std::make_move_iterator(events.end()));
    }
    // Committed: the events go out now, not when the poll or the command that made them ends
    // (a command's totals read would hold them back for several exchanges).
    Publish();
}

// The way a sale is created, changed or taken off its dispenser. The change is made on a copy,
// which reaches the slot inside the journal write, together with the view and the sale event. If
// Commit throws, the slot gets back the sale it had.
void LineWorker::ChangeSale(Slot& slot, const std::function<void(SaleRecord&)>& change,
                            const std::function<void(JournalWriter&, const SaleRecord&)>& also,
                            bool mayHold) {
    const std::optional<SaleRecord> before = slot.Sale;
    SaleRecord sale = before.value_or(SaleRecord{});
    change(sale);
    // A closed or expired sale leaves the dispenser, though its record is still updated and its
    // event still carries it.
    const bool leaves = sale.Status == SaleStatus::Closed || sale.Status == SaleStatus::Expired;
    try {
        Commit(
            [&](JournalWriter& w) {
                if (sale.Id == 0) {
                    // An Id of 0 marks a sale not yet stored. The Id from the insert is set on the
                    // copy before the slot, the view and the event use it.
                    sale.Id = w.InsertSale(sale);
                } else {
                    w.UpdateSale(sale);
                }
                // The dispenser's view changes with the sale, in the same transaction.
                if (leaves) {
                    slot.Sale.reset();
                } else {
                    slot.Sale = sale;
                }
                {
                    // Locked just for the refresh. Holding it around the whole Commit would
                    // deadlock with PublishDue.
                    const std::lock_guard lock(FViewMutex);
                    Refresh(slot);
                }
                w.AppendEvent("sale", SaleJson(sale, FContext.Settings.TotalizerUnit));
                if (also) {
                    also(w, sale);
                }
            },
            mayHold);
    } catch (...) {
        // The view is rebuilt as well, or clients would go on seeing a change that was not
        // recorded.
        slot.Sale = before;
        const std::lock_guard lock(FViewMutex);
        Refresh(slot);
        throw;
    }
    // The guarded mask depends only on whether a slot has a sale, so a change within a running
    // sale leaves it as it is.
    if (leaves || !before) {
        UpdateGuard();
    }
}

void LineWorker::Publish() {
    if (!FUnpublished.empty()) {
        FContext.Hub.Publish(std::move(FUnpublished));
        // A moved-from vector holds no promised content; the clear makes it surely empty for the
        // next events.
        FUnpublished.clear();
    }
    PublishDue();
}

// Collects the views marked by RefreshView under the lock, then journals and sends them without
// it, so clients reading views do not wait for either. Several changes to one dispenser since the
// last call go out as one event with its latest view.
void LineWorker::PublishDue() {
    std::vector<nlohmann::json> views;
    {
        const std::lock_guard lock(FViewMutex);
        for (auto& slot : FSlots) {
            if (slot->EventDue) {
                // Cleared together with the copying of the view; a change made afterwards marks
                // the slot again.
                slot->EventDue = false;
                views.push_back(slot->View());
            }
        }
    }
    // A dispenser's state goes out at once with its id and is journaled soon after, off the
    // line's path (a crash may lose it, never its id: see Journal::AppendStatusEvent); what
    // a sale records stays durable before it goes out.
    for (auto& view : views) {
        const Event event = FContext.Records.AppendStatusEvent("dispenser", std::move(view));
        if (!event.Id) {
            FContext.Hub.PublishLive(event);
        }
    }
}

// Tells the port which addresses have a sale and which have no dispenser. Address 1 is bit 0, so
// addresses must lie from 1 to 32 for the shift to be defined. Sales at 1 and 3 give a mask of 5;
// with dispensers at 1 and 2 alone, absent is 0xFFFFFFFC.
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

// Reads one nozzle's lifetime count, in raw counts. The driver's own totals are ignored; the value
// is put together by OnTrace from the two halves. After two tries without a full value it returns
// nothing and the last stored count stays.
std::optional<int64_t> LineWorker::ReadTotalizer(Slot& slot, int nozzle) {
    if (nozzle < 1 || nozzle > kCountedNozzles) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        FAnswers.clear();
        // Opens the capture in OnTrace for this counter. Both halves are reset with it, so one
        // left from an earlier try cannot be joined to a new one.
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
        // The polls made during the read may have brought ordinary status answers too; they are
        // applied here and not lost.
        Absorb();
        // Checked even if the driver threw: both halves may have come in before it gave up.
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
        // A price goes only to an idle dispenser without a sale, so it does not change under a
        // customer's delivery.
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
                // Prices are kept in hundredths and the driver takes whole units: 5499 is sent as
                // 54.99.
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

// Does not wait for the refresh, and does nothing once the service is stopping. The command goes
// behind those already queued.
void LineWorker::PricesChanged() {
    // The views are rebuilt on the worker, which owns what they are made of.
    {
        const std::lock_guard lock(FQueueMutex);
        if (FStopping) {
            return;
        }
        FCommands.push_back(Command{[this] {
                                        const std::lock_guard view(FViewMutex);
                                        RefreshAll();
                                    },
                                    false});
    }
    FWake.notify_all();
}

// Lists this line's dispensers that do not yet have the wanted price for the grade. Grade n is the
// nth product of a dispenser, so one with fewer products is passed over; that size test must stay
// ahead of the KnownPrice lookup.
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

// The same test as in AppendPending, stopping at the first match; the two have to change together.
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
    // The request may be captured by reference because Queue does not return before the work has
    // been answered. The 0 makes this an ordinary command, which waits behind any stop.
    return Queue<Authorised>(
        [this, &slot, &request, price](std::promise<Authorised>& done) {
            DoAuthorise(slot, request, price, done);
        },
        0);
}

// Passing the address makes the command urgent: it goes ahead of ordinary commands, and a poll not
// yet sent gives way to it.
nlohmann::json LineWorker::StopDispenser(int address) {
    Slot& slot = Require(address);
    return Queue<nlohmann::json>(
        [this, &slot](std::promise<nlohmann::json>& done) { DoStop(slot, done); }, address);
}

// Queued as an ordinary command, so a close asked for after a stop runs after that stop.
nlohmann::json LineWorker::Close(int address) {
    Slot& slot = Require(address);
    return Queue<nlohmann::json>(
        [this, &slot](std::promise<nlohmann::json>& done) { DoClose(slot, done); }, 0);
}

}  // namespace trivex::station
