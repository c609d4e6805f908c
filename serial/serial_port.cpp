#include "serial/serial_port.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "link/frame.h"
#include "serial/answer_reader.h"

namespace trivex::serial {
namespace {

using Microseconds = std::chrono::microseconds;

constexpr unsigned kMaxRetries = 10;
constexpr uint32_t kNoErrorReported = 0xFFFFFFFFU;

// Bytes that begin an answer; anything before one is noise.
constexpr std::array<uint8_t, 2> kStartBytes{link::kStartInit, link::kStartCommand};
// Whether 8 bytes are a well-formed frame, for the reader to look past start bytes in
// the noise.
bool WellFormed(std::span<const uint8_t> frame) noexcept {
    return link::CheckFrame(frame.data(), frame.size()).Good();
}
// Offset of the address character in requests and answers.
constexpr std::size_t kAddressOffset = 1;
// Late-answer keys: one per address character, and one for requests without one (or all
// requests, with the address check off).
constexpr std::size_t kWholeLine = 256;
// The echo probe's data bytes: address character 0x30 (no dispenser has address 0); its CRC
// is then spoiled, so that every dispenser ignores it.
constexpr std::array<uint8_t, 4> kProbeCommand{0x30, 0x00, 0x00, 0x00};
// EchoFinding values.
constexpr int8_t kEchoUnknown = -1;
constexpr int8_t kEchoAbsent = 0;
constexpr int8_t kEchoPresent = 1;

int Control(int fd, unsigned long request, int* value) noexcept {
    return ::ioctl(fd, request, value);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}

Microseconds CharacterTime(const LineFormat& format, uint32_t speed) noexcept {
    if (speed == 0) {
        return Microseconds{0};
    }
    return Microseconds{static_cast<Microseconds::rep>(
        (static_cast<uint64_t>(format.BitsPerCharacter()) * 1'000'000U + speed - 1U) / speed)};
}

Milliseconds CeilMs(Microseconds duration) noexcept {
    return std::chrono::ceil<Milliseconds>(duration);
}

// Milliseconds for poll until the deadline, rounded up so that poll never returns early.
int PollTimeout(Clock::time_point deadline) noexcept {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<Milliseconds>(left).count();
    return static_cast<int>(std::min<Milliseconds::rep>(ms, 60'000));
}

// The calling thread's timers end within a microsecond of their time instead of the
// default slack of 50 us: the driver's pause before each frame sleeps on this thread, and
// all that it oversleeps is time the line stands idle (see SerialPort::Transfer). Once per
// thread.
void SharpenTimers() noexcept {
    thread_local bool sharpened = false;
    if (!sharpened) {
        sharpened = true;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
        ::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0UL, 0UL, 0UL);
    }
}

}  // namespace

Milliseconds DefaultResponseTimeout(const LineFormat& format, uint32_t speed,
                                    std::size_t answerLength) noexcept {
    return Milliseconds{200} +
           CeilMs(CharacterTime(format, speed) * static_cast<Microseconds::rep>(answerLength));
}

Milliseconds DefaultInterByteTimeout(const LineFormat& format, uint32_t speed) noexcept {
    return std::max(Milliseconds{50}, CeilMs(CharacterTime(format, speed) * 5));
}

Milliseconds DefaultWriteTimeout(const LineFormat& format, uint32_t speed,
                                 std::size_t requestLength) noexcept {
    return Milliseconds{200} +
           CeilMs(CharacterTime(format, speed) * static_cast<Microseconds::rep>(2 * requestLength));
}

Milliseconds EchoProbeWait(const LineFormat& format, uint32_t speed, Milliseconds interByte,
                           std::size_t frameLength) noexcept {
    return CeilMs(CharacterTime(format, speed) * static_cast<Microseconds::rep>(frameLength)) +
           std::max(interByte, kEchoMargin);
}

// The bytes of an accepted answer, held until the transfer decides to deliver them.
struct SerialPort::Received {
    std::array<uint8_t, kReceiveCapacity> Bytes{};
    std::size_t Count = 0;
};

enum class SerialPort::Probe : uint8_t {
    Echoed,   // the probe came back as sent
    Silent,   // nothing came back
    Unclear,  // something else came back
    Failed,   // the line failed (it is closed)
};

struct SerialPort::Channel {
    struct Wanted {
        LineFormat Format;
        uint32_t Speed = 0;
    };

