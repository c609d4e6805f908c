/*
 * Reads the [central] table into a CentralConfig and turns that into libpq connection parameters.
 * LoadCentralConfig parses the file and passes the table to ParseCentralConfig, which fetches
 * values through a Reader and throws ConfigError at the first problem. Password sources are read
 * during parsing only to report trouble early, and the text is dropped. ConnectionParameters reads
 * them again on each call, so a changed password file takes effect with the next set of
 * parameters.
 */
#include "central/config.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

namespace trivex::central {

namespace {

// Matched exactly, so "Require" is refused. The error message in ParseCentralConfig spells the
// same list out by hand; change both together.
constexpr std::array<std::string_view, 6> kSslModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};
// A key that ParseCentralConfig reads must be listed here too, or it is refused as unknown before
// it is read. The message for an unknown key is built from this list.
constexpr std::array<std::string_view, 11> kKeys = {
    "conninfo", "password_file", "password_env", "station_id", "sslmode",          "sslrootcert",
    "sslcert",  "sslkey",        "batch_size",   "poll_ms",    "retry_max_seconds"};

std::string Where(const std::filesystem::path& file, const toml::source_region& source) {
    return file.string() + ":" + std::to_string(source.begin.line);
}

// Being noreturn, it lets callers use a value right after their check, with no return or else
// branch.
[[noreturn]] void Fail(const std::string& where, std::string_view key, const std::string& what) {
    throw ConfigError(where + ": central." + std::string(key) + ": " + what);
}

// Typed access to one table: an absent key gives nullopt, so the caller decides whether it is
// required, while a value of the wrong type throws.
class Reader {
public:
    Reader(const toml::table& table, std::filesystem::path file)
        : FTable(table), FFile(std::move(file)) {}

    [[nodiscard]] std::string WhereOf(std::string_view key) const {
        const toml::node* node = FTable.get(key);
        // An absent key has no line of its own, so the message points to where the table starts.
        return Where(FFile, node != nullptr ? node->source() : FTable.source());
    }

    [[nodiscard]] std::optional<std::string> String(std::string_view key) const {
        const toml::node* node = FTable.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        auto value = node->value<std::string>();
        // A number is not turned into text: station_id = 42 is refused, "42" in quotes is not.
        if (!node->is_string() || !value) {
            Fail(WhereOf(key), key, "must be a string in double quotes");
        }
        return value;
    }

    [[nodiscard]] std::optional<int64_t> Integer(std::string_view key, int64_t min,
                                                 int64_t max) const {
        const toml::node* node = FTable.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        // The type is tested first because value() also converts from some other types; 500.0 is
        // refused although it is whole.
        if (!node->is_integer()) {
            Fail(WhereOf(key), key,
                 "must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max));
        }
        const int64_t value = *node->value<int64_t>();
        // Both limits are themselves accepted.
        if (value < min || value > max) {
            Fail(WhereOf(key), key,
                 std::to_string(value) + " is out of range; accepted: " + std::to_string(min) +
                     " to " + std::to_string(max));
        }
        return value;
    }

    [[nodiscard]] std::filesystem::path Path(std::string_view key, const std::string& text) const {
        if (text.empty()) {
            Fail(WhereOf(key), key, "is empty; give the path of a file");
        }
        std::filesystem::path path(text);
        // Relative paths start at the configuration file's folder, not the working directory:
        // "tls/../ca.pem" in /etc/trivex/station.toml becomes /etc/trivex/ca.pem. The normalising
        // works on the text alone and does not follow symbolic links.
        if (path.is_relative()) {
            path = FFile.parent_path() / path;
        }
        return path.lexically_normal();
    }

    [[nodiscard]] const toml::table& Table() const { return FTable; }
    [[nodiscard]] const std::filesystem::path& File() const { return FFile; }

private:
    // Only a reference: the table must outlive the Reader.
    const toml::table& FTable;
    std::filesystem::path FFile;
};

// The option array and its strings belong to libpq and must go back through PQconninfoFree, not
// delete.
struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const noexcept { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// Returns a non-null array or throws, which KeywordsSet relies on when it reads the first entry
// unchecked.
Options ParseConninfo(const std::string& conninfo, const std::string& where) {
    char* error = nullptr;
    Options options(PQconninfoParse(conninfo.c_str(), &error));
    if (!options) {
        // libpq leaves error null when memory ran out. The text is copied before PQfreemem
        // releases it, and its closing newline is cut so that it fits inside the brackets.
        std::string message = error != nullptr ? error : "out of memory";
        PQfreemem(error);
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        Fail(where, "conninfo",
             "libpq cannot read it (" + message +
                 "); accepted: \"host=... dbname=... user=...\" or a postgresql:// URI");
    }
    return options;
}

std::set<std::string> KeywordsSet(const Options& options) {
    std::set<std::string> set;
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        // The array lists every option libpq knows and ends with a null keyword; only those set in
        // the string have a value. "host=a user=b" gives host and user.
        if (option->val != nullptr) {
            set.insert(option->keyword);
        }
    }
    return set;
}

void CheckFileExists(const Reader& reader, std::string_view key,
                     const std::filesystem::path& path) {
    // With an error_code, a path that cannot be examined counts as no file and gets the
    // ConfigError below, not a filesystem_error.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        Fail(reader.WhereOf(key), key,
             path.string() + " is not a readable file; give an existing file");
    }
}

