/*
 * Turns the station's TOML text into a Config, or throws a ConfigError that lists the problems
 * found. LoadConfig reads a file and hands its text to ParseConfig, which parses the TOML and
 * passes the root table to Parse; Parse fills the Config and calls a helper for each line,
 * dispenser, rs485 and http table. They share one Checker, which collects messages instead of
 * stopping, so a single run can report several mistakes. ParseConfig looks at the collected
 * messages last, so a Config with a rejected value is never returned.
 */
#include "trivexd/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "link/protocol.h"

namespace trivex::station {
namespace {

// Has to pass the checks below like a real file. Its second dispenser has four nozzles, which is
// why prices 1 to 4 are all given. Address 1 appears twice because addresses need to be unique
// only within a line.
constexpr std::string_view kExample =
    R"(# The example station of trivexd --simulate: two lines, three dispensers.
listen = "127.0.0.1:8470"
database = "trivexd-simulate.db"
token_file = "trivexd-simulate.token"
totalizer_unit = 0.01
currency = "RUB"

[prices]
1 = 56.90
2 = 52.50
3 = 49.90
4 = 61.20

[poll]
active_per_idle = 2
offline_retry_ms = 5000
line_retry_ms = 500

[[line]]
channel = 1
device = "simulated"

[[line.dispenser]]
address = 1
nozzles = ["A-98", "A-95"]

[[line.dispenser]]
address = 2
nozzles = ["A-98", "A-95", "A-92", "DT"]

[[line]]
channel = 2
device = "simulated"

[[line.dispenser]]
address = 1
nozzles = ["A-98", "A-95", "A-92"]
)";

// Collects the errors of one parse and offers typed reads that report a bad value themselves. The
// reads return nothing both for an absent key and for a rejected one, so a caller that requires a
// key asks the table again to tell the two apart.
class Checker {
public:
    explicit Checker(std::string source) : FSource(std::move(source)) {}

    void Error(const toml::source_region& where, const std::string& key, const std::string& what,
               const std::string& accepted) {
        // The parts join into one line such as "station.toml:12: poll.active_per_idle: 40 is out
        // of range; accepted: 0 to 32". An empty accepted text drops the last part.
        std::string text =
            FSource + ":" + std::to_string(where.begin.line) + ": " + key + ": " + what;
        if (!accepted.empty()) {
            text += "; accepted: " + accepted;
        }
        FErrors.push_back(std::move(text));
    }

    // Unknown keys are errors: a misspelt key would otherwise be silently ignored.
    void Keys(const toml::table& table, const std::string& prefix,
              const std::set<std::string, std::less<>>& known) {
        // The set is sorted, so the accepted keys are listed alphabetically whatever order the
        // caller wrote them in.
        std::string list;
        for (const auto& name : known) {
            list += (list.empty() ? "" : ", ") + name;
        }
        for (const auto& [key, node] : table) {
            if (known.find(key.str()) == known.end()) {
                Error(key.source(), prefix + std::string(key.str()), "unknown key", list);
            }
        }
    }

    // Reads an optional whole number from low to high, both ends included. An absent key is not an
    // error here, and the caller's default then stays.
    std::optional<int64_t> Integer(const toml::table& table, std::string_view name,
                                   const std::string& key, int64_t low, int64_t high,
                                   const std::string& accepted) {
        const toml::node* node = table.get(name);
        if (node == nullptr) {
            return std::nullopt;
        }
        // The exact read takes only a TOML integer: 5.0 or "5" is refused as not a whole number,
        // not converted.
        const auto value = node->value_exact<int64_t>();
        if (!value || *value < low || *value > high) {
            Error(node->source(), key,
                  value ? std::to_string(*value) + " is out of range" : "not a whole number",
                  accepted);
            return std::nullopt;
        }
        return value;
    }

    // Reads an optional string and refuses an empty one, so a caller that gets a value can rely on
    // at least one character.
    std::optional<std::string> String(const toml::table& table, std::string_view name,
                                      const std::string& key, const std::string& accepted) {
        const toml::node* node = table.get(name);
        if (node == nullptr) {
            return std::nullopt;
        }
        const auto* text = node->as_string();
        if (text == nullptr || text->get().empty()) {
            Error(node->source(), key, text == nullptr ? "not a string" : "empty", accepted);
            return std::nullopt;
        }
        return text->get();
    }