    // The line and the exchange state, held for a whole Transfer / Configure.
    mutable std::recursive_mutex Lock;
    std::optional<LineOptions> Options;
    std::optional<Wanted> Settings;  // set by Configure with a known code and speed
    SerialLine Line;
    bool Down = false;      // wanted open, but lost or failed to open
    bool CameBack = false;  // reopened; the next successful exchange reports kLinkCameBack
    bool InInit = false;    // the init handler is running (from a reopen)
    bool Busy = false;      // the last open found the line held by another program
    Clock::time_point LastOpenAttempt{};
    // Until when an answer to a failed try may still arrive, per late-answer key.
    std::array<Clock::time_point, kWholeLine + 1> Unsettled{};
    Clock::time_point LatestUnsettled{};
    // The last answer accepted from each address character, and when, for telling a
    // repeated copy of it from that dispenser's next answer.
    struct Answered {
        Clock::time_point Time{};
        link::TFrame Frame{};
        link::TFrame Request{};      // the request it answered (its first 8 bytes)
        bool CopiedRequest = false;  // byte for byte that request
        // The exchange did not end cleanly (a retry, a timeout, a refused, late, stale or
        // repeated answer): a copy of an answer may still be on its way.
        bool Troubled = false;
    };
    std::array<Answered, kWholeLine> LastAnswers{};
    // Set during one Exchange by whatever makes it unclean (see Answered::Troubled).
    bool Troubled = false;
    // The last try's first answer byte came before the request could have reached the far
    // end: it was waiting when the request had left, or read earlier than the request's own
    // time on the wire after its write began.
    bool CameEarly = false;
    // Whether the last answer that was no copy of its request came early too (-1: none yet).
    // Where real answers come early (a pseudo-terminal without wire timing), an early copy
    // of the request says nothing about an echo.
    int8_t AnswersEarly = -1;
    // When the try in progress read its first answer byte (max: none yet).
    Clock::time_point FirstKept = Clock::time_point::max();
    // A copy of its request was handed over before the probe it called for
    // (kEchoCheckMayFollow): the probe goes first in the next exchange.
    bool ProbeDue = false;
    TAnswerCheck Check{};
    TInitHandler Init{};

    // Read without the lock.
    std::atomic<int32_t> LastResult{static_cast<int32_t>(TransferResult::NotOpen)};
    std::atomic<uint8_t> LinkMode{kLinkDown};
    std::atomic<uint32_t> AnswerStatus{0};
    std::atomic<uint32_t> AnswerError{0};
    std::atomic<uint32_t> ReportedError{kNoErrorReported};
    std::atomic<int8_t> EchoFinding{kEchoUnknown};
    std::atomic<bool> UrgentWaiting{false};

    // Counters, under their own lock so that Health never waits for a transfer.
    mutable std::mutex StatsLock;
    ChannelHealth Stats;

