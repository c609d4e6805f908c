// The line's traffic read against the request each frame answers. The serial port's trace
// hook sees every frame out and in; the same bytes mean different things after a poll and
// after a preset (the dispenser acknowledges a command by repeating it, and a money preset's
// repeat has the code of a "delivery done" answer), and a frame that is not the polled
// dispenser's is nobody's figure. LineReader keeps what it needs of the requests it saw and
// turns each received frame into one Reading.
//
// Pure: no I/O, no clock (the time of each frame is given), no lock. One reader per line;
// not thread-safe (a caller whose trace hook runs on several threads holds a lock around
// Read).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace trivex::sale {

// Milliseconds on the caller's clock: any clock, as long as one sale sees only one. A caller
// that wants a sale's timeouts to run across its own restarts passes wall-clock time.
using Time = std::chrono::milliseconds;

// What a request frame is.
enum class Request : uint8_t {
    None,     // no request seen yet
    Poll,     // status poll
    Init,     // the init command
    Confirm,  // nozzle confirmation (Value: the nozzle mask)
    Start,
    Stop,
    VolumePreset,  // Value: hundredths of a litre
    MoneyPreset,   // first money frame, Value: hundredths (five digits)
    MoneyWhole,    // second money frame, Value: whole units
    PricePreface,
    PriceValue,   // Value: hundredths; Index: grade (0: no grade's code)
    Totals,       // totals request; Index: the nozzle asked for
    CounterHigh,  // counter programming; Index: counter 1..4, Value: its four digits
    CounterLow,
    Other,  // a well-formed frame of no known command, or bytes that are no frame
};
[[nodiscard]] const char* RequestName(Request request) noexcept;

struct RequestFrame {
    Request Kind = Request::None;
    unsigned Address = 0;  // 1..32 from the address character, 0 for none
    unsigned Index = 0;
    int64_t Value = 0;
};

// Reads a request frame (8 bytes as the port writes it). Bytes that are not a frame give
// Request::Other with address 0.
[[nodiscard]] RequestFrame ReadRequest(std::span<const uint8_t> frame) noexcept;

// How a received frame reads.
enum class Reading : uint8_t {
    // A poll's answer, from the polled dispenser: its state and figures.
    Idle,        // nozzles hung up, nothing held
    Lifted,      // a nozzle is up, waiting for authorisation
    NozzleId,    // which nozzle was lifted (Nozzle; 0 for a character of no nozzle)
    Authorised,  // authorised, no nozzle up (waiting for the customer)
    Volume,      // a delivery runs: Volume so far
    Final,       // the delivery ended: Volume its final figure, repeated until confirmed
    Cleared,     // the ended delivery was confirmed
    TotalHigh,   // a totalizer's high half: Counter, Half
    TotalLow,    // a totalizer's low half: Counter, Half
    OtherCode,   // the polled dispenser's frame with a code no answer has
    // A command's answer: never a figure.
    Acknowledged,     // the dispenser repeated the command: it took it
    NotAcknowledged,  // the addressed dispenser's frame, but not the command repeated
    // Nobody's figure, counted only.
    LateAck,  // to a poll: a repeat of a command sent to this dispenser lately
    Foreign,  // another address's frame (Address: whose it says it is; 0 if none)
    Copy,     // a copy of an earlier answer that the port set aside
    Stale,    // input the port discarded before a request
    Garbled,  // not a well-formed frame (short, long, bad start, end or CRC)
    Unasked,  // a frame with no request before it
};
[[nodiscard]] const char* ReadingName(Reading reading) noexcept;

// A reading of the polled dispenser's own state or figures, to be credited to Address.
[[nodiscard]] constexpr bool IsPollAnswer(Reading reading) noexcept {
    return reading <= Reading::OtherCode;
}

// What the trace hook saw: the port's direction, as this library knows it.
enum class Passage : uint8_t {
    Sent,       // a request, as written (the echo probe too)
    Received,   // the bytes of one answer, echo removed
    CopyAhead,  // a copy of an earlier answer ahead of the real one, set aside by the port
    // Stale input read off and dropped before a request. One well-formed frame of the
    // dispenser polled last, whose poll got no answer, is that poll's late answer.
    Discarded,
};

struct LineEvent {
    Reading Kind = Reading::Unasked;
    unsigned Address = 0;             // the polled dispenser's; Foreign: the frame's own
    Request Answers = Request::None;  // the request this frame came after
    unsigned Nozzle = 0;              // NozzleId
    int64_t Volume = 0;               // Volume, Final: hundredths of a litre
    unsigned Counter = 0;             // TotalHigh, TotalLow: 1..4
    int64_t Half = 0;                 // TotalHigh, TotalLow: four digits
    std::size_t Bytes = 0;            // how many bytes the frame (or stale input) had
    Time At{0};
};

// Per line: how many frames read each way.
struct LineCounts {
    uint64_t Requests = 0;
    uint64_t PollAnswers = 0;
    uint64_t Acknowledged = 0;
    uint64_t NotAcknowledged = 0;
    uint64_t LateAcks = 0;
    uint64_t Foreign = 0;
    uint64_t Copies = 0;
    uint64_t StaleBytes = 0;
    uint64_t LateAnswers = 0;  // a poll's answer found in stale input (also in PollAnswers)
    uint64_t Garbled = 0;
    uint64_t Unasked = 0;
};

class LineReader {
public:
    // How long a command sent to a dispenser is remembered: a poll's answer that repeats it
    // within this time is its late acknowledgement, never a figure.
    static constexpr Time kAckMemory{10'000};

    // Reads one traced passage. Sent: remembers the request and returns nothing. The other
    // passages return their reading (Discarded: Stale, with the byte count, or the late
    // answer of the last poll).
    std::optional<LineEvent> Read(Passage passage, std::span<const uint8_t> bytes, Time at);

    // The last request written, and whether an answer to it has been read.
    [[nodiscard]] const RequestFrame& LastRequest() const noexcept { return FLast; }
    [[nodiscard]] const LineCounts& Counts() const noexcept { return FCounts; }

private:
    struct Sent {
        std::array<uint8_t, 4> Data{};
        Time At{0};
    };
    static constexpr std::size_t kRemembered = 8;
    [[nodiscard]] bool IsLateAck(unsigned address, std::span<const uint8_t> frame, Time at) const;

    RequestFrame FLast;
    std::array<uint8_t, 4> FLastData{};
    bool FAnswered = false;
    // By address (index 1..32): the commands sent to it lately, newest last.
    std::array<std::vector<Sent>, 33> FCommands{};
    LineCounts FCounts;
};

// What the line has shown of one dispenser, folded from its own readings (status, monitor,
// the service's view). Figures another address's frame carried never come here.
struct Sighting {
    uint64_t Answers = 0;            // poll answers from it
    std::optional<Reading> Last;     // the last poll answer's reading
    std::optional<unsigned> Nozzle;  // the nozzle it last identified
    std::optional<int64_t> Volume;   // the last volume it reported, hundredths
    bool VolumeFinal = false;        // ... in a "delivery done" answer
    uint64_t InitsSent = 0;          // init frames written to it
    std::optional<Time> LastAnswerAt;
    // Folds a reading: only the dispenser's own poll answers change the figures.
    void Note(const LineEvent& event);
    // A request written to it (an init counts; a start forgets the last volume).
    void Note(const RequestFrame& request);
};

}  // namespace trivex::sale
