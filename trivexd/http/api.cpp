/*
 * Turns an HTTP request into one call on the station and the result into a response. Handle wraps
 * Route: whatever Route or its parsers throw becomes a problem response, and each answer then gets
 * its security headers and is counted. Route works in a fixed order: body size, path and method,
 * token, static files, body type, query names, and last the values that the matched route reads
 * for itself. The parsers throw at the first fault, before the station is called, so a refused
 * request changes nothing there. Refused answers what never became a Request, and shares the
 * headers and counters with Handle.
 */
#include "trivexd/http/api.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "build_info.h"
#include "link/protocol.h"
#include "trivexd/http/events.h"
#include "trivexd/http/openapi.h"
#include "trivexd/http/problem.h"
#include "trivexd/http/token.h"
#include "trivexd/request_rules.h"

namespace trivex::station::http {

namespace {

namespace protocol = trivex::protocol;

// Ties a row of kRoutes to its case in Route's switch. A new value needs both, and AnswersAtOnce
// counts it as not answered at once until it is named there.
enum class Kind {
    Dispensers,
    Dispenser,
    Authorise,
    Stop,
    Close,
    Prices,
    SetPrice,
    Sales,
    Sale,
    Totalizers,
    Lines,
    Station,
    Events,
    OpenApi,
    Metrics,
    Health,
};

// A route without query parameters leaves both Query entries empty, and one with a single
// parameter would leave the second empty; Route has to allow for that when it compares names.
struct RouteSpec {
    std::string_view Method;
    std::string_view Pattern;  // segments in braces match any one segment
    Kind What;
    std::array<std::string_view, 2> Query;  // the query parameters it takes
};

// No path fits two of these patterns, so the order of the rows does not matter. Each pattern is
// also the route's name in the metrics, so changing its text changes a label there.
constexpr std::array<RouteSpec, 16> kRoutes{{
    {"GET", "/api/v1/dispensers", Kind::Dispensers, {}},
    {"GET", "/api/v1/dispensers/{line}/{address}", Kind::Dispenser, {}},
    {"POST", "/api/v1/dispensers/{line}/{address}/authorise", Kind::Authorise, {}},
    {"POST", "/api/v1/dispensers/{line}/{address}/stop", Kind::Stop, {}},
    {"POST", "/api/v1/dispensers/{line}/{address}/close", Kind::Close, {}},
    {"GET", "/api/v1/prices", Kind::Prices, {}},
    {"PUT", "/api/v1/prices/{grade}", Kind::SetPrice, {}},
    {"GET", "/api/v1/sales", Kind::Sales, {"after", "limit"}},
    {"GET", "/api/v1/sales/{id}", Kind::Sale, {}},
    {"GET", "/api/v1/totalizers", Kind::Totalizers, {}},
    {"GET", "/api/v1/lines", Kind::Lines, {}},
    {"GET", "/api/v1/station", Kind::Station, {}},
    {"GET", "/api/v1/events", Kind::Events, {}},
    {"GET", "/api/v1/openapi.json", Kind::OpenApi, {}},
    {"GET", "/metrics", Kind::Metrics, {}},
    {"GET", "/healthz", Kind::Health, {}},
}};

// Splits at every slash and keeps empty segments: "/api/v1/" gives "api", "v1" and "", and "/"
// gives one empty segment. A path that does not start with a slash gives none at all. The views
// point into the path, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/') {
        return segments;
    }
    path.remove_prefix(1);
    while (true) {
        const std::size_t slash = path.find('/');
        // On the last segment slash is npos, and substr then takes all that is left.
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// The path's parameters when it has the pattern's shape.
std::optional<std::vector<std::string_view>> MatchPattern(
    std::string_view pattern, const std::vector<std::string_view>& segments) {
    const std::vector<std::string_view> parts = Segments(pattern);
    // The counts must agree, so a trailing slash is not forgiven: "/api/v1/prices/" has four
    // segments and "/api/v1/prices" three.
    if (parts.size() != segments.size()) {
        return std::nullopt;
    }
    std::vector<std::string_view> parameters;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // front() needs a part that is not empty, so a pattern in kRoutes must not have a double
        // or a trailing slash.
        if (parts[i].front() == '{') {
            // An empty segment cannot stand for a parameter, so "/api/v1/sales/" is not taken for
            // a sale with an empty id.
            if (segments[i].empty()) {
                return std::nullopt;
            }
            parameters.push_back(segments[i]);
        } else if (parts[i] != segments[i]) {
            return std::nullopt;
        }
    }
    return parameters;
}

// Keeps the method label to eight possible values, so that clients cannot grow the metrics with
// invented methods. The comparison is exact: "get" becomes "other". The log line and the 405 text
// use the label too, and so do not repeat a client's own text.
std::string MethodLabel(const std::string& method) {
    static constexpr std::array<std::string_view, 7> kKnown{"GET",    "HEAD",    "POST", "PUT",
                                                            "DELETE", "OPTIONS", "PATCH"};
    for (const auto known : kKnown) {
        if (method == known) {
            return std::string(known);
        }
    }
    return "other";
}

Problem BadField(std::string field, std::string detail, std::string accepted) {
    return {ErrorKind::BadField, "Invalid request", std::move(detail), std::move(field),
            std::move(accepted)};
}

// A whole decimal number from `low` to `high`, digits only (no sign, no spaces).
std::optional<uint64_t> ParseWhole(std::string_view text, uint64_t low, uint64_t high) {
    // Twenty digits are as many as the highest uint64_t has (18446744073709551615). A larger
    // number of the same length is caught by from_chars, which reports it as out of range. Leading
    // zeros are accepted: "007" is 7.
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The limits are cast to unsigned, so low must not be negative. The result fits an int because it
// is at most high.
int PathNumber(std::string_view text, const char* field, int low, int high) {
    const auto value = ParseWhole(text, static_cast<uint64_t>(low), static_cast<uint64_t>(high));
    if (!value) {
        const std::string range = std::to_string(low) + " to " + std::to_string(high);
        throw BadField(field,
                       std::string("the path's ") + field + " is not a whole number from " + range,
                       "a whole number from " + range);
    }
    return static_cast<int>(*value);
}

// Ids are held as uint64_t, but one from a client is accepted only up to the highest int64_t.
constexpr uint64_t kHighestId = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Nesting deeper than kMaxJsonDepth, found without parsing.
bool TooDeep(std::string_view body) {
    // Counts open brackets and skips those inside strings, where a backslash hides the character
    // after it: in "a\"[" the bracket still belongs to the string. Whether brackets pair up
    // correctly is left to the parser.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : body) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Counted before it is compared, so a body exactly kMaxJsonDepth levels deep still
            // passes.
            if (++depth > kMaxJsonDepth) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// These four are the whitespace characters JSON knows. An empty text is blank too.
bool Blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Parses a body that must be a JSON object and throws a Problem for anything else. The `accepted`
// text is not checked against; it only goes into the answer to tell the client what would do.
nlohmann::json ParseObject(const std::string& body, const char* accepted) {
    if (Blank(body)) {
        throw BadField("body", "the request needs a JSON object as its body", accepted);
    }
    // Before the parse, so that a deeply nested body is refused without building its values.
    if (TooDeep(body)) {
        throw BadField(
            "body",
            "the body is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep",
            accepted);
    }
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error& error) {
        throw Problem(
            ErrorKind::BadField, "Malformed JSON",
            "the body is not valid JSON (it breaks at byte " + std::to_string(error.byte) + ")",
            "body", accepted);
    } catch (const nlohmann::json::exception&) {
        throw Problem(ErrorKind::BadField, "Malformed JSON",
                      "the body is not valid JSON (a number too large for any figure)", "body",
                      accepted);
    }
    // A bare number, a string or an array is valid JSON as well, but the callers read fields by
    // name.
    if (!value.is_object()) {
        throw BadField("body", "the body must be a JSON object", accepted);
    }
    return value;
}

// The media type of a Content-Type value, without its parameters and in lower case.
std::string MediaType(std::string_view value) {
    // "Application/JSON; charset=utf-8" becomes "application/json". Without a semicolon find gives
    // npos and the whole value is kept; a value of blanks alone gives an empty type.
    value = value.substr(0, value.find(';'));
    const std::size_t first = value.find_first_not_of(" \t");
    const std::size_t last = value.find_last_not_of(" \t");
    std::string type;
    if (first != std::string_view::npos) {
        for (const char c : value.substr(first, last - first + 1)) {
            type.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    return type;
}

// A body is read as JSON when it says it is JSON or says nothing of its type. One that says
// it is something else is refused rather than guessed at: `curl -d` without a header sends
// application/x-www-form-urlencoded, and a form (or multipart) body would otherwise reach
// the API in pieces, as query parameters or files.
void RequireJsonBody(const Request& request) {
    const auto header = FindHeader(request.Headers, "Content-Type");
    if (!header) {
        return;
    }
    const std::string type = MediaType(*header);
    // The "+json" ending lets types such as application/problem+json through.
    const bool json =
        type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
    // A blank body of another type has nothing to misread, so it passes. Multipart does not: its
    // content may have gone elsewhere, so a blank Body does not show that none was sent.
    if (json || (Blank(request.Body) && !type.starts_with("multipart/"))) {
        return;
    }
    throw Problem(ErrorKind::BadMediaType, "Unsupported media type",
                  "the body is sent as '" + (type.empty() ? std::string(*header) : type) +
                      "'; send it as JSON with the header 'Content-Type: application/json' "
                      "(with curl: -H 'Content-Type: application/json')",
                  "Content-Type", "application/json");
}

// A body that must be absent, or an empty JSON object.
void NoBody(const std::string& body) {
    if (Blank(body)) {
        return;
    }
    const nlohmann::json value = ParseObject(body, "no body, or {}");
    // The answer names the first field found, so a body of {"force": true} is refused with "force"
    // as the field.
    if (!value.empty()) {
        throw BadField(value.begin().key(), "this request takes no fields", "no body, or {}");
    }
}

// Takes integers and fractions alike but no numbers in quotes: 20 and 20.5 pass, "20" does not.
// The range is not checked here; `accepted` is only the text for the answer.
double NumberField(const nlohmann::json& value, const std::string& field,
                   const std::string& accepted) {
    if (!value.is_number()) {
        throw BadField(field, field + " must be a number", accepted);
    }
    const auto number = value.get<double>();
    if (!std::isfinite(number)) {
        throw BadField(field, field + " is not a finite number", accepted);
    }
    return number;
}

// Built at the first call and kept until the program ends, so the returned reference stays valid
// and later calls cost nothing. The first call may come from several threads at once, as the
// language guards a static local. The range functions below work the same way.
const std::string& VolumeRange() {
    static const std::string text = Accepted(kVolumeRule);
    return text;
}
const std::string& MoneyRange() {
    static const std::string text = Accepted(kMoneyRule);
    return text;
}
const std::string& PriceRange() {
    static const std::string text = Accepted(kSalePriceRule);
    return text;
}
const std::string& GradePriceRange() {
    static const std::string text = Accepted(kGradePriceRule);
    return text;
}
const std::string& NozzleRange() {
    static const std::string text = NozzleAccepted(protocol::kHighestGradeNozzle);
    return text;
}

// Reads the body first and the Idempotency-Key header after it, so a request wrong in both hears
// of the body first. It checks form only: which fields there are, their types, one preset, and a
// usable key. The ranges of the numbers are quoted in the errors but not compared here.
AuthoriseRequest ParseAuthorise(const Request& request) {
    static const std::string kAccepted =
        R"({"nozzle": 1, "volume": 20.00} or {"nozzle": 1, "money": 500.00}, optional "price")";
    const nlohmann::json body = ParseObject(request.Body, kAccepted.c_str());
    AuthoriseRequest parsed;
    bool nozzleGiven = false;
    for (const auto& [key, value] : body.items()) {
        if (key == "nozzle") {
            if (!value.is_number_integer()) {
                throw BadField("nozzle", "nozzle must be a whole number", NozzleRange());
            }
            // Read wide and compared before the cast: cut straight down to an int, 4294967297
            // would turn into nozzle 1.
            const auto nozzle = value.get<int64_t>();
            if (nozzle < std::numeric_limits<int>::min() ||
                nozzle > std::numeric_limits<int>::max()) {
                throw BadField("nozzle", "nozzle is out of range", NozzleRange());
            }
            parsed.Nozzle = static_cast<int>(nozzle);
            nozzleGiven = true;
        } else if (key == "volume") {
            parsed.Volume = NumberField(value, key, VolumeRange());
        } else if (key == "money") {
            parsed.Money = NumberField(value, key, MoneyRange());
        } else if (key == "price") {
            parsed.Price = NumberField(value, key, PriceRange());
        } else {
            throw BadField(key, "unknown field '" + key + "'",
                           "the fields nozzle, volume, money and price");
        }
    }
    if (!nozzleGiven) {
        throw BadField("nozzle", "nozzle is missing", NozzleRange());
    }
    // Equal means both or neither was given. With both the answer names money as the field to
    // drop, with neither it names volume as the one to add.
    if (parsed.Volume.has_value() == parsed.Money.has_value()) {
        throw BadField(
            parsed.Volume ? "money" : "volume",
            parsed.Volume ? "give volume or money, not both" : "give a volume or a money preset",
            PresetAccepted());
    }

    const std::string keyAccepted =
        "1 to " + std::to_string(kMaxIdempotencyKey) + " printable ASCII characters, e.g. a UUID";
    // Counted as well as looked up, because the lookup gives one value and would hide a second,
    // different key.
    const std::size_t keys = CountHeader(request.Headers, "Idempotency-Key");
    const auto key = FindHeader(request.Headers, "Idempotency-Key");
    if (keys == 0 || !key || key->empty()) {
        throw BadField("Idempotency-Key",
                       "the Idempotency-Key header is missing: give every authorisation a key "
                       "of its own, and the same key when retrying it",
                       keyAccepted);
    }
    if (keys > 1) {
        throw BadField("Idempotency-Key", "the Idempotency-Key header is given more than once",
                       keyAccepted);
    }
    // Each character can only turn the flag off. A byte above 0x7F fails whether char is signed or
    // not: it is either negative or greater than 0x7E.
    bool printable = key->size() <= kMaxIdempotencyKey;
    for (const char c : *key) {
        printable = printable && c >= 0x20 && c <= 0x7E;
    }
    if (!printable) {
        throw BadField("Idempotency-Key", "the Idempotency-Key header is too long or not printable",
                       keyAccepted);
    }
    parsed.IdempotencyKey = std::string(*key);
    return parsed;
}

double ParsePrice(const std::string& body) {
    const nlohmann::json value = ParseObject(body, R"({"price": 52.50})");
    std::optional<double> price;
    for (const auto& [key, field] : value.items()) {
        if (key != "price") {
            throw BadField(key, "unknown field '" + key + "'", "the field price");
        }
        price = NumberField(field, key, GradePriceRange());
    }
    // An empty object gets here, since the loop above never ran. An unknown field is refused even
    // beside a good price.
    if (!price) {
        throw BadField("price", "price is missing", GradePriceRange());
    }
    return *price;
}

// `given` tells whether the request carried an Authorization header. Only then does the challenge
// say invalid_token; a client that sent nothing is just asked for a token.
Response Unauthorised(bool given) {
    Response response =
        given ? ProblemResponse(401, "Token not accepted",
                                "the bearer token is not this service's token; use the content "
                                "of the service's token file")
              : ProblemResponse(401, "Token required",
                                "this route needs the header 'Authorization: Bearer <token>', "
                                "the token being the content of the service's token file");
    response.Headers.emplace_back(
        "WWW-Authenticate",
        given ? R"(Bearer realm="trivexd", error="invalid_token")" : R"(Bearer realm="trivexd")");
    return response;
}

// True when an If-None-Match header names the tag (or is "*"). The comparison is the weak
// one: "W/" before a tag is ignored.
bool NoneMatch(const HeaderList& headers, std::string_view tag) {
    for (std::string_view list : AllHeaders(headers, "If-None-Match")) {
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            // The test for npos is needed: npos + 1 wraps to 0, substr(0) would give the same list
            // again, and the loop would never end.
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
                item.remove_prefix(1);
            }
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
                item.remove_suffix(1);
            }
            if (item.rfind("W/", 0) == 0) {
                item.remove_prefix(2);
            }
            // The tag is compared in the form it is sent as ETag. Only the client's item loses its
            // "W/", so a tag that itself began with "W/" would not match, nor would one with a
            // comma in it, as the list is split there.
            if (item == "*" || item == tag) {
                return true;
            }
        }
    }
    return false;
}

Response Text(std::string body, const char* type) {
    Response response;
    response.Headers.emplace_back("Content-Type", type);
    response.Body = std::move(body);
    return response;
}

}  // namespace

