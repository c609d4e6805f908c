/*
 * Reads a server-sent event stream on a background thread and turns it into events a test can wait
 * for. The HTTP callbacks append each chunk to text_, Parse cuts finished blocks out of it, and
 * changed_ wakes the waiting test thread. Text, events, status and the end flag share mutex_;
 * drop_ is atomic, so Drop needs no lock.
 */
#include "tests/trivexd/http/event_reader.h"

namespace trivex::station::test {

EventReader::EventReader(const std::string& host, uint16_t port, const std::string& token,
                         std::optional<uint64_t> lastEventId)
    : client_(host, port) {
    // A quiet stream must outlast the default 60-second waits, so the client does not give up
    // reading before the test does.
    client_.set_read_timeout(std::chrono::seconds(120));
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    if (lastEventId) {
        headers.emplace("Last-Event-ID", std::to_string(*lastEventId));
    }
    // Started in the constructor body, when every member the thread uses exists; headers is copied
    // because the local is gone once the constructor returns.
    thread_ = std::thread([this, headers] {
        auto result = client_.Get(
            "/api/v1/events", headers,
            [this](const httplib::Response& response) {
                // The status is taken here because Get returns only when the stream is over.
                const std::lock_guard lock(mutex_);
                status_ = response.status;
                changed_.notify_all();
                return !drop_.load();
            },
            [this](const char* data, std::size_t length) {
                const std::lock_guard lock(mutex_);
                text_.append(data, length);
                Parse();
                changed_.notify_all();
                return !drop_.load();
            });
        const std::lock_guard lock(mutex_);
        if (result && status_ == 0) {
            status_ = result->status;
        }
        ended_ = true;
        changed_.notify_all();
    });
}

EventReader::~EventReader() {
    Drop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void EventReader::Drop() {
    // Set before stop, so a callback that still runs returns false and cancels the request.
    drop_ = true;
    client_.stop();
}

void EventReader::Parse() {
    while (true) {
        const std::size_t end = text_.find("\n\n", parsed_);
        if (end == std::string::npos) {
            return;
        }
        // Keeps the first newline of the pair, so every line in the block ends in one and the
        // inner find always succeeds.
        const std::string block = text_.substr(parsed_, end - parsed_ + 1);
        parsed_ = end + 2;
        ReceivedEvent event;
        bool data = false;
        std::size_t start = 0;
        while (start < block.size()) {
            const std::size_t newline = block.find('\n', start);
            const std::string line = block.substr(start, newline - start);
            start = newline + 1;
            if (line.rfind("id: ", 0) == 0) {
                event.Id = std::stoull(line.substr(4));
            } else if (line.rfind("event: ", 0) == 0) {
                event.Type = line.substr(7);
            } else if (line.rfind("data: ", 0) == 0) {
                event.Data += line.substr(6);
                data = true;
            }
        }
        // A block without a data line, such as a keep-alive comment, yields no event.
        if (data) {
            events_.push_back(std::move(event));
        }
    }
}

bool EventReader::WaitForText(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The end of the stream also wakes the waiter, so the text is checked again to tell success
    // from an early end.
    return changed_.wait_for(lock, limit, [&] {
        return text_.find(text) != std::string::npos || ended_;
    }) && text_.find(text) != std::string::npos;
}

bool EventReader::WaitForEvents(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count || ended_; }) &&
           events_.size() >= count;
}

bool EventReader::WaitForEnd(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
}

std::vector<ReceivedEvent> EventReader::Events() const {
    const std::lock_guard lock(mutex_);
    return events_;
}

std::string EventReader::Text() const {
    const std::lock_guard lock(mutex_);
    return text_;
}

int EventReader::Status() const {
    const std::lock_guard lock(mutex_);
    return status_;
}

}  // namespace trivex::station::test
