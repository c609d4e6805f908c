/*
 * Turns published line and sale events into log lines and into the counts and time histogram that
 * Metrics prints. Seen passes an event on by its type; Line and Sale compare it with the state
 * last kept for that channel or sale id, so that a repeat is neither logged nor counted. FMutex
 * guards that state, which Metrics reads too, and it is released before anything is written to the
 * log.
 */
#include "trivexd/event_log.h"

#include <cmath>
#include <ratio>
#include <sstream>

#include "trivexd/log.h"

namespace trivex::station {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Upper bounds of the sale time histogram's buckets (authorised to finished), in seconds.
constexpr std::array<double, 8> kSaleBuckets{10, 30, 60, 120, 300, 600, 1200, 3600};

// A figure with two decimals; "unknown" for a figure nobody knows (null).
std::string Figure(const nlohmann::json& value) {
    if (!value.is_number()) {
        return "unknown";
    }
    // The figure is split as an integer so that the cents keep their leading zero: 7.05 becomes
    // 705, then 7 and 5. The sign is taken from the rounded value, so -0.5 shows as -0.50 although
    // its whole part is 0, and -0.004 shows as 0.00 with no minus.
    const auto hundredths = std::llround(value.get<double>() * 100.0);
    const auto magnitude = std::llabs(hundredths);
    const auto cents = magnitude % 100;
    return (hundredths < 0 ? "-" : "") + std::to_string(magnitude / 100) +
           (cents < 10 ? ".0" : ".") + std::to_string(cents);
}

// A string goes out bare, since dump would put it in quotes; a null comes out as the word null.
std::string Text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string Where(const nlohmann::json& sale) {
    return "line " + Text(sale.value("line", nlohmann::json())) + " dispenser " +
           Text(sale.value("address", nlohmann::json())) + " nozzle " +
           Text(sale.value("nozzle", nlohmann::json()));
}

// The reported volume stands in only while volume is null, and the money is then left out.
std::string Delivered(const nlohmann::json& sale) {
    const auto volume = sale.value("volume", nlohmann::json());
    const auto reported = sale.value("reported_volume", nlohmann::json());
    std::string text =
        volume.is_null() && reported.is_number()
            ? Figure(reported) + " l reported by the dispenser"
            : Figure(volume) + " l, money " + Figure(sale.value("money", nlohmann::json()));
    const auto flags = sale.value("flags", nlohmann::json::array());
    if (flags.is_array() && !flags.empty()) {
        text += ", flags";
        for (const auto& flag : flags) {
            text += ' ' + Text(flag);
        }
    }
    return text;
}

std::string Seconds(SteadyClock::duration duration) {
    // Cut to tenths, not rounded: 2.97 s gives 29 tenths and shows as 2.9 s.
    const auto tenths =
        std::chrono::duration_cast<std::chrono::duration<int64_t, std::deci>>(duration).count();
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

std::string EventLog::SaleLine(const nlohmann::json& sale) {
    const std::string id = Text(sale.value("id", nlohmann::json()));
    const std::string status = sale.value("status", "");
    if (status == "authorised") {
        const auto preset = sale.value("preset", nlohmann::json());
        std::string limit = "no preset";
        if (preset.is_object()) {
            // Only a money preset goes without a unit; a preset of another kind is shown as
            // litres.
            limit = preset.value("kind", "") == "money"
                        ? "preset money " + Figure(preset.value("value", nlohmann::json()))
                        : "preset " + Figure(preset.value("value", nlohmann::json())) + " l";
        }
        const auto product = sale.value("product", nlohmann::json());
        return "sale " + id + " authorised on " + Where(sale) + ": " + limit + ", " +
               (product.is_string() ? product.get<std::string>() : "grade unknown") + " at " +
               Figure(sale.value("price", nlohmann::json()));
    }
    if (status == "finished") {
        return "sale " + id + " finished on " + Where(sale) + ": " + Delivered(sale);
    }
    if (status == "closed") {
        return "sale " + id + " closed on " + Where(sale) + ": " + Delivered(sale) +
               ", totalizer " + Figure(sale.value("totalizer_before", nlohmann::json())) + " -> " +
               Figure(sale.value("totalizer_after", nlohmann::json())) + ", figures from " +
               Text(sale.value("source", nlohmann::json("unknown")));
    }
    if (status.empty() || status == "delivering") {
        return {};
    }
    // A status with no branch above is logged under its own word.
    return "sale " + id + " " + status + " on " + Where(sale) + ": " + Delivered(sale);
}

void EventLog::Seen(const Event& event) {
    if (!event.Data.is_object()) {
        return;
    }
    if (event.Type == "line") {
        Line(event.Data);
    } else if (event.Type == "sale") {
        Sale(event.Data);
    }
}

void EventLog::Line(const nlohmann::json& line) {
    const auto channel = line.value("channel", int64_t{0});
    const bool up = line.value("up", false);
    std::string text;
    bool warn = false;
    {
        const std::lock_guard lock(FMutex);
        // A channel seen for the first time gets a state with Known false, so its first event is
        // logged whichever way it goes, even though Up starts as true.
        LineState& state = FLines[channel];
        if (state.Known && state.Up == up) {
            return;
        }
        const std::string name =
            "line " + std::to_string(channel) + " (" + line.value("device", "") + ")";
        if (!up) {
            // Repeated down events have returned above, so the time down counts from the first of
            // them.
            state.DownSince = SteadyClock::now();
            const auto reason = line.value("down_reason", nlohmann::json());
            text = name + " is down: " +
                   (reason.is_string() && !reason.get<std::string>().empty()
                        ? reason.get<std::string>()
                        : "no reason given") +
                   "; its dispensers are offline and the service keeps trying";
            warn = true;
        } else if (state.Known) {
            text = name + " is up again after " + Seconds(SteadyClock::now() - state.DownSince) +
                   " down";
        } else {
            text = name + " is up";
        }
        state.Known = true;
        state.Up = up;
    }
    if (warn) {
        log::Warning(text);
    } else {
        log::Notice(text);
    }
}

void EventLog::Sale(const nlohmann::json& sale) {
    // The maps are keyed by the unsigned id, so an event without one cannot be followed and is
    // left out of both the counts and the log.
    if (!sale.contains("id") || !sale["id"].is_number_unsigned()) {
        return;
    }
    const auto id = sale["id"].get<uint64_t>();
    const std::string status = sale.value("status", "");
    const auto line = sale.value("line", int64_t{0});
    {
        const std::lock_guard lock(FMutex);
        auto& last = FSaleStatus[id];
        if (last == status) {
            return;
        }
        last = status;
        // Each change of status counts, delivering included, although SaleLine gives no text for
        // that one.
        ++FSales[{line, status}];
        const auto now = SteadyClock::now();
        if (status == "authorised") {
            FAuthorisedAt[id] = now;
        } else if (status == "finished") {
            // A sale authorised before the service started has no entry here, so it stays out of
            // the histogram rather than entering it with a wrong time.
            if (const auto at = FAuthorisedAt.find(id); at != FAuthorisedAt.end()) {
                const double seconds = std::chrono::duration<double>(now - at->second).count();
                std::size_t bucket = 0;
                // Finds the first bound that is not below the time: 45 s passes 10 and 30 and
                // stops at index 2 (60), and so does exactly 60 s, since a bound belongs to its
                // own bucket. 4000 s passes all eight and lands in index 8, the +Inf bucket.
                while (bucket < kSaleBuckets.size() && seconds > kSaleBuckets[bucket]) {
                    ++bucket;
                }
                ++FSaleSeconds[bucket];
                FSaleSecondsSum += seconds;
                ++FSaleSecondsCount;
                FAuthorisedAt.erase(at);
            }
        }
        if (status != "authorised" && status != "delivering" && status != "finished") {
            // Dropping both entries keeps the maps to open sales only. The reference last is dead
            // after this line.
            FSaleStatus.erase(id);  // closed (or ended otherwise): no later event
            FAuthorisedAt.erase(id);
        }
    }
    if (const std::string text = SaleLine(sale); !text.empty()) {
        log::Info(text);
    }
}

std::string EventLog::Metrics() const {
    std::ostringstream out;
    const std::lock_guard lock(FMutex);
    out << "# HELP trivex_sales_total Sales that reached each status since the service "
           "started, by line.\n# TYPE trivex_sales_total counter\n";
    for (const auto& [key, count] : FSales) {
        const auto& [line, status] = key;
        out << "trivex_sales_total{line=\"" << line << "\",status=\"" << status << "\"} " << count
            << '\n';
    }
    out << "# HELP trivex_sale_seconds Time from a sale's authorisation to its end of delivery, "
           "for sales authorised since the service started.\n"
           "# TYPE trivex_sale_seconds histogram\n";
    // FSaleSeconds holds each bucket's own count, while Prometheus expects every bucket to include
    // those below it: own counts 2, 3, 0 go out as 2, 5, 5.
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kSaleBuckets.size(); ++i) {
        cumulative += FSaleSeconds[i];
        out << "trivex_sale_seconds_bucket{le=\"" << kSaleBuckets[i] << "\"} " << cumulative
            << '\n';
    }
    // The sales over the last bound come in here, which makes the +Inf figure equal to the count
    // below.
    cumulative += FSaleSeconds.back();
    out << "trivex_sale_seconds_bucket{le=\"+Inf\"} " << cumulative << '\n'
        << "trivex_sale_seconds_sum " << FSaleSecondsSum << '\n'
        << "trivex_sale_seconds_count " << FSaleSecondsCount << '\n';
    return out.str();
}

}  // namespace trivex::station