    template <typename F>
    void Count(F&& update) {
        const std::lock_guard guard(StatsLock);
        update(Stats);
    }
};

SerialPort::SerialPort() {
    for (auto& channel : FChannels) {
        channel = std::make_unique<Channel>();
    }
}

SerialPort::~SerialPort() = default;

SerialPort::Channel* SerialPort::Find(uint32_t channel) const noexcept {
    if (channel < kFirstChannel || channel > kLastChannel) {
        return nullptr;
    }
    return FChannels[channel - kFirstChannel].get();
}

SerialPort::Channel& SerialPort::Require(uint32_t channel, const char* operation) const {
    Channel* line = Find(channel);
    if (line == nullptr) {
        throw EPortError(std::string(operation) + ": channel " + std::to_string(channel) +
                         " is outside 1 to 32; use a channel from 1 to 32");
    }
    return *line;
}

void SerialPort::AddLine(uint32_t channel, LineOptions options) {
    Channel& line = Require(channel, "AddLine");
    if (options.Device.empty()) {
        throw EPortError("AddLine: channel " + std::to_string(channel) +
                         " was given an empty device path; give the path of a tty device");
    }
    const std::array<std::pair<const char*, Milliseconds>, 4> durations{
        {{"ResponseTimeout", options.ResponseTimeout},
         {"InterByteTimeout", options.InterByteTimeout},
         {"WriteTimeout", options.WriteTimeout},
         {"ReopenInterval", options.ReopenInterval}}};
    for (const auto& [name, value] : durations) {
        if (value.count() < 0) {
            throw EPortError("AddLine: channel " + std::to_string(channel) + " was given " + name +
                             " " + std::to_string(value.count()) +
                             " ms; durations cannot be negative: give 0 (derive it from the "
                             "line speed; for ReopenInterval: no wait) or a positive figure");
        }
    }
    if (options.Retries > kMaxRetries) {
        throw EPortError("AddLine: channel " + std::to_string(channel) + " was given " +
                         std::to_string(options.Retries) + " retries; use 0 to " +
                         std::to_string(kMaxRetries));
    }
    {
        const std::string device = ResolvedDevicePath(options.Device);
        const std::lock_guard devices(FDevicesLock);
        for (uint32_t other = kFirstChannel; other <= kLastChannel; ++other) {
            if (other != channel && FDevices[other - kFirstChannel] == device) {
                throw EPortError("AddLine: serial line " + options.Device + " (" + device +
                                     ") is already the line of channel " + std::to_string(other) +
                                     "; give each channel a device of its own",
                                 PortErrorCause::LineBusy);
            }
        }
        FDevices[channel - kFirstChannel] = device;
    }
    const std::lock_guard guard(line.Lock);
    if (line.Options && line.Options->Device != options.Device) {
        line.Line.Close();
        line.Settings.reset();
        line.Down = false;
        line.CameBack = false;
        line.LinkMode = kLinkDown;
    }
    line.Options = std::move(options);
    const bool open = line.Line.IsOpen();
    line.Count([open](ChannelHealth& s) {
        s.HasLine = true;
        s.Open = open;
    });
}

void SerialPort::CloseLine(uint32_t channel) {
    Channel& line = Require(channel, "CloseLine");
    const std::lock_guard guard(line.Lock);
    line.Line.Close();
    line.Settings.reset();
    line.Down = false;
    line.CameBack = false;
    line.LinkMode = kLinkDown;
    line.Count([](ChannelHealth& s) { s.Open = false; });
}

ChannelHealth SerialPort::Health(uint32_t channel) const {
    const Channel& line = Require(channel, "Health");
    ChannelHealth health;
    {
        const std::lock_guard guard(line.StatsLock);
        health = line.Stats;
    }
    health.LinkMode = line.LinkMode.load();
    health.LastResult = static_cast<TransferResult>(line.LastResult.load());
    health.AnswerStatus = line.AnswerStatus.load();
    health.AnswerError = line.AnswerError.load();
    const int8_t echo = line.EchoFinding.load();
    health.LineEchoes =
        echo == kEchoUnknown ? std::nullopt : std::optional<bool>(echo == kEchoPresent);
    return health;
}

std::optional<bool> SerialPort::LineEchoes(uint32_t channel) const {
    const int8_t echo = Require(channel, "LineEchoes").EchoFinding.load();
    return echo == kEchoUnknown ? std::nullopt : std::optional<bool>(echo == kEchoPresent);
}

void SerialPort::SetTraceHook(TraceHook hook) {
    if (hook) {
        FTraceHook.store(std::make_shared<const TraceHook>(std::move(hook)));
    } else {
        FTraceHook.store(nullptr);
    }
}

void SerialPort::Emit(uint32_t channel, Direction direction, std::span<const uint8_t> bytes) const {
    const auto hook = FTraceHook.load();
    if (!hook) {
        return;
    }
    try {
        (*hook)(TraceEvent{Clock::now(), channel, direction, bytes});
    } catch (...) {
        // A failing trace must not change the exchange: drop the exception, count it.
        if (Channel* line = Find(channel)) {
            line->Count([](ChannelHealth& s) { ++s.TraceHookFailures; });
        }
    }
}

int32_t SerialPort::GetLastResult(uint32_t channel) {
    const Channel* line = Find(channel);
    if (line == nullptr) {
        return static_cast<int32_t>(TransferResult::InvalidChannel);
    }
    return line->LastResult.load();
}

void SerialPort::SetAnswerError(uint32_t channel, uint32_t error) {
    if (Channel* line = Find(channel)) {
        line->AnswerError = error;
        line->ReportedError = error;
    }
}

void SerialPort::SetAnswerStatus(uint32_t channel, uint32_t status) {
    if (Channel* line = Find(channel)) {
        line->AnswerStatus = status;
    }
}

uint8_t SerialPort::QueryLinkMode(uint32_t channel) {
    const Channel* line = Find(channel);
    return line == nullptr ? kLinkDown : line->LinkMode.load();
}

void SerialPort::SetAnswerCheck(uint32_t channel, TAnswerCheck check) {
    Channel& line = Require(channel, "SetAnswerCheck");
    const std::lock_guard guard(line.Lock);
    line.Check = check;
}

void SerialPort::SetInitHandler(uint32_t channel, TInitHandler handler) {
    Channel& line = Require(channel, "SetInitHandler");
    const std::lock_guard guard(line.Lock);
    line.Init = handler;
}

void SerialPort::Configure(uint32_t channel, uint32_t settings, uint32_t speed) {
    Channel& line = Require(channel, "Configure");
    const auto format = FormatForSettings(settings);
    if (!format) {
        throw EPortError("Configure: channel " + std::to_string(channel) + ": settings code " +
                         std::to_string(settings) +
                         " is not known to the serial port; use 11 (8N1), 12 (8E1), 13 (8O1), "
                         "14 (8N2), 21 (7E1) or 22 (7O1)");
    }
    if (!IsSupportedSpeed(speed)) {
        throw EPortError("Configure: channel " + std::to_string(channel) + ": line speed " +
                         std::to_string(speed) +
                         " is not supported; use 1200, 2400, 4800, 9600, 19200, 38400, 57600 "
                         "or 115200");
    }
    const std::lock_guard guard(line.Lock);
    if (!line.Options) {
        throw EPortError("Configure: channel " + std::to_string(channel) +
                         " has no serial line; assign a device with AddLine first");
    }
    line.Settings = Channel::Wanted{*format, speed};
    try {
        if (line.Line.IsOpen()) {
            line.Line.Configure(*format, speed);
        } else {
            line.LastOpenAttempt = Clock::now();
            line.Line = OpenLine(line);
            if (line.Down) {
                line.Down = false;
                line.CameBack = true;
                line.Count([](ChannelHealth& s) { ++s.Reopenings; });
            }
            if (line.Options->ProbeEcho) {
                ProbeEcho(line, channel);  // a line it loses is reopened by later transfers
            }
        }
    } catch (const EPortError&) {
        // SerialLine has closed the device; transfers keep trying to open it.
        line.Line.Close();
        line.Down = true;
        line.LinkMode = kLinkDown;
        line.Count([](ChannelHealth& s) { s.Open = false; });
        throw;
    }
    const bool open = line.Line.IsOpen();
    line.LinkMode = open ? kLinkUp : kLinkDown;
    line.Count([open](ChannelHealth& s) { s.Open = open; });
}

SerialLine SerialPort::OpenLine(Channel& line) {
    try {
        SerialLine opened(line.Options->Device);
        opened.Configure(line.Settings->Format, line.Settings->Speed);
        if (line.Options->Rs485) {
            opened.SetRs485(*line.Options->Rs485);
        }
        std::string warning = opened.LockWarning();
        line.Busy = false;
        line.Count([&warning](ChannelHealth& s) {
            s.LockWarning = std::move(warning);
            s.BusyHolder.reset();
        });
        return opened;
    } catch (const EPortError& error) {
        line.Busy = error.Cause() == PortErrorCause::LineBusy;
        if (line.Busy) {
            line.Count([&error](ChannelHealth& s) { s.BusyHolder = error.Holder(); });
        }
        throw;
    }
}

void SerialPort::MarkLost(Channel& line) {
    line.Line.Close();
    line.Down = true;
    line.LastOpenAttempt = Clock::now();
    line.LinkMode = kLinkDown;
    line.Count([](ChannelHealth& s) {
        s.Open = false;
        ++s.IoErrors;
    });
}

bool SerialPort::Reopen(Channel& line, uint32_t channel) {
    line.LastOpenAttempt = Clock::now();
    try {
        line.Line = OpenLine(line);
    } catch (const EPortError&) {
        line.Count([](ChannelHealth& s) { ++s.ReopenFailures; });
        return false;
    }
    line.Down = false;
    line.CameBack = true;
    line.LinkMode = kLinkUp;
    line.Count([](ChannelHealth& s) {
        s.Open = true;
        ++s.Reopenings;
    });
    line.ProbeDue = false;  // the line is probed as it comes back
    if (line.Options->ProbeEcho && ProbeEcho(line, channel) == Probe::Failed) {
        return false;
    }
    if (line.Init.Code != nullptr) {
        // The handler's own transfers must not start another reopen, nor use up the
        // comeback report meant for the caller's exchange.
        bool failed = false;
        line.InInit = true;
        try {
            failed = line.Init(channel) != 0;
        } catch (const trivex::Exception&) {
            failed = true;
        } catch (...) {
            line.InInit = false;
            throw;
        }
        line.InInit = false;
        if (failed) {
            line.Count([](ChannelHealth& s) { ++s.InitFailures; });
        }
    }
    return line.Line.IsOpen();
}

void SerialPort::SetUrgentWaiting(uint32_t channel, bool waiting) noexcept {
    if (Channel* line = Find(channel)) {
        line->UrgentWaiting = waiting;
    }
}

int32_t SerialPort::Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                             uint8_t* answer, uint32_t answerLength, uint32_t flags) {
    Channel* line = Find(channel);
    if (line == nullptr) {
        return static_cast<int32_t>(TransferResult::InvalidChannel);
    }
    SharpenTimers();
    TransferResult result = TransferResult::InvalidArgument;
    const bool yieldable = (flags & kYieldable) != 0;
    const std::lock_guard guard(line->Lock);
    if (yieldable && line->UrgentWaiting) {
        result = TransferResult::Yielded;
    } else if ((request != nullptr || requestLength == 0) &&
               (answer != nullptr || answerLength == 0)) {
        result = Exchange(*line, channel, std::span<const uint8_t>(request, requestLength), answer,
                          answerLength, flags);
    }
    line->LastResult = static_cast<int32_t>(result);
    return static_cast<int32_t>(result);
}

TransferResult SerialPort::Exchange(Channel& line, uint32_t channel,
                                    std::span<const uint8_t> request, uint8_t* answer,
                                    uint32_t answerLength, uint32_t flags) {
    const bool yieldable = (flags & kYieldable) != 0;
    if (!line.Options || !line.Settings) {
        return TransferResult::NotOpen;
    }
    if (!AnswerReader::Fits(request.size(), answerLength, line.Options->Echo)) {
        return TransferResult::InvalidArgument;
    }
    if (!line.Line.IsOpen()) {
        if (line.InInit || Clock::now() - line.LastOpenAttempt < line.Options->ReopenInterval ||
            !Reopen(line, channel)) {
            return line.Busy ? TransferResult::LineBusy : TransferResult::NotOpen;
        }
    }
    line.Count([](ChannelHealth& s) { ++s.Exchanges; });
    const LineOptions& options = *line.Options;
    line.Troubled = false;
    line.CameEarly = false;

    Received accepted;
    TransferResult result = TransferResult::Ok;
    // The probe a copy handed over before it called for, ahead of anything this exchange
    // writes: an echoing line is found before another answer is taken from it.
    Probe due = Probe::Silent;
    if (line.ProbeDue) {
        line.ProbeDue = false;
        if (options.ProbeEcho && !options.Echo) {
            due = ProbeEcho(line, channel);
        }
    }
    const bool knownEchoing = !options.Echo && line.EchoFinding == kEchoPresent;
    if (due == Probe::Echoed ||
        (due != Probe::Failed && knownEchoing && ProbeEcho(line, channel) == Probe::Echoed)) {
        result = TransferResult::EchoingLine;  // the request is not written
    } else if (yieldable && line.UrgentWaiting) {
        result = TransferResult::Yielded;
    } else if (due == Probe::Failed || !line.Line.IsOpen() ||
               !WaitOutLateAnswer(line, channel, request)) {
        result = TransferResult::IoError;
    } else {
        result = Tries(line, channel, request, answerLength, accepted, yieldable);
    }

    // An answer equal to its request may be the line's echo: ask the line.
    const bool copy = result == TransferResult::Ok && answerLength > 0 &&
                      std::equal(request.begin(), request.end(), accepted.Bytes.begin(),
                                 accepted.Bytes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              accepted.Count, request.size()))) &&
                      accepted.Count == request.size();
    // The probe goes when the line may have changed: never probed, an answer that came
    // before the request could have been heard (an echo comes as the request goes out), or
    // a dispenser whose last answer was not a copy of its request now giving one. A line
    // that stays as it was costs no probe.
    const bool addressed = request.size() > kAddressOffset;
    const Channel::Answered* previous =
        addressed ? &line.LastAnswers[request[kAddressOffset]] : nullptr;
    const bool turnedIdle = previous != nullptr && previous->Time != Clock::time_point{} &&
                            !previous->CopiedRequest && request.size() == link::kFrameLength &&
                            std::equal(request.begin(), request.end(), previous->Request.begin());
    const bool early = line.CameEarly && line.AnswersEarly != 1;
    const bool changed = line.EchoFinding == kEchoUnknown || early || turnedIdle;
    // A dispenser that only turned idle, heard no earlier than real answers, on a line found
    // not echoing: with kEchoCheckMayFollow its answer goes now and the probe next.
    const bool follows = (flags & kEchoCheckMayFollow) != 0 && result == TransferResult::Ok &&
                         line.EchoFinding == kEchoAbsent && !early;
    if (copy && !options.Echo && options.ProbeEcho && changed && follows) {
        line.ProbeDue = true;
    } else if (copy && !options.Echo && options.ProbeEcho && changed) {
        const Probe probe = ProbeEcho(line, channel);
        if (probe == Probe::Echoed) {
            result = TransferResult::EchoingLine;
        } else if (probe == Probe::Failed) {
            result = TransferResult::IoError;
        }
    }

    if (result == TransferResult::Ok && !copy && answerLength > 0) {
        line.AnswersEarly = line.CameEarly ? 1 : 0;
    }
    if (result == TransferResult::Ok) {
        std::memcpy(answer, accepted.Bytes.data(),
                    std::min<std::size_t>(accepted.Count, answerLength));
        if (addressed && accepted.Count == link::kFrameLength) {
            Channel::Answered& last = line.LastAnswers[request[kAddressOffset]];
            last.Time = Clock::now();
            std::copy_n(accepted.Bytes.begin(), link::kFrameLength, last.Frame.begin());
            last.CopiedRequest = copy;
            last.Request = {};
            std::copy_n(request.begin(), std::min(request.size(), last.Request.size()),
                        last.Request.begin());
        }
        line.Count([](ChannelHealth& s) {
            ++s.Successes;
            s.LastAnswer = Clock::now();
        });
    }
    if (addressed && result != TransferResult::Yielded) {  // a yielded one never went out
        line.LastAnswers[request[kAddressOffset]].Troubled =
            line.Troubled || result != TransferResult::Ok;
    }
    if (!line.Line.IsOpen()) {
        line.LinkMode = kLinkDown;
    } else if (result == TransferResult::Ok && line.CameBack && !line.InInit) {
        line.CameBack = false;
        line.LinkMode = kLinkCameBack;
    } else {
        line.LinkMode = kLinkUp;
    }
    return result;
}

