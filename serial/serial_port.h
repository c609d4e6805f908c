// The POSIX serial port: a TChannelPort that moves the driver's frames over tty devices,
// one device per channel, with deadlines, retries, echo removal, lost-device recovery,
// per-channel health counters and a trace hook.
//
// What the port guarantees about answers (each frame's offset 1 is the address character,
// 0x30 + the dispenser's address, in requests and answers alike):
//  - Only the answer to its own request reaches the answer check and the driver. With
//    LineOptions::CheckAddress (the default) an answer whose offset 1 differs from the
//    request's is refused (ChannelHealth::RejectedAddress); a well-formed one of 8 bytes is
//    set aside and the answer of the right address looked for behind it, within the
//    response timeout; failing that, the try is retried like any refused one.
//  - Late answers: a try that gets no accepted answer leaves its answer possibly still on
//    its way. The next Transfer whose request has the same address character (any request,
//    with CheckAddress off) first waits, reading and discarding everything that arrives,
//    until LateAnswerLimit has passed since that try gave up. So an answer up to
//    LateAnswerLimit (1 s) later than its response timeout never reaches the driver as
//    another request's answer; a different address goes on at once (the address check
//    refuses the late answer if it comes during that request's turn). The retries of one
//    Transfer send the same request and do not wait for each other.
//  - Repeated answers: a copy of an answer that arrives after its Transfer has returned is
//    read and discarded (ChannelHealth::StaleBytes) before the next request is written; one
//    that arrives during a later request to another address is refused by the address
//    check; copies that arrive back to back with the answer in one read make the count too
//    long and are refused by the answer check. A copy that comes after the next request to
//    the same dispenser was written, ahead of its real answer, equals that dispenser's
//    previous answer: when the previous answer came less than RepeatWindow before and a
//    copy can be on its way (see LineOptions::RepeatWindow), the port looks for a second
//    frame right behind it (one inter-byte timeout) and takes that one
//    (ChannelHealth::CopiesAhead). Not covered: a copy that comes ahead of an answer to the
//    same dispenser more than RepeatWindow after its original, or more than an inter-byte
//    timeout before the real answer, or one that a dispenser sends of itself after a
//    clean exchange and that comes after the request could have been heard.
//  - Noise: bytes before an answer's start byte (0x1A or 0x1F) are skipped and counted
//    (ChannelHealth::NoiseBytes); the answer is the bytes from its start byte. Noise may
//    itself hold a start byte: when the 8 bytes from it are not a well-formed frame but
//    hold another start byte, the port reads on (until an inter-byte timeout of silence)
//    and takes the well-formed frame that what came then ends in, the bytes ahead of it
//    noise too, however the bytes were cut into reads. An answer followed by stray bytes
//    in the same read stays too long and is refused; a corrupt answer without a second
//    start byte is refused at once.
//  - An echoing line is not taken for dispensers: see LineEchoes and
//    TransferResult::EchoingLine.
//  - Every wait has a deadline (write, drain of output, response, inter-byte, discarding
//    stale input, the late-answer wait); closing a line never waits for unsent output.
//
// Threads: every call may come from any thread; transfers on different channels may run at
// the same time on different threads; each channel has a lock of its own, held for the
// whole of one Transfer, Configure, AddLine or CloseLine on that channel (it is recursive: the
// answer check and the init handler that a transfer calls may call back into the port for the same
// channel on the same thread). Health, LineEchoes, GetLastResult, QueryLinkMode and the answer
// status/error readers never wait for a running transfer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "serial/answer_reader.h"
#include "serial/errors.h"
#include "serial/serial_line.h"
#include "trivex/trivex.h"

