/*
 * Plays a set of dispensers at the far end of a serial line, from one worker thread that owns the
 * terminal while it runs. Bytes read there become frames, a frame becomes a request to one
 * dispenser, and the answer passes through the fault dice and a byte schedule before it is
 * written. Public calls reach the dispensers directly under Mutex, but taking the line down or up
 * is posted to the worker, and the caller waits for the result. Event texts gather in a queue
 * under Mutex and are delivered after it is released, so each change is followed by Collect and
 * later by Emit.
 */
#include "simulator/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "simulator/dispenser.h"
#include "simulator/faults.h"
#include "simulator/line.h"
#include "simulator/line_link.h"
#include "simulator/request.h"
#include "simulator/wire.h"

namespace trivex::sim {
namespace {

// Indexed by the FaultKind value, so the order must match the enum: Split is 6 and finds "split"
// at index 6. A kind inserted in the middle of the enum needs its name at the same place here.
constexpr std::array<std::string_view, kFaultKinds> kFaultNames{
    "noanswer", "crc",  "start",      "end",     "short",  "extra", "split",
    "late",     "echo", "disconnect", "address", "repeat", "noise"};

// Used both as the poll timeout while a delivery runs and as the pause between attempts on a
// hung-up line.
constexpr auto kLoopTick = std::chrono::milliseconds(20);

}  // namespace

std::string_view FaultName(FaultKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    // A value cast from outside the enum yields "unknown" instead of reading past the table.
    return index < kFaultKinds ? kFaultNames[index] : std::string_view("unknown");
}

std::optional<FaultKind> FaultFromName(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kFaultKinds; ++i) {
        if (kFaultNames[i] == name) {
            return static_cast<FaultKind>(i);
        }
    }
    // The match is exact and case-sensitive, so "CRC" finds nothing.
    return std::nullopt;
}

std::string_view ErrorMessage(Error error) noexcept {
    // There is no default branch, which lets a compiler warn when a new Error has no text; a value
    // outside the enum falls through to the last return.
    switch (error) {
        case Error::None:
            return "no error";
        case Error::BadOptions:
            return "the simulator's options are invalid: give addresses 1..32 without repeats, "
                   "a flow rate of 0 or more, a time scale above 0, a baud rate above 0, "
                   "fault rates between 0 and 1 and no negative turnaround or fault "
                   "durations";
        case Error::AlreadyStarted:
            return "the simulator is already running: stop it before starting it again";
        case Error::NotStarted:
            return "the simulator is not running: start it first";
        case Error::UnknownAddress:
            return "no dispenser plays that address: use one of the addresses the simulator "
                   "was started with";
        case Error::BadNozzle:
            return "no such nozzle: nozzles are 1..5 (counters and totals: 1..4)";
        case Error::BadValue:
            return "value out of range: totalizers take 0..99999999 hundredths, fault rates "
                   "0..1";
        case Error::NozzleAlreadyLifted:
            return "a nozzle of that dispenser is already lifted: hang it up first";
        case Error::NozzleNotLifted:
            return "no nozzle of that dispenser is lifted: lift one first";
        case Error::LineDown:
            return "the line is already down: reconnect it first";
        case Error::LineUp:
            return "the line is already up: disconnect it first";
        case Error::OpenTerminal:
            return "could not open the line's terminal: check that pseudo-terminals are "
                   "available (/dev/ptmx) or that the tty path exists and is accessible";
        case Error::Terminal:
            return "could not put the line's terminal into raw mode: check that the path is "
                   "a terminal";
        case Error::TempDir:
            return "could not create the private directory for the line's link: check that "
                   "TMPDIR (or /tmp) is writable";
        case Error::Link:
            return "could not publish the line's link: check that the link path's directory "
                   "is writable and that the path is not a file other than a symbolic link";
        case Error::Wake:
            return "could not create the simulator's wake-up pipe or thread: the process may "
                   "be out of file descriptors or threads";
    }
    return "unknown error";
}

// Holds the state shared by the public calls and the worker. Three mutexes order the work:
// CommandMutex or EventMutex may be held when Mutex is taken, never the reverse. Mutex is not
// recursive, so a helper that locks it itself (Emit, LineUp, LineDown, PublishLink) must be called
// without it.
struct Simulator::Impl {
    enum class Command : uint8_t { None, Disconnect, Reconnect };

    // Faults and EchoLine are initialised from Opt, which works because Opt is declared before
    // them; members are built in declaration order, whatever the order of this list.
    explicit Impl(Options options)
        : Opt(std::move(options)), Faults(Opt.Faults), EchoLine(Opt.Faults.EchoLine) {}

