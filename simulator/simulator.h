// A line of simulated dispensers, for running the driver and the serial port against
// something that behaves like the real line.
//
// The line
// --------
// The simulator plays up to 32 dispensers (addresses 1..32) on one line: a pseudo-terminal
// it creates (the usual case), or any tty path it is given. For a pseudo-terminal it keeps
// the slave side open itself, in raw mode (so a port may open and close it freely), and
// publishes a stable path: a symbolic link, by default "line" in a private temporary
// directory, pointing at the current /dev/pts/N. DevicePath() returns that link. Disconnect()
// closes the master (a port holding the slave then reads end-of-file/EIO and sees a hang-up)
// and removes the link, so that nobody opens a terminal number the system may hand out
// again; Reconnect() opens a new pseudo-terminal and puts the link back, atomically. The link
// and its directory are removed by Stop() and the destructor. On a tty path, Disconnect
// closes the device and Reconnect opens it again; DevicePath() is that path.
//
// The simulator finds frames in whatever bytes arrive (FrameReassembler), answers only
// well-formed requests (start byte 0x1F, or 0x1A for init; 0x0D; CRC) addressed to a
// dispenser it plays, and ignores everything else, as the other end of a multi-drop line
// does. Every answer is a well-formed 8-byte frame with start byte 0x1F and d1 the address
// character. With wire timing on, the request is taken to have arrived 10 bits per byte at
// the line speed after its first byte, the answer starts a turnaround delay later, and each
// of its bytes is handed over when it would have been fully received: 10 bit times after
// the previous one.
//
// The dispenser model (figures are hundredths of a litre / of a money unit)
// --------------------------------------------------------------------------
// Poll answers, in order of precedence:
//  - after a totals request ('[' nozzle*16 '"', nozzles 1..4): the next two polls answer the
//    high then the low 4 digits of that nozzle's counter (0xB1/0xB2 ... 0xB7/0xB8), taken
//    when the request arrived;
//  - delivery running: 0xE0 + digit 4, pairs of the volume so far;
//  - delivery ended (preset reached, stop command, nozzle hung up, init or power cycle):
//    ONE 0xE0 answer with the final figure, then 0xF0 + the same figure on every poll until
//    a confirmation covers the delivery's nozzle (mask 0x0F, or the nozzle's bit);
//  - after that confirmation: 0x7C once;
//  - a nozzle lifted: 0xDD with the nozzle's character ('2','6','9','4','5' for nozzles
//    1..5) ONCE, then 0x07. A nozzle still lifted when its delivery is confirmed answers
//    0x07 after the 0x7C, without a new 0xDD (it was identified already);
//  - authorised, nozzle not yet lifted: 0x7B;
//  - otherwise idle, 0x00.
// A one-shot answer (0xDD, the final 0xE0, 0x7C, each totals half) counts as given once the
// dispenser has put it on the wire: a dispenser cannot know that line noise spoiled what it
// sent. It is not given when the dispenser sent nothing (NoAnswer, OtherAddress, Disconnect,
// or the line went down before the answer was out); it is given again on the next poll then.
// FaultSettings::GiveSpoiledReportsAgain (on by default, for demonstrations and functional
// tests, where a fault should cost a retry and not a sale) makes the dispenser behave better
// than a real one: the report is given again after every fault that keeps the host from
// receiving the answer whole and well-formed (all but Split, Echo and Repeat, and Noise,
// whose answer is whole after the stray bytes). The fault soak turns it off: a lost final
// figure is then lost, as on a real line.
//
// Every other request is acknowledged by an answer that echoes its data bytes:
//  - volume preset / money preset: keep the preset (ignored while a delivery runs; allowed
//    while an ended delivery awaits confirmation). The money preset's first frame sets the
//    money to its 5 digits; the second sets it to whole units * 100 + the first frame's
//    last two digits, so that both frames together carry 0.00 .. 9999.99;
//  - start: authorises (refused while a delivery awaits confirmation). Without a preset the
//    delivery is limited only by the 5-digit display (999.99 l). If a nozzle is up the
//    delivery starts at once, otherwise when a nozzle is lifted (no 0xDD then);
//  - stop: ends a running delivery at its current volume, or cancels an authorisation and
//    its preset;
//  - nozzle confirmation: see above; otherwise it changes nothing;
//  - price preface then price value: sets the grade's price. A price value that does not
//    directly follow a preface to the same dispenser is acknowledged and ignored;
//  - counter programming: the high half is held, the low half sets the counter to held high
//    half * 10000 + low half (the counter's current high digits when no high half came);
//  - init: as a power cycle (below).
// A delivery flows at the set rate (litres per minute, times the time scale) on the lifted
// nozzle, priced with the price of grade = nozzle when it started. A volume preset stops at
// exactly the preset. A money preset never makes the customer pay more than the preset: it
// stops at the last volume (in hundredths of a litre) whose money,
// floor((price * volume + 50) / 100), does not exceed it (600.00 at 56.90: 10.54 l for
// 599.73, where 10.55 l would cost 600.30); with price 0, at the display limit. The
// delivered volume is added to the nozzle's counter when the delivery ends (nozzles 1..4;
// nozzle 5 has no counter). Counters wrap at 100 000 000.
// A preset fault (SetPresetFault) makes a dispenser lose its preset: reset right after
// acknowledging it, or drop it when started. Quirks (SetQuirk, Quirk in snapshot.h) play the
// ways real dispensers differ: arming on the nozzle confirmation rather than on the start,
// the preset's acknowledgement given again for the first poll after the start, a counter
// that restarts from 0, a dispenser that does not hear starts.
// Init and power cycle forget authorisation, presets, a held counter half, pending totals
// answers and a pending 0x7C; they end a running delivery (its figure is kept and reported
// as above until confirmed, starting again with the one final 0xE0) and make a lifted
// nozzle identify itself again with 0xDD. Prices and counters survive.
//
// Faults (per kind, a probability per answer, or once for the next answer) never change a
// dispenser's figures: the request is applied all the same; only what goes on the wire
// differs. Every volume figure a dispenser puts on the wire, faulted or not, is recorded in
// ReportedVolumes before it is sent (the foreign figure of an OtherAddress fault is no
// dispenser's here and is not recorded).
// A dispenser busy with a Late answer hears nothing else: requests that arrive before the late
// answer is out are missed (counted in LineStats::FramesMissed), as on a real line; it does
// not answer them one after another once it is done.
// An echoing line (FaultSettings::EchoLine, SetEchoLine) hands every byte the host writes
// straight back, before any answer and whether or not a dispenser takes the request: a
// frame no dispenser answers (a bad check, an absent address) comes back all the same.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/snapshot.h"