// Built from the table Route matches against, so this list cannot differ from what is served.
std::vector<RouteName> Routes() {
    std::vector<RouteName> routes;
    routes.reserve(kRoutes.size());
    for (const RouteSpec& route : kRoutes) {
        routes.push_back({route.Method, route.Pattern});
    }
    return routes;
}

// Looks at the path alone, so an unknown path under /api/ needs the token too. The slash in the
// prefix matters: "/apix" is not covered and goes to the static files, and "/healthz" stays open.
bool NeedsToken(const std::string& path) {
    return path == "/api" || path.rfind("/api/", 0) == 0 || path == "/metrics";
}

// Goes by method and path only; the token and the parameters' values are not looked at. HEAD gives
// false like any other method that is not GET.
bool Api::AnswersAtOnce(const Request& request) {
    if (request.Method != "GET") {
        return false;
    }
    const std::vector<std::string_view> segments = Segments(request.Path);
    return std::any_of(kRoutes.begin(), kRoutes.end(), [&](const RouteSpec& route) {
        const bool fromMemory = route.What == Kind::Dispensers || route.What == Kind::Dispenser ||
                                route.What == Kind::Prices || route.What == Kind::Lines ||
                                route.What == Kind::Station || route.What == Kind::Events;
        return fromMemory && route.Method == "GET" && MatchPattern(route.Pattern, segments);
    });
}