    // --- configuration and state (under Mutex) ----------------------------------------
    Options Opt;
    mutable std::mutex Mutex;
    // Indexed by address; slot 0 stays empty and a null pointer means the address is not played.
    // The dispensers are created in the constructor and never replaced, so a pointer to one
    // outlives the lock under which it was found.
    std::array<std::unique_ptr<Dispenser>, kMaxAddress + 1> Dispensers;
    std::array<std::vector<ReportedVolume>, kMaxAddress + 1> Reported;
    std::array<uint64_t, kMaxAddress + 1> ReportedDelivery{};  // of each history's last figure
    LineStats Stats;
    FaultDice Faults;
    // What the next OtherAddress faults send in place of a running volume (InjectForeign).
    std::deque<std::array<uint8_t, 3>> ForeignAnswers;
    // The live switch, starting from the option; SetEchoLine changes this copy and leaves Opt as
    // it was given.
    bool EchoLine = false;
    std::vector<std::string> Events;
    bool Connected = false;
    std::string Terminal;
    int LastErrno = 0;
    std::string LastStep;
    // A mailbox with room for one command. The worker resets it to None only when the command is
    // done, and that is what the waiting caller looks for.
    Command Pending = Command::None;
    Error CommandResult = Error::None;
    std::condition_variable CommandDone;

    // Serialises OnEvent calls, and Start/Stop/Disconnect/Reconnect among themselves.
    std::mutex EventMutex;
    // Lets Emit recognise that it was called from within OnEvent on the same thread, where locking
    // EventMutex a second time would deadlock.
    std::atomic<std::thread::id> Emitter{};  // the thread delivering events, if any
    std::mutex CommandMutex;

    // --- the line (the worker's while it runs) --------------------------------------------
    Line TheLine;
    RequestReceiver Receiver;
    LineLink Link;  // the published path (pseudo-terminal only); its path under Mutex

    std::thread Worker;
    // Written while both CommandMutex and Mutex are held, so holding either one is enough to read
    // it.
    bool Started = false;
    std::atomic<bool> StopRequested{false};
    // Set while a command is pending, to cut short whatever sleep the worker is in. Without it a
    // caller of Disconnect would wait out a long late answer first.
    std::atomic<bool> Interrupt{false};
    int WakeRead = -1;
    int WakeWrite = -1;

    [[nodiscard]] bool Pty() const { return Opt.TtyPath.empty(); }

    // --- events ------------------------------------------------------------------------
    void Note(std::string text) {  // under Mutex
        // Without a handler nothing would empty the queue, so the text is dropped instead of
        // piling up.
        if (Opt.OnEvent) {
            Events.push_back(std::move(text));
        }
    }
    void Collect(Dispenser& dispenser) {  // under Mutex
        for (auto& event : dispenser.TakeEvents()) {
            Note(std::move(event));
        }
    }
    // Delivers the noted events. Called again from within OnEvent (an observation such as
    // Snapshot notes events too), it leaves them to the outer call, which delivers until
    // none is left.
    void Emit() {  // without Mutex
        if (!Opt.OnEvent || Emitter.load() == std::this_thread::get_id()) {
            return;
        }
        const std::lock_guard events(EventMutex);
        Emitter.store(std::this_thread::get_id());
        // A scope guard that clears Emitter even if the handler throws. It is declared after the
        // lock on EventMutex and so destroyed before it: Emitter is cleared while the mutex is
        // still held, and cannot wipe out the id stored by the next thread.
        const std::unique_ptr<std::atomic<std::thread::id>, void (*)(std::atomic<std::thread::id>*)>
            done(&Emitter,
                 [](std::atomic<std::thread::id>* who) { who->store(std::thread::id()); });
        while (true) {
            std::vector<std::string> batch;
            {
                // The queue is swapped out under Mutex but delivered without it, since a handler
                // that calls Snapshot or Stats needs that mutex itself.
                const std::lock_guard lock(Mutex);
                batch.swap(Events);
            }
            if (batch.empty()) {
                return;
            }
            for (const auto& event : batch) {
                Opt.OnEvent(event);
            }
        }
    }

    Dispenser* Find(unsigned address) const {  // under Mutex
        return address >= 1 && address <= kMaxAddress ? Dispensers[address].get() : nullptr;
    }

    // --- the link --------------------------------------------------------------------------
    Error PublishLink(const std::string& target) {
        if (const int error = Link.Publish(target); error != 0) {
            const std::lock_guard lock(Mutex);
            LastErrno = error;
            LastStep = Link.Step();
            return Error::Link;
        }
        return Error::None;
    }

