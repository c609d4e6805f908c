/*
 * Turns command-line text into channels and number lists, then builds and opens the connection
 * through which driver operations reach the serial lines. The constructor loads the driver
 * library, creates the port and makes the driver object on that port; OpenLine must then run for a
 * channel before its device, options and init result are known here. Those records and the port's
 * health counters feed the diagnosis methods, which choose the most specific explanation they can
 * support. Port, loader and driver exceptions are turned into command errors with advice, and a
 * trace hook passes each event to the line record and, on request, to stderr.
 */
#include "cli/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cli/text.h"
#include "serial/trace_format.h"

namespace trivex::cli {
namespace {

// Accepts plain decimal digits only. from_chars takes no leading space or sign for an unsigned
// value, the end check refuses leftovers such as "12x", and a number too large for 32 bits comes
// back as an error, not wrapped.
std::optional<uint32_t> Number(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Strips spaces and tabs only; other whitespace stays and makes a later Number call fail. Text
// that is all blanks gives an empty string.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Why the device cannot be opened, as the system says it; empty when it can.
std::string OpenProblem(const std::string& device) {
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
    // from becoming the program's controlling terminal. The descriptor serves only this test and
    // is closed at once.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    return {};
}

// Shared by all sessions in the process, because they all write their trace to the same stderr.
std::mutex gTraceMutex;

// The line format the driver configures: settings code 11 (8N1) at 2400 baud.
constexpr uint32_t kSettings8N1 = 11;
constexpr uint32_t kSpeed = 2400;

}  // namespace

LineSpec ParseLineSpec(const std::string& text) {
    // Only the first '=' separates, so a device path may itself contain one. Blanks around the
    // channel are dropped, but the device is kept exactly as typed: " 1 =/dev/ttyUSB0" gives
    // channel 1 and "/dev/ttyUSB0".
    const auto equals = text.find('=');
    const auto channel =
        equals == std::string::npos ? std::nullopt : Number(Trim(text.substr(0, equals)));
    const std::string device = equals == std::string::npos ? "" : text.substr(equals + 1);
    // The dereferences after the first test are safe only in this order, and the return below
    // relies on UsageError not coming back.
    if (!channel || *channel < serial::SerialPort::kFirstChannel ||
        *channel > serial::SerialPort::kLastChannel || device.empty()) {
        UsageError("bad --line '" + text +
                   "': give N=DEVICE with N a channel from 1 to 32, e.g. --line 1=/dev/ttyUSB0");
    }
    return LineSpec{*channel, device};
}

std::vector<uint32_t> ParseNumberList(const std::string& text, uint32_t lowest, uint32_t highest,
                                      const std::string& option) {
    std::vector<uint32_t> numbers;
    auto bad = [&]() {
        // The example uses only numbers the option accepts.
        const std::string example =
            highest >= 8 ? "1,3,5-8" : std::to_string(lowest) + "," + std::to_string(highest);
        UsageError("bad " + option + " '" + text + "': give numbers from " +
                   std::to_string(lowest) + " to " + std::to_string(highest) +
                   " as a list such as " + example);
    };
    std::size_t at = 0;
    // The bound includes text.size() so that an empty last item is still looked at: for "1,3," the
    // final pass starts at 4, finds an empty item and rejects the list. Empty text is rejected the
    // same way. After the last item, at becomes size + 1 and the loop ends.
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = Trim(std::string_view(text).substr(at, comma - at));
        const std::size_t dash = item.find('-');
        const auto first = Number(item.substr(0, dash));
        // Without a dash the item is a range of one number. "5-8" gives 5 and 8, while "5-" and
        // "-8" leave one side empty, which Number refuses.
        const auto last = dash == std::string::npos ? first : Number(item.substr(dash + 1));
        // With first not above last, checking first against the lower limit and last against the
        // upper one covers the whole range.
        if (!first || !last || *first > *last || *first < lowest || *last > highest) {
            bad();
        }
        for (uint32_t n = *first; n <= *last; ++n) {
            // A linear search keeps the order typed, which a sorted set would lose: "3,1-4" gives
            // 3, 1, 2, 4.
            if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) {
                numbers.push_back(n);
            }
        }
        at = comma + 1;
    }
    return numbers;
}