// The password file: a regular file, not readable or writable by group or others.
std::string ReadPasswordFile(const std::filesystem::path& path, const std::string& where) {
    // stat follows symbolic links, so the type and mode checked are those of the target.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        Fail(where, "password_file",
             path.string() + " does not exist or is not a regular file; create it with the " +
                 "password on one line, mode 0600");
    }
    // One group or other bit is enough: 0640 leaves 040 and is refused, while 0600 and 0400 leave
    // nothing and pass.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::ostringstream mode;
        mode << std::oct << (info.st_mode & 0777U);
        Fail(where, "password_file",
             path.string() + " has mode 0" + mode.str() +
                 ", open to group or others; run chmod 600 on it");
    }
    std::ifstream in(path, std::ios::binary);
    std::string password;
    if (!in) {
        Fail(where, "password_file", "cannot read " + path.string() + "; check its owner");
    }
    std::getline(in, password);
    // Only the first line counts. A '\r' from a file with Windows line ends would otherwise become
    // part of the password; spaces are kept.
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        Fail(where, "password_file",
             path.string() + " is empty; put the password on its first line");
    }
    return password;
}

// ConnectionParameters calls this again after parsing, so the variable must stay set while
// connections are made. Messages carry its name, not its value.
std::string ReadPasswordEnv(const std::string& name, const std::string& where) {
    const char* value =
        std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe): read once at start
    if (value == nullptr || *value == '\0') {
        Fail(where, "password_env",
             "the environment variable " + name + " is not set or empty; set it for the service");
    }
    return value;
}

bool ValidEnvName(const std::string& name) {
    // The emptiness test must come first, as name[0] is read after it. isdigit needs the unsigned
    // char cast, because a negative char is undefined there.
    if (name.empty() || name.size() > 128 ||
        (std::isdigit(static_cast<unsigned char>(name[0])) != 0)) {
        return false;
    }
    // ASCII ranges are spelled out because isalnum depends on the locale.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// Length is counted in bytes: 64 pass, 65 fail. The id later goes into application_name as it
// stands.
bool ValidStationId(const std::string& id) {
    return !id.empty() && id.size() <= kMaxStationId &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
           });
}

}  // namespace

void CheckConninfo(const std::string& conninfo, const std::string& where) {
    const Options options = ParseConninfo(conninfo, where);
    // Looking at the parsed options, not the text, finds a password in both forms, whether written
    // as a keyword or inside a URI.
    if (KeywordsSet(options).contains("password")) {
        Fail(where, "conninfo",
             "carries a password; take it out and give it with password_file (mode 0600) or "
             "password_env");
    }
}

