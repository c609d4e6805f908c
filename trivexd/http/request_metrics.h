// The HTTP layer's own figures for /metrics: answers by route, method and status, and the
// event-stream clients connected now.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace trivex::station::http {

class RequestMetrics {
public:
    // `route` is a route's template ("/api/v1/sales/{id}") or "unmatched", `method` one of
    // the methods the API knows or "other": never text from a request.
    void Count(const std::string& route, const std::string& method, int status);
    void EventClientStarted() { eventClients_.fetch_add(1); }
    void EventClientEnded() { eventClients_.fetch_sub(1); }
    [[nodiscard]] int64_t EventClients() const { return eventClients_.load(); }

    // Prometheus text format: trivex_http_requests_total and trivex_http_event_clients.
    [[nodiscard]] std::string Text() const;

private:
    mutable std::mutex mutex_;
    std::map<std::tuple<std::string, std::string, int>, uint64_t> answers_;
    std::atomic<int64_t> eventClients_{0};
};

}  // namespace trivex::station::http