namespace trivex::serial {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Per-line settings, given with AddLine. A zero timeout means "derive from the line speed"
// (see DefaultResponseTimeout and friends); a negative duration is refused by AddLine.
struct LineOptions {
    // Path of the tty device: /dev/ttyS0, /dev/ttyUSB0, a /dev/serial/by-id link, a
    // pseudo-terminal's /dev/pts/N or a symlink to one. Reopened by this path after a loss.
    std::string Device;
    // RS-485 half-duplex adapters hand the request back before the answer. When set, the
    // first requestLength bytes received are dropped if they equal the request; if they
    // differ they are taken as answer bytes. A retry after a try whose echo did not come
    // back drops that echo too when it comes (right behind the retry's own, ahead of the
    // answer); an answer equal to its request that comes where such an echo is owed is
    // dropped with it and costs a try.
    // Set it only on lines that always echo: an acknowledgement is byte-for-byte equal to
    // its request, so on a line that does not echo the real acknowledgement is taken for
    // the echo and dropped (the try then times out waiting for the "answer").
    bool Echo = false;
    // Wait for the first answer byte, counted from the end of the write. 0: derived.
    Milliseconds ResponseTimeout{0};
    // Longest silence between two bytes of one answer; when it passes the answer ends.
    // 0: derived.
    Milliseconds InterByteTimeout{0};
    // Longest time to hand the whole request to the device. 0: derived.
    Milliseconds WriteTimeout{0};
    // Further tries after a timeout or a rejected answer (0 to 10).
    unsigned Retries = 2;
    // A lost line is reopened at most once per this interval. 0: a reopen is tried by
    // every transfer while the line is lost.
    Milliseconds ReopenInterval{500};
    // Refuse an answer whose address character (offset 1) differs from the request's. Turn
    // it off only for dispensers that do not echo their address in their answers.
    bool CheckAddress = true;
    // How late an answer may come after its response timeout and still be kept from the
    // next request to the same address (see the guarantees above). 0: no wait.
    Milliseconds LateAnswerLimit{1000};
    // Send the echo probe (a frame with a wrong CRC, which every dispenser ignores and an
    // echoing line hands back) whenever the line is opened or comes back, and again when an
    // answer is a byte-for-byte copy of its request and the line may have changed: it was
    // never found echoing or not, the answer came before the request could have been heard
    // (as an echo does; unless the line's last real answer came as early: a pseudo-terminal
    // without wire timing), or the same dispenser's answer to the same request before was not
    // such a copy (it turned idle, or the line began to echo). Never
    // on a clock: an idle dispenser, whose answer is byte for byte its poll, costs no probe.
    // The probe waits EchoProbeWait for its echo, not a response timeout: no dispenser
    // answers it, and an echo comes as the probe goes out.
    bool ProbeEcho = true;
    // An answer equal to the one the same dispenser gave less than this long ago may be a
    // repeated copy of it that came ahead of the real answer, when such a copy can be on its
    // way: the exchange before with that dispenser did not end cleanly (a retry, a timeout,
    // a refused, late or stale answer), or the answer began before the request could have
    // been heard. The port then waits up to one inter-byte timeout for a second frame and,
    // if one comes, takes that one. After a clean exchange an answer is taken as it ends.
    // 0: never.
    Milliseconds RepeatWindow{150};
    // The kernel's RS-485 mode (see serial/serial_line.h), set each time the line is opened;
    // a device that cannot take it fails to open with an EPortError that says so. None: the
    // line's mode is left as it is (an adapter that switches direction itself).
    std::optional<Rs485Settings> Rs485{};
};

// Defaults, with t = the time of one character (BitsPerCharacter / speed):
//   response   200 ms + answerLength * t   (dispenser turnaround plus the answer itself)
//   inter-byte max(50 ms, 5 * t)           (USB adapters deliver in packets that may sit up
//                                           to their 16 ms latency timer apart, plus
//                                           scheduling on a loaded host)
//   write      200 ms + 2 * requestLength * t
[[nodiscard]] Milliseconds DefaultResponseTimeout(const LineFormat& format, uint32_t speed,
                                                  std::size_t answerLength) noexcept;
[[nodiscard]] Milliseconds DefaultInterByteTimeout(const LineFormat& format,
                                                   uint32_t speed) noexcept;
[[nodiscard]] Milliseconds DefaultWriteTimeout(const LineFormat& format, uint32_t speed,
                                               std::size_t requestLength) noexcept;

// The timer slack, in nanoseconds, of a thread that has made a transfer (see
// SerialPort::Transfer).
inline constexpr unsigned long kTimerSlackNs = 1000;

// The least margin an echo is given behind the frame it copies: a USB serial adapter hands
// received bytes over when its latency timer (up to 16 ms) runs out, and the host may take
// as long again to run the reader.
inline constexpr Milliseconds kEchoMargin{32};
// How long the echo probe waits for its echo once the device has sent it, with t = the
// time of one character and interByte the line's inter-byte timeout (given or derived):
//   frameLength * t + max(interByte, kEchoMargin)
// An echo is the line handing the bytes back as they go out, so it comes while the frame is
// sent or right after; the frame's own time counts again because an adapter may report its
// output sent while its last characters are still in its FIFO. Once a byte has come, the
// rest may follow at the inter-byte timeout, as for any answer. (A line with Echo set waits
// for its echo within the answer's response timeout: there the answer may come without it.)
[[nodiscard]] Milliseconds EchoProbeWait(const LineFormat& format, uint32_t speed,
                                         Milliseconds interByte, std::size_t frameLength) noexcept;

// What the trace hook sees.
enum class Direction : uint8_t {
    Out,        // the request, as written
    In,         // the bytes of one answer as received (short or long ones too), echo removed
    Echo,       // the request's echo, dropped
    Stale,      // input that was waiting before the request, discarded
    Probe,      // the echo probe, as written (see LineOptions::ProbeEcho)
    ProbeBack,  // what came back after the echo probe
    Copy,       // a copy of this dispenser's previous answer found ahead of the real one, set
                // aside (ChannelHealth::CopiesAhead); the answer behind it follows as In
};

struct TraceEvent {
    Clock::time_point Time;
    uint32_t Channel = 0;
    Direction Dir = Direction::Out;
    std::span<const uint8_t> Bytes;  // valid during the hook call only
};

// Called on the transferring thread, with that channel's lock held: it must not wait for
// another thread that uses the same channel. An exception it throws is caught and dropped
// (counted in ChannelHealth::TraceHookFailures); the transfer goes on as if the hook had
// returned.
using TraceHook = std::function<void(const TraceEvent&)>;

// A snapshot of one channel's counters and state. Counters only grow (from the port's
// construction); a retry is one more try within one Transfer.
struct ChannelHealth {
    bool HasLine = false;  // AddLine was called
    bool Open = false;     // the device is open now
    uint8_t LinkMode = 0;  // as QueryLinkMode reports it
    TransferResult LastResult = TransferResult::NotOpen;
    uint32_t AnswerStatus = 0;  // last SetAnswerStatus
    uint32_t AnswerError = 0;   // last SetAnswerError
    uint64_t Exchanges = 0;     // transfers that reached an open line
    uint64_t Successes = 0;
    uint64_t Retries = 0;
    uint64_t RecoveredByRetry = 0;  // successes that needed at least one retry
    uint64_t Timeouts = 0;          // tries that received no byte
    uint64_t Rejected = 0;          // tries whose answer the check refused, by code below
    uint64_t RejectedLength = 0;    // ceLength
    uint64_t RejectedStart = 0;     // ceStartByte
    uint64_t RejectedEnd = 0;       // ceEndByte
    uint64_t RejectedCrc = 0;       // ceCrc
    uint64_t RejectedOther = 0;     // any other code, or none reported
    uint64_t RejectedAddress = 0;   // well-formed answers from another address (also in Rejected)
    uint64_t IoErrors = 0;          // input/output failures (each closed the line)
    uint64_t Reopenings = 0;        // the line came back after a loss or a failed open
    uint64_t ReopenFailures = 0;    // reopen attempts that failed
    uint64_t InitFailures = 0;      // init handler runs that raised or returned non-zero
    uint64_t StaleBytes = 0;        // bytes read and discarded before a request
    uint64_t NoiseBytes = 0;        // bytes skipped before an echo's or answer's start byte
    uint64_t LateAnswerWaits = 0;   // requests that first waited out a possibly late answer
    uint64_t CopiesAhead = 0;       // answers found to be a copy ahead of the real one
    uint64_t EchoProbes = 0;        // echo probes sent
    // How long the last echo probe waited for the first byte of its echo once it was sent
    // (EchoProbeWait for the line's settings then); 0 before the first probe was sent.
    Milliseconds LastProbeWait{0};
    // The last echo probe's finding: true, it came back (the line echoes); false, nothing
    // came back; none before the first conclusive probe.
    std::optional<bool> LineEchoes;
    uint64_t EchoesDropped = 0;
    uint64_t TraceHookFailures = 0;  // trace hook calls that threw (dropped)
    // Why the open line has no lock file (held by flock alone), or empty.
    std::string LockWarning;
    // The program that held the line when the last open or reopen was refused as busy;
    // cleared by the next successful open.
    std::optional<LineHolder> BusyHolder;
    std::optional<Clock::time_point> LastAnswer;  // time of the last accepted answer
};

class SerialPort final : public trivex::TChannelPort {
public:
    static constexpr uint32_t kFirstChannel = 1;
    static constexpr uint32_t kLastChannel = 32;
    // Bytes one try can receive (echo included): 64. The answer check is handed a pointer
    // into a buffer of this size, so it may read 8 bytes of any answer. The reading itself
    // (echo, count, when to stop) is serial::AnswerReader's.
    static constexpr std::size_t kReceiveCapacity = AnswerReader::kCapacity;