    // Opens the line and publishes it; called by Start and by the worker.
    Error LineUp() {
        const int error = Pty() ? TheLine.OpenPseudoTerminal(Opt.Baud)
                                : TheLine.OpenDevice(Opt.TtyPath, Opt.Baud);
        if (error != 0) {
            const std::lock_guard lock(Mutex);
            LastErrno = error;
            LastStep = TheLine.Step();
            // A prefix test: rfind from position 0 matches only at the start. A step beginning
            // with "tcsetattr" means the terminal opened but refused its settings; other steps
            // count as a failure to open.
            const bool raw = LastStep.rfind("tcsetattr", 0) == 0;
            return raw ? Error::Terminal : Error::OpenTerminal;
        }
        if (Pty()) {
            if (const Error linked = PublishLink(TheLine.TerminalPath()); linked != Error::None) {
                // A terminal without its link could not be found by the host, so it is closed
                // again and does not count as up.
                TheLine.Close();
                return linked;
            }
        }
        // Drops a half-received frame from before, which would otherwise be joined to the first
        // bytes of the new line.
        Receiver.Clear();
        // Connected turns true last, after the link is in place, so whoever sees it true can open
        // the published path.
        const std::lock_guard lock(Mutex);
        Connected = true;
        Terminal = TheLine.TerminalPath();
        return Error::None;
    }
    // Marks the line down before closing it, so that whoever sees the hang-up also sees
    // Connected() false.
    void LineDown() {
        {
            const std::lock_guard lock(Mutex);
            Connected = false;
            Terminal.clear();
        }
        // The link goes before the terminal closes; in the other order it would for a moment name
        // a terminal that no longer belongs to this line.
        Link.Withdraw();
        TheLine.Close();
        Receiver.Clear();
    }

    // --- the worker --------------------------------------------------------------------------
    void Wake() const {
        const uint8_t byte = 1;
        [[maybe_unused]] const auto written = ::write(WakeWrite, &byte, 1);
    }
    void DrainWake() const {
        std::array<uint8_t, 64> bytes{};
        // Ends when the non-blocking pipe is empty and read gives -1. Several wakes collapse into
        // one round of the loop, which is enough because the state is checked again there.
        while (::read(WakeRead, bytes.data(), bytes.size()) > 0) {
        }
    }
    // Sleeps until the deadline; false when a command or Stop cut the sleep short.
    bool SleepUntil(Clock::time_point deadline) const {
        return sim::SleepUntil(deadline, WakeRead,
                               [this] { return Interrupt.load() || StopRequested.load(); });
    }

    // Runs on the worker between two rounds of its loop, so no answer is half sent when the line
    // changes. The command is copied out first and the work done without Mutex, since LineUp and
    // LineDown lock it.
    void ServeCommand() {
        Command command = Command::None;
        {
            const std::lock_guard lock(Mutex);
            command = Pending;
        }
        if (command == Command::None) {
            return;
        }
        Error result = Error::None;
        if (command == Command::Disconnect) {
            // The worker asks the line itself, which it owns, and not Connected, which is kept for
            // other threads to read.
            if (TheLine.Open()) {
                LineDown();
                const std::lock_guard lock(Mutex);
                ++Stats.Disconnects;
                Note("line disconnected");
            } else {
                result = Error::LineDown;
            }
        } else {
            if (!TheLine.Open()) {
                result = LineUp();
                if (result == Error::None) {
                    const std::lock_guard lock(Mutex);
                    ++Stats.Reconnects;
                    Note("line reconnected on " + Terminal);
                }
            } else {
                result = Error::LineUp;
            }
        }
        {
            // Result, mailbox and Interrupt change under one lock. Were Interrupt cleared after
            // the unlock, it could wipe out the flag just set by the next Post, and that command
            // would not cut a sleep short.
            const std::lock_guard lock(Mutex);
            Pending = Command::None;
            CommandResult = result;
            Interrupt.store(false);
        }
        CommandDone.notify_all();
        // Emitted after the caller is released, so a slow handler does not hold up Disconnect or
        // Reconnect; their callers may return before the event is delivered.
        Emit();
    }

    // Writes the whole buffer or returns false, in which case part of it may already be on the
    // wire.
    bool WriteAll(const uint8_t* bytes, std::size_t count) const {
        std::size_t done = 0;
        int waits = 0;
        while (done < count) {
            const ssize_t written = ::write(TheLine.Fd(), bytes + done, count - done);
            if (written > 0) {
                done += static_cast<std::size_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // A full terminal buffer is waited for at most 20 times 100 ms in one call, about 2 s.
            // The count is not reset by progress, so a host that reads very slowly ends the write
            // instead of holding the worker without limit.
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waits < 20) {
                ++waits;
                pollfd out{TheLine.Fd(), POLLOUT, 0};
                ::poll(&out, 1, 100);
                continue;
            }
            return false;
        }
        return true;
    }

    // An answer on its way out: what goes on the wire and the report it gives.
    struct Outgoing {
        WireAnswer Wire;
        Answer Made;
        Dispenser* From = nullptr;
        bool Committed = false;  // its one-shot report counts as given
    };

    // Records a volume figure the dispenser puts on the wire (under Mutex). Repeats
    // collapse within a delivery only: two deliveries in a row may well end on the same
    // figure, and each reported it.
    void RecordVolume(unsigned address, const Answer& answer, bool whole) {
        auto& history = Reported[address];
        uint64_t& delivery = ReportedDelivery[address];
        const bool oneShot = answer.Consumes == OneShot::FinalVolume;
        if (!history.empty() && history.back().Volume == answer.Volume &&
            history.back().Final == answer.FinalVolume && delivery == answer.Delivery) {
            // A 0xF0 after the final 0xE0 says nothing of whether the 0xE0 arrived.
            if (whole && (oneShot || !answer.FinalVolume)) {
                history.back().Spoiled = false;
            }
            return;
        }
        history.push_back(ReportedVolume{answer.Volume, answer.FinalVolume, !whole});
        delivery = answer.Delivery;
    }