CentralConfig ParseCentralConfig(const toml::table& table, const std::filesystem::path& file) {
    const Reader reader(table, file);
    for (const auto& [key, node] : table) {
        // Without this check a misspelt "batchsize" would silently leave the default of 500. It
        // runs before the values are read, so a typo in a required key is reported as unknown, not
        // as missing.
        if (std::find(kKeys.begin(), kKeys.end(), key.str()) == kKeys.end()) {
            std::string accepted;
            for (const std::string_view known : kKeys) {
                accepted += (accepted.empty() ? "" : ", ") + std::string(known);
            }
            Fail(Where(file, node.source()), key.str(), "unknown key; accepted: " + accepted);
        }
    }

    CentralConfig config;
    config.File = file;
    const auto conninfo = reader.String("conninfo");
    if (!conninfo || conninfo->empty()) {
        Fail(reader.WhereOf("conninfo"), "conninfo",
             "is missing; give the back office's server, e.g. \"host=office.example "
             "dbname=backoffice user=station_42\"");
    }
    CheckConninfo(*conninfo, reader.WhereOf("conninfo"));
    config.Conninfo = *conninfo;
    // The keywords set in the string are kept for the clash check on the TLS keys further down.
    const std::set<std::string> given =
        KeywordsSet(ParseConninfo(*conninfo, reader.WhereOf("conninfo")));

    const auto station = reader.String("station_id");
    if (!station) {
        Fail(reader.WhereOf("station_id"), "station_id",
             "is missing; give this station's id in the back office, e.g. \"station-42\"");
    }
    if (!ValidStationId(*station)) {
        Fail(reader.WhereOf("station_id"), "station_id",
             "\"" + *station + "\" is not accepted; accepted: 1 to " +
                 std::to_string(kMaxStationId) + " letters, digits, '-', '_' or '.'");
    }
    config.StationId = *station;

    const auto passwordFile = reader.String("password_file");
    const auto passwordEnv = reader.String("password_env");
    // Giving neither is allowed: libpq then looks in its own places, such as its password file.
    if (passwordFile && passwordEnv) {
        Fail(reader.WhereOf("password_env"), "password_env",
             "password_file is given too; give the password one way only");
    }
    if (passwordFile) {
        config.PasswordFile = reader.Path("password_file", *passwordFile);
        (void)ReadPasswordFile(*config.PasswordFile, reader.WhereOf("password_file"));
    }
    if (passwordEnv) {
        if (!ValidEnvName(*passwordEnv)) {
            Fail(reader.WhereOf("password_env"), "password_env",
                 "\"" + *passwordEnv +
                     "\" is not a variable name; accepted: letters, digits and '_'");
        }
        config.PasswordEnv = *passwordEnv;
        (void)ReadPasswordEnv(*passwordEnv, reader.WhereOf("password_env"));
    }

    if (const auto mode = reader.String("sslmode")) {
        if (std::find(kSslModes.begin(), kSslModes.end(), *mode) == kSslModes.end()) {
            Fail(reader.WhereOf("sslmode"), "sslmode",
                 "\"" + *mode +
                     "\" is not accepted; accepted: disable, allow, prefer, require, verify-ca, "
                     "verify-full");
        }
        config.SslMode = *mode;
    }
    // Each key is paired with the address of its field in config, so one loop can fill all three.
    // An absent key leaves its field empty.
    const std::array<std::pair<std::string_view, std::optional<std::filesystem::path>*>, 3> files =
        {{{"sslrootcert", &config.SslRootCert},
          {"sslcert", &config.SslCert},
          {"sslkey", &config.SslKey}}};
    for (const auto& [key, target] : files) {
        if (const auto text = reader.String(key)) {
            *target = reader.Path(key, *text);
            CheckFileExists(reader, key, **target);
        }
    }
    // Between two values libpq would quietly take the later one. Here sslmode in the table and
    // sslmode=require in the string are refused together, even when they agree.
    for (const std::string_view key : {"sslmode", "sslrootcert", "sslcert", "sslkey"}) {
        if (table.contains(key) && given.contains(std::string(key))) {
            Fail(reader.WhereOf(key), key,
                 "the connection string sets " + std::string(key) + " too; give it once");
        }
    }

    if (const auto batch = reader.Integer("batch_size", kMinBatch, kMaxBatch)) {
        // The range check has ruled out negative numbers, so the cast to an unsigned type loses
        // nothing.
        config.BatchSize = static_cast<std::size_t>(*batch);
    }
    if (const auto poll = reader.Integer("poll_ms", kMinPollMs, kMaxPollMs)) {
        config.Poll = std::chrono::milliseconds(*poll);
    }
    if (const auto retry = reader.Integer("retry_max_seconds", 1, kMaxRetrySeconds)) {
        // RetryMax holds milliseconds; chrono converts, so 30 becomes 30000.
        config.RetryMax = std::chrono::seconds(*retry);
    }
    return config;
}

