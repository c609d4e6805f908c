// One line's owner: a thread that makes every driver call on its channel. It polls the
// dispensers in turn, runs the commands that clients queue to it between two polls (a stop
// ahead of everything queued), and keeps each dispenser's model (read by clients under a short
// lock, never waiting for the line). Each open sale is a sale::Sale (sale/sale.h), which owns
// its rules: the worker hands it the line's readings, the commands and what came of them, the
// passing of time and its own restart, performs the actions it returns (preset, start, stop,
// totalizer reads) and journals each change it makes (RecordSale, the one place).
//
// The schedule. The driver reports a lifted nozzle only after its repeat counter has seen 12
// answers in a row, which on a line of 32 dispensers polled in turn would take 12 rounds. The
// worker reads each answer itself from the serial port's trace hook instead, so a lifted
// nozzle shows at the first poll that sees it. Active dispensers (calling, authorised,
// delivering, finished, or holding an open sale) get `active_per_idle` polls for every poll
// of an idle one; an offline dispenser is asked again only every `offline_retry_ms`, since
// each try of a silent address costs the port's whole timeout and retries.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sale/line_reader.h"
#include "serial/serial_port.h"
#include "trivex/trivex.h"
#include "trivexd/config.h"
#include "trivexd/events.h"
#include "trivexd/guarded_port.h"
#include "trivexd/journal.h"
#include "trivexd/prices.h"
#include "trivexd/sale_record.h"
#include "trivexd/station.h"

namespace trivex::station {

enum class DispenserState : uint8_t { Offline, Idle, Calling, Authorised, Delivering, Finished };
[[nodiscard]] const char* StateName(DispenserState state) noexcept;

struct EngineContext {
    const Config& Settings;
    Journal& Records;
    EventHub& Hub;
    TDZ47& Driver;
    GuardedPort& Port;
    serial::SerialPort& Serial;
    PriceBook& Prices;
    // Called on a worker after it applied a grade's price to one of its dispensers.
    std::function<void(int grade)> PriceApplied;
    // Counts the changes of any dispenser's text: a worker adds one after it changed a
    // dispenser's text, so a list built after reading a count holds every change up to it.
    std::atomic<uint64_t>& DispensersVersion;
};

class LineWorker {
public:
    // `open`: the journal's open sales; `totalizers`: the last readings it holds (those of
    // this line's dispensers are known until a newer reading).
    LineWorker(EngineContext& context, LineConfig line, const std::vector<SaleRecord>& open,
               const std::vector<TotalizerReading>& totalizers);
    ~LineWorker();
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;
    LineWorker(LineWorker&&) = delete;
    LineWorker& operator=(LineWorker&&) = delete;

    // Starts the thread, which opens the channel first; returns once the open was tried.
    struct Opened {
        std::string Error;  // empty: the line opened and its init went out
        bool Busy = false;  // another program holds the line (Error names it)
    };
    Opened Start();
    void Stop();

    [[nodiscard]] int Channel() const noexcept { return FLine.Channel; }
    [[nodiscard]] bool Has(int address) const noexcept;

    // Client calls, from any thread.
    void AppendDispensers(nlohmann::json& list) const;
    // Appends each dispenser's object as JSON text to a list that ends in '[' or an object.
    void AppendDispensersText(std::string& list) const;
    [[nodiscard]] std::optional<nlohmann::json> Dispenser(int address) const;
    Authorised Authorise(int address, const AuthoriseRequest& request, int64_t price);
    nlohmann::json StopDispenser(int address);
    nlohmann::json Close(int address);
    void AppendTotalizers(nlohmann::json& list) const;
    [[nodiscard]] nlohmann::json LineJson() const;
    [[nodiscard]] bool Up() const;
    // When the worker's loop last went round (steady clock ticks): the watchdog's sign of life.
    [[nodiscard]] int64_t LastBeat() const noexcept { return FBeat.load(); }
    // The dispensers of this line that still wait for the grade's price.
    void AppendPending(int grade, nlohmann::json& list) const;
    [[nodiscard]] bool HasPending(int grade) const;
    // On the worker's thread, while a poll of its line has given way to a stop: the address
    // of the stop that runs next, if its frame may go out now (DoStop would send it), else 0.
    [[nodiscard]] unsigned StopToSendAhead() const;
    // The station's prices changed: dispensers get them when idle.
    void PricesChanged();