    // Link modes reported by QueryLinkMode.
    static constexpr uint8_t kLinkDown = 0;      // no line, not open, lost or reopen failed
    static constexpr uint8_t kLinkUp = 1;        // the line is open (answers or plain timeouts)
    static constexpr uint8_t kLinkCameBack = 2;  // after the first successful exchange once
                                                 // the line came back; 1 again after the next

    SerialPort();
    // Closes every open line, restoring its settings. No call on the port may be in flight
    // on any thread (stop the transfers first): destroying it during one is undefined.
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    SerialPort(SerialPort&&) = delete;
    SerialPort& operator=(SerialPort&&) = delete;

    // Assigns a device and its settings to the channel (1 to 32); opens nothing. Replacing
    // the line of a channel with a different device closes the old one and forgets its
    // speed and settings (Configure again). Given the device the channel already has, the
    // new options replace the old from the next transfer on, and the open line, its speed
    // and its settings are kept. Raises EPortError (and changes nothing) for a bad
    // channel, an empty device path, a negative duration, more than 10 retries, or a
    // device that another channel of this port already has (compared after resolving
    // symlinks; cause LineBusy).
    //
    // Opening a line (Configure, or a reopen in Transfer) locks it against every other
    // program and every other SerialPort (see serial/line_lock.h): a line held elsewhere
    // makes Configure raise EPortError with Cause() LineBusy and Holder() naming the
    // holder's PID and program; a device this user may not open gives Cause()
    // PermissionDenied. The locks are released when the line is closed.
    void AddLine(uint32_t channel, LineOptions options);
    // Closes the channel's device (restoring its settings) and stops reopening it until the
    // next Configure. Raises EPortError for a bad channel.
    void CloseLine(uint32_t channel);
    // Snapshot of the channel's counters and state. Raises EPortError for a bad channel.
    [[nodiscard]] ChannelHealth Health(uint32_t channel) const;
    // Whether the channel's line hands every request back, as the last echo probe found it
    // (none: not probed yet, or the probe was drowned by other traffic). Never waits.
    // A program compares it with its Echo option:
    //  - true without Echo: the line echoes and its transfers fail with EchoingLine (no
    //    answer is delivered, and while it stays so no request is written): tell the user
    //    to set Echo (trivex: --echo) and report nothing found on the line;
    //  - false with Echo: Echo is set on a line that does not echo; an acknowledgement that
    //    equals its request would be dropped as the echo: tell the user to drop Echo.
    // Raises EPortError for a bad channel.
    [[nodiscard]] std::optional<bool> LineEchoes(uint32_t channel) const;
    // Installs (or, with an empty function, removes) the trace hook for all channels. May
    // be called at any time, from any thread; a transfer running meanwhile may still use
    // the previous hook.
    void SetTraceHook(TraceHook hook);

