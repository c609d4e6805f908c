/*
 * Turns a service URL and a token into an HTTP client, and its replies into JSON or an error a
 * user can act on. The constructor checks the URL, then finds the token, and gives both to the
 * httplib client, so a bad setup fails before any request is sent. Get, Post and Put differ only
 * in how they send; all three pass the result to Answer, the one place that tells success from
 * failure. The caller's description of the request travels along to open the error message.
 */
#include "cli/station_client.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/errors.h"

namespace trivex::cli {
namespace {

constexpr int kDefaultPort = 8470;
constexpr int kHighestPort = 65535;
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kReadTimeout = std::chrono::seconds(60);

// White space inside the text stays; only the ends are cut. Text of nothing but white space gives
// an empty string, which the callers treat as no token.
std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// What to do about a refusal with this status.
std::string Advice(int status) {
    switch (status) {
        case 404:
            return "check --line and --address (trivex --station URL status -a 1-32 lists what "
                   "the station has)";
        case 409:
            return "the dispenser is not in a state for it; see its state with trivex --station "
                   "URL status";
        case 413:
            return "the request was too large for the service";
        case 503:
            return "the line is down; the service keeps trying it: try again when it is back "
                   "(trivex --station URL status shows it)";
        default:
            return "see the service's log (journalctl -u trivexd)";
    }
}

}  // namespace

StationAddress ParseStationUrl(const std::string& url) {
    const std::string scheme = "http://";
    // UsageError does not return, and the steps after each check rely on that: past the first one,
    // for instance, the text is known to begin with the scheme.
    const auto bad = [&](const std::string& why) {
        UsageError("--station " + url + ": " + why +
                   "; give the service's address, e.g. --station http://127.0.0.1:8470");
    };
    if (url.rfind(scheme, 0) != 0) {
        bad("only http:// addresses are served by trivexd");
    }
    std::string rest = url.substr(scheme.size());
    // Only one slash is forgiven. With two, the second is still there and the next check refuses
    // it.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    if (rest.find_first_of("/?#@ ") != std::string::npos) {
        bad("give the service's address alone, with no path");
    }
    StationAddress address;
    // Without a colon this is npos, so substr takes the whole text as the host and the default
    // port stands.
    const auto colon = rest.rfind(':');
    address.Host = rest.substr(0, colon);
    address.Port = kDefaultPort;
    if (colon != std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        // The order protects std::stoi, which throws on text that is no number or is too large.
        // Once the text is known to be one to five digits, the largest value is 99999, which fits
        // an int and is refused by the last test.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
            std::stoi(port) > kHighestPort) {
            bad("the port must be a number 1 to 65535");
        }
        address.Port = std::stoi(port);
    }
    if (address.Host.empty()) {
        bad("no host");
    }
    return address;
}

std::string StationToken(const std::optional<std::string>& tokenFile) {
    // A file that was named wins over the environment, and an unreadable or empty one is a
    // failure. Falling back to TRIVEX_TOKEN would quietly use another token than the one asked
    // for.
    if (tokenFile) {
        std::ifstream file(*tokenFile);
        if (!file) {
            Fail("cannot read the token file " + *tokenFile +
                 ": check the path and that you may read it (the service's token file is "
                 "readable by its owner only)");
        }
        std::stringstream text;
        text << file.rdbuf();
        // Token files often end in a newline, which must not get into the request header.
        std::string token = Trimmed(text.str());
        if (token.empty()) {
            Fail("the token file " + *tokenFile + " is empty: give the service's token file");
        }
        return token;
    }
    if (const char* token = std::getenv("TRIVEX_TOKEN"); token != nullptr) {
        // A variable that is set but blank counts as not set and leads to the usage error below.
        if (std::string trimmed = Trimmed(token); !trimmed.empty()) {
            return trimmed;
        }
    }
    UsageError(
        "--station needs the service's token: give --token-file FILE (the service's token "
        "file) or set TRIVEX_TOKEN");
}

