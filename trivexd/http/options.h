// What the HTTP layer is told at start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
    // Threads that run requests, at most (started as requests need them; 0: four per
    // processor the service may run on, 16 to 64). A request holds one only while the
    // station answers it (a line command waits for its line); connections and event streams
    // hold none.
    std::size_t Threads = 0;
    // Threads that move the bytes of every connection until it streams events (0: one per
    // processor the service may run on, at most 4). Event streams have threads of their own
    // (one per 4 of those processors, 1 to 2).
    std::size_t IoThreads = 0;

    // Connections open at once; one more is closed as it is accepted, nothing read from it.
    std::size_t MaxConnections = 1024;
    // Of those, the slots kept free for the next ones to come (a cashier's among them): a
    // connection that takes one of them closes the oldest connection that has not presented
    // the token and is not being answered. Connections without the token thus hold at most
    // MaxConnections - ReservedConnections - those with it.
    std::size_t ReservedConnections = 64;
    // A request's whole header must arrive within this from its first byte.
    std::chrono::milliseconds HeaderTimeout{5'000};
    // A connection that sends nothing for this long (before a request, or between two on a
    // kept-alive connection) is closed.
    std::chrono::milliseconds IdleTimeout{30'000};
    // A request's whole body must arrive within this from the end of its header.
    std::chrono::milliseconds BodyTimeout{10'000};
    // Header fields of one request, and its header's bytes (the request line included):
    // past either, 431 as soon as they arrive.
    std::size_t MaxHeaders = 100;
    std::size_t MaxHeaderBytes = std::size_t{16} * 1024;
    // Host names besides the listen address and localhost that requests may name in Host;
    // any other gets 421 (a page that rebinds a name of its own to this address reaches
    // nothing).
    std::vector<std::string> ServerNames;
};

}  // namespace trivex::station::http