namespace trivex::sim {

enum class FaultKind : uint8_t {
    NoAnswer,    // nothing is sent
    BadCrc,      // the CRC's low byte inverted
    BadStart,    // start byte 0x5F
    BadEnd,      // byte 5 is 0x0E
    Short,       // only the first 5 bytes
    Extra,       // the 8 bytes followed by one byte 0x00
    Split,       // 4 bytes, a pause (FaultSettings::SplitGap), the other 4
    Late,        // the answer after FaultSettings::LateDelay
    Echo,        // the request's 8 bytes, then the answer
    Disconnect,  // no answer; the line goes away for FaultSettings::DownTime and comes back
    // Instead of the answer, a well-formed volume answer (0xE0, a figure 0.01..99.99 l)
    // from the next address (32: 1), which does not play here or did not hear the request.
    OtherAddress,
    Repeat,  // the answer, then a copy of it FaultSettings::RepeatDelay after its end
    Noise,   // 1..FaultSettings::NoiseBytes stray bytes of any value (start bytes 0x1A and
             // 0x1F too), then the answer
};
inline constexpr std::size_t kFaultKinds = 13;

// The fault's name as typed on the program's input and in --fault ("noanswer", "crc",
// "start", "end", "short", "extra", "split", "late", "echo", "disconnect", "address",
// "repeat", "noise").
[[nodiscard]] std::string_view FaultName(FaultKind kind) noexcept;
[[nodiscard]] std::optional<FaultKind> FaultFromName(std::string_view name) noexcept;
// A quirk's name ("arm-on-confirm", "late-preset-ack", "counter-restart", "deaf-start").
[[nodiscard]] std::string_view QuirkName(Quirk quirk) noexcept;
[[nodiscard]] std::optional<Quirk> QuirkFromName(std::string_view name) noexcept;

struct FaultSettings {
    std::array<double, kFaultKinds> Rates{};  // probability per answer, 0..1, per kind
    // The durations are 0 or more.
    std::chrono::milliseconds SplitGap{30};
    std::chrono::milliseconds LateDelay{1500};
    std::chrono::milliseconds DownTime{200};
    std::chrono::milliseconds RepeatDelay{60};
    unsigned NoiseBytes = 3;  // at most this many stray bytes before a Noise answer, 1..64
    uint64_t Seed = 1;        // of the fault dice, so that a run can be repeated
    // A spoiled one-shot report is given again (see above); off as on a real line.
    bool GiveSpoiledReportsAgain = true;
    bool EchoLine = false;  // the line hands every byte written to it back
    // d2, d3 and d4 of what an OtherAddress fault sends (from the next address) in place of
    // its running volume: a final figure, a nozzle identification ...; empty: the volume.
    std::optional<std::array<uint8_t, 3>> ForeignAnswer;
};

struct Options {
    std::vector<unsigned> Addresses{1, 2};  // dispensers played, 1..32
    double FlowLitresPerMinute = 40.0;
    double TimeScale = 1.0;  // 10: deliveries flow ten times faster than real time
    bool WireTiming = false;
    unsigned Baud = 2400;
    std::chrono::microseconds Turnaround{5000};  // before an answer, with wire timing, >= 0
    FaultSettings Faults;
    std::string TtyPath;   // empty: create a pseudo-terminal
    std::string LinkPath;  // empty: "line" in a private temporary directory (pty only)
    // Receives a line of text for each event (request effects, customer actions, faults,
    // line changes). Called from the simulator's thread and from threads calling the
    // scripted actions, never two calls at once, never with the simulator's lock held. It
    // may read the simulator's observations but must not call its actions, Stop or
    // Disconnect/Reconnect.
    std::function<void(std::string_view)> OnEvent;
};

enum class Error : uint8_t {
    None,
    BadOptions,
    AlreadyStarted,
    NotStarted,
    UnknownAddress,
    BadNozzle,
    BadValue,
    NozzleAlreadyLifted,
    NozzleNotLifted,
    LineDown,
    LineUp,
    OpenTerminal,
    Terminal,
    TempDir,
    Link,
    Wake,
};

// What failed and what to do about it.
[[nodiscard]] std::string_view ErrorMessage(Error error) noexcept;

struct ReportedVolume {
    uint32_t Volume = 0;
    bool Final = false;  // the last 0xE0 of a delivery, or a 0xF0
    // No answer that carried the figure reached the host whole and well-formed: a fault
    // spoiled each (a late answer counts as spoiled). For a final figure only the one-shot
    // 0xE0 counts, whatever the 0xF0 answers that follow it.
    bool Spoiled = false;
    bool operator==(const ReportedVolume&) const = default;
};

struct LineStats {
    uint64_t FramesReceived = 0;  // well-formed frames found on the line
    uint64_t FramesIgnored = 0;   // of those, no request to a dispenser played here
    uint64_t FramesAnswered = 0;  // answers that went on the wire (faulted ones included)
    uint64_t FramesMissed = 0;    // of those received, requests that came during a late answer
    uint64_t BytesDropped = 0;    // bytes that were part of no well-formed frame
    uint64_t BytesEchoed = 0;     // bytes an echoing line handed back
    std::array<uint64_t, kMaxAddress + 1> Requests{};  // requests taken, by address
    std::array<uint64_t, kFaultKinds> Faults{};        // faults injected, by kind
    uint64_t Disconnects = 0;
    uint64_t Reconnects = 0;
};

// Threads: every member may be called from any thread at any time; the dispensers, the
// fault settings and the counters are guarded by one lock, and Start, Stop, Disconnect and
// Reconnect are serialised among themselves. None may be called from the OnEvent handler
// except the observations (Snapshot, ReportedVolumes, Stats, Settings, Running, Connected,
// DevicePath, TerminalPath, LastSystemError). No call may be in flight on another thread
// when the simulator is destroyed.
//
// The dispensers exist from construction: the customer actions, SetTotalizer, the faults
// and the observations work whether or not the line runs (before Start, after Stop).
class Simulator {
public:
    // Keeps the options; checks them only in Start. Opens nothing.
    explicit Simulator(Options options = {});
    // Stops (as Stop) and removes the private directory of the link, if it made one.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    Simulator(Simulator&&) = delete;
    Simulator& operator=(Simulator&&) = delete;

