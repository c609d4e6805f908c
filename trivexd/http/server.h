// The station's HTTP server: an event-driven front on Boost.Asio, each request parsed by
// Boost.Beast's parser as its bytes arrive and checked (connection slots, deadlines, header
// size, Host, token, declared body length) before any work is done for it; whole requests go
// to Api::Handle on a small pool, the cashier's (with the token) first, and the cashier's
// reads of what the station holds in memory are answered where they were read. Event streams
// are written as their events come, each event's text made once for all of them, on threads
// of their own (a stream's socket moves there when it starts), so that a thousand streams
// never queue ahead of a request. A connection costs no thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "trivexd/http/options.h"
#include "trivexd/http/token.h"
#include "trivexd/station.h"

namespace trivex::station::http {

class Server {
public:
    // The station must outlive the server.
    Server(Station& station, ServerOptions options);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    // Binds and serves on its own threads; throws std::runtime_error saying what failed (an
    // empty token, the address in use or not of this machine). Ignores SIGPIPE for the
    // process (a client gone away is noticed by the failed write instead).
    void Start();
    // Ends every event stream, stops accepting and waits for the threads. Idempotent.
    void Stop();
    [[nodiscard]] uint16_t Port() const;  // the bound port, once started

    struct Impl;  // server.cpp's, where its connections reach it

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace trivex::station::http
