// The service's configuration: one TOML file, validated whole before anything starts.
//
//   listen = "127.0.0.1:8470"           # HOST:PORT, port 0: any free port
//   database = "/var/lib/trivex/journal.db"
//   keep_events_days = 30               # journaled events older than this are pruned
//                                       # (sales never are); 0: every event is kept
//   token_file = "/var/lib/trivex/token"
//   totalizer_unit = 0.01               # litres per totalizer count
//   preset_overshoot = 0.10             # litres a dispenser may run past a preset
//   currency = "RUB"                    # ISO 4217 code of the money; unset: not named
//   [prices]                            # grade = price per litre, 0.00 to 99.99
//   1 = 52.50
//   [poll]
//   active_per_idle = 2                 # polls of active dispensers between two idle polls
//   offline_retry_ms = 5000             # an offline dispenser is asked again after this
//   line_retry_ms = 500                 # pause between tries while the line is down
//   [[line]]
//   channel = 1
//   device = "/dev/ttyUSB0"
//   echo = false
//   response_timeout_ms = 0             # 0: derived from the line speed
//   inter_byte_timeout_ms = 0
//   write_timeout_ms = 0
//   retries = 2
//   rs485 = { rts_on_send = true, delay_before_ms = 0, delay_after_ms = 0 }
//                                       # the kernel's RS-485 mode (RTS drives the
//                                       # transceiver's direction); leave it out for an
//                                       # adapter that switches direction itself
//   [[line.dispenser]]
//   address = 1
//   nozzles = ["A-95", "A-92"]          # nozzle 1, 2, ...: the product; nozzle g has grade g
//   [http]                              # the API's limits (see trivexd/http/options.h)
//   max_connections = 1024
//   reserved_connections = 64
//   header_timeout_ms = 5000
//   idle_timeout_ms = 30000
//   body_timeout_ms = 10000
//   max_headers = 100
//   max_header_bytes = 16384
//   server_names = ["station-7.example"]
//   [central]                           # kept as it is, for the back-office forwarder
#pragma once

#include <toml++/toml.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trivex::station {

struct DispenserConfig {
    int Address = 0;
    std::vector<std::string> Products;  // Products[g - 1]: the product of nozzle g
};

// The kernel's RS-485 mode for a line (see serial::Rs485Settings).
struct Rs485Config {
    bool RtsOnSend = true;
    unsigned DelayBeforeMs = 0;
    unsigned DelayAfterMs = 0;
};

struct LineConfig {
    int Channel = 0;
    std::string Device;
    bool Echo = false;
    std::chrono::milliseconds ResponseTimeout{0};
    std::chrono::milliseconds InterByteTimeout{0};
    std::chrono::milliseconds WriteTimeout{0};
    unsigned Retries = 2;
    std::optional<Rs485Config> Rs485;
    std::vector<DispenserConfig> Dispensers;
};

struct PollConfig {
    unsigned ActivePerIdle = 2;
    std::chrono::milliseconds OfflineRetry{5000};
    std::chrono::milliseconds LineRetry{500};
};

// The HTTP front's limits; what is not given keeps the server's default.
struct HttpConfig {
    std::optional<std::size_t> MaxConnections;
    std::optional<std::size_t> ReservedConnections;
    std::optional<std::chrono::milliseconds> HeaderTimeout;
    std::optional<std::chrono::milliseconds> IdleTimeout;
    std::optional<std::chrono::milliseconds> BodyTimeout;
    std::optional<std::size_t> MaxHeaders;
    std::optional<std::size_t> MaxHeaderBytes;
    std::vector<std::string> ServerNames;
};

struct Config {
    std::string Source;  // the file's path, or "<built-in example>"
    std::string ListenHost = "127.0.0.1";
    uint16_t ListenPort = 8470;
    std::filesystem::path Database = "/var/lib/trivex/journal.db";
    // Journaled events older than this are pruned (sales never are); zero keeps them all.
    std::chrono::seconds KeepEvents{std::chrono::hours(24 * 30)};
    std::filesystem::path TokenFile = "/var/lib/trivex/token";
    double TotalizerUnit = 0.01;  // litres per count
    // Litres a delivery may run past its preset (a money preset: past the volume it buys)
    // before the service stops it and flags the sale.
    double PresetOvershoot = 0.10;
    // How long an authorised sale waits for its delivery (the customer to lift the nozzle, the
    // dispenser to begin) before it ends as expired, billing nothing; counted from the
    // authorisation, across restarts.
    std::chrono::seconds AuthorisationTimeout{180};
    std::string Currency;           // ISO 4217 code, three capital letters; empty: not configured
    std::map<int, int64_t> Prices;  // grade -> hundredths
    PollConfig Poll;
    HttpConfig Http;
    std::vector<LineConfig> Lines;
    std::optional<toml::table> Central;  // [central], unparsed
    std::filesystem::path CentralFile;   // the file it came from (empty: built in)
};

// Every error found in a configuration, one per line: "FILE:LINE: KEY: what is wrong;
// accepted: ...".
class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const std::vector<std::string>& errors);
    std::vector<std::string> Errors;
};

// Reads and validates the file. Raises ConfigError with every error found.
[[nodiscard]] Config LoadConfig(const std::filesystem::path& file);
// The same for TOML text; `source` names it in the errors.
[[nodiscard]] Config ParseConfig(std::string_view text, const std::string& source);

// "HOST:PORT" (port 0 to 65535) into the config's listen address; false when malformed.
bool ParseListen(std::string_view text, std::string& host, uint16_t& port);

// The configuration --simulate uses when no file is given: two lines, three dispensers.
[[nodiscard]] std::string_view ExampleConfig() noexcept;

}  // namespace trivex::station