    // Opens the line, publishes its path and starts answering. After Stop it may start
    // again (with a new line, published at the same path). Returns:
    //  - AlreadyStarted while running;
    //  - BadOptions (opening nothing) when: Addresses is empty, holds an address outside
    //    1..32 or one twice; FlowLitresPerMinute is negative or not finite; TimeScale is
    //    not above 0 or not finite; Baud is 0; a fault rate is outside 0..1 (NaN
    //    included), counting the rates SetFault changed since; Turnaround, SplitGap,
    //    LateDelay, DownTime or RepeatDelay is negative; NoiseBytes is outside 1..64;
    //  - Link when LinkPath names something other than a symbolic link, or the link cannot
    //    be published; TempDir when the private directory cannot be made; OpenTerminal or
    //    Terminal when the line cannot be opened or put into raw mode; Wake when the wake-up
    //    pipe or the thread cannot be made. LastSystemError() then says which call failed.
    Error Start();
    // Stops answering, closes the line and removes the link. Idempotent.
    void Stop();
    [[nodiscard]] bool Running() const;

    // The path a serial port opens: the stable link for a pseudo-terminal, Options::TtyPath
    // for a tty. For a pseudo-terminal it is empty until the first Start and keeps its value
    // after Stop (the link itself is gone then, until the next Start).
    [[nodiscard]] std::string DevicePath() const;
    // The terminal behind it right now (/dev/pts/N), empty while the line is down.
    [[nodiscard]] std::string TerminalPath() const;
    // The last system error behind an OpenTerminal/Terminal/TempDir/Link/Wake error: the
    // failing step and the system's text; empty when there was none.
    [[nodiscard]] std::string LastSystemError() const;

