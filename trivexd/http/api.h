// The station's HTTP API as a function from a request to an answer over a Station: routing,
// the token, parsing and checking of paths, queries, headers and bodies, and problem answers.
// The glue in server.cpp only moves bytes and streams the events this hands it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "trivexd/http/message.h"
#include "trivexd/http/options.h"
#include "trivexd/http/request_metrics.h"
#include "trivexd/http/static_files.h"
#include "trivexd/station.h"

namespace trivex::station::http {

// The most sales one page of GET /api/v1/sales holds, and how many when `limit` is not given.
inline constexpr std::size_t kMaxSalesPage = 500;
inline constexpr std::size_t kDefaultSalesPage = 50;
// The longest Idempotency-Key.
inline constexpr std::size_t kMaxIdempotencyKey = 200;
// JSON bodies nested deeper than this are refused before they are parsed.
inline constexpr int kMaxJsonDepth = 16;

class Api {
public:
    // `options` gives the token, the web root, the body limit and the extra figures; the
    // station must outlive the Api.
    Api(Station& station, const ServerOptions& options);

    // Thread-safe: may be called from any number of threads at once. Never throws: a
    // station's Problem becomes its problem answer, anything else a 500.
    Response Handle(const Request& request);

    // Whether the request is answered from the station's memory at once (the dispensers'
    // list, kept as one text until a dispenser changes, one dispenser's view, the prices, the
    // lines, the station, the start of an event stream): the server answers it where it read
    // it, with no hop to a pool thread. What waits for a line or reads the journal goes to
    // the pool.
    [[nodiscard]] static bool AnswersAtOnce(const Request& request);

    // A problem answer for a request the glue refused before it got here (a body over the
    // limit, a malformed request line), with the usual headers, counted like the others.
    Response Refused(int status, const std::string& method, const std::string& path);
    // The same with the glue's own words for what was wrong and what to do.
    Response Refused(int status, const std::string& method, const std::string& path,
                     const std::string& detail);

    RequestMetrics& Metrics() { return metrics_; }

private:
    Response Route(const Request& request, std::string& routeName);
    [[nodiscard]] Response TooLarge() const;

    Station& station_;
    ServerOptions options_;
    StaticFiles files_;
    RequestMetrics metrics_;
};

// True for paths that need the token: /api and everything under it, and /metrics.
bool NeedsToken(const std::string& path);

// Every route the Api answers, as (method, path template "/api/v1/sales/{id}"): what the
// OpenAPI document must describe, whatever else is served being the dashboard's files.
struct RouteName {
    std::string_view Method;
    std::string_view Pattern;
};
std::vector<RouteName> Routes();

}  // namespace trivex::station::http