    // The trace hook's events for this channel (on the worker's thread).
    void OnTrace(const serial::TraceEvent& event);

    struct Counters {
        uint64_t Polls = 0;
    };
    [[nodiscard]] Counters Figures() const;

private:
    struct Slot;
    struct Command {
        std::function<void()> Run;
        bool Urgent = false;  // a stop: ahead of the queue, and between the steps of a command
        int StopAddress = 0;  // the dispenser of a stop, else 0
    };

    void Run(std::promise<Opened> opened);
    Opened OpenLine();
    bool RunCommand();
    void RunUrgent();  // the stops queued meanwhile, between two driver calls of a command
    [[nodiscard]] bool UrgentQueued() const;  // a stop heads the queue (FQueueMutex held)
    bool ApplyPendingPrice();
    Slot* NextToPoll(std::chrono::steady_clock::time_point now);
    void Poll(Slot& slot);
    void Absorb();  // the answers the trace hook collected during the last driver call
    void Apply(Slot& slot, const sale::LineEvent& answer);
    void Failed(Slot& slot, const std::string& why);
    void LineDown(const std::string& why);
    void LineBack();
    void Progress(Slot& slot, uint32_t volume);
    void SetState(Slot& slot, DispenserState state);
    void Refresh(Slot& slot);      // rebuilds the client's view (call with FViewMutex held)
    void RefreshAll();             // Refresh of every slot, the line's text joined once
    bool RefreshView(Slot& slot);  // the slot's view alone; true when its text changed
    void JoinViews();  // the line's part of the list from every slot's view, and its count
    // mayHold: a write the journal commits on its own thread, and holds in memory while it
    // cannot take it (see Journal::WriteSoon); else it is committed now or raises
    // JournalError.
    void Commit(const std::function<void(JournalWriter&)>& write, bool mayHold = true);
    // The one way a sale changes: `change` is made to a copy of the slot's sale, the copy is
    // journaled with its event (and `also`, in the same transaction), and only then becomes the
    // slot's sale. An insert when the sale has no id yet; a sale that leaves the dispenser
    // (closed, expired) is let go. mayHold: as Commit's (false for what answers a request: a
    // new sale, a close).
    void ChangeSale(Slot& slot, const std::function<void(SaleRecord&)>& change,
                    const std::function<void(JournalWriter&, const SaleRecord&)>& also = {},
                    bool mayHold = true);
    // The time passes for every open sale (its lifetime, a start due again); a sale restored
    // at start-up is journaled as restored.
    void TendSales();
    // Performs what the slots' sales asked for during the last driver call (a poll's answer).
    void PerformDue();
    // Hands an event to the slot's sale: the actions it returns are queued (Perform runs
    // them) and a change it made is journaled at once.
    void Feed(Slot& slot, const sale::Event& event);
    void Take(Slot& slot, const sale::Actions& actions);
    // Runs the slot's queued actions in order, each driver call's outcome fed back (and the
    // stops queued meanwhile between two of them). A queued command the sale no longer waits
    // for (a stop replaced it) is dropped.
    void Perform(Slot& slot);
    void PerformOne(Slot& slot, sale::ActionKind action);
    // The one place a sale's change is journaled, with its event: the record as the slot's
    // sale now stands. A closed sale also goes to the outbox in the same transaction.
    void RecordSale(Slot& slot);
    void Publish();     // what was committed, then PublishDue
    void PublishDue();  // the dispensers' changes not sent yet
    std::optional<int64_t> ReadTotalizer(Slot& slot, int nozzle);
    void UpdateGuard();

