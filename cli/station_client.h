// trivex's way into a running trivexd: its HTTP API under /api/v1, with the station's token.
// The token comes from a file (--token-file) or the environment (TRIVEX_TOKEN), never from
// the command line, which other users can read. Every failure is a CliError that says what
// failed and what to do: the service not reachable, the token refused, or the service's own
// problem object (its title, detail, field and accepted range).
#pragma once

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace trivex::cli {

struct StationAddress {
    std::string Host;
    int Port = 0;
};

// "http://HOST[:PORT][/]" (port 8470 when none is given); a usage error otherwise.
[[nodiscard]] StationAddress ParseStationUrl(const std::string& url);

// The token: the file's content (surrounding white space dropped) when a file is given, else
// TRIVEX_TOKEN. A usage error when neither gives one; a failure when the file cannot be read.
[[nodiscard]] std::string StationToken(const std::optional<std::string>& tokenFile);

class StationClient {
public:
    StationClient(const std::string& url, const std::optional<std::string>& tokenFile);

    // The answer's JSON body when the status is 2xx; CliError otherwise. 'what' names the
    // request for the message ("reading dispenser 1 of line 1").
    nlohmann::json Get(const std::string& path, const std::string& what);
    nlohmann::json Post(const std::string& path, const nlohmann::json& body,
                        const std::string& what, const std::string& idempotencyKey = {});
    nlohmann::json Put(const std::string& path, const nlohmann::json& body,
                       const std::string& what);

    [[nodiscard]] const std::string& Url() const noexcept { return FUrl; }

private:
    [[nodiscard]] nlohmann::json Answer(const httplib::Result& result,
                                        const std::string& what) const;

    std::string FUrl;
    std::string FTokenSource;  // where the token came from, for the refusal's message
    std::unique_ptr<httplib::Client> FClient;
};

// "/api/v1/dispensers/1/2".
[[nodiscard]] std::string DispenserPath(uint32_t line, uint32_t address);

}  // namespace trivex::cli
