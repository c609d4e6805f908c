#include "trivexd/events.h"

#include <algorithm>

namespace trivex::station {
namespace {
constexpr std::size_t kQueueLimit = 4096;  // a slower client replays from the journal instead
constexpr std::size_t kReplayBatch = 256;
}  // namespace

struct EventHub::Subscriber {
    std::mutex Mutex;
    std::condition_variable Ready;
    std::deque<Event> Queue;
    uint64_t ReplayFrom = 0;  // journaled events after this ...
    uint64_t ReplayTo = 0;    // ... up to this come from the journal
    uint64_t LastJournaled = 0;
    bool Overflowed = false;
};

class EventHub::Stream final : public Subscription {
public:
    Stream(EventHub& hub, std::shared_ptr<Subscriber> subscriber)
        : FHub(hub), FSubscriber(std::move(subscriber)) {}
    ~Stream() override { FHub.Drop(FSubscriber.get()); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&&) = delete;
    Stream& operator=(Stream&&) = delete;

    std::optional<Event> Next(std::chrono::milliseconds wait) override {
        auto& s = *FSubscriber;
        if (auto replayed = Replay()) {
            return replayed;
        }
        std::unique_lock lock(s.Mutex);
        if (s.Overflowed) {
            lock.unlock();
            // Catch up from the journal: everything published so far after the last one sent.
            {
                const std::lock_guard hub(FHub.FMutex);
                const std::lock_guard again(s.Mutex);
                s.ReplayFrom = s.LastJournaled;
                s.ReplayTo = FHub.FPublished;
                std::erase_if(s.Queue, [](const Event& e) { return e.Id.has_value(); });
                s.Overflowed = false;
            }
            if (auto replayed = Replay()) {
                return replayed;
            }
            lock.lock();
        }
        if (!s.Ready.wait_for(lock, wait, [&] { return !s.Queue.empty() || s.Overflowed; })) {
            return std::nullopt;
        }
        if (s.Queue.empty()) {
            return std::nullopt;  // overflowed: the next call replays
        }
        Event event = std::move(s.Queue.front());
        s.Queue.pop_front();
        if (event.Id) {
            s.LastJournaled = *event.Id;
        }
        return event;
    }

private:
    std::optional<Event> Replay() {
        auto& s = *FSubscriber;
        if (FBuffer.empty()) {
            uint64_t from = 0;
            uint64_t to = 0;
            {
                const std::lock_guard lock(s.Mutex);
                from = s.ReplayFrom;
                to = s.ReplayTo;
            }
            if (from >= to) {
                return std::nullopt;
            }
            auto events = FHub.FJournal.EventsBetween(from, to, kReplayBatch);
            const std::lock_guard lock(s.Mutex);
            if (events.empty()) {
                s.ReplayFrom = s.ReplayTo;
                return std::nullopt;
            }
            s.ReplayFrom = *events.back().Id;
            FBuffer.assign(std::make_move_iterator(events.begin()),
                           std::make_move_iterator(events.end()));
        }
        Event event = std::move(FBuffer.front());
        FBuffer.pop_front();
        const std::lock_guard lock(s.Mutex);
        s.LastJournaled = *event.Id;
        return event;
    }

    EventHub& FHub;
    std::shared_ptr<Subscriber> FSubscriber;
    std::deque<Event> FBuffer;
};

EventHub::EventHub(const Journal& journal, uint64_t lastId)
    : FJournal(journal), FPublished(lastId) {}

void EventHub::Publish(std::vector<Event> events) {
    const std::lock_guard lock(FMutex);
    for (auto& event : events) {
        // Given in commit order: one seen already (given again by its writer) goes by.
        if (!event.Id || *event.Id <= FPublished) {
            continue;
        }
        FPublished = *event.Id;
        if (FObserver) {
            FObserver(event);
        }
        for (const auto& subscriber : FSubscribers) {
            const std::lock_guard queue(subscriber->Mutex);
            if (subscriber->Overflowed) {
                continue;
            }
            if (subscriber->Queue.size() >= kQueueLimit) {
                subscriber->Overflowed = true;
            } else {
                subscriber->Queue.push_back(event);
            }
            subscriber->Ready.notify_one();
        }
    }
}

void EventHub::PublishLive(const Event& event) {
    const std::lock_guard lock(FMutex);
    for (const auto& subscriber : FSubscribers) {
        const std::lock_guard queue(subscriber->Mutex);
        if (subscriber->Queue.size() < kQueueLimit) {
            subscriber->Queue.push_back(event);
            subscriber->Ready.notify_one();
        }
    }
}

std::unique_ptr<Subscription> EventHub::Subscribe(std::optional<uint64_t> lastEventId) {
    auto subscriber = std::make_shared<Subscriber>();
    const std::lock_guard lock(FMutex);
    subscriber->ReplayTo = FPublished;
    subscriber->ReplayFrom = lastEventId ? std::min(*lastEventId, FPublished) : FPublished;
    subscriber->LastJournaled = subscriber->ReplayFrom;
    FSubscribers.push_back(subscriber);
    return std::make_unique<Stream>(*this, std::move(subscriber));
}

std::size_t EventHub::Subscribers() const {
    const std::lock_guard lock(FMutex);
    return FSubscribers.size();
}

void EventHub::Drop(Subscriber* subscriber) {
    const std::lock_guard lock(FMutex);
    std::erase_if(FSubscribers, [subscriber](const auto& s) { return s.get() == subscriber; });
}

}  // namespace trivex::station
