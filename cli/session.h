// A host session: the loaded driver library, one driver object, and the serial port with
// the lines the command was given. Every call to the driver goes through the operation
// table; failures come back as CliError with what failed and what to try.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/line_record.h"
#include "cli/text.h"
#include "loader/library.h"
#include "serial/serial_port.h"
#include "trivex/trivex.h"

namespace trivex::cli {

using loader::DriverLibrary;

// The driver's information text (GetDriverInfo) in UTF-8, e.g. "v2.50#...".
inline std::string DriverInfo(TDZ47& driver) { return Cp1251ToUtf8(loader::DriverInfo(driver)); }

struct LineSpec {
    uint32_t Channel = 0;
    std::string Device;
};

// "N=DEVICE" with N 1..32. Raises CliError (usage) for anything else.
[[nodiscard]] LineSpec ParseLineSpec(const std::string& text);

// "1,3,5-8" with every number in lowest..highest, in the order given, duplicates dropped.
// Raises CliError (usage) naming the option for anything else.
[[nodiscard]] std::vector<uint32_t> ParseNumberList(const std::string& text, uint32_t lowest,
                                                    uint32_t highest, const std::string& option);

// Settings every line of the session gets.
struct LineSettings {
    bool Echo = false;        // RS-485 adapter that hands the request back
    unsigned Retries = 2;     // further tries per exchange
    unsigned ResponseMs = 0;  // 0: the port's default for 2400 baud
    // The kernel's RS-485 mode on the line (none: left as it is).
    std::optional<serial::Rs485Settings> Rs485;
    // Open the line through the driver (OpenChannel: configure, then init dispensers 1 and
    // 2, and again whenever the port reopens the line). Without it the port is configured as
    // the driver configures it (2400 baud 8N1), no init handler is installed and no
    // dispenser is initialised: what an earlier run left going (a preset, an authorisation,
    // a delivery) carries on.
    bool Init = false;
};

struct SessionOptions {
    std::optional<std::string> Library;
    bool Trace = false;
};

// What OpenLine found.
struct LineOpen {
    bool InitSent = false;      // the line was opened through the driver, with its init
    bool InitAnswered = false;  // both init commands (addresses 1 and 2) were answered
    std::string InitFailure;    // otherwise: why, in UTF-8
};

class Session {
public:
    explicit Session(const SessionOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) = delete;
    Session& operator=(Session&&) = delete;

    [[nodiscard]] TDZ47& Driver() noexcept { return *FDriver; }
    [[nodiscard]] serial::SerialPort& Port() noexcept { return *FPort; }
    [[nodiscard]] const DriverLibrary& Library() const noexcept { return *FLibrary; }
    // What this run has seen on the wire (always recorded, with or without --trace).
    [[nodiscard]] const LineRecord& Watch() const noexcept { return *FWatch; }
    [[nodiscard]] LineRecord& Watch() noexcept { return *FWatch; }

    // Assigns the device to the channel and opens it, through the driver (OpenChannel:
    // 2400 baud 8N1, init of addresses 1 and 2) when settings.Init. A device that cannot be
    // opened raises CliError. An init that is not answered raises CliError saying the line
    // does not answer, unless tolerateInit: then it is reported in the result (dispensers
    // may live at other addresses).
    LineOpen OpenLine(const LineSpec& line, const LineSettings& settings, bool tolerateInit);

    // "line 1 (/dev/ttyUSB0)".
    [[nodiscard]] std::string LineName(uint32_t channel) const;
    [[nodiscard]] std::string DeviceOf(uint32_t channel) const;
    // The init of this line was not answered (OpenLine with tolerateInit).
    [[nodiscard]] bool InitFailed(uint32_t channel) const;
    // What to do about --echo, when the port's echo probe found it wrong for the line; empty
    // otherwise.
    [[nodiscard]] std::string EchoHint(uint32_t channel) const;
    // Why nothing answers on the line, and what to try, as far as this run can tell.
    [[nodiscard]] std::string LineDiagnosis(uint32_t channel) const;
    // Something on the line has answered in this run.
    [[nodiscard]] bool LineAnswered(uint32_t channel) const;
    // Further tries per exchange on the line from the next transfer on.
    void SetRetries(uint32_t channel, unsigned retries);

    // Runs one driver operation for a dispenser and turns its failures into CliError:
    // ESerialIO -> failure, with the driver's message in UTF-8, what the port saw and what
    // to try; EArgument -> usage error with the driver's message. 'what' names the
    // operation for a person ("status poll", "volume preset").
    template <typename F>
    auto Call(uint32_t channel, uint32_t address, const char* what, F&& operation)
        -> decltype(operation()) {
        try {
            return operation();
        } catch (const ESerialIO& error) {
            throw CliError(ExitCode::Failure, DescribeFailure(channel, address, what, error));
        } catch (const EArgument& error) {
            throw CliError(ExitCode::Usage, DescribeArgument(error));
        } catch (const serial::EPortError& error) {
            throw CliError(ExitCode::Failure,
                           LineName(channel) + ": " + what + " failed: " + error.what());
        }
    }

    [[nodiscard]] std::string DescribeFailure(uint32_t channel, uint32_t address, const char* what,
                                              const Exception& error) const;
    [[nodiscard]] static std::string DescribeArgument(const Exception& error);

private:
    std::shared_ptr<DriverLibrary> FLibrary;
    std::unique_ptr<LineRecord> FWatch;
    std::unique_ptr<serial::SerialPort> FPort;
    TDZ47* FDriver = nullptr;
    std::vector<LineSpec> FLines;
    std::vector<std::pair<uint32_t, serial::LineOptions>> FOptions;
    std::vector<uint32_t> FInitFailed;
};

}  // namespace trivex::cli
