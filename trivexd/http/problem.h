// RFC 9457 problem answers and JSON answers, with the headers every answer carries.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "trivexd/http/message.h"

namespace trivex::station::http {

// The status that answers a refusal of the kind; nothing for a value that is no ErrorKind.
[[nodiscard]] std::optional<int> StatusOf(ErrorKind kind) noexcept;

// {"type": "about:blank", "title", "status", "detail", "field"?, "accepted"?} as
// application/problem+json.
Response ProblemResponse(const Problem& problem);
Response ProblemResponse(int status, const std::string& title, std::string detail,
                         std::string field = {}, std::string accepted = {});

// A JSON body (invalid UTF-8 in strings replaced, never thrown on).
Response JsonResponse(int status, const nlohmann::json& body);
std::string DumpJson(const nlohmann::json& value);

// The standard title of an HTTP status ("Not Found").
const char* StatusTitle(int status);

// Sets the headers every answer carries (nosniff, the page's Content-Security-Policy,
// no referrer); `api` adds Cache-Control: no-store.
void AddSecurityHeaders(Response& response, bool api);

}  // namespace trivex::station::http