StationClient::StationClient(const std::string& url, const std::optional<std::string>& tokenFile)
    : FUrl(url),
      FTokenSource(tokenFile ? "the token file " + *tokenFile : std::string("TRIVEX_TOKEN")) {
    // The URL is parsed before the token is looked up, so when both are wrong the message is about
    // the URL.
    const StationAddress address = ParseStationUrl(url);
    const std::string token = StationToken(tokenFile);
    FClient = std::make_unique<httplib::Client>(address.Host, address.Port);
    FClient->set_connection_timeout(kConnectTimeout);
    FClient->set_read_timeout(kReadTimeout);
    // Set once on the client, which then sends the token with its requests; the calls below need
    // not add it.
    FClient->set_bearer_token_auth(token);
}

nlohmann::json StationClient::Get(const std::string& path, const std::string& what) {
    return Answer(FClient->Get(path), what);
}

nlohmann::json StationClient::Post(const std::string& path, const nlohmann::json& body,
                                   const std::string& what, const std::string& idempotencyKey) {
    httplib::Headers headers;
    if (!idempotencyKey.empty()) {
        headers.emplace("Idempotency-Key", idempotencyKey);
    }
    // A null body is sent as empty text, because dump() would turn it into the word "null".
    // Commands without parameters, such as stop and close, pass json() for this.
    const std::string text = body.is_null() ? std::string() : body.dump();
    return Answer(FClient->Post(path, headers, text, "application/json"), what);
}

nlohmann::json StationClient::Put(const std::string& path, const nlohmann::json& body,
                                  const std::string& what) {
    return Answer(FClient->Put(path, body.dump(), "application/json"), what);
}

// The order matters: first whether there was a reply at all, then success, then the refused token,
// then the other refusals. Reading the status before the first test would use a response that does
// not exist.
nlohmann::json StationClient::Answer(const httplib::Result& result, const std::string& what) const {
    if (!result) {
        Fail(what + ": cannot reach the station service at " + FUrl + " (" +
             httplib::to_string(result.error()) +
             "); check that trivexd runs there (systemctl status trivexd) and the --station "
             "address");
    }
    const int status = result->status;
    // With exceptions turned off, text that is not JSON gives a discarded value. That is an error
    // only for a 2xx reply; a refusal with a plain text or HTML body is still reported by its
    // status.
    nlohmann::json body = nlohmann::json::parse(result->body, nullptr, false);
    if (status >= 200 && status < 300) {
        if (body.is_discarded()) {
            Fail(what + ": the station service at " + FUrl +
                 " answered with something other than JSON; is it trivexd?");
        }
        return body;
    }
    if (status == 401) {
        Fail(what + ": the station service at " + FUrl + " refused the token from " + FTokenSource +
             "; give the token of that service (the content of its token file) "
             "with --token-file or TRIVEX_TOKEN");
    }
    std::string message = what + ": the station service refused (" + std::to_string(status);
    // Builds the message from whatever parts are present and of the right type. A 404 with title
    // "Not Found" and detail "no such dispenser" gives "...refused (404 Not Found): no such
    // dispenser", and the advice follows. The accepted range is shown only together with the field
    // it belongs to.
    if (body.is_object() && body.contains("title") && body["title"].is_string()) {
        message += " " + body["title"].get<std::string>();
    }
    message += ")";
    if (body.is_object()) {
        if (body.contains("detail") && body["detail"].is_string()) {
            message += ": " + body["detail"].get<std::string>();
        }
        if (body.contains("field") && body["field"].is_string()) {
            message += " (field " + body["field"].get<std::string>();
            if (body.contains("accepted") && body["accepted"].is_string()) {
                message += ", accepted " + body["accepted"].get<std::string>();
            }
            message += ")";
        }
    }
    // A 400 is about what was asked for, so it is raised as a usage error like a wrong option, not
    // as a failure.
    if (status == 400) {
        UsageError(message + "; nothing was sent to a dispenser");
    }
    Fail(message + "; " + Advice(status));
}

std::string DispenserPath(uint32_t line, uint32_t address) {
    return "/api/v1/dispensers/" + std::to_string(line) + "/" + std::to_string(address);
}

}  // namespace trivex::cli