TransferResult SerialPort::Tries(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                                 uint32_t answerLength, Received& accepted, bool yieldable) {
    const LineOptions& options = *line.Options;
    // A try that got no accepted answer may still get it, later than anyone waits: the next
    // request with the same address character waits it out (WaitOutLateAnswer).
    const auto unsettle = [&line, &options, &request] {
        const bool byAddress = options.CheckAddress && request.size() > kAddressOffset;
        const auto until = Clock::now() + options.LateAnswerLimit;
        line.Unsettled[byAddress ? request[kAddressOffset] : kWholeLine] = until;
        line.LatestUnsettled = until;
    };
    TransferResult result = TransferResult::Timeout;
    const unsigned tries = 1U + options.Retries;
    // On an echoing line: copies of the request already written in this transfer whose echo
    // has not come back. It may still come, ahead of the answer, and must not be taken for it.
    std::size_t unechoed = 0;
    for (unsigned attempt = 0; attempt < tries; ++attempt) {
        if (attempt == 0 && yieldable && line.UrgentWaiting) {
            return TransferResult::Yielded;  // nothing written yet
        }
        if (attempt > 0) {
            line.Troubled = true;
            line.Count([](ChannelHealth& s) { ++s.Retries; });
        }
        result = Try(line, channel, request, answerLength, accepted, unechoed);
        if (result == TransferResult::Ok) {
            if (attempt > 0) {
                // The answer taken may be an earlier try's; this try's may still come.
                unsettle();
                line.Count([](ChannelHealth& s) { ++s.RecoveredByRetry; });
            }
            break;
        }
        if (result != TransferResult::Timeout && result != TransferResult::Rejected &&
            result != TransferResult::ForeignAnswer) {
            break;
        }
        unsettle();
    }
    return result;
}