    // Applies a request to its dispenser and decides what goes back (under Mutex): the
    // answer, its fault, its bytes, and whether its report counts as given. Nothing when no
    // dispenser here takes the request.
    std::optional<Outgoing> TakeRequest(const link::TFrame& frame) {
        const Request request = ParseRequest(frame);
        ++Stats.FramesReceived;
        Dispenser* dispenser =
            request.Kind == RequestKind::Ignore ? nullptr : Find(request.Address);
        if (dispenser == nullptr) {
            ++Stats.FramesIgnored;
            return std::nullopt;
        }
        // A start the dispenser does not hear never reaches Handle, so its state stays as it was
        // and the host gets silence.
        if (!dispenser->Hears(request)) {
            ++Stats.FramesIgnored;
            Note("dispenser " + std::to_string(request.Address) + ": start not heard");
            return std::nullopt;
        }
        Outgoing out;
        out.From = dispenser;
        out.Made = dispenser->Handle(request, Clock::now());
        ++Stats.Requests[request.Address];
        // Drawn once for each request a dispenser takes. Ignored frames have returned above, so
        // they use up neither a queued one-shot fault nor a throw of the dice.
        const std::optional<FaultKind> fault = Faults.Next();
        if (fault) {
            ++Stats.Faults[static_cast<std::size_t>(*fault)];
            Note("fault " + std::string(FaultName(*fault)) + " on the answer to dispenser " +
                 std::to_string(request.Address));
        }
        // A copy, so that a foreign answer put in for this one fault does not stay in the options.
        FaultSettings settings = Opt.Faults;
        // The oldest queued answer goes to the next OtherAddress fault, whether that fault came
        // from InjectForeign, InjectOnce or a rate.
        if (fault == FaultKind::OtherAddress && !ForeignAnswers.empty()) {
            settings.ForeignAnswer = ForeignAnswers.front();
            ForeignAnswers.pop_front();
        }
        out.Wire = ShapeAnswer(frame, out.Made.Frame, fault, settings, Faults.Dice());
        if (out.Made.CarriesVolume && out.Wire.Sent) {
            RecordVolume(request.Address, out.Made, out.Wire.Whole);
        }
        // Given as the answer is made, so that nothing the host does after receiving it
        // (a customer action, say) can come between the answer and its report.
        if (out.Wire.Sent && (out.Wire.Whole || !Opt.Faults.GiveSpoiledReportsAgain)) {
            out.Committed = dispenser->Commit(out.Made);
        }
        // Collected after Commit so that events from both steps go out together. The fault's own
        // note was queued before them.
        Collect(*dispenser);
        return out;
    }

    // The line goes away for the fault's down time and comes back.
    void DropLineForAWhile() {
        LineDown();
        {
            const std::lock_guard lock(Mutex);
            ++Stats.Disconnects;
            Note("line disconnected (fault)");
        }
        Emit();
        SleepUntil(Clock::now() + Opt.Faults.DownTime);
        // A stop leaves the line down, since Stop closes everything anyway. A command only ends
        // the sleep: the line comes up here first and ServeCommand then acts on it in the next
        // round. If reopening fails, the line stays down until a Reconnect succeeds.
        if (!StopRequested.load() && !TheLine.Open() && LineUp() == Error::None) {
            const std::lock_guard lock(Mutex);
            ++Stats.Reconnects;
            Note("line reconnected on " + Terminal);
        }
        Emit();
    }

    // Hands the bytes to the line, each at its moment; false when the line went down or a
    // command cut the wait short before all were out.
    bool Transmit(const WireAnswer& wire, Clock::time_point firstByte) {
        const WireTiming timing{Opt.WireTiming, Opt.Baud, Opt.Turnaround};
        // Gives a due time for each byte of the answer, counted from the request's first byte and
        // not from when the worker got round to it, so time spent in between need not be added to
        // the delay.
        const auto due = AnswerSchedule(timing, firstByte, Clock::now(), wire.Shape);
        bool ok = true;
        std::size_t at = 0;
        while (ok && at < wire.Bytes.size()) {
            // Bytes due at the same moment go out in one write.
            std::size_t end = at + 1;
            // Groups neighbours with equal times: due times t, t, t, t, u, u, u, u give two writes
            // of four bytes. Times that all differ give one write per byte.
            while (end < wire.Bytes.size() && due[end] == due[at]) {
                ++end;
            }
            ok =
                SleepUntil(due[at]) && TheLine.Open() && WriteAll(wire.Bytes.data() + at, end - at);
            at = end;
        }
        return ok;
    }