    // Accepts an integer as well as a float, so a price may be written 52 instead of 52.0. TOML
    // floats include inf and nan, which pass through here; callers must check for finite values
    // and for the range.
    std::optional<double> Number(const toml::node& node, const std::string& key) {
        if (const auto* real = node.as_floating_point()) {
            return real->get();
        }
        if (const auto* whole = node.as_integer()) {
            return static_cast<double>(whole->get());
        }
        Error(node.source(), key, "not a number", "");
        return std::nullopt;
    }

    [[nodiscard]] const std::vector<std::string>& Errors() const { return FErrors; }
    [[nodiscard]] const std::string& Source() const { return FSource; }

private:
    std::string FSource;
    std::vector<std::string> FErrors;
};

std::chrono::milliseconds Millis(int64_t value) { return std::chrono::milliseconds(value); }

// Reads one dispenser and appends it to the line, even after errors. The line must already hold
// its channel, which the duplicate message names, and its earlier dispensers, against which the
// address is compared.
void ParseDispenser(Checker& check, const toml::table& table, const std::string& key,
                    LineConfig& line) {
    check.Keys(table, key + ".", {"address", "nozzles"});
    DispenserConfig dispenser;
    const auto range = std::to_string(protocol::kLowestAddress) + " to " +
                       std::to_string(protocol::kHighestAddress);
    if (auto address = check.Integer(table, "address", key + ".address", protocol::kLowestAddress,
                                     protocol::kHighestAddress, range)) {
        dispenser.Address = static_cast<int>(*address);
        // The new dispenser is not in the list yet, so it cannot match itself. Only this line is
        // searched: the same address on another channel is fine.
        for (const auto& other : line.Dispensers) {
            if (other.Address == dispenser.Address) {
                check.Error(table.get("address")->source(), key + ".address",
                            "address " + std::to_string(dispenser.Address) + " twice on line " +
                                std::to_string(line.Channel),
                            "each address once per line");
            }
        }
    } else if (table.get("address") == nullptr) {
        // Reached when the read gave nothing; only a truly absent key is reported here, because
        // Integer has already reported a bad value.
        check.Error(table.source(), key + ".address", "missing", range);
    }
    const std::string nozzlesAccepted = "a list of 1 to " +
                                        std::to_string(protocol::kHighestGradeNozzle) +
                                        " product names, nozzle 1 first";
    const toml::node* nozzles = table.get("nozzles");
    if (nozzles == nullptr) {
        check.Error(table.source(), key + ".nozzles", "missing", nozzlesAccepted);
    } else if (const auto* list = nozzles->as_array();
               list == nullptr || list->empty() ||
               list->size() > static_cast<std::size_t>(protocol::kHighestGradeNozzle)) {
        check.Error(nozzles->source(), key + ".nozzles",
                    list == nullptr ? "not a list" : std::to_string(list->size()) + " nozzles",
                    nozzlesAccepted);
    } else {
        // The position in the list is the nozzle number, counted from 1 for the operator, while
        // the index in the error text counts from 0: a bad first entry is reported as nozzles[0].
        for (std::size_t i = 0; i < list->size(); ++i) {
            const auto* product = (*list)[i].as_string();
            if (product == nullptr || product->get().empty()) {
                check.Error((*list)[i].source(), key + ".nozzles[" + std::to_string(i) + "]",
                            "not a product name", "a non-empty string");
                // Leaving an entry out moves the later products down by one. That shifted list
                // goes no further than the remaining checks, since the recorded error makes
                // ParseConfig throw.
                continue;
            }
            dispenser.Products.push_back(product->get());
        }
    }
    // Appended in spite of errors, so that the line is not also reported as having no dispenser
    // and later dispensers are compared with this address too.
    line.Dispensers.push_back(std::move(dispenser));
}

// rs485 = { rts_on_send = true, delay_before_ms = 0, delay_after_ms = 0 }: every key may be
// left out (its default as shown).
void ParseRs485(Checker& check, const toml::table& table, const std::string& key,
                LineConfig& line) {
    const toml::node* node = table.get("rs485");
    if (node == nullptr) {
        return;
    }
    const std::string name = key + ".rs485";
    const auto* rs485 = node->as_table();
    if (rs485 == nullptr) {
        check.Error(node->source(), name, "not a table",
                    "{ rts_on_send = true, delay_before_ms = 0, delay_after_ms = 0 }");
        return;
    }
    check.Keys(*rs485, name + ".", {"delay_after_ms", "delay_before_ms", "rts_on_send"});
    // Starts from the struct's defaults, and each key that is present and valid replaces one of
    // them.
    Rs485Config config;
    if (const toml::node* rts = rs485->get("rts_on_send")) {
        if (const auto* flag = rts->as_boolean()) {
            config.RtsOnSend = flag->get();
        } else {
            check.Error(rts->source(), name + ".rts_on_send", "not true or false",
                        "true (RTS high while sending) or false (low while sending)");
        }
    }
    const std::string delay = "0 to 1000 milliseconds";
    if (auto v =
            check.Integer(*rs485, "delay_before_ms", name + ".delay_before_ms", 0, 1000, delay)) {
        config.DelayBeforeMs = static_cast<unsigned>(*v);
    }
    if (auto v =
            check.Integer(*rs485, "delay_after_ms", name + ".delay_after_ms", 0, 1000, delay)) {
        config.DelayAfterMs = static_cast<unsigned>(*v);
    }
    // Set only when the table is present. An empty table, rs485 = {}, therefore still counts as
    // given and stores the defaults, unlike leaving the key out.
    line.Rs485 = config;
}

// Reads one line with its dispensers and appends it to the configuration. The channel comes first
// because the dispensers' error messages quote it, and earlier lines must already be in
// config.Lines for the duplicate check.
void ParseLine(Checker& check, const toml::table& table, const std::string& key, Config& config) {
    check.Keys(table, key + ".",
               {"channel", "device", "dispenser", "echo", "inter_byte_timeout_ms",
                "response_timeout_ms", "retries", "rs485", "write_timeout_ms"});
    LineConfig line;
    const auto range = std::to_string(protocol::kLowestChannel) + " to " +
                       std::to_string(protocol::kHighestChannel);
    if (auto channel = check.Integer(table, "channel", key + ".channel", protocol::kLowestChannel,
                                     protocol::kHighestChannel, range)) {
        line.Channel = static_cast<int>(*channel);
        // The current line joins the list only at the end, so it is compared with earlier lines
        // alone. With two lines on channel 1, the error points at the second one.
        for (const auto& other : config.Lines) {
            if (other.Channel == line.Channel) {
                check.Error(table.get("channel")->source(), key + ".channel",
                            "channel " + std::to_string(line.Channel) + " twice",
                            "each channel once");
            }
        }
    } else if (table.get("channel") == nullptr) {
        check.Error(table.source(), key + ".channel", "missing", range);
    }
    if (auto device =
            check.String(table, "device", key + ".device", "a tty path such as /dev/ttyUSB0")) {
        line.Device = *device;
    } else if (table.get("device") == nullptr) {
        // A missing device has no value to point at, so the message gives the position of the
        // line's table instead.
        check.Error(table.source(), key + ".device", "missing", "a tty path such as /dev/ttyUSB0");
    }
    if (const toml::node* echo = table.get("echo")) {
        if (const auto* flag = echo->as_boolean()) {
            line.Echo = flag->get();
        } else {
            check.Error(echo->source(), key + ".echo", "not true or false", "true or false");
        }
    }
    // Shared by the three timeouts below. A 0 is stored as it stands; no timeout is derived from
    // the speed here.
    const std::string ms = "0 (derived from the line speed) to 60000 milliseconds";
    if (auto v = check.Integer(table, "response_timeout_ms", key + ".response_timeout_ms", 0, 60000,
                               ms)) {
        line.ResponseTimeout = Millis(*v);
    }
    if (auto v = check.Integer(table, "inter_byte_timeout_ms", key + ".inter_byte_timeout_ms", 0,
                               60000, ms)) {
        line.InterByteTimeout = Millis(*v);
    }
    if (auto v =
            check.Integer(table, "write_timeout_ms", key + ".write_timeout_ms", 0, 60000, ms)) {
        line.WriteTimeout = Millis(*v);
    }
    if (auto v = check.Integer(table, "retries", key + ".retries", 0, 10, "0 to 10")) {
        line.Retries = static_cast<unsigned>(*v);
    }
    ParseRs485(check, table, key, line);
    if (const toml::node* dispensers = table.get("dispenser")) {
        const auto* list = dispensers->as_array();
        // The second test also guarantees that as_table() in the loop returns a table for each
        // element, which is why its result is used without a null check.
        if (list == nullptr || !list->is_array_of_tables()) {
            check.Error(dispensers->source(), key + ".dispenser", "not a list of tables",
                        "[[line.dispenser]] tables");
        } else {
            for (std::size_t i = 0; i < list->size(); ++i) {
                ParseDispenser(check, *(*list)[i].as_table(),
                               key + ".dispenser[" + std::to_string(i) + "]", line);
            }
        }
    }
    // Checked after the loop, so it covers both an absent key and a value of the wrong type; the
    // latter gets this message in addition to its own.
    if (line.Dispensers.empty()) {
        check.Error(table.source(), key + ".dispenser", "the line has no dispenser",
                    "at least one [[line.dispenser]]");
    }
    // The line is kept even with errors, so the channel and price checks that follow still see it.
    config.Lines.push_back(std::move(line));
}

// Fills only the limits that the table names. An absent or rejected one stays empty in HttpConfig,
// so the code that uses it can tell "not configured" from a number.
void ParseHttp(Checker& check, const toml::table& table, HttpConfig& http) {
    check.Keys(table, "http.",
               {"body_timeout_ms", "header_timeout_ms", "idle_timeout_ms", "max_connections",
                "max_header_bytes", "max_headers", "reserved_connections", "server_names"});
    // The two helpers build the full key for messages from the short name, so the name looked up
    // and the name reported cannot differ.
    const auto count = [&](std::string_view name, int64_t low, int64_t high,
                           const std::string& accepted) -> std::optional<std::size_t> {
        if (auto v = check.Integer(table, name, "http." + std::string(name), low, high, accepted)) {
            return static_cast<std::size_t>(*v);
        }
        return std::nullopt;
    };
    const auto millis = [&](std::string_view name, int64_t low,
                            int64_t high) -> std::optional<std::chrono::milliseconds> {
        if (auto v = check.Integer(
                table, name, "http." + std::string(name), low, high,
                std::to_string(low) + " to " + std::to_string(high) + " milliseconds")) {
            return Millis(*v);
        }
        return std::nullopt;
    };
    http.MaxConnections = count("max_connections", 16, 1'000'000, "16 to 1000000");
    http.ReservedConnections = count("reserved_connections", 0, 100'000, "0 to 100000");
    // The reserve is compared with 1024 when max_connections is absent or was rejected; that
    // figure serves this comparison only and is not stored. With max_connections = 16, a reserve
    // of 15 passes and 16 is refused.
    const std::size_t connections = http.MaxConnections.value_or(1024);
    if (http.ReservedConnections && *http.ReservedConnections >= connections) {
        check.Error(table.get("reserved_connections")->source(), "http.reserved_connections",
                    "not below max_connections (" + std::to_string(connections) + ")",
                    "fewer than max_connections, e.g. 64");
        // Cleared so that no reserve at or above the total stays in the result.
        http.ReservedConnections.reset();
    }
    http.HeaderTimeout = millis("header_timeout_ms", 100, 600'000);
    http.IdleTimeout = millis("idle_timeout_ms", 100, 3'600'000);
    http.BodyTimeout = millis("body_timeout_ms", 100, 600'000);
    http.MaxHeaders = count("max_headers", 8, 10'000, "8 to 10000");
    // The upper bound 1 << 20 is the 1048576 of the message; the two must change together.
    http.MaxHeaderBytes = count("max_header_bytes", 1024, 1 << 20, "1024 to 1048576 bytes");
    if (const toml::node* names = table.get("server_names")) {
        const auto* list = names->as_array();
        const std::string accepted = "a list of host names, e.g. [\"station-7.example\"]";
        if (list == nullptr) {
            check.Error(names->source(), "http.server_names", "not a list", accepted);
            // Nothing is skipped by leaving early, because server_names is the last key read. A
            // key added after it would be missed in this case.
            return;
        }
        for (const auto& item : *list) {
            const auto* name = item.as_string();
            // Refuses blanks, a scheme or path, a port and an IPv6 literal: "station-7.example"
            // passes, "station-7.example:8470" does not. The null test must stay first, since the
            // others use the pointer.
            const bool plain = name != nullptr && !name->get().empty() &&
                               name->get().find_first_of(" \t/:@[]") == std::string::npos;
            if (!plain) {
                check.Error(item.source(), "http.server_names", "not a host name", accepted);
                continue;
            }
            http.ServerNames.push_back(name->get());
        }
    }
}

// Reads the root table into a Config that starts with its defaults. Errors go to the Checker and
// reading continues, so the caller must look at check.Errors() before using the result. Prices and
// lines have to be read before the check that matches them.
Config Parse(const toml::table& root, Checker& check) {
    Config config;
    config.Source = check.Source();
    // A new top-level key has to be added to this list as well as read below, or files that use it
    // are refused.
    check.Keys(
        root, "",
        {"authorisation_timeout_s", "central", "currency", "database", "http", "keep_events_days",
         "line", "listen", "poll", "preset_overshoot", "prices", "token_file", "totalizer_unit"});
    if (auto v = check.Integer(root, "authorisation_timeout_s", "authorisation_timeout_s", 1, 86400,
                               "seconds an authorisation waits for its delivery, 1 to 86400")) {
        config.AuthorisationTimeout = std::chrono::seconds(*v);
    }
    if (auto listen = check.String(root, "listen", "listen", "HOST:PORT, e.g. 127.0.0.1:8470")) {
        // ParseListen writes host and port only on success, so a malformed text leaves both
        // defaults untouched.
        if (!ParseListen(*listen, config.ListenHost, config.ListenPort)) {
            check.Error(root.get("listen")->source(), "listen", "\"" + *listen + "\" is malformed",
                        "HOST:PORT with a port 0 to 65535, e.g. 127.0.0.1:8470");
        }
    }
    if (auto path = check.String(root, "database", "database", "a file path")) {
        config.Database = *path;
    }
    if (auto days = check.Integer(root, "keep_events_days", "keep_events_days", 0, 3650,
                                  "0 to 3650 days (0: every event is kept)")) {
        // Kept in hours, so the limit of 3650 days becomes 87600. A 0 is stored as zero hours.
        config.KeepEvents = std::chrono::hours(24 * *days);
    }
    if (auto path = check.String(root, "token_file", "token_file", "a file path")) {
        config.TokenFile = *path;
    }
    if (const toml::node* unit = root.get("totalizer_unit")) {
        auto value = check.Number(*unit, "totalizer_unit");
        // The finite test is needed because nan is a valid TOML float and compares false with both
        // bounds, so it would pass as in range. An empty value was already reported by Number and
        // is skipped by both branches.
        if (value && (!std::isfinite(*value) || *value <= 0.0 || *value > 1000.0)) {
            check.Error(unit->source(), "totalizer_unit", "out of range",
                        "litres per count, above 0 and at most 1000 (0.01: hundredths)");
        } else if (value) {
            config.TotalizerUnit = *value;
        }
    }
    if (const toml::node* overshoot = root.get("preset_overshoot")) {
        auto value = check.Number(*overshoot, "preset_overshoot");
        // Unlike the totalizer unit, 0 is allowed here: it means that no overshoot is accepted.
        if (value && (!std::isfinite(*value) || *value < 0.0 || *value > 10.0)) {
            check.Error(overshoot->source(), "preset_overshoot", "out of range",
                        "litres a dispenser may run past a preset, 0 to 10 (e.g. 0.10)");
        } else if (value) {
            config.PresetOvershoot = *value;
        }
    }
    if (auto code = check.String(root, "currency", "currency",
                                 "an ISO 4217 code of three capital letters, e.g. \"RUB\"")) {
        // Compares plain ASCII ranges, so the result does not depend on the locale: "RUB" passes,
        // "rub" and "RU" do not. Whether the code is really assigned is not checked.
        if (code->size() == 3 &&
            std::all_of(code->begin(), code->end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            config.Currency = *code;
        } else {
            check.Error(root.get("currency")->source(), "currency",
                        "\"" + *code + "\" is not a code",
                        "an ISO 4217 code of three capital letters, e.g. \"RUB\"");
        }
    }
    const std::string gradeRange = std::to_string(protocol::kLowestGrade) + " to " +
                                   std::to_string(protocol::kHighestPricedGrade);
    if (const toml::node* prices = root.get("prices")) {
        if (const auto* table = prices->as_table()) {
            // The keys here are grade numbers, so Keys with its fixed list does not fit; each key
            // is converted and checked on its own.
            for (const auto& [key, node] : *table) {
                const std::string name = "prices." + std::string(key.str());
                int grade = 0;
                try {
                    std::size_t used = 0;
                    grade = std::stoi(std::string(key.str()), &used);
                    // stoi stops at the first character that is not a digit, so "1x" would count
                    // as grade 1. Comparing the used length with the key's length catches that: 1
                    // against 2.
                    if (used != key.str().size()) {
                        grade = 0;
                    }
                } catch (const std::exception&) {
                    // Text without a number and numbers too large for int both end up here; 0
                    // stands for "not a grade" and is refused by the range test below.
                    grade = 0;
                }
                if (grade < protocol::kLowestGrade || grade > protocol::kHighestPricedGrade) {
                    check.Error(key.source(), name, "not a grade", gradeRange);
                    continue;
                }
                auto price = check.Number(node, name);
                if (!price) {
                    continue;
                }
                // Money is kept as whole hundredths. Rounding is needed because 56.90 has no exact
                // binary form, and cutting off the product could give 5689 instead of 5690. A
                // price of 0.004 rounds to 0 and is refused.
                const auto hundredths = std::llround(*price * 100.0);
                // 0.00 is refused: a dispenser at that price gives fuel away.
                if (!std::isfinite(*price) || hundredths < 1 ||
                    hundredths > protocol::kMaxPriceHundredths) {
                    check.Error(node.source(), name, "out of range", "0.01 to 99.99 per litre");
                    continue;
                }
                config.Prices[grade] = hundredths;
            }
        } else {
            check.Error(prices->source(), "prices", "not a table", "[prices] with grade = price");
        }
    }
    // Without a [poll] table, or for any key left out of it, the defaults of config.Poll stay.
    if (const toml::node* poll = root.get("poll")) {
        if (const auto* table = poll->as_table()) {
            check.Keys(*table, "poll.", {"active_per_idle", "line_retry_ms", "offline_retry_ms"});
            if (auto v = check.Integer(*table, "active_per_idle", "poll.active_per_idle", 0, 32,
                                       "0 to 32")) {
                config.Poll.ActivePerIdle = static_cast<unsigned>(*v);
            }
            if (auto v = check.Integer(*table, "offline_retry_ms", "poll.offline_retry_ms", 100,
                                       600000, "100 to 600000 milliseconds")) {
                config.Poll.OfflineRetry = Millis(*v);
            }
            if (auto v = check.Integer(*table, "line_retry_ms", "poll.line_retry_ms", 10, 60000,
                                       "10 to 60000 milliseconds")) {
                config.Poll.LineRetry = Millis(*v);
            }
        } else {
            check.Error(poll->source(), "poll", "not a table", "[poll]");
        }
    }
    if (const toml::node* http = root.get("http")) {
        if (const auto* table = http->as_table()) {
            ParseHttp(check, *table, config.Http);
        } else {
            check.Error(http->source(), "http", "not a table", "[http]");
        }
    }
    if (const toml::node* lines = root.get("line")) {
        const auto* list = lines->as_array();
        if (list == nullptr || !list->is_array_of_tables()) {
            check.Error(lines->source(), "line", "not a list of tables", "[[line]] tables");
        } else {
            for (std::size_t i = 0; i < list->size(); ++i) {
                // The index in the key counts from 0, so the first [[line]] table appears in
                // messages as line[0].
                ParseLine(check, *(*list)[i].as_table(), "line[" + std::to_string(i) + "]", config);
            }
        }
    }
    // One test covers an absent key and a value of the wrong type; at least one line is required,
    // so an empty file is refused too.
    if (config.Lines.empty()) {
        check.Error(root.source(), "line", "no line configured", "at least one [[line]] table");
    }
    // Every nozzle is priced at its grade: each grade in use needs a price.
    std::set<int> missing;
    for (const auto& line : config.Lines) {
        for (const auto& dispenser : line.Dispensers) {
            // The grade is the nozzle's position, not its product name: nozzles = ["A-98", "A-95"]
            // needs prices 1 and 2. Grades are gathered over all lines first, so one used by many
            // dispensers is reported once, in ascending order.
            for (std::size_t g = 1; g <= dispenser.Products.size(); ++g) {
                if (!config.Prices.contains(static_cast<int>(g))) {
                    missing.insert(static_cast<int>(g));
                }
            }
        }
    }
    for (const int grade : missing) {
        const toml::node* prices = root.get("prices");
        // Points at the prices when they exist and at the root otherwise. A price that was refused
        // above is not in config.Prices, so its grade is reported here again.
        check.Error(prices != nullptr ? prices->source() : root.source(),
                    "prices." + std::to_string(grade),
                    "grade " + std::to_string(grade) + " has nozzles but no price",
                    "a price 0.00 to 99.99 per litre for every grade a nozzle uses");
    }
    if (const toml::node* central = root.get("central")) {
        if (const auto* table = central->as_table()) {
            // Taken over whole: apart from being a table, nothing in it is checked here, so a
            // misspelt key inside it is not reported by this parser.
            config.Central = *table;
        } else {
            check.Error(central->source(), "central", "not a table", "[central]");
        }
    }
    return config;
}

}  // namespace

// Keeps the messages twice: joined by line breaks as the what() text, and as a list in Errors. The
// lambda reads the parameter, not the member, because the base class is built before Errors
// exists.
ConfigError::ConfigError(const std::vector<std::string>& errors)
    : std::runtime_error([&] {
          std::string text;
          for (const auto& error : errors) {
              text += (text.empty() ? "" : "\n") + error;
          }
          return text;
      }()),
      Errors(errors) {}

// Splits HOST:PORT and returns false for malformed text, in which case host and port are left as
// they were. The host is not looked up or checked beyond being non-empty.
bool ParseListen(std::string_view text, std::string& host, uint16_t& port) {
    // The last colon separates the port, so an IPv6 host may contain colons itself: "[::1]:8470"
    // splits into "[::1]" and "8470".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        return false;
    }
    const std::string_view digits = text.substr(colon + 1);
    uint32_t value = 0;
    for (const char c : digits) {
        // With at most five digits the value cannot exceed 99999, so the sum cannot overflow and
        // the test against 65535 below is reliable.
        if (c < '0' || c > '9' || digits.size() > 5) {
            return false;
        }
        value = value * 10U + static_cast<uint32_t>(c - '0');
    }
    if (value > 65535U) {
        return false;
    }
    std::string_view name = text.substr(0, colon);
    // Brackets only protect the colons of an IPv6 address, so "[::1]" is stored as "::1". The size
    // test leaves an empty pair "[]" as it is.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    host = std::string(name);
    port = static_cast<uint16_t>(value);
    return true;
}

// Parses text that is already in memory; source is only the name that appears in messages and in
// config.Source. Throws ConfigError for a syntax error as well as for rejected values, so callers
// have one type to catch.
Config ParseConfig(std::string_view text, const std::string& source) {
    Checker check(source);
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& error) {
        check.Error(error.source(), "(syntax)", std::string(error.description()),
                    "TOML (https://toml.io)");
        // A syntax error is reported alone: without a parsed table there are no keys to check.
        throw ConfigError(check.Errors());
    }
    Config config = Parse(root, check);
    // The one place where collected errors become an exception; it must come after Parse has seen
    // the whole table.
    if (!check.Errors().empty()) {
        throw ConfigError(check.Errors());
    }
    return config;
}

// Reads the whole file and leaves checking to ParseConfig, with the path as the source name in
// messages. A file that cannot be opened gives the same exception type as a faulty one.
Config LoadConfig(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw ConfigError({file.string() + ": cannot be read (" +
                           std::string(std::strerror(errno)) +
                           "); give the path of a readable TOML file"});
    }
    std::ostringstream text;
    text << in.rdbuf();
    Config config = ParseConfig(text.str(), file.string());
    // Set only here, because ParseConfig knows just a name for its text and not whether a file
    // stands behind it. CentralFile goes with a [central] table and is otherwise left alone.
    if (config.Central) {
        config.CentralFile = file;
    }
    return config;
}

// The view refers to a string literal, so it stays valid for the whole run of the program.
std::string_view ExampleConfig() noexcept { return kExample; }

}  // namespace trivex::station