bool SerialPort::WaitOutLateAnswer(Channel& line, uint32_t channel,
                                   std::span<const uint8_t> request) {
    const LineOptions& options = *line.Options;
    Clock::time_point until = line.LatestUnsettled;
    if (options.CheckAddress && request.size() > kAddressOffset) {
        until = std::max(line.Unsettled[request[kAddressOffset]], line.Unsettled[kWholeLine]);
    }
    if (Clock::now() >= until) {
        return true;
    }
    line.Troubled = true;
    line.Count([](ChannelHealth& s) { ++s.LateAnswerWaits; });
    return Discard(line, channel, until);
}

TransferResult SerialPort::Try(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                               uint32_t answerLength, Received& accepted, std::size_t& unechoed) {
    if (!Discard(line, channel, Clock::now())) {
        return TransferResult::IoError;
    }
    const Clock::time_point writing = Clock::now();
    if (const auto sent = Send(line, channel, request, Direction::Out);
        sent != TransferResult::Ok) {
        return sent;
    }
    const LineOptions& options = *line.Options;
    const bool echo = options.Echo && answerLength > 0;
    // No answer can begin before the far end has had the whole request: bytes waiting as it
    // leaves, or read sooner than its own time on the wire after the write began, are not
    // this request's answer (an echo, or a copy of an earlier answer). Found for free, so a
    // clean line never waits for a copy (see IsRecentAnswer).
    int waiting = 0;
    const bool waitingAtOnce =
        !echo && Control(line.Line.Descriptor(), FIONREAD, &waiting) == 0 && waiting > 0;
    const Clock::time_point heard =
        writing + CharacterTime(line.Settings->Format, line.Settings->Speed) *
                      static_cast<Microseconds::rep>(request.size());
    // This try's copy owes its echo too; what the readers drop pays the debt (at the end).
    const std::size_t owed = echo ? unechoed + 1 : 0;
    std::size_t echoes = 0;
    const auto settle = [&unechoed, &owed, &echoes] { unechoed = owed - std::min(owed, echoes); };
    const Milliseconds response =
        options.ResponseTimeout.count() > 0
            ? options.ResponseTimeout
            : DefaultResponseTimeout(line.Settings->Format, line.Settings->Speed, answerLength);
    // Frames are told apart from noise that holds a start byte only for answers of a frame.
    const AnswerReader::FrameCheck framed =
        answerLength == link::kFrameLength ? &WellFormed : nullptr;
    AnswerReader reader(request, answerLength, echo, kStartBytes, owed > 0 ? owed - 1 : 0, framed);
    line.FirstKept = Clock::time_point::max();
    const auto received = Receive(line, channel, request, reader, response);
    echoes = reader.EchoesDropped();
    line.CameEarly = reader.Count() > 0 && (waitingAtOnce || line.FirstKept < heard);
    if (received != TransferResult::Ok) {
        settle();
        return received;
    }
    // A well-formed answer from another address (a late or repeated one), or one equal to
    // this dispenser's answer of moments ago (maybe a copy of it ahead of the real one): the
    // real answer may be right behind it, in the same read or the next.
    const std::span<const uint8_t> got = reader.Answer();
    const std::size_t frame = link::kFrameLength;
    const auto first = got.first(std::min(got.size(), frame));
    const bool foreign = got.size() >= frame && IsForeign(line, request, first);
    const bool copy = got.size() >= frame && !foreign && IsRecentAnswer(line, request, first);
    if (!foreign && !copy) {
        settle();
        return Judge(line, channel, request, got, answerLength, accepted);
    }
    line.Troubled = true;
    if (foreign) {
        Emit(channel, Direction::In, first);
        line.Count([](ChannelHealth& s) {
            ++s.Rejected;
            ++s.RejectedAddress;
        });
    }
    // What followed in the same read is read on, as the start of the answer behind (with
    // the echoes still owed to drop, if they have not come yet).
    const std::size_t left = owed - std::min(owed, echoes);
    AnswerReader behind(request, answerLength, left > 0, kStartBytes, left > 0 ? left - 1 : 0,
                        framed);
    behind.Feed(got.subspan(frame));
    if (const std::size_t noise = behind.Skipped(); noise > 0) {
        line.Count([noise](ChannelHealth& s) { s.NoiseBytes += noise; });
    }
    const TransferResult more = behind.Complete() ? TransferResult::Ok
                                                  : Receive(line, channel, request, behind,
                                                            foreign ? response : InterByte(line));
    echoes += behind.EchoesDropped();
    settle();
    if (more != TransferResult::Ok) {
        return more;
    }
    if (behind.Count() == 0) {
        return foreign ? TransferResult::ForeignAnswer
                       : Judge(line, channel, request, got, answerLength, accepted);
    }
    if (copy) {
        Emit(channel, Direction::Copy, first);
        line.Count([](ChannelHealth& s) { ++s.CopiesAhead; });
    }
    return Judge(line, channel, request, behind.Answer(), answerLength, accepted);
}