    // Answers one request; true when the answer was a late one (the dispenser heard nothing
    // else meanwhile).
    bool HandleFrame(const link::TFrame& frame, Clock::time_point firstByte) {
        std::optional<Outgoing> out;
        {
            const std::lock_guard lock(Mutex);
            out = TakeRequest(frame);
        }
        // Events of the request are delivered before its answer is written, so time spent in the
        // handler comes before the first byte.
        Emit();
        if (!out) {
            return false;
        }
        if (out->Wire.Disconnects) {
            DropLineForAWhile();
            return false;
        }
        // Nothing to send, as with a NoAnswer fault: no answer is counted, and no report was
        // committed that would have to be taken back.
        if (out->Wire.Bytes.empty()) {
            return false;
        }
        const bool ok = Transmit(out->Wire, firstByte);
        const std::lock_guard lock(Mutex);
        if (ok) {
            ++Stats.FramesAnswered;
        } else if (out->Committed) {
            // Takes back the commitment made in TakeRequest, so that the next poll gets the
            // one-shot report again. A report that was never committed is still pending and needs
            // nothing.
            out->From->Rearm(out->Made);  // the dispenser did not get its answer out
        }
        // Judged by the delay alone, even if sending failed, because the dispenser was busy during
        // that time either way.
        return out->Wire.Shape.Delay.count() > 0;
    }

    // Takes in what arrived while the dispenser was busy with a late answer, without answering
    // it; the frames in it count as received and missed.
    void MissWhatArrived(std::size_t framesLeft, std::array<uint8_t, 512>& buffer) {
        uint64_t missed = framesLeft;
        const uint64_t dropped = Receiver.Dropped();
        while (TheLine.Open()) {
            const ssize_t got = ::read(TheLine.Fd(), buffer.data(), buffer.size());
            if (got <= 0) {
                break;
            }
            const auto read = static_cast<std::size_t>(got);
            // The echo belongs to the line and not to the dispenser, so it goes on even while the
            // dispenser is busy.
            EchoBack(buffer.data(), read);
            missed +=
                Receiver.Feed(std::span<const uint8_t>(buffer.data(), read), Clock::now()).size();
        }
        const std::lock_guard lock(Mutex);
        Stats.FramesReceived += missed;
        Stats.FramesMissed += missed;
        // Receiver.Dropped() is a running total, so only its growth since the start of this call
        // is added.
        Stats.BytesDropped += Receiver.Dropped() - dropped;
    }

    // An echoing line hands what it received straight back.
    void EchoBack(const uint8_t* bytes, std::size_t count) {
        {
            const std::lock_guard lock(Mutex);
            if (!EchoLine) {
                return;
            }
            Stats.BytesEchoed += count;
        }
        WriteAll(bytes, count);
    }

    // Reads what the line has (readable: POLLIN, otherwise a hang-up or error), echoes it
    // on an echoing line and answers the requests in it.
    void ServeLine(bool readable, std::array<uint8_t, 512>& buffer) {
        const ssize_t got = readable ? ::read(TheLine.Fd(), buffer.data(), buffer.size()) : -1;
        // errno means something only after a real read that failed, hence the test of readable
        // first. It is taken at once, before another call can overwrite it.
        const bool retry = readable && got < 0 && (errno == EAGAIN || errno == EINTR);
        if (got > 0) {
            const auto now = Clock::now();
            const auto read = static_cast<std::size_t>(got);
            // Echoed before the frames are handled, so the host gets its own bytes back ahead of
            // any answer to them.
            EchoBack(buffer.data(), read);
            const auto before = Receiver.Dropped();
            const auto frames = Receiver.Feed(std::span<const uint8_t>(buffer.data(), read), now);
            {
                const std::lock_guard lock(Mutex);
                Stats.BytesDropped += Receiver.Dropped() - before;
            }
            // One read may hold several requests; they are answered in the order they arrived.
            // After a late answer the rest of the batch is given up as missed.
            for (std::size_t i = 0; i < frames.size(); ++i) {
                if (HandleFrame(frames[i].Frame, frames[i].FirstByte)) {
                    MissWhatArrived(frames.size() - i - 1, buffer);
                    break;
                }
            }
        } else if (!retry) {
            // Nobody at the other end of a tty (hang-up): wait rather than spin.
            SleepUntil(Clock::now() + kLoopTick);
        }
    }