namespace {

// The loader's failures as the command's own (exit code 1).
template <typename F>
auto Loading(F&& load) {
    // Only LoadError is translated; other exceptions pass through unchanged. The callable's result
    // is returned by value, which suits the shared pointer and the raw driver pointer it is used
    // for.
    try {
        return load();
    } catch (const loader::LoadError& error) {
        Fail(error.what());
    }
}

}  // namespace

// Members are initialised in the order the class declares them, and the driver needs both the
// library and the port, so FDriver has to stay declared after them.
Session::Session(const SessionOptions& options)
    : FLibrary(Loading([&] { return DriverLibrary::Load(options.Library); })),
      FWatch(std::make_unique<LineRecord>()),
      FPort(std::make_unique<serial::SerialPort>()),
      FDriver(Loading([&] { return FLibrary->MakeDriver(*FPort); })) {
    const auto origin = serial::Clock::now();
    // Installed before any line can be opened, so the record also sees the traffic of the first
    // init. The hook keeps a raw pointer to the record, and event times are formatted relative to
    // the moment the session was built.
    FPort->SetTraceHook(
        [origin, watch = FWatch.get(), trace = options.Trace](const serial::TraceEvent& event) {
            watch->Observe(event);
            if (!trace) {
                return;
            }
            try {
                // The text is built completely before the lock is taken, so the lock covers just
                // the write and flush, and lines from different threads do not mix.
                const std::string line = serial::FormatTraceEvent(event, origin) + "\n";
                const std::lock_guard lock(gTraceMutex);
                (void)std::fwrite(line.data(), 1, line.size(), stderr);
                (void)std::fflush(stderr);
            } catch (...) {  // NOLINT(bugprone-empty-catch): a trace must never stop a transfer
            }
        });
}

Session::~Session() {
    // The driver object holds nothing; the port closes its lines; the library goes last.
    TDZ47::Release(FDriver);
    // The port goes while FWatch still exists, since the port's trace hook points into it.
    FPort.reset();
}

// Gives an empty string for a channel that was never passed to OpenLine; LineName then leaves out
// the brackets.
std::string Session::DeviceOf(uint32_t channel) const {
    for (const auto& line : FLines) {
        if (line.Channel == channel) {
            return line.Device;
        }
    }
    return {};
}

std::string Session::LineName(uint32_t channel) const {
    const std::string device = DeviceOf(channel);
    return "line " + std::to_string(channel) + (device.empty() ? "" : " (" + device + ")");
}

bool Session::InitFailed(uint32_t channel) const {
    return std::find(FInitFailed.begin(), FInitFailed.end(), channel) != FInitFailed.end();
}

// Compares the echo setting stored for the channel with what the port observed. If the port has no
// verdict yet, the optional is empty and equals neither true nor false, so no advice is given.
std::string Session::EchoHint(uint32_t channel) const {
    bool echo = false;
    for (const auto& [known, options] : FOptions) {
        echo = echo || (known == channel && options.Echo);
    }
    std::optional<bool> echoes;
    try {
        echoes = FPort->LineEchoes(channel);
    } catch (const serial::EPortError&) {
        return {};
    }
    if (echoes == true && !echo) {
        return "the line hands every request back (an RS-485 adapter's echo), so no answer can "
               "be taken for a dispenser's: run again with --echo";
    }
    if (echoes == false && echo) {
        return "--echo is set but the line does not hand requests back: run again without "
               "--echo";
    }
    return {};
}