bool SerialPort::IsForeign(const Channel& line, std::span<const uint8_t> request,
                           std::span<const uint8_t> answer) {
    return line.Options->CheckAddress && request.size() > kAddressOffset &&
           answer.size() == link::kFrameLength &&
           answer[kAddressOffset] != request[kAddressOffset] &&
           link::CheckFrame(answer.data(), answer.size()).Good();
}

Milliseconds SerialPort::InterByte(const Channel& line) {
    return line.Options->InterByteTimeout.count() > 0
               ? line.Options->InterByteTimeout
               : DefaultInterByteTimeout(line.Settings->Format, line.Settings->Speed);
}

bool SerialPort::IsRecentAnswer(const Channel& line, std::span<const uint8_t> request,
                                std::span<const uint8_t> answer) {
    const LineOptions& options = *line.Options;
    if (options.RepeatWindow.count() == 0 || request.size() <= kAddressOffset ||
        answer.size() != link::kFrameLength) {
        return false;
    }
    const Channel::Answered& last = line.LastAnswers[request[kAddressOffset]];
    return (last.Troubled || line.CameEarly) && Clock::now() - last.Time < options.RepeatWindow &&
           std::equal(answer.begin(), answer.end(), last.Frame.begin(), last.Frame.end());
}

TransferResult SerialPort::Receive(Channel& line, uint32_t channel,
                                   std::span<const uint8_t> request, AnswerReader& reader,
                                   Milliseconds response) {
    const Milliseconds interByte = InterByte(line);
    std::array<uint8_t, kReceiveCapacity> chunk{};
    auto answerDue = Clock::now() + response;
    auto deadline = answerDue;
    const int fd = line.Line.Descriptor();
    while (!reader.Complete()) {
        pollfd entry{fd, POLLIN, 0};
        // Past the deadline the poll only looks: what came meanwhile is still read (a thread
        // that wakes late must not time out with the answer waiting), and silence ends it.
        const int timeout = PollTimeout(deadline);
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            MarkLost(line);
            return TransferResult::IoError;
        }
        if (ready == 0) {
            if (timeout == 0) {
                break;
            }
            continue;  // woken early (the timeout is in whole milliseconds, rounded up)
        }
        if ((entry.revents & POLLIN) == 0) {
            MarkLost(line);  // POLLHUP, POLLERR or POLLNVAL without data
            return TransferResult::IoError;
        }
        // At most what the reader can keep (never 0 before it is complete, as the lengths
        // fit): the rest stays in the driver and goes as stale input.
        const ssize_t got = ::read(fd, chunk.data(), reader.Room());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            MarkLost(line);  // readable, yet nothing to read: the device hung up
            return TransferResult::IoError;
        }
        const std::size_t skipped = reader.Skipped();
        const bool keeping = reader.Count() > 0;
        const auto fed =
            reader.Feed(std::span<const uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
        if (const std::size_t noise = reader.Skipped() - skipped; noise > 0) {
            line.Count([noise](ChannelHealth& s) { s.NoiseBytes += noise; });
        }
        if (!keeping && reader.Count() > 0 && line.FirstKept == Clock::time_point::max()) {
            line.FirstKept = Clock::now();
        }
        if (fed.EchoDropped) {
            for (std::size_t echo = 0; echo < fed.EchoesDropped; ++echo) {
                Emit(channel, Direction::Echo, request);
            }
            line.Count([&fed](ChannelHealth& s) { s.EchoesDropped += fed.EchoesDropped; });
            answerDue = Clock::now() + response;  // the answer's own turn begins now
        }
        // Once bytes are kept the answer ends at the first long silence; noise alone does
        // not move the time the answer is due.
        deadline = reader.Count() > 0 ? Clock::now() + interByte : answerDue;
        if (timeout == 0 && deadline <= Clock::now()) {
            break;  // the look past the deadline found noise alone: a babbling line ends it
        }
    }
    return TransferResult::Ok;
}

