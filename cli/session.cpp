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

std::optional<uint32_t> Number(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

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
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::strerror(errno);
    }
    ::close(fd);
    return {};
}

std::mutex gTraceMutex;

// The line format the driver configures: settings code 11 (8N1) at 2400 baud.
constexpr uint32_t kSettings8N1 = 11;
constexpr uint32_t kSpeed = 2400;

}  // namespace

LineSpec ParseLineSpec(const std::string& text) {
    const auto equals = text.find('=');
    const auto channel =
        equals == std::string::npos ? std::nullopt : Number(Trim(text.substr(0, equals)));
    const std::string device = equals == std::string::npos ? "" : text.substr(equals + 1);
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
        UsageError("bad " + option + " '" + text + "': give numbers from " +
                   std::to_string(lowest) + " to " + std::to_string(highest) +
                   " as a list such as 1,3,5-8");
    };
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = Trim(std::string_view(text).substr(at, comma - at));
        const std::size_t dash = item.find('-');
        const auto first = Number(item.substr(0, dash));
        const auto last = dash == std::string::npos ? first : Number(item.substr(dash + 1));
        if (!first || !last || *first > *last || *first < lowest || *last > highest) {
            bad();
        }
        for (uint32_t n = *first; n <= *last; ++n) {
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
    try {
        return load();
    } catch (const loader::LoadError& error) {
        Fail(error.what());
    }
}

}  // namespace

Session::Session(const SessionOptions& options)
    : FLibrary(Loading([&] { return DriverLibrary::Load(options.Library); })),
      FPort(std::make_unique<serial::SerialPort>()),
      FDriver(Loading([&] { return FLibrary->MakeDriver(*FPort); })) {
    if (options.Trace) {
        const auto origin = serial::Clock::now();
        FPort->SetTraceHook([origin](const serial::TraceEvent& event) {
            try {
                const std::string line = serial::FormatTraceEvent(event, origin) + "\n";
                const std::lock_guard lock(gTraceMutex);
                (void)std::fwrite(line.data(), 1, line.size(), stderr);
                (void)std::fflush(stderr);
            } catch (...) {  // NOLINT(bugprone-empty-catch): a trace must never stop a transfer
            }
        });
    }
}

Session::~Session() {
    // The driver object holds nothing; the port closes its lines; the library goes last.
    TDZ47::Release(FDriver);
    FPort.reset();
}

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

LineOpen Session::OpenLine(const LineSpec& line, const LineSettings& settings, bool tolerateInit) {
    serial::LineOptions options;
    options.Device = line.Device;
    options.Echo = settings.Echo;
    options.Retries = settings.Retries;
    options.ResponseTimeout = serial::Milliseconds(settings.ResponseMs);
    try {
        FPort->AddLine(line.Channel, options);
    } catch (const serial::EPortError& error) {
        UsageError("--line " + std::to_string(line.Channel) + "=" + line.Device + ": " +
                   error.what());
    }
    FLines.push_back(line);
    LineOpen result;
    result.InitSent = settings.Init;
    try {
        if (settings.Init) {
            Driver().OpenChannel(line.Channel);
            result.InitAnswered = true;
        } else {
            FPort->Configure(line.Channel, kSettings8N1, kSpeed);
        }
    } catch (const serial::EPortError& error) {
        const std::string problem = OpenProblem(line.Device);
        if (!problem.empty()) {
            Fail("cannot open " + line.Device + ": " + problem +
                 "; check --line and that the adapter is plugged in");
        }
        Fail(LineName(line.Channel) + ": " + error.what() + "; check --line");
    } catch (const ESerialIO& error) {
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
        result.InitFailure += ": " + seen;
    }
    return result;
}

std::string Session::DescribeFailure(uint32_t channel, uint32_t address, const char* what,
                                     const Exception& error) const {
    std::string text = LineName(channel) + " dispenser " + std::to_string(address) + ": " + what +
                       " failed (" + Cp1251ToUtf8(error.Message()) + ")";
    if (FPort) {
        try {
            const auto health = FPort->Health(channel);
            const auto result = health.LastResult;
            if (result == serial::TransferResult::Timeout && health.LastAnswer == std::nullopt) {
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