    void DoAuthorise(Slot& slot, const AuthoriseRequest& request, int64_t price,
                     std::promise<Authorised>& done);
    void DoStop(Slot& slot, std::promise<nlohmann::json>& done);
    // DoStop sends its frame (it refuses an offline dispenser and one with nothing to stop).
    [[nodiscard]] static bool WouldStop(const Slot& slot);
    void DoClose(Slot& slot, std::promise<nlohmann::json>& done);
    // stopAddress: 0 for an ordinary command, else the dispenser of a stop (urgent).
    template <typename T>
    T Queue(std::function<void(std::promise<T>&)> work, int stopAddress);

    Slot& Require(int address) const;
    [[nodiscard]] std::string Where(const Slot& slot) const;

    EngineContext& FContext;
    LineConfig FLine;
    std::vector<std::unique_ptr<Slot>> FSlots;

    mutable std::mutex FQueueMutex;
    std::condition_variable FWake;
    std::deque<Command> FCommands;
    bool FStopping = false;
    bool FJoined = false;  // the thread is gone: queued commands only answer
    std::thread FThread;

    mutable std::mutex FViewMutex;  // the clients' view of every slot and of the line
    // Every slot's CachedText joined by commas, rebuilt by Refresh when one of them changes
    // (under FViewMutex); the dispensers' list takes it under FTextMutex alone, never waiting
    // for a view being built.
    std::shared_ptr<const std::string> FDispensersText = std::make_shared<const std::string>();
    mutable std::mutex FTextMutex;
    bool FUp = false;
    std::atomic<int64_t> FBeat{0};
    std::string FSince;
    std::string FDownReason = "not opened yet";
    Counters FCounters;

    // Worker-only.
    std::size_t FActiveCursor = 0, FIdleCursor = 0;
    unsigned FActiveCredit = 0;
    std::vector<Event> FUnpublished;
    // What the worker watches of the requests it sends.
    enum class RequestKind : uint8_t { Poll, Totals, Init, Preset, Start, Confirm, Other };
    struct RequestInfo {
        RequestKind Kind = RequestKind::Other;
        unsigned Address = 0;
    };
    [[nodiscard]] static RequestInfo Describe(std::span<const uint8_t> frame);
    sale::LineReader FReader;  // the line's traffic, read against each request
    RequestInfo FLastRequest;
    std::vector<std::pair<unsigned, sale::LineEvent>> FAnswers;
    unsigned FTotalsCounter = 0;  // the counter a totals read is assembling, 0: none
    std::optional<int64_t> FTotalsHigh;
    std::optional<int64_t> FTotalsValue;
    bool FLineKnownDown = false;
    // A command that answers a client runs (a close): the sale's end it journals is
    // acknowledged only once committed, never held.
    bool FAnswering = false;
    // The commands sent to one dispenser whose acknowledgement is checked (presets, the
    // start, nozzle confirmations), as the trace hook saw them go out, each with whether the
    // dispenser repeated it back; and whether an init went out to it meanwhile.
    struct SentCommand {
        RequestKind Kind = RequestKind::Other;
        std::vector<uint8_t> Frame;
        bool Echoed = false;
    };
    struct CommandWatch {
        unsigned Address = 0;  // 0: none watched
        std::vector<SentCommand> Sent;
        bool Awaiting = false;  // the last request is the last of Sent: its answer is due
        bool Initialised = false;
        unsigned PollTries = 0;  // status polls written to it (a port's retries each count)
        // Sent holds `count` commands of the kind (a port's retries count once), each
        // repeated back.
        [[nodiscard]] bool Echoed(RequestKind kind, std::size_t count) const;
    };
    CommandWatch FWatch;
    void Watch(unsigned address);
};

}  // namespace trivex::station