TransferResult SerialPort::Judge(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                                 std::span<const uint8_t> answer, uint32_t answerLength,
                                 Received& accepted) {
    if (answerLength == 0) {
        return TransferResult::Ok;
    }
    const std::size_t count = answer.size();
    if (count == 0) {
        line.Count([](ChannelHealth& s) { ++s.Timeouts; });
        return TransferResult::Timeout;
    }
    Emit(channel, Direction::In, answer);

    bool accepted_ = false;
    if (line.Check.Code != nullptr) {
        line.ReportedError = kNoErrorReported;
        line.LastResult = static_cast<int32_t>(TransferResult::Rejected);
        const auto counted = static_cast<uint8_t>(count);
        accepted_ = line.Check(static_cast<uint8_t>(channel), answer.data(), 0, counted, 0);
    } else {
        accepted_ = count == answerLength;
    }
    if (!accepted_) {
        const uint32_t code = line.ReportedError.load();
        line.Count([code](ChannelHealth& s) {
            ++s.Rejected;
            switch (code) {
                case ceLength:
                    ++s.RejectedLength;
                    break;
                case ceStartByte:
                    ++s.RejectedStart;
                    break;
                case ceEndByte:
                    ++s.RejectedEnd;
                    break;
                case ceCrc:
                    ++s.RejectedCrc;
                    break;
                default:
                    ++s.RejectedOther;
                    break;
            }
        });
        return TransferResult::Rejected;
    }
    if (line.Options->CheckAddress && request.size() > kAddressOffset && count > kAddressOffset &&
        answer[kAddressOffset] != request[kAddressOffset]) {
        line.Count([](ChannelHealth& s) {
            ++s.Rejected;
            ++s.RejectedAddress;
        });
        return TransferResult::ForeignAnswer;
    }
    std::copy_n(answer.begin(), count, accepted.Bytes.begin());
    accepted.Count = count;
    return TransferResult::Ok;
}