    // Customer and dispenser actions. Each returns None when done, UnknownAddress (before
    // any other check) for an address the simulator does not play, and:
    //  - LiftNozzle: BadNozzle for a nozzle outside 1..5, NozzleAlreadyLifted when a
    //    nozzle of the dispenser is up (nothing changes then);
    //  - HangUp: NozzleNotLifted when no nozzle is up;
    //  - PowerCycle: nothing else;
    //  - SetTotalizer (the counter of nozzle 1..4, value 0..99 999 999 hundredths):
    //    BadNozzle for a nozzle outside 1..4, BadValue for a value of 100 000 000 or more;
    //  - SetPresetFault (see PresetFault in snapshot.h; None ends either fault): BadValue
    //    for a value that is not a PresetFault;
    //  - SetQuirk (see Quirk in snapshot.h): BadValue for a value that is not a Quirk.
    Error LiftNozzle(unsigned address, unsigned nozzle);
    Error HangUp(unsigned address);
    Error PowerCycle(unsigned address);
    Error SetTotalizer(unsigned address, unsigned nozzle, uint32_t value);
    Error SetPresetFault(unsigned address, PresetFault fault);
    Error SetQuirk(unsigned address, Quirk quirk, bool on);

    // Faults: a rate 0..1 per answer for the kind, or the kind once, on the next answer
    // (one-shot faults queue up and take precedence over the rates). SetFault returns
    // BadValue (changing nothing) for a rate outside 0..1 or NaN, or a kind that is not a
    // FaultKind; InjectOnce ignores such a kind.
    Error SetFault(FaultKind kind, double rate);
    void InjectOnce(FaultKind kind);
    // An OtherAddress fault once, whose frame carries `answer` (d2, d3, d4) from the next
    // address instead of a running volume: another dispenser's answer of that kind ahead of
    // the real one (the host's next try gets the real one).
    void InjectForeign(std::array<uint8_t, 3> answer);
    // Turns the echoing line on or off (see above), at once.
    void SetEchoLine(bool on);
    [[nodiscard]] bool EchoLine() const;
    // The line goes away / comes back (see above). Both wait until the simulator's thread
    // has done it. They return NotStarted when the simulator is not running; Disconnect
    // returns LineDown when the line is already down, Reconnect LineUp when it is already
    // up, and OpenTerminal, Terminal or Link when the line cannot be opened again (it stays
    // down; Reconnect may be tried again). Called while a Disconnect fault holds the line
    // down, either ends the down time at once (the line comes back) and then acts:
    // Disconnect takes the line down again, Reconnect returns LineUp.
    Error Disconnect();
    Error Reconnect();
    [[nodiscard]] bool Connected() const;

    // Observation, safe from any thread. Snapshot: nothing for an address not played
    // (a running delivery is moved forward to now first).
    [[nodiscard]] std::optional<DispenserSnapshot> Snapshot(unsigned address) const;
    // Volume figures put on the wire for the address, in order, repeats of the same
    // figure and kind within one delivery collapsed (the same figure of the next delivery
    // is a figure of its own; a repeat that arrives whole clears Spoiled); empty for an
    // address not played (or any address outside 1..32).
    [[nodiscard]] std::vector<ReportedVolume> ReportedVolumes(unsigned address) const;
    [[nodiscard]] LineStats Stats() const;
    // The options as given at construction (SetFault and SetEchoLine do not change them).
    [[nodiscard]] const Options& Settings() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

}  // namespace trivex::sim
