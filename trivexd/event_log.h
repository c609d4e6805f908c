// The station's journaled events as lines of the service's log, one per change that matters
// to an operator: a line going down (with the reason) and coming back (with the time it was
// down), a sale authorised, finished and closed (with its figures), and counts of sales by
// line and status for /metrics. It reads the events the line workers publish, so that what
// is logged is what was journaled.
//
// Threads: Seen from any worker's thread; Metrics from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "trivexd/station.h"

namespace trivex::station {

class EventLog {
public:
    void Seen(const Event& event);

    // Prometheus text: trivex_sales_total{line,status} and the sale time histogram.
    [[nodiscard]] std::string Metrics() const;

    // The sale's line in the log ("sale 12 finished on line 1 dispenser 2: ..."); empty when
    // the event is not one that is logged (the same status again, a figure changing).
    [[nodiscard]] static std::string SaleLine(const nlohmann::json& sale);

private:
    struct LineState {
        bool Up = true;
        bool Known = false;
        std::chrono::steady_clock::time_point DownSince;
    };
    void Line(const nlohmann::json& line);
    void Sale(const nlohmann::json& sale);

    mutable std::mutex FMutex;
    std::map<int64_t, LineState> FLines;
    std::map<uint64_t, std::string> FSaleStatus;  // open sales' last status logged
    std::map<uint64_t, std::chrono::steady_clock::time_point> FAuthorisedAt;
    std::map<std::tuple<int64_t, std::string>, uint64_t> FSales;  // (line, status) -> count
    std::array<uint64_t, 9> FSaleSeconds{};                       // buckets, the last +Inf
    double FSaleSecondsSum = 0;
    uint64_t FSaleSecondsCount = 0;
};

}  // namespace trivex::station