    // The worker's loop: serve a pending command, wait for the line or a wake, serve the line,
    // then advance the dispensers. The timer slack is set here because it belongs to the calling
    // thread, so setting it in Start would affect the host program's thread instead.
    void Run() {
        // Wire timing wants wake-ups close to their deadlines: the default timer slack of
        // 50 us is a tenth of the spread between bytes at 19200 baud.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        std::array<uint8_t, 512> buffer{};
        // Only a running delivery moves with time alone; otherwise the loop sleeps until a
        // request arrives or a command wakes it.
        bool delivering = false;
        while (!StopRequested.load()) {
            ServeCommand();
            // The wake pipe is always watched, the terminal only while it is open. With the line
            // down the worker can still be reached by a command or by Stop.
            std::array<pollfd, 2> fds{pollfd{WakeRead, POLLIN, 0}, pollfd{-1, POLLIN, 0}};
            nfds_t count = 1;
            if (TheLine.Open()) {
                fds[1].fd = TheLine.Fd();
                count = 2;
            }
            // A timeout of -1 waits without limit; during a delivery it is 20 ms, so a preset is
            // noticed about that soon after it is reached even when the host does not poll.
            const int wait = delivering ? static_cast<int>(kLoopTick.count()) : -1;
            const int ready = ::poll(fds.data(), count, wait);
            if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
                // Drained before the next round reads Pending and StopRequested. A wake written
                // after this leaves the pipe readable, so the next poll returns at once and none
                // is lost.
                DrainWake();
            }
            // Tests for anything in revents, because poll reports a hang-up or an error without
            // being asked. Those reach ServeLine as not readable.
            if (count == 2 && fds[1].revents != 0) {
                ServeLine((fds[1].revents & POLLIN) != 0, buffer);
            }
            {
                const std::lock_guard lock(Mutex);
                const auto now = Clock::now();
                // Worked out afresh in each round: one running dispenser is enough to keep the
                // short timeout, and when the last delivery ends the loop goes back to waiting
                // without limit.
                delivering = false;
                for (auto& dispenser : Dispensers) {
                    if (dispenser) {
                        dispenser->Advance(now);
                        Collect(*dispenser);
                        delivering = delivering || dispenser->Running();
                    }
                }
            }
            Emit();
        }
    }

    Error Post(Command command) {
        // Held until the worker has answered, so a second command cannot overwrite the mailbox and
        // Stop cannot end the worker while someone waits for it.
        const std::lock_guard serial(CommandMutex);
        std::unique_lock lock(Mutex);
        // Without a worker nobody would clear Pending, and the wait below would never end.
        if (!Started) {
            return Error::NotStarted;
        }
        Pending = command;
        Interrupt.store(true);
        Wake();
        // Waiting releases Mutex, which the worker needs to fetch the command and store its
        // result. The predicate guards against wake-ups without a cause.
        CommandDone.wait(lock, [this] { return Pending == Command::None; });
        return CommandResult;
    }

    bool ValidOptions() const {
        // Written as !(x >= 0.0) and not x < 0.0 because every ordered comparison with NaN is
        // false: the first form rejects NaN, the second would let it pass. Infinity is caught by
        // isfinite.
        if (Opt.Addresses.empty() || !(Opt.FlowLitresPerMinute >= 0.0) ||
            !std::isfinite(Opt.FlowLitresPerMinute) || !(Opt.TimeScale > 0.0) ||
            !std::isfinite(Opt.TimeScale) || Opt.Baud == 0 || Opt.Turnaround.count() < 0 ||
            Opt.Faults.SplitGap.count() < 0 || Opt.Faults.LateDelay.count() < 0 ||
            Opt.Faults.DownTime.count() < 0 || Opt.Faults.RepeatDelay.count() < 0 ||
            Opt.Faults.NoiseBytes < 1 || Opt.Faults.NoiseBytes > kMaxNoiseBytes) {
            return false;
        }
        std::array<bool, kMaxAddress + 1> seen{};
        for (const unsigned address : Opt.Addresses) {
            // The range is tested before seen is read, so an address such as 40 is refused without
            // indexing past the array.
            if (address < 1 || address > kMaxAddress || seen[address]) {
                return false;
            }
            seen[address] = true;
        }
        return Faults.RatesValid();
    }
};

Simulator::Simulator(Options options) : FImpl(std::make_unique<Impl>(std::move(options))) {
    Impl& impl = *FImpl;
    // Converts litres per minute to hundredths of a litre per second: 40 * 100 / 60 is about
    // 66.67, and with a time scale of 10 about 666.7.
    const double perSecond = impl.Opt.FlowLitresPerMinute * 100.0 / 60.0 * impl.Opt.TimeScale;
    for (const unsigned address : impl.Opt.Addresses) {
        // Addresses out of range or repeated are passed over here, which keeps the index valid;
        // Start is what reports them.
        if (address >= 1 && address <= kMaxAddress && !impl.Dispensers[address]) {
            impl.Dispensers[address] = std::make_unique<Dispenser>(address, perSecond);
        }
    }
}

// Needed before the members go: destroying a std::thread that is still joinable ends the process.
Simulator::~Simulator() { Stop(); }

