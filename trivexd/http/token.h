// The bearer token: its file, and checking a request's Authorization header against it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trivex::station::http {

// Reads the token file, or creates it (mode 0600, a random 256-bit token as 64 hex digits)
// when it is missing. Refuses, with std::runtime_error saying what to do: a file readable or
// writable by group or others, something that is not a regular file, an empty token or one
// shorter than 16 characters. Surrounding white space is not part of the token. Never logs
// the token, nor puts it in an error.
std::string LoadOrCreateToken(const std::filesystem::path& tokenFile);

// True when `header` is "Bearer <token>" (scheme in any case) with exactly `token`. The
// comparison takes the same time wherever the first difference is.
bool BearerMatches(std::string_view header, std::string_view token);

}  // namespace trivex::station::http