CentralConfig LoadCentralConfig(const std::filesystem::path& file) {
    toml::table root;
    try {
        root = toml::parse_file(file.string());
    } catch (const toml::parse_error& error) {
        // Syntax errors belong to no key, so the message has only file and line. A file that
        // cannot be opened also arrives as a parse_error.
        throw ConfigError(file.string() + ":" + std::to_string(error.source().begin.line) + ": " +
                          std::string(error.description()));
    }
    // Null both when the key is absent and when it is no table, as in central = 5. The pointer
    // leads into root, which must live until parsing is done.
    const toml::table* central = root["central"].as_table();
    if (central == nullptr) {
        throw ConfigError(file.string() +
                          ": no [central] table; add one with conninfo and station_id");
    }
    return ParseCentralConfig(*central, file);
}

// Order decides here: libpq takes the last value of a repeated keyword. Defaults therefore come
// first, then the connection string, then the table's own settings. A string with
// connect_timeout=3 thus beats the default of 10.
PgParameters ConnectionParameters(const CentralConfig& config) {
    // The parsed table is not at hand here, so messages name the file without a line.
    const std::string where = config.File.string();
    const std::set<std::string> given = KeywordsSet(ParseConninfo(config.Conninfo, where));
    PgParameters parameters;
    // Defaults first: the connection string and the settings below override them.
    const std::array<std::pair<const char*, const char*>, 5> defaults = {{
        {"connect_timeout", "10"},
        {"keepalives", "1"},
        {"keepalives_idle", "30"},
        {"keepalives_interval", "10"},
        {"tcp_user_timeout", "60000"},
    }};
    // The times are in seconds except tcp_user_timeout, which is in milliseconds: 60000 is one
    // minute.
    for (const auto& [keyword, value] : defaults) {
        parameters.emplace_back(keyword, value);
    }
    parameters.emplace_back("application_name", "trivexd " + config.StationId);
    // libpq's own default, prefer, may fall back to an unencrypted connection and does not verify
    // the server, so full verification is asked for when neither place names a mode.
    if (!config.SslMode && !given.contains("sslmode")) {
        parameters.emplace_back("sslmode", "verify-full");
    }
    // The whole connection string goes in as dbname; libpq expands it at this position if the
    // connection is opened with expand_dbname set.
    parameters.emplace_back("dbname", config.Conninfo);
    if (config.PasswordFile) {
        parameters.emplace_back("password", ReadPasswordFile(*config.PasswordFile, where));
    } else if (config.PasswordEnv) {
        parameters.emplace_back("password", ReadPasswordEnv(*config.PasswordEnv, where));
    }
    // Placed after the string so that it wins in a CentralConfig that was filled without
    // ParseCentralConfig's clash check.
    if (config.SslMode) {
        parameters.emplace_back("sslmode", *config.SslMode);
    }
    const std::array<std::pair<const char*, const std::optional<std::filesystem::path>*>, 3> files =
        {{{"sslrootcert", &config.SslRootCert},
          {"sslcert", &config.SslCert},
          {"sslkey", &config.SslKey}}};
    for (const auto& [keyword, path] : files) {
        // A path that was not given is left out, so libpq uses the string's value or its default
        // location.
        if (*path) {
            parameters.emplace_back(keyword, (*path)->string());
        }
    }
    return parameters;
}

}  // namespace trivex::central