Api::Api(Station& station, const ServerOptions& options)
    : station_(station), options_(options), files_(options.WebRoot) {}

// Used by Route and by Refused, so a body over the limit gets the same answer wherever it is
// noticed.
Response Api::TooLarge() const {
    return ProblemResponse(
        413, "Body too large",
        "the request body is over " + std::to_string(options_.BodyLimit) + " bytes", "body",
        "at most " + std::to_string(options_.BodyLimit) + " bytes");
}

// There is no Request here, so the method and path come as far as the caller knows them. The
// answer is counted as "unmatched" because no route was looked up.
Response Api::Refused(int status, const std::string& method, const std::string& path) {
    Response response =
        status == 413
            ? TooLarge()
            : ProblemResponse(status, StatusTitle(status),
                              "the request could not be read as HTTP; check the request line and "
                              "headers");
    AddSecurityHeaders(response, NeedsToken(path));
    metrics_.Count("unmatched", MethodLabel(method), status);
    return response;
}

// As above, but with the caller's own explanation; a 413 gets no special text here.
Response Api::Refused(int status, const std::string& method, const std::string& path,
                      const std::string& detail) {
    Response response = ProblemResponse(status, StatusTitle(status), detail);
    AddSecurityHeaders(response, NeedsToken(path));
    metrics_.Count("unmatched", MethodLabel(method), status);
    return response;
}

