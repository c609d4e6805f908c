// An event-stream client on a thread of its own, through a real HTTP client: it collects
// what the stream sends and lets a test wait for a given text or number of events.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trivex::station::test {

struct ReceivedEvent {
    std::optional<uint64_t> Id;
    std::string Type;
    std::string Data;
};

class EventReader {
public:
    // Connects to http://host:port/api/v1/events with the token (and Last-Event-ID when given).
    EventReader(const std::string& host, uint16_t port, const std::string& token,
                std::optional<uint64_t> lastEventId = std::nullopt);
    ~EventReader();  // drops the connection and joins the thread
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;
    EventReader(EventReader&&) = delete;
    EventReader& operator=(EventReader&&) = delete;

    // Waits until the stream's text holds `text` / `count` events came / the stream ended;
    // false when `limit` passed first (a generous bound: the test fails then).
    bool WaitForText(const std::string& text,
                     std::chrono::seconds limit = std::chrono::seconds(60));
    bool WaitForEvents(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60));
    bool WaitForEnd(std::chrono::seconds limit = std::chrono::seconds(60));

    // Drops the connection now (the server notices on its next write).
    void Drop();

    [[nodiscard]] std::vector<ReceivedEvent> Events() const;
    [[nodiscard]] std::string Text() const;
    [[nodiscard]] int Status() const;

private:
    void Parse();  // whole events out of text_ into events_, under mutex_

    httplib::Client client_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::size_t parsed_ = 0;
    std::vector<ReceivedEvent> events_;
    bool ended_ = false;
    int status_ = 0;
    std::atomic<bool> drop_{false};
    std::thread thread_;
};

}  // namespace trivex::station::test
