/*
 * Builds JSON and problem answers as Response values. A station refusal has its kind mapped to a
 * status and then goes through the general problem builder, which fills in the title and optional
 * members. Both body builders serialize through one dump function, so text with broken UTF-8
 * cannot make an answer throw. The security headers are a separate step on a finished response.
 */
#include "trivexd/http/problem.h"

#include <optional>
#include <utility>

namespace trivex::station::http {

const char* StatusTitle(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 421:
            return "Misdirected Request";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            // Statuses without a case get a title by range: 502 gives "Server Error", 418 gives
            // "Client Error".
            return status >= 500 ? "Server Error" : "Client Error";
    }
}

std::string DumpJson(const nlohmann::json& value) {
    // Indent -1 puts everything on one line, and line breaks inside strings are escaped;
    // FormatEvent relies on this for its single data: line. The library's default handler would
    // throw on invalid UTF-8, while replace writes U+FFFD instead.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response JsonResponse(int status, const nlohmann::json& body) {
    Response response;
    response.Status = status;
    response.Headers.emplace_back("Content-Type", "application/json");
    response.Body = DumpJson(body);
    return response;
}

std::optional<int> StatusOf(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::BadField:
            return 400;
        case ErrorKind::BadMediaType:
            return 415;
        case ErrorKind::NotFound:
            return 404;
        case ErrorKind::WrongState:
            return 409;
        case ErrorKind::KeyReused:
            return 422;
        case ErrorKind::Unavailable:
            return 503;
    }
    // Reached only when the enum holds a value outside the cases above, for instance through a
    // cast.
    return std::nullopt;
}

Response ProblemResponse(int status, const std::string& title, std::string detail,
                         std::string field, std::string accepted) {
    nlohmann::json body = {{"type", "about:blank"},
                           {"title", title.empty() ? StatusTitle(status) : title},
                           {"status", status},
                           {"detail", std::move(detail)}};
    // Empty means not given, so the member is left out rather than sent as "".
    if (!field.empty()) {
        body["field"] = std::move(field);
    }
    if (!accepted.empty()) {
        body["accepted"] = std::move(accepted);
    }
    Response response;
    response.Status = status;
    response.Headers.emplace_back("Content-Type", "application/problem+json");
    response.Body = DumpJson(body);
    return response;
}

Response ProblemResponse(const Problem& problem) {
    const auto status = StatusOf(problem.Kind);
    // An unmapped kind still gets an answer: a 500 that keeps the station's detail text.
    if (!status) {
        return ProblemResponse(500, "Internal error",
                               "the station refused with a kind of error this service does not "
                               "know: " +
                                   problem.Detail);
    }
    return ProblemResponse(*status, problem.Title, problem.Detail, problem.Field, problem.Accepted);
}

// Appends without looking for existing entries, so call it once per response; a second call would
// send each header twice.
void AddSecurityHeaders(Response& response, bool api) {
    response.Headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.Headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; object-src 'none'; base-uri 'none'; "
                                  "frame-ancestors 'none'; form-action 'self'");
    response.Headers.emplace_back("Referrer-Policy", "no-referrer");
    response.Headers.emplace_back("X-Frame-Options", "DENY");
    // no-store forbids keeping a copy at all; no-cache lets the browser keep one but makes it
    // revalidate before reuse.
    response.Headers.emplace_back("Cache-Control", api ? "no-store" : "no-cache");
}

}  // namespace trivex::station::http