// Acquires in order the link path, the wake pipe, the line and the thread, and a failure releases
// the pipe and line acquired before it. The line is opened on the caller's thread while no worker
// exists, so its error can be returned directly and TheLine is not shared.
Error Simulator::Start() {
    Impl& impl = *FImpl;
    const std::lock_guard serial(impl.CommandMutex);
    if (impl.Started) {
        return Error::AlreadyStarted;
    }
    if (!impl.ValidOptions()) {
        return Error::BadOptions;
    }
    // The path is chosen once and kept, so a restart publishes at the same place. Choosing happens
    // under Mutex because DevicePath reads the path under it.
    if (impl.Pty() && !impl.Link.Chosen()) {
        const std::lock_guard lock(impl.Mutex);
        if (const int error = impl.Link.Choose(impl.Opt.LinkPath); error != 0) {
            impl.LastErrno = error;
            impl.LastStep = impl.Link.Step();
            return impl.Link.DirectoryFailed() ? Error::TempDir : Error::Link;
        }
    }
    std::array<int, 2> wake{-1, -1};
    // Non-blocking is essential: DrainWake would otherwise hang on the empty pipe, and Wake on a
    // full one. O_CLOEXEC keeps the pipe out of programs the process executes.
    if (::pipe2(wake.data(), O_NONBLOCK | O_CLOEXEC) != 0) {
        const std::lock_guard lock(impl.Mutex);
        impl.LastErrno = errno;
        impl.LastStep = "pipe2";
        return Error::Wake;
    }
    impl.WakeRead = wake[0];
    impl.WakeWrite = wake[1];
    auto closeWake = [&impl] {
        ::close(impl.WakeRead);
        ::close(impl.WakeWrite);
        impl.WakeRead = impl.WakeWrite = -1;
    };
    if (const Error error = impl.LineUp(); error != Error::None) {
        closeWake();
        return error;
    }
    // Reset before the thread exists, since a StopRequested left over from an earlier Stop would
    // end the new worker at once.
    impl.StopRequested.store(false);
    impl.Interrupt.store(false);
    try {
        impl.Worker = std::thread([&impl] { impl.Run(); });
    } catch (const std::system_error& failure) {
        // LineDown locks Mutex itself, so it must come before the lock taken below.
        impl.LineDown();
        closeWake();
        const std::lock_guard lock(impl.Mutex);
        impl.LastErrno = failure.code().value();
        impl.LastStep = "starting the simulator's thread";
        return Error::Wake;
    }
    const std::lock_guard lock(impl.Mutex);
    impl.Started = true;
    // Queued here and delivered by the next Emit, on whichever thread calls it.
    impl.Note("line up on " + impl.Terminal);
    return Error::None;
}

// The flag is set before the wake, so the woken worker finds it. The line and the pipe are closed
// after the join, because until then the worker may be polling or writing to them. Started turns
// false last, so Running() stays true until everything is closed.
void Simulator::Stop() {
    Impl& impl = *FImpl;
    const std::lock_guard serial(impl.CommandMutex);
    {
        const std::lock_guard lock(impl.Mutex);
        if (!impl.Started) {
            return;
        }
    }
    impl.StopRequested.store(true);
    impl.Wake();
    if (impl.Worker.joinable()) {
        impl.Worker.join();
    }
    impl.LineDown();
    ::close(impl.WakeRead);
    ::close(impl.WakeWrite);
    impl.WakeRead = impl.WakeWrite = -1;
    const std::lock_guard lock(impl.Mutex);
    impl.Started = false;
}

bool Simulator::Running() const {
    const std::lock_guard lock(FImpl->Mutex);
    return FImpl->Started;
}

std::string Simulator::DevicePath() const {
    const std::lock_guard lock(FImpl->Mutex);
    // The link's path is kept while the line is down, unlike Terminal, so a host can hold on to it
    // across a reconnect.
    return FImpl->Pty() ? FImpl->Link.Path() : FImpl->Opt.TtyPath;
}

std::string Simulator::TerminalPath() const {
    const std::lock_guard lock(FImpl->Mutex);
    return FImpl->Terminal;
}

std::string Simulator::LastSystemError() const {
    const std::lock_guard lock(FImpl->Mutex);
    // A later success does not reset the error, so the text describes the most recent failure, not
    // necessarily the latest call.
    if (FImpl->LastErrno == 0) {
        return {};
    }
    return FImpl->LastStep + ": " + std::strerror(FImpl->LastErrno);
}

// The same pattern serves HangUp and PowerCycle: act and collect events under Mutex, then Emit
// after the inner block has released it, because Emit locks Mutex itself. The early returns change
// nothing and so have nothing to emit.
Error Simulator::LiftNozzle(unsigned address, unsigned nozzle) {
    Error result = Error::None;
    {
        const std::lock_guard lock(FImpl->Mutex);
        Dispenser* dispenser = FImpl->Find(address);
        if (dispenser == nullptr) {
            return Error::UnknownAddress;
        }
        if (nozzle < 1 || nozzle > kNozzles) {
            return Error::BadNozzle;
        }
        if (!dispenser->LiftNozzle(nozzle, Clock::now())) {
            result = Error::NozzleAlreadyLifted;
        }
        FImpl->Collect(*dispenser);
    }
    FImpl->Emit();
    return result;
}

Error Simulator::HangUp(unsigned address) {
    Error result = Error::None;
    {
        const std::lock_guard lock(FImpl->Mutex);
        Dispenser* dispenser = FImpl->Find(address);
        if (dispenser == nullptr) {
            return Error::UnknownAddress;
        }
        if (!dispenser->HangUp(Clock::now())) {
            result = Error::NozzleNotLifted;
        }
        FImpl->Collect(*dispenser);
    }
    FImpl->Emit();
    return result;
}

