/*
 * Counts answers per route, method and status, and renders them with the event-client gauge in the
 * Prometheus text format. One mutex guards the counter map for both writing and rendering.
 */
#include "trivexd/http/request_metrics.h"

#include <sstream>

namespace trivex::station::http {

void RequestMetrics::Count(const std::string& route, const std::string& method, int status) {
    const std::lock_guard lock(mutex_);
    // A new key starts at zero, so its first answer makes it 1.
    ++answers_[{route, method, status}];
}

std::string RequestMetrics::Text() const {
    std::ostringstream out;
    out << "# HELP trivex_http_requests_total HTTP requests answered, by route, method and "
           "status.\n"
           "# TYPE trivex_http_requests_total counter\n";
    {
        // Held across the loop because a concurrent Count may insert; the gauge below is read
        // outside the lock.
        const std::lock_guard lock(mutex_);
        for (const auto& [key, count] : answers_) {
            const auto& [route, method, status] = key;
            out << "trivex_http_requests_total{route=\"" << route << "\",method=\"" << method
                << "\",status=\"" << status << "\"} " << count << '\n';
        }
    }
    out << "# HELP trivex_http_event_clients Event-stream clients connected now.\n"
           "# TYPE trivex_http_event_clients gauge\n"
           "trivex_http_event_clients "
        << eventClients_.load() << '\n';
    return out.str();
}

}  // namespace trivex::station::http