// Goes from the most specific cause to the least. An echo mismatch is reported first, and by
// itself, because it names the one setting to change.
std::string Session::LineDiagnosis(uint32_t channel) const {
    if (std::string hint = EchoHint(channel); !hint.empty()) {
        return hint;
    }
    std::string text;
    try {
        const auto health = FPort->Health(channel);
        if (health.LastAnswer) {
            // The LastAnswer test outranks the rejection counts: once a valid answer has been
            // heard, bad frames no longer explain the silence.
            text = "the line has answered in this run, but not at these addresses";
        } else if (health.Rejected > health.RejectedAddress) {
            // Rejected includes the frames refused for their address. With 5 rejected and 2 of
            // those for the address, 3 failed their check and this branch applies; with 4 and 4
            // the next one does.
            text = "answers arrived but failed their check (" +
                   std::to_string(health.Rejected - health.RejectedAddress) +
                   " rejected); check the line speed (2400 baud 8N1), the wiring and noise on "
                   "the line";
        } else if (health.RejectedAddress > 0) {
            // Well-formed frames, only of other addresses: the speed and wiring are right.
            return "only other addresses answered (" + std::to_string(health.RejectedAddress) +
                   " frames): check the addresses asked for and that each dispenser has an "
                   "address of its own; a dispenser that answers late is heard as another's "
                   "(raise --response-ms)";
        } else {
            text = "nothing on this line has answered in this run";
        }
    } catch (const serial::EPortError& error) {
        text = error.what();
    }
    return text +
           "; check the wiring and the adapter, that the dispensers are on and use 2400 baud "
           "8N1, and --echo for an RS-485 adapter that hands requests back";
}

// A channel the port cannot report on counts as not having answered.
bool Session::LineAnswered(uint32_t channel) const {
    try {
        return FPort->Health(channel).LastAnswer.has_value();
    } catch (const serial::EPortError&) {
        return false;
    }
}

// The stored options are changed in place, so a later call with the same number does nothing, and
// the echo, timeout and RS-485 settings are passed on again unchanged.
void Session::SetRetries(uint32_t channel, unsigned retries) {
    for (auto& [known, options] : FOptions) {
        if (known == channel && options.Retries != retries) {
            options.Retries = retries;
            FPort->AddLine(channel, options);  // same device: the open line is kept
        }
    }
}

