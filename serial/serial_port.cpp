#include "serial/serial_port.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "serial/answer_reader.h"

namespace trivex::serial {
namespace {

using Microseconds = std::chrono::microseconds;

constexpr unsigned kMaxRetries = 10;
constexpr uint32_t kNoErrorReported = 0xFFFFFFFFU;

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
    TAnswerCheck Check{};
    TInitHandler Init{};

    // Read without the lock.
    std::atomic<int32_t> LastResult{static_cast<int32_t>(TransferResult::NotOpen)};
    std::atomic<uint8_t> LinkMode{kLinkDown};
    std::atomic<uint32_t> AnswerStatus{0};
    std::atomic<uint32_t> AnswerError{0};
    std::atomic<uint32_t> ReportedError{kNoErrorReported};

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
    return health;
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
        }
    } catch (const EPortError&) {
        // SerialLine has closed the device; transfers keep trying to open it.
        line.Line.Close();
        line.Down = true;
        line.LinkMode = kLinkDown;
        line.Count([](ChannelHealth& s) { s.Open = false; });
        throw;
    }
    line.LinkMode = kLinkUp;
    line.Count([](ChannelHealth& s) { s.Open = true; });
}

SerialLine SerialPort::OpenLine(Channel& line) {
    try {
        SerialLine opened(line.Options->Device);
        opened.Configure(line.Settings->Format, line.Settings->Speed);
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

int32_t SerialPort::Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                             uint8_t* answer, uint32_t answerLength, uint32_t /*flags*/) {
    Channel* line = Find(channel);
    if (line == nullptr) {
        return static_cast<int32_t>(TransferResult::InvalidChannel);
    }
    const std::lock_guard guard(line->Lock);
    const TransferResult result =
        Exchange(*line, channel, request, requestLength, answer, answerLength);
    line->LastResult = static_cast<int32_t>(result);
    return static_cast<int32_t>(result);
}

TransferResult SerialPort::Exchange(Channel& line, uint32_t channel, const uint8_t* request,
                                    uint32_t requestLength, uint8_t* answer,
                                    uint32_t answerLength) {
    if ((request == nullptr && requestLength != 0) || (answer == nullptr && answerLength != 0)) {
        return TransferResult::InvalidArgument;
    }
    if (!line.Options || !line.Settings) {
        return TransferResult::NotOpen;
    }
    if (!AnswerReader::Fits(requestLength, answerLength, line.Options->Echo)) {
        return TransferResult::InvalidArgument;
    }
    if (!line.Line.IsOpen()) {
        if (line.InInit || Clock::now() - line.LastOpenAttempt < line.Options->ReopenInterval ||
            !Reopen(line, channel)) {
            return line.Busy ? TransferResult::LineBusy : TransferResult::NotOpen;
        }
    }

    line.Count([](ChannelHealth& s) { ++s.Exchanges; });
    TransferResult result = TransferResult::Timeout;
    const unsigned tries = 1U + line.Options->Retries;
    for (unsigned attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0) {
            line.Count([](ChannelHealth& s) { ++s.Retries; });
        }
        result = Try(line, channel, request, requestLength, answer, answerLength);
        if (result == TransferResult::Ok) {
            line.Count([attempt](ChannelHealth& s) {
                ++s.Successes;
                if (attempt > 0) {
                    ++s.RecoveredByRetry;
                }
                s.LastAnswer = Clock::now();
            });
            break;
        }
        if (result != TransferResult::Timeout && result != TransferResult::Rejected) {
            break;
        }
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

bool SerialPort::Discard(Channel& line, uint32_t channel) {
    const int fd = line.Line.Descriptor();
    if (::tcflush(fd, TCIFLUSH) != 0 && errno != ENOTTY && errno != EINVAL) {
        MarkLost(line);
        return false;
    }
    // tcflush leaves what is still on its way from the driver's buffers; read it off too.
    std::array<uint8_t, 256> junk{};
    for (;;) {
        const ssize_t got = ::read(fd, junk.data(), junk.size());
        if (got > 0) {
            const auto count = static_cast<std::size_t>(got);
            line.Count([count](ChannelHealth& s) { s.StaleBytes += count; });
            Emit(channel, Direction::Stale, std::span<const uint8_t>(junk.data(), count));
            continue;
        }
        if (got == 0 || errno == EAGAIN) {
            return true;
        }
        if (errno != EINTR) {
            MarkLost(line);
            return false;
        }
    }
}

TransferResult SerialPort::Send(Channel& line, uint32_t channel, const uint8_t* request,
                                uint32_t requestLength) {
    const int fd = line.Line.Descriptor();
    const Milliseconds limit =
        line.Options->WriteTimeout.count() > 0
            ? line.Options->WriteTimeout
            : DefaultWriteTimeout(line.Settings->Format, line.Settings->Speed, requestLength);
    const auto deadline = Clock::now() + limit;
    std::size_t written = 0;
    while (written < requestLength) {
        const ssize_t put = ::write(fd, request + written, requestLength - written);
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
    while (::tcdrain(fd) != 0) {
        if (errno != EINTR) {
            if (errno == ENOTTY || errno == EINVAL) {
                break;
            }
            MarkLost(line);
            return TransferResult::IoError;
        }
    }
    Emit(channel, Direction::Out, std::span<const uint8_t>(request, requestLength));
    return TransferResult::Ok;
}

TransferResult SerialPort::Try(Channel& line, uint32_t channel, const uint8_t* request,
                               uint32_t requestLength, uint8_t* answer, uint32_t answerLength) {
    if (!Discard(line, channel)) {
        return TransferResult::IoError;
    }
    if (const auto sent = Send(line, channel, request, requestLength); sent != TransferResult::Ok) {
        return sent;
    }

    const LineOptions& options = *line.Options;
    const Milliseconds response =
        options.ResponseTimeout.count() > 0
            ? options.ResponseTimeout
            : DefaultResponseTimeout(line.Settings->Format, line.Settings->Speed, answerLength);
    const Milliseconds interByte =
        options.InterByteTimeout.count() > 0
            ? options.InterByteTimeout
            : DefaultInterByteTimeout(line.Settings->Format, line.Settings->Speed);

    AnswerReader reader(std::span<const uint8_t>(request, requestLength), answerLength,
                        options.Echo);
    std::array<uint8_t, kReceiveCapacity> chunk{};
    auto deadline = Clock::now() + response;
    const int fd = line.Line.Descriptor();

    while (!reader.Complete()) {
        pollfd entry{fd, POLLIN, 0};
        const int timeout = PollTimeout(deadline);
        if (timeout == 0) {
            break;
        }
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            MarkLost(line);
            return TransferResult::IoError;
        }
        if (ready == 0) {
            continue;  // the deadline is checked at the top
        }
        if ((entry.revents & POLLIN) != 0) {
            // At most what the reader can keep (never 0 before it is complete, as the
            // lengths fit): the rest stays in the driver and goes as stale input.
            const ssize_t got = ::read(fd, chunk.data(), reader.Room());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                // Readable, yet nothing to read: the device hung up.
                MarkLost(line);
                return TransferResult::IoError;
            }
            const auto fed =
                reader.Feed(std::span<const uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
            deadline = Clock::now() + interByte;
            if (fed.EchoDropped) {
                Emit(channel, Direction::Echo, std::span<const uint8_t>(request, requestLength));
                line.Count([](ChannelHealth& s) { ++s.EchoesDropped; });
                if (reader.Count() == 0) {
                    deadline = Clock::now() + response;
                }
            }
            continue;
        }
        if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            MarkLost(line);
            return TransferResult::IoError;
        }
    }

    if (answerLength == 0) {
        return TransferResult::Ok;
    }
    const std::size_t count = reader.Count();
    if (count > 0) {
        Emit(channel, Direction::In, reader.Answer());
    }
    if (count == 0) {
        line.Count([](ChannelHealth& s) { ++s.Timeouts; });
        return TransferResult::Timeout;
    }

    bool accepted = false;
    if (line.Check.Code != nullptr) {
        line.ReportedError = kNoErrorReported;
        line.LastResult = static_cast<int32_t>(TransferResult::Rejected);
        const auto counted = static_cast<uint8_t>(count);
        accepted = line.Check(static_cast<uint8_t>(channel), reader.Buffer().data(), 0, counted, 0);
    } else {
        accepted = count == answerLength;
    }
    if (!accepted) {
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
    std::memcpy(answer, reader.Buffer().data(), std::min<std::size_t>(count, answerLength));
    return TransferResult::Ok;
}

}  // namespace trivex::serial