Response Api::Handle(const Request& request) {
    // Route fills this in by reference, so the name is still known after a throw and the failure
    // is counted under its route. It stays "unmatched" when Route ends before a pattern fits, as
    // it does for a body that is too large.
    std::string routeName = "unmatched";
    Response response;
    try {
        response = Route(request, routeName);
    } catch (const Problem& problem) {
        response = ProblemResponse(problem);
    } catch (const std::exception& error) {
        // The exception's text goes to the log only, and the client gets a general answer.
        std::cerr << "trivexd: " << MethodLabel(request.Method) << ' ' << routeName
                  << " failed: " << error.what() << '\n';
        response = ProblemResponse(500, "Internal error",
                                   "the station failed to answer; the service's log says why");
    }
    AddSecurityHeaders(response, NeedsToken(request.Path) || request.Path == "/healthz");
    // Counted after the answer is made, so a request for /metrics does not find itself in its own
    // text, only in the next one.
    metrics_.Count(routeName, MethodLabel(request.Method), response.Status);
    return response;
}

Response Api::Route(const Request& request, std::string& routeName) {
    // Before the token check, so a body over the limit gets 413 whether or not the client has a
    // token.
    if (request.Body.size() > options_.BodyLimit) {
        return TooLarge();
    }
    const std::vector<std::string_view> segments = Segments(request.Path);
    const RouteSpec* route = nullptr;
    std::vector<std::string_view> parameters;
    std::string allowed;
    for (const RouteSpec& candidate : kRoutes) {
        auto matched = MatchPattern(candidate.Pattern, segments);
        if (!matched) {
            continue;
        }
        // The pattern and not the path, so that sales 1 and 2 share one label in the metrics. It
        // is set even when the method does not fit.
        routeName = std::string(candidate.Pattern);
        allowed += (allowed.empty() ? "" : ", ") + std::string(candidate.Method);
        if (candidate.Method == request.Method) {
            route = &candidate;
            parameters = std::move(*matched);
        }
    }
    // The token before anything else is said of the path, so that a client without it learns
    // nothing of the routes.
    const bool protectedPath = NeedsToken(request.Path);
    // The routes were matched above, but nothing of that is used in an answer before this check
    // passes. A 401 is still counted under the route's name.
    if (protectedPath) {
        const auto authorization = FindHeader(request.Headers, "Authorization");
        if (!authorization) {
            return Unauthorised(false);
        }
        // Exactly one header is accepted: two are refused even when one of them holds the right
        // token.
        if (CountHeader(request.Headers, "Authorization") != 1 ||
            !BearerMatches(*authorization, options_.Token)) {
            return Unauthorised(true);
        }
    }

    // The path fits a pattern but not its method: DELETE on /api/v1/prices/1 is answered with
    // "Allow: PUT". HEAD gets 405 on the routes too, as the table has no entry for it.
    if (route == nullptr && !allowed.empty()) {
        Response response = ProblemResponse(
            405, "Method not allowed",
            "this path does not take " + MethodLabel(request.Method) + "; it takes " + allowed);
        response.Headers.emplace_back("Allow", allowed);
        return response;
    }
    if (route == nullptr && protectedPath) {
        return ProblemResponse(404, "Not found",
                               "there is no such route; the routes are listed in "
                               "/api/v1/openapi.json");
    }
    if (route == nullptr) {
        routeName = "static";
        Response file = files_.Serve(request.Path);
        // The file is looked up first, so a POST to a path without a file gets the file server's
        // own answer, and 405 is kept for files that exist.
        if (file.Status == 200 && request.Method != "GET" && request.Method != "HEAD") {
            Response response = ProblemResponse(405, "Method not allowed",
                                                "the dashboard's files take GET and HEAD only");
            response.Headers.emplace_back("Allow", "GET, HEAD");
            return response;
        }
        return file;
    }

    // Before the query: httplib adds the fields of a form body to the query parameters.
    RequireJsonBody(request);

    std::set<std::string> seen;
    for (const auto& [name, value] : request.Query) {
        const bool known = name == route->Query[0] || name == route->Query[1];
        // The test for an empty name is needed, since it would otherwise equal an unused entry of
        // Query and pass as known.
        if (name.empty() || !known) {
            std::string names;
            for (const auto query : route->Query) {
                if (!query.empty()) {
                    names += (names.empty() ? "" : ", ") + std::string(query);
                }
            }
            throw BadField(name, "unknown query parameter '" + name + "'",
                           names.empty() ? "no query parameters" : names);
        }
        // insert reports false when the name is there already. Without this the last of two
        // "limit" values would win silently.
        if (!seen.insert(name).second) {
            throw BadField(name, "the query parameter '" + name + "' is given more than once",
                           "each parameter once");
        }
    }

    // The path's numbers are parsed only when a case asks for them, since at(0) and at(1) throw on
    // routes that have fewer parameters.
    const auto line = [&] {
        return PathNumber(parameters.at(0), "line", protocol::kLowestChannel,
                          protocol::kHighestChannel);
    };
    const auto address = [&] {
        return PathNumber(parameters.at(1), "address", protocol::kLowestAddress,
                          protocol::kHighestAddress);
    };

    switch (route->What) {
        case Kind::Dispensers: {
            // One text for every request until a dispenser changes; a client that has it
            // already gets 304 and no body.
            Station::SharedText document = station_.DispensersDocument();
            Response response;
            // Without a tag there is nothing to compare, so the whole text is sent whatever
            // If-None-Match says.
            if (!document.Tag.empty()) {
                response.Headers.emplace_back("ETag", document.Tag);
                if (NoneMatch(request.Headers, document.Tag)) {
                    response.Status = 304;
                    return response;
                }
            }
            response.Headers.emplace_back("Content-Type", "application/json");
            response.SharedBody = std::move(document.Text);
            return response;
        }
        case Kind::Dispenser: {
            // Read before the call and not inside it: the order in which arguments are evaluated
            // is not fixed, and a path wrong in both numbers should always name the line first.
            const int l = line();
            return JsonResponse(200, station_.Dispenser(l, address()));
        }
        case Kind::Authorise: {
            const int l = line();
            const int a = address();
            const AuthoriseRequest parsed = ParseAuthorise(request);
            Authorised authorised = station_.Authorise(l, a, parsed);
            Response response = JsonResponse(authorised.Created ? 201 : 200, authorised.Sale);
            // Location is added only when the id is there as an unsigned number; otherwise the
            // sale is sent without the header and nothing throws.
            if (authorised.Created && authorised.Sale.is_object() &&
                authorised.Sale.contains("id") && authorised.Sale["id"].is_number_unsigned()) {
                response.Headers.emplace_back(
                    "Location",
                    "/api/v1/sales/" + std::to_string(authorised.Sale["id"].get<uint64_t>()));
            }
            return response;
        }
        case Kind::Stop: {
            const int l = line();
            const int a = address();
            // Before the stop, so a request with fields it does not take is refused without
            // reaching the dispenser.
            NoBody(request.Body);
            return JsonResponse(200, station_.Stop(l, a));
        }
        case Kind::Close: {
            const int l = line();
            const int a = address();
            NoBody(request.Body);
            return JsonResponse(200, station_.Close(l, a));
        }
        case Kind::Prices:
            return JsonResponse(200, station_.Prices());
        case Kind::SetPrice: {
            const int grade = PathNumber(parameters.at(0), "grade", protocol::kLowestGrade,
                                         protocol::kHighestPricedGrade);
            return JsonResponse(200, station_.SetPrice(grade, ParsePrice(request.Body)));
        }
        case Kind::Sales: {
            // Left empty when the client gives no "after", which the station can tell from an
            // explicit 0.
            std::optional<uint64_t> after;
            std::size_t limit = kDefaultSalesPage;
            for (const auto& [name, value] : request.Query) {
                if (name == "after") {
                    after = ParseWhole(value, 0, kHighestId);
                    if (!after) {
                        throw BadField("after", "after is not a sale id",
                                       "a whole number from 0 (the \"next\" of the page before)");
                    }
                } else {
                    // The names were checked above, so what is not "after" is "limit". A value
                    // outside 1 to kMaxSalesPage is refused, not cut to fit.
                    const auto parsed = ParseWhole(value, 1, kMaxSalesPage);
                    if (!parsed) {
                        throw BadField("limit", "limit is out of range",
                                       "a whole number from 1 to " + std::to_string(kMaxSalesPage));
                    }
                    limit = static_cast<std::size_t>(*parsed);
                }
            }
            return JsonResponse(200, station_.Sales(after, limit));
        }
        case Kind::Sale: {
            const auto id = ParseWhole(parameters.at(0), 1, kHighestId);
            if (!id) {
                throw BadField("id", "the path's sale id is not a whole number from 1",
                               "a whole number from 1");
            }
            return JsonResponse(200, station_.Sale(*id));
        }
        case Kind::Totalizers:
            return JsonResponse(200, station_.Totalizers());
        case Kind::Lines:
            return JsonResponse(200, station_.Lines());
        case Kind::Station:
            // Litres and money are whole hundredths everywhere in the API.
            return JsonResponse(
                200, {{"currency", options_.Currency.empty() ? nlohmann::json(nullptr)
                                                             : nlohmann::json(options_.Currency)},
                      {"decimals", 2}});
        case Kind::Events: {
            std::optional<uint64_t> last;
            if (CountHeader(request.Headers, "Last-Event-ID") > 1) {
                throw BadField("Last-Event-ID", "the Last-Event-ID header is given more than once",
                               "one event id");
            }
            const auto header = FindHeader(request.Headers, "Last-Event-ID");
            // An empty Last-Event-ID counts as none, so the subscription starts as for a new
            // client instead of failing.
            if (header && !header->empty()) {
                last = ParseWhole(*header, 0, kHighestId);
                if (!last) {
                    throw BadField("Last-Event-ID", "Last-Event-ID is not an event id",
                                   "the id: of an event received before (a whole number)");
                }
            }
            Response response = Text(std::string(kStreamStart), "text/event-stream");
            response.Events = std::shared_ptr<Subscription>(station_.Subscribe(last));
            // Asks a reverse proxy that knows this header not to buffer the answer; events would
            // otherwise be held back until its buffer filled.
            response.Headers.emplace_back("X-Accel-Buffering", "no");
            return response;
        }
        case Kind::OpenApi:
            return Text(std::string(OpenApiDocument()), "application/json");
        case Kind::Metrics: {
            std::string text = station_.Metrics();
            // The texts are joined as they are, so without this line break the station's last
            // sample and the first line of the next text would run together.
            if (!text.empty() && text.back() != '\n') {
                text.push_back('\n');
            }
            text += metrics_.Text();
            if (options_.ExtraMetrics) {
                text += options_.ExtraMetrics();
            }
            return Text(std::move(text), "text/plain; version=0.0.4; charset=utf-8");
        }
        case Kind::Health: {
            nlohmann::json health;
            try {
                health = station_.Health();
                if (options_.ExtraHealth) {
                    const nlohmann::json extra = options_.ExtraHealth();
                    for (const auto& [key, value] : extra.items()) {
                        // The extra part can make the status worse but not better: its "ok" is
                        // passed over, so it cannot hide a "degraded" from the station. Its other
                        // fields replace the station's of the same name.
                        if (key != "status") {
                            health[key] = value;
                        } else if (value != "ok") {
                            health["status"] = value;
                        }
                    }
                }
            } catch (const std::exception& error) {
                health = {{"status", "degraded"}, {"detail", error.what()}};
            }
            // Setting a field by name on an array or a string would throw, so anything but an
            // object is replaced first.
            if (!health.is_object()) {
                health = {{"status", "degraded"}};
            }
            const bool ok = health.contains("status") && health["status"] == "ok";
            // A missing status, or any other than "ok", is sent as "degraded", so a client sees
            // only two values and they agree with 200 and 503.
            if (!ok) {
                health["status"] = "degraded";
            }
            health["version"] = build::kVersion;
            health["commit"] = build::kCommit;
            return JsonResponse(ok ? 200 : 503, health);
        }
    }
    // Each Kind has a case that returns or throws, so this is reached only if a value is added
    // without one.
    return ProblemResponse(404, "Not found", "there is no such route");
}

}  // namespace trivex::station::http
