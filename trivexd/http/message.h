// A request and an answer as plain values: what the HTTP glue hands to Api::Handle and what
// it gets back. Nothing here knows about sockets, so routing and validation are testable and
// fuzzable as functions of bytes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trivexd/station.h"

namespace trivex::station::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string Method;                                      // "GET", "POST", ...
    std::string Path;                                        // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> Query;  // decoded, in order
    HeaderList Headers;                                      // names in any case
    std::string Body;
};

struct Response {
    int Status = 200;
    HeaderList Headers;
    std::string Body;
    // When set, the body instead of Body: a text other answers send too, sent without a copy.
    std::shared_ptr<const std::string> SharedBody;
    [[nodiscard]] std::string_view Content() const {
        return SharedBody ? std::string_view(*SharedBody) : std::string_view(Body);
    }
    // An event stream: the glue sends Body first, then the subscription's events.
    std::shared_ptr<Subscription> Events;
};

// The value of the first header of that name (compared without case), or nothing.
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name);
// How many headers of that name there are.
std::size_t CountHeader(const HeaderList& headers, std::string_view name);
// The values of every header of that name, in order.
std::vector<std::string_view> AllHeaders(const HeaderList& headers, std::string_view name);

}  // namespace trivex::station::http
