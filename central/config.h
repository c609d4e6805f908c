// The [central] table of the station's configuration: where the back office's PostgreSQL
// server is, how the station proves who it is, and how the sender paces itself.
//
//   [central]
//   conninfo = "host=office.example dbname=backoffice user=station_42"   # no password here
//   password_file = "/etc/trivex/central.password"   # mode 0600; or password_env = "NAME"
//   station_id = "station-42"
//   sslmode = "verify-full"          # the default; sslrootcert, sslcert, sslkey are paths
//   batch_size = 500                 # sales per PostgreSQL transaction
//   poll_ms = 500                    # how often an empty outbox is looked at
//   retry_max_seconds = 30           # the longest pause between two failed attempts
//
// The password is never kept in the file: a password in the connection string is refused.
#pragma once

#include <toml++/toml.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "central/pg.h"

namespace trivex::central {

// A configuration error: what() is "FILE:LINE: central.KEY: what is wrong; what is accepted".
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CentralConfig {
    std::filesystem::path File;  // the configuration file, for messages
    std::string Conninfo;        // libpq connection string or URI, without a password
    std::string StationId;
    std::optional<std::filesystem::path> PasswordFile;  // absolute
    std::optional<std::string> PasswordEnv;
    std::optional<std::string> SslMode;  // empty: the connection string's, else verify-full
    std::optional<std::filesystem::path> SslRootCert;
    std::optional<std::filesystem::path> SslCert;
    std::optional<std::filesystem::path> SslKey;
    std::size_t BatchSize = 500;
    std::chrono::milliseconds Poll{500};
    std::chrono::milliseconds RetryMax{30'000};
};

// Limits of the settings, named once for the parser, its messages and its tests.
inline constexpr std::size_t kMaxStationId = 64;
inline constexpr std::size_t kMinBatch = 1;
inline constexpr std::size_t kMaxBatch = 10'000;
inline constexpr int64_t kMinPollMs = 10;
inline constexpr int64_t kMaxPollMs = 60'000;
inline constexpr int64_t kMaxRetrySeconds = 3600;

// Parses and checks the table (paths relative to the file's folder); throws ConfigError.
// The password file must exist, be a regular file of mode 0600 (or stricter) and not be
// empty; the environment variable must be set and not empty.
[[nodiscard]] CentralConfig ParseCentralConfig(const toml::table& table,
                                               const std::filesystem::path& file);

// Reads the TOML file and parses its [central] table (the report command's way in); throws
// ConfigError, also when the file has no [central] table.
[[nodiscard]] CentralConfig LoadCentralConfig(const std::filesystem::path& file);

// The libpq parameters for a connection: the connection string, the password read now from
// its file or the environment, the TLS settings, and the service's defaults (connect and
// TCP timeouts, keep-alives, application name) where the connection string sets none.
// Throws ConfigError when the password cannot be read.
[[nodiscard]] PgParameters ConnectionParameters(const CentralConfig& config);

// Checks a connection string on its own (the report command takes one on the command
// line): throws ConfigError when libpq cannot parse it or it carries a password.
void CheckConninfo(const std::string& conninfo, const std::string& where);

}  // namespace trivex::central
