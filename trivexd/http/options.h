// What the HTTP layer is told at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace trivex::station::http {

struct ServerOptions {
    std::string Host = "127.0.0.1";
    uint16_t Port = 8470;           // 0: any free port (tests), see Server::Port()
    std::string Token;              // the bearer token (read from the token file by the caller)
    std::filesystem::path WebRoot;  // the dashboard's files; empty: no page served
    std::string Currency;  // the station's ISO 4217 code for GET /api/v1/station; may be empty
    std::size_t BodyLimit = std::size_t{64} * 1024;
    std::function<std::string()> ExtraMetrics;    // appended to /metrics (e.g. the forwarder's lag)
    std::function<nlohmann::json()> ExtraHealth;  // merged into /healthz
    // A comment line goes to an event-stream client after this long without an event.
    std::chrono::milliseconds KeepAlive{15'000};
    // Threads serving connections, at most (started as connections need them): each
    // event-stream client holds one for as long as it stays, so this bounds the event clients
    // plus the requests served at once.
    std::size_t Threads = 160;
};

}  // namespace trivex::station::http