Error Simulator::PowerCycle(unsigned address) {
    {
        const std::lock_guard lock(FImpl->Mutex);
        Dispenser* dispenser = FImpl->Find(address);
        if (dispenser == nullptr) {
            return Error::UnknownAddress;
        }
        dispenser->PowerCycle(Clock::now());
        FImpl->Collect(*dispenser);
    }
    FImpl->Emit();
    return Error::None;
}

Error Simulator::SetTotalizer(unsigned address, unsigned nozzle, uint32_t value) {
    const std::lock_guard lock(FImpl->Mutex);
    Dispenser* dispenser = FImpl->Find(address);
    if (dispenser == nullptr) {
        return Error::UnknownAddress;
    }
    if (nozzle < 1 || nozzle > kCounters) {
        return Error::BadNozzle;
    }
    // The modulus itself is refused: 99999999 is the largest counter value and 100000000 would
    // already have wrapped to 0.
    if (value >= kTotalizerModulus) {
        return Error::BadValue;
    }
    dispenser->SetTotalizer(nozzle, value);
    return Error::None;
}

Error Simulator::SetPresetFault(unsigned address, PresetFault fault) {
    const std::lock_guard lock(FImpl->Mutex);
    Dispenser* dispenser = FImpl->Find(address);
    if (dispenser == nullptr) {
        return Error::UnknownAddress;
    }
    // An enum variable can hold a cast value that names no fault, so the known ones are listed; a
    // new PresetFault must be added here or it is refused.
    if (fault != PresetFault::None && fault != PresetFault::ResetAfterPreset &&
        fault != PresetFault::ForgetAtStart) {
        return Error::BadValue;
    }
    dispenser->SetPresetFault(fault);
    return Error::None;
}

Error Simulator::SetQuirk(unsigned address, Quirk quirk, bool on) {
    const std::lock_guard lock(FImpl->Mutex);
    Dispenser* dispenser = FImpl->Find(address);
    if (dispenser == nullptr) {
        return Error::UnknownAddress;
    }
    if (static_cast<std::size_t>(quirk) >= kQuirks) {
        return Error::BadValue;
    }
    dispenser->SetQuirk(quirk, on);
    return Error::None;
}

Error Simulator::SetFault(FaultKind kind, double rate) {
    const std::lock_guard lock(FImpl->Mutex);
    // Changes the dice and not Opt, and applies from the next answer on.
    return FImpl->Faults.SetRate(kind, rate) ? Error::None : Error::BadValue;
}

void Simulator::InjectOnce(FaultKind kind) {
    const std::lock_guard lock(FImpl->Mutex);
    FImpl->Faults.Once(kind);
}

void Simulator::InjectForeign(std::array<uint8_t, 3> answer) {
    // Answer and fault are queued under one lock, so the worker cannot draw the fault before its
    // answer is there.
    const std::lock_guard lock(FImpl->Mutex);
    FImpl->ForeignAnswers.push_back(answer);
    FImpl->Faults.Once(FaultKind::OtherAddress);
}

void Simulator::SetEchoLine(bool on) {
    const std::lock_guard lock(FImpl->Mutex);
    FImpl->EchoLine = on;
}

bool Simulator::EchoLine() const {
    const std::lock_guard lock(FImpl->Mutex);
    return FImpl->EchoLine;
}

Error Simulator::Disconnect() { return FImpl->Post(Impl::Command::Disconnect); }

Error Simulator::Reconnect() { return FImpl->Post(Impl::Command::Reconnect); }

bool Simulator::Connected() const {
    const std::lock_guard lock(FImpl->Mutex);
    return FImpl->Connected;
}

// Const for the caller, yet it moves the dispenser forward first, since the worker may not have
// advanced it for up to a tick. That step can end a delivery and note events, hence the Collect
// and the Emit.
std::optional<DispenserSnapshot> Simulator::Snapshot(unsigned address) const {
    std::optional<DispenserSnapshot> snapshot;
    {
        const std::lock_guard lock(FImpl->Mutex);
        Dispenser* dispenser = FImpl->Find(address);
        if (dispenser == nullptr) {
            return std::nullopt;
        }
        dispenser->Advance(Clock::now());
        FImpl->Collect(*dispenser);
        snapshot = dispenser->Snapshot();
    }
    FImpl->Emit();
    return snapshot;
}

std::vector<ReportedVolume> Simulator::ReportedVolumes(unsigned address) const {
    const std::lock_guard lock(FImpl->Mutex);
    // Only the upper bound needs a test: index 0 is a real slot that is never filled, so address 0
    // gives an empty list. The caller gets a copy, which later answers do not change.
    return address <= kMaxAddress ? FImpl->Reported[address] : std::vector<ReportedVolume>{};
}

LineStats Simulator::Stats() const {
    const std::lock_guard lock(FImpl->Mutex);
    return FImpl->Stats;
}

// Needs no lock because Opt stays as constructed; the reference is valid only as long as the
// simulator exists.
const Options& Simulator::Settings() const noexcept { return FImpl->Opt; }

}  // namespace trivex::sim