bool SerialPort::Discard(Channel& line, uint32_t channel, Clock::time_point until) {
    const int fd = line.Line.Descriptor();
    const Milliseconds interByte = InterByte(line);
    // A line that never stops talking is given up on after an inter-byte time past `until`:
    // the try then reads whatever comes, and the answer check judges it.
    const auto limit = std::max(until, Clock::now() + interByte);
    std::array<uint8_t, 256> junk{};
    bool readable = false;
    while (Clock::now() < limit) {
        const ssize_t got = ::read(fd, junk.data(), junk.size());
        if (got > 0) {
            const auto count = static_cast<std::size_t>(got);
            line.Troubled = true;
            line.Count([count](ChannelHealth& s) { s.StaleBytes += count; });
            Emit(channel, Direction::Stale, std::span<const uint8_t>(junk.data(), count));
            readable = false;
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if ((got < 0 && errno != EAGAIN) || (got == 0 && readable)) {
            MarkLost(line);  // an error, or readable with nothing to read: hung up
            return false;
        }
        const int timeout = PollTimeout(until);
        if (timeout == 0) {
            break;  // nothing waiting, and no more waiting wanted
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            MarkLost(line);
            return false;
        }
        if (ready > 0 && (entry.revents & POLLIN) == 0) {
            MarkLost(line);  // POLLHUP, POLLERR or POLLNVAL without data
            return false;
        }
        readable = ready > 0;
    }
    // What is still on its way from the driver's buffers is stale too.
    if (::tcflush(fd, TCIFLUSH) != 0 && errno != ENOTTY && errno != EINVAL) {
        MarkLost(line);
        return false;
    }
    return true;
}

TransferResult SerialPort::Send(Channel& line, uint32_t channel, std::span<const uint8_t> request,
                                Direction direction) {
    const int fd = line.Line.Descriptor();
    const Milliseconds limit =
        line.Options->WriteTimeout.count() > 0
            ? line.Options->WriteTimeout
            : DefaultWriteTimeout(line.Settings->Format, line.Settings->Speed, request.size());
    const auto deadline = Clock::now() + limit;
    std::size_t written = 0;
    while (written < request.size()) {
        const ssize_t put = ::write(fd, request.data() + written, request.size() - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno != EAGAIN) {
            MarkLost(line);
            return TransferResult::IoError;
        }
        // Output full: wait until it takes more, or the deadline.
        pollfd entry{fd, POLLOUT, 0};
        const int timeout = PollTimeout(deadline);
        if (timeout == 0) {
            return TransferResult::WriteStalled;
        }
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0 && errno != EINTR) {
            MarkLost(line);
            return TransferResult::IoError;
        }
        if (ready > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            MarkLost(line);
            return TransferResult::IoError;
        }
    }
    if (const auto sent = WaitSent(line, deadline); sent != TransferResult::Ok) {
        return sent;
    }
    Emit(channel, direction, request);
    return TransferResult::Ok;
}

TransferResult SerialPort::WaitSent(Channel& line, Clock::time_point deadline) {
    // tcdrain has no deadline (a stuck adapter blocks it for good): watch the output queue
    // and the transmitter instead, pausing about as long as what is left takes to send.
    const int fd = line.Line.Descriptor();
    const Microseconds character = CharacterTime(line.Settings->Format, line.Settings->Speed);
    for (;;) {
        int queued = 0;
        if (Control(fd, TIOCOUTQ, &queued) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOTTY || errno == EINVAL) {
                return TransferResult::Ok;  // cannot be asked: handed over is all there is
            }
            MarkLost(line);
            return TransferResult::IoError;
        }
        if (queued <= 0) {
            // The last characters may still be in the transmitter; UARTs tell.
            int status = 0;
            if (Control(fd, TIOCSERGETLSR, &status) != 0 || (status & TIOCSER_TEMT) != 0) {
                return TransferResult::Ok;
            }
            queued = 1;
        }
        const int timeout = PollTimeout(deadline);
        if (timeout == 0) {
            ::tcflush(fd, TCOFLUSH);  // what is left would go out in a later request's turn
            return TransferResult::WriteStalled;
        }
        const auto pause =
            std::clamp<Milliseconds::rep>(CeilMs(character * queued).count(), 1, timeout);
        ::poll(nullptr, 0, static_cast<int>(pause));
    }
}

SerialPort::Probe SerialPort::ProbeEcho(Channel& line, uint32_t channel) {
    link::TFrame probe = link::BuildFrame(kProbeCommand.data(), kProbeCommand.size());
    probe[6] = static_cast<uint8_t>(probe[6] ^ 0xFFU);  // a CRC no dispenser accepts
    line.Count([](ChannelHealth& s) { ++s.EchoProbes; });
    if (!Discard(line, channel, Clock::now())) {
        return Probe::Failed;
    }
    if (Send(line, channel, probe, Direction::Probe) != TransferResult::Ok) {
        return line.Line.IsOpen() ? Probe::Unclear : Probe::Failed;
    }
    // No dispenser answers the probe: only the line's echo is waited for, and it comes as
    // the probe goes out.
    const Milliseconds wait =
        EchoProbeWait(line.Settings->Format, line.Settings->Speed, InterByte(line), probe.size());
    line.Count([wait](ChannelHealth& s) { s.LastProbeWait = wait; });
    AnswerReader reader(probe, probe.size(), false, kStartBytes);
    if (Receive(line, channel, probe, reader, wait) != TransferResult::Ok) {
        return Probe::Failed;
    }
    if (reader.Count() == 0) {
        line.EchoFinding = kEchoAbsent;
        return Probe::Silent;
    }
    Emit(channel, Direction::ProbeBack, reader.Answer());
    const auto back = reader.Answer();
    if (std::equal(back.begin(), back.end(), probe.begin(), probe.end())) {
        line.EchoFinding = kEchoPresent;
        return Probe::Echoed;
    }
    return Probe::Unclear;
}

}  // namespace trivex::serial