    // --- TChannelPort ---------------------------------------------------------------
    // The channel's last Transfer result as an int32_t TransferResult (NotOpen before the
    // first; InvalidChannel for a channel outside 1 to 32).
    int32_t GetLastResult(uint32_t channel) override;
    // Kept per channel, read through Health. Ignored for a channel outside 1 to 32. Never
    // throw: the answer check calls them during a transfer.
    void SetAnswerError(uint32_t channel, uint32_t error) override;
    void SetAnswerStatus(uint32_t channel, uint32_t status) override;
    // kLinkDown, kLinkUp or kLinkCameBack as described above; kLinkDown for a channel
    // outside 1 to 32. A plain timeout leaves the mode at kLinkUp.
    uint8_t QueryLinkMode(uint32_t channel) override;
    // One exchange; never throws for line problems, returns a TransferResult as int32_t
    // and records it for GetLastResult.
    //  1. A channel outside 1 to 32 gives InvalidChannel; a null request with a non-zero
    //     length, a null answer buffer with a non-zero length, or more bytes than
    //     kReceiveCapacity to receive (request + answer with Echo) gives InvalidArgument.
    //  2. A channel without a line, or never configured, gives NotOpen. A line that was
    //     lost (or failed to open in Configure) is reopened first, by the same path and
    //     settings, at most once per ReopenInterval; sooner, or when reopening fails, the
    //     result is NotOpen at once (LineBusy when the last open found the line held by
    //     another program: ChannelHealth::BusyHolder names it). After a successful reopen the
    //     channel's init handler runs (not again from transfers it makes itself); its
    //     trivex::Exception and its non-zero result are counted (InitFailures) and the transfer
    //     goes on.
    //  3. On a line found echoing without Echo set, the echo probe is sent again first; if
    //     it still comes back the result is EchoingLine and the request is not written.
    //     Before the first try, a possibly late answer to an earlier request with the same
    //     address character is waited out (see the guarantees at the top).
    //  4. Each try: reads off and discards waiting input (bounded), writes the whole request
    //     and waits until the device has sent it (both against the write deadline), then
    //     reads against deadlines (see LineOptions) until answerLength bytes have arrived
    //     from a start byte on (plus any that came in the same read) or the silence
    //     outlasts the timeout (bytes waiting when a deadline is found passed are still read:
    //     a thread that runs late does not time out on them). Noise before the start byte is
    //     skipped; with Echo set, the echo of the request is dropped first. Any bytes
    //     received go to the installed answer check with their true count (a pointer into
    //     the kReceiveCapacity buffer); without a check, exactly answerLength bytes are
    //     accepted. An answer the check accepts is then refused when CheckAddress is set and
    //     its offset 1 differs from the request's.
    //  5. No byte at all (Timeout) or a refused answer (Rejected; ForeignAnswer when only
    //     another address answered) makes another try, up to Retries more. An accepted answer that
    //     is a byte-for-byte copy of the request (without Echo) triggers the echo probe when one is
    //     due: if the probe comes back the result is EchoingLine. Otherwise its first answerLength
    //     bytes (fewer if fewer arrived) are copied into answer and the result is Ok. The answer
    //     buffer is not written on failure. With answerLength 0 the request is only sent (Ok once
    //     it has left).
    //  6. A hang-up, a read that finds nothing after poll said readable, or a read, write,
    //     flush or drain error (EIO, ENXIO, ENODEV ...) closes the line: IoError, link mode
    //     kLinkDown. A write that cannot be handed over, or sent by the device, before the
    //     write deadline: WriteStalled (the unsent bytes are flushed).
    // An exception from the answer check passes through (last result: Rejected), and so
    // does one from the init handler that is not a trivex::Exception.
    //  7. With kYieldable in flags, the transfer gives way while SetUrgentWaiting says an
    //     urgent transfer waits for the channel: checked under the channel's lock when the
    //     transfer begins, before a late answer is waited out and right before the request is
    //     first written; then nothing is written and the result is Yielded. Once written it
    //     runs to its end.
    //  8. With kEchoCheckMayFollow in flags, an answer that is a copy of its request and calls
    //     for the echo probe only because the dispenser turned idle (its last answer was no
    //     copy; the line was found not echoing, and the copy came no earlier than real
    //     answers do) is handed over at once, and the probe goes first in the channel's next
    //     exchange, before its request is written: found echoing, that exchange gives
    //     EchoingLine. So an idle answer is not held for the probe's wait, at the cost that a
    //     line that began to echo since its last probe has one echo taken for an idle answer
    //     before it is found: give the flag only for a dispenser whose idle answer nothing
    //     depends on (trivexd: one without an open sale).
    // Other flags are not read.
    // The first Transfer on a thread sets that thread's timer slack to kTimerSlackNs (the
    // default is 50 us): the driver sleeps its 50 ms pause before each frame on the thread
    // that transfers, and every microsecond it oversleeps leaves the line idle.
    int32_t Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                     uint8_t* answer, uint32_t answerLength, uint32_t flags) override;
    // Transfer's flag: the exchange may be left unmade for an urgent one (a status poll that
    // a stop overtakes).
    static constexpr uint32_t kYieldable = 0x8000'0000U;
    // Transfer's flag: a copy of the request from a dispenser that turned idle may be handed
    // over before its echo probe (see 8. above).
    static constexpr uint32_t kEchoCheckMayFollow = 0x4000'0000U;
    // An urgent transfer waits for the channel (true), or none does any more (false): yieldable
    // transfers give way meanwhile. Any thread, never waits; ignored for a bad channel.
    void SetUrgentWaiting(uint32_t channel, bool waiting) noexcept;
    // Opens the channel's device if it is not open and applies the settings code (see
    // FormatForSettings: 11 = 8N1 ...) and speed (see IsSupportedSpeed). Raises EPortError
    // for a bad channel, an unknown code or speed, a channel without a line, or a device
    // that cannot be opened or set up (the message names the path and the system's error;
    // Cause() says busy, permission denied or no device, see serial/errors.h); with a known
    // code and speed the port keeps them and later transfers keep trying to open the
    // device at the reopen rate. A line it opens (and one a transfer reopens) gets the
    // echo probe when ProbeEcho is set: on a line that does not echo it costs the probe's
    // sending and EchoProbeWait (84 ms at 2400 baud 8N1 with the derived inter-byte timeout).
    void Configure(uint32_t channel, uint32_t settings, uint32_t speed) override;
    // Keep the channel's answer check / init handler. Raise EPortError for a bad channel.
    void SetAnswerCheck(uint32_t channel, TAnswerCheck check) override;
    void SetInitHandler(uint32_t channel, TInitHandler handler) override;

private:
    struct Channel;
    struct Received;
    enum class Probe : uint8_t;
    Channel* Find(uint32_t channel) const noexcept;
    Channel& Require(uint32_t channel, const char* operation) const;
    void Emit(uint32_t channel, Direction direction, std::span<const uint8_t> bytes) const;
    TransferResult Exchange(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                            uint8_t* answer, uint32_t answerLength, uint32_t flags);
    TransferResult Tries(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                         uint32_t answerLength, Received& accepted, bool yieldable);
    // unechoed: copies of the request that earlier tries of the transfer wrote and whose echo
    // has not come back (with Echo); this try's readers drop them too, and it is updated.
    TransferResult Try(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                       uint32_t answerLength, Received& accepted, std::size_t& unechoed);
    TransferResult Receive(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                           AnswerReader& reader, Milliseconds response);
    // answer lies in a receive buffer of kReceiveCapacity bytes that goes on past it.
    TransferResult Judge(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                         std::span<const uint8_t> answer, uint32_t answerLength,
                         Received& accepted);
    [[nodiscard]] static bool IsForeign(const Channel& line, std::span<const uint8_t> request,
                                        std::span<const uint8_t> answer);
    [[nodiscard]] static bool IsRecentAnswer(const Channel& line, std::span<const uint8_t> request,
                                             std::span<const uint8_t> answer);
    [[nodiscard]] static Milliseconds InterByte(const Channel& line);
    bool WaitOutLateAnswer(Channel& line, uint32_t channel, std::span<const uint8_t> request);
    bool Discard(Channel& line, uint32_t channel, Clock::time_point until);
    TransferResult Send(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                        Direction direction);
    static TransferResult WaitSent(Channel& line, Clock::time_point deadline);
    Probe ProbeEcho(Channel& line, uint32_t channel);
    bool Reopen(Channel& line, uint32_t channel);
    static SerialLine OpenLine(Channel& line);
    static void MarkLost(Channel& line);

    std::array<std::unique_ptr<Channel>, kLastChannel> FChannels;
    // Each channel's device with symlinks resolved, for AddLine's one-device-one-channel rule.
    std::mutex FDevicesLock;
    std::array<std::string, kLastChannel> FDevices;
    std::atomic<std::shared_ptr<const TraceHook>> FTraceHook;
};

}  // namespace trivex::serial