LineOpen Session::OpenLine(const LineSpec& line, const LineSettings& settings, bool tolerateInit) {
    serial::LineOptions options;
    options.Device = line.Device;
    options.Echo = settings.Echo;
    options.Retries = settings.Retries;
    options.ResponseTimeout = serial::Milliseconds(settings.ResponseMs);
    options.Rs485 = settings.Rs485;
    try {
        FPort->AddLine(line.Channel, options);
    } catch (const serial::EPortError& error) {
        UsageError("--line " + std::to_string(line.Channel) + "=" + line.Device + ": " +
                   error.what());
    }
    // Recorded before the opening is tried, because the failure messages below look up the device
    // name through LineName.
    FLines.push_back(line);
    FOptions.emplace_back(line.Channel, options);
    LineOpen result;
    result.InitSent = settings.Init;
    try {
        if (settings.Init) {
            // Raises ESerialIO when the init goes unanswered, so InitAnswered stays false; trouble
            // with the device itself arrives as EPortError. The two are handled separately below.
            Driver().OpenChannel(line.Channel);
            result.InitAnswered = true;
        } else {
            FPort->Configure(line.Channel, kSettings8N1, kSpeed);
        }
    } catch (const serial::EPortError& error) {
        switch (error.Cause()) {
            case serial::PortErrorCause::LineBusy: {
                std::string holder = "another program";
                if (const auto& who = error.Holder()) {
                    holder = "PID " + std::to_string(who->Pid) +
                             (who->Program.empty() ? "" : " (" + who->Program + ")");
                }
                Fail(line.Device + " is busy: held by " + holder +
                     "; one program per line: stop that one (a second program on a line "
                     "disturbs what the first is doing), or choose another line");
            }
            case serial::PortErrorCause::PermissionDenied:
                Fail("cannot open " + line.Device +
                     ": permission denied; join the group that owns the device (on Debian: "
                     "sudo adduser $USER dialout, then log in again) or ask the "
                     "administrator");
            // These causes say too little for advice of their own, so they go on to the test open
            // below.
            case serial::PortErrorCause::NoDevice:
            case serial::PortErrorCause::Other:
                break;
        }
        // Opens the device again just to get the system's own reason. An empty result means the
        // device opens now, so the port's error text is reported instead.
        const std::string problem = OpenProblem(line.Device);
        if (!problem.empty()) {
            Fail("cannot open " + line.Device + ": " + problem +
                 "; check --line and that the adapter is plugged in");
        }
        Fail(LineName(line.Channel) + ": " + error.what() + "; check --line");
    } catch (const ESerialIO& error) {
        // Remembered so that DescribeFailure can mention the failed init when a later operation
        // also gets no answer.
        FInitFailed.push_back(line.Channel);
        result.InitFailure = Cp1251ToUtf8(error.Message());
        const auto health = FPort->Health(line.Channel);
        const std::string seen(serial::Describe(health.LastResult));
        if (!tolerateInit) {
            Fail(LineName(line.Channel) +
                 " does not answer: the init of dispensers 1 and 2 "
                 "failed (" +
                 result.InitFailure + "): " + seen +
                 "; check the wiring and the adapter, that the dispensers are on, and that "
                 "they use 2400 baud 8N1 (trivex scan lists the addresses that answer)");
        }
        // Reached only when the caller tolerates the failure: the line stays registered and
        // usable, and the reason combines the driver's message with what the port last saw.
        result.InitFailure += ": " + seen;
    }
    return result;
}

// Starts with line, dispenser, operation and driver message, then adds one explanation. If the
// port cannot report on the channel, the text simply ends after the first part.
std::string Session::DescribeFailure(uint32_t channel, uint32_t address, const char* what,
                                     const Exception& error) const {
    std::string text = LineName(channel) + " dispenser " + std::to_string(address) + ": " + what +
                       " failed (" + Cp1251ToUtf8(error.Message()) + ")";
    if (FPort) {
        try {
            const auto health = FPort->Health(channel);
            const auto result = health.LastResult;
            if (const std::string hint = EchoHint(channel); !hint.empty()) {
                // A timeout gets the long wiring advice only if the line has been silent for the
                // whole run. Once something has answered, a timeout falls to the next branch,
                // which points to the address instead.
                text += ": " + hint;
            } else if (result == serial::TransferResult::Timeout &&
                       health.LastAnswer == std::nullopt) {
                text +=
                    ": no answer, and nothing on this line has answered in this run: the "
                    "line does not answer, or no dispenser uses address " +
                    std::to_string(address);
                if (InitFailed(channel)) {
                    text += " (the init of dispensers 1 and 2 was not answered either)";
                }
                text +=
                    "; check the wiring and the adapter, that the dispenser is on and uses "
                    "2400 baud 8N1 (trivex scan lists the addresses that answer)";
            } else if (result != serial::TransferResult::Ok) {
                text += ": " + std::string(serial::Describe(result));
                if (result == serial::TransferResult::Timeout) {
                    text += " (trivex scan lists the addresses that answer)";
                }
            } else {
                // The last transfer itself succeeded, yet the driver still raised an error, so the
                // cause lies in the dispenser's reply and not in the line.
                text +=
                    ": the dispenser refused or did not confirm the command; check its "
                    "state with trivex status";
            }
        } catch (const serial::EPortError&) {  // NOLINT(bugprone-empty-catch): no line, no detail
        }
    }
    return text;
}

std::string Session::DescribeArgument(const Exception& error) {
    return Cp1251ToUtf8(error.Message()) + "; give a value in that range (nothing was sent)";
}

}  // namespace trivex::cli
