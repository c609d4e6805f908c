/*
 * Hands events from publishers to subscribers through one shared log, with the journal filling in
 * whatever a subscriber can no longer find there. Publish and PublishLive append under FMutex and
 * then call the subscribers' callbacks; a Stream reads under FLogMutex alone, so a reader does not
 * wait for the observer or for callbacks. Places count events since the hub was made, not
 * positions in the deque, so they stay valid as the front is trimmed. A Stream refers to its hub,
 * which must outlive it.
 */
#include "trivexd/events.h"

#include <algorithm>

namespace trivex::station {
namespace {
constexpr std::size_t kLogLimit = 4096;  // a slower client replays from the journal instead
constexpr std::size_t kReplayBatch = 256;
}  // namespace

struct EventHub::Subscriber {
    // Under the hub's FLogMutex.
    uint64_t Place = 0;       // the next event of the log to take
    uint64_t ReplayFrom = 0;  // journaled events after this ...
    uint64_t ReplayTo = 0;    // ... up to this come from the journal
    uint64_t LastJournaled = 0;
    // Under the hub's FMutex.
    std::function<void()> Notify;  // the stream's OnReady
};

class EventHub::Stream final : public Subscription {
public:
    Stream(EventHub& hub, std::shared_ptr<Subscriber> subscriber)
        : FHub(hub), FSubscriber(std::move(subscriber)) {}
    // Drop takes FMutex, which Notify's callers hold, so once this returns the callback is not
    // called again by the hub. For the same reason a stream must not be destroyed from inside its
    // own callback.
    ~Stream() override { FHub.Drop(FSubscriber.get()); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&&) = delete;
    Stream& operator=(Stream&&) = delete;

    bool OnReady(const std::function<void()>& ready) override {
        {
            const std::lock_guard lock(FHub.FMutex);
            FSubscriber->Notify = ready;
        }
        // Events may have come before the callback was set, so it is called once now; otherwise
        // they would wait for the next publish.
        ready();
        return true;
    }

    std::optional<Event> Next(std::chrono::milliseconds wait) override {
        auto event = NextPublished(wait);
        return event ? std::optional<Event>(event->Value()) : std::nullopt;
    }

    std::shared_ptr<const PublishedEvent> NextPublished(std::chrono::milliseconds wait) override {
        // The journal's range is drained before the log is looked at, which keeps the ids in
        // order.
        if (auto replayed = Replay()) {
            return replayed;
        }
        auto& s = *FSubscriber;
        std::unique_lock lock(FHub.FLogMutex);
        const auto end = [&] { return FHub.FLogStart + FHub.FLog.size(); };
        bool waited = false;
        while (true) {
            if (s.Place < FHub.FLogStart) {
                // Fallen off the log: everything journaled after the last one taken comes
                // from the journal, then the log from its end.
                s.ReplayFrom = s.LastJournaled;
                // The range's end and the new place are taken under one lock, so the two meet
                // exactly. With LastJournaled 100 and FPublished 5300, the journal gives what
                // follows 100 up to 5300 and the log gives what comes later.
                s.ReplayTo = FHub.FPublished;
                s.Place = end();
                // Replay locks FLogMutex itself, and the mutex is not recursive.
                lock.unlock();
                if (auto replayed = Replay()) {
                    return replayed;
                }
                lock.lock();
                continue;
            }
            if (s.Place < end()) {
                auto event = FHub.FLog[s.Place - FHub.FLogStart];
                ++s.Place;
                if (event->Value().Id) {
                    s.LastJournaled = *event->Value().Id;
                }
                return event;
            }
            if (waited) {
                return nullptr;
            }
            waited = true;
            // Waits once at most, then goes round again, because the place may have fallen off the
            // log during the wait.
            FHub.FArrived.wait_for(lock, wait, [&] { return s.Place < end(); });
        }
    }

private:
    // FBuffer has no lock, so one thread at a time may read a stream.
    std::shared_ptr<const PublishedEvent> Replay() {
        auto& s = *FSubscriber;
        if (FBuffer.empty()) {
            uint64_t from = 0;
            uint64_t to = 0;
            {
                const std::lock_guard lock(FHub.FLogMutex);
                from = s.ReplayFrom;
                to = s.ReplayTo;
            }
            if (from >= to) {
                return nullptr;
            }
            auto events = FHub.FJournal.EventsBetween(from, to, kReplayBatch);
            const std::lock_guard lock(FHub.FLogMutex);
            if (events.empty()) {
                // Nothing is left in the range; closing it keeps later calls from asking the
                // journal again.
                s.ReplayFrom = s.ReplayTo;
                return nullptr;
            }
            s.ReplayFrom = *events.back().Id;
            FBuffer.assign(std::make_move_iterator(events.begin()),
                           std::make_move_iterator(events.end()));
        }
        auto event = std::make_shared<const PublishedEvent>(std::move(FBuffer.front()));
        FBuffer.pop_front();
        const std::lock_guard lock(FHub.FLogMutex);
        // Moves as events are handed out, not as they are read into the buffer, so a later
        // catch-up starts after the last one really taken.
        s.LastJournaled = *event->Value().Id;
        return event;
    }

    EventHub& FHub;
    std::shared_ptr<Subscriber> FSubscriber;
    std::deque<Event> FBuffer;
};

EventHub::EventHub(const Journal& journal, uint64_t lastId)
    : FJournal(journal), FPublished(lastId) {}

void EventHub::Publish(std::vector<Event> events) {
    const std::lock_guard lock(FMutex);  // FPublished changes only under it (and FLogMutex)
    bool any = false;
    for (auto& event : events) {
        // Given in commit order: one seen already (given again by its writer) goes by.
        if (!event.Id || *event.Id <= FPublished) {
            // With FPublished at 40, a batch of 39, 40 and 41 lets only 41 through.
            continue;
        }
        if (FObserver) {
            // Called before the event is moved into the log, and under FMutex, so the observer
            // must not call back into the hub.
            FObserver(event);
        }
        Append(std::make_shared<const PublishedEvent>(std::move(event)));
        any = true;
    }
    if (any) {
        Notify();
    }
}

void EventHub::PublishLive(const Event& event) {
    const std::lock_guard lock(FMutex);
    if (FSubscribers.empty()) {
        return;  // nobody would read it
    }
    Append(std::make_shared<const PublishedEvent>(event));
    Notify();
}

void EventHub::Append(std::shared_ptr<const PublishedEvent> event) {
    {
        const std::lock_guard log(FLogMutex);
        if (event->Value().Id) {
            // Changes under the same lock as the log, so no reader sees an id as published without
            // its event in the log.
            FPublished = *event->Value().Id;
        }
        FLog.push_back(std::move(event));
        // Kept only while a subscriber has not taken it, and never more than kLogLimit.
        uint64_t oldest = FLogStart + FLog.size();
        // With places 12 and 15 and a log starting at 10, entries 10 and 11 go. With no
        // subscribers the whole log goes, the new event included.
        for (const auto& subscriber : FSubscribers) {
            oldest = std::min(oldest, subscriber->Place);
        }
        while (!FLog.empty() && (FLogStart < oldest || FLog.size() > kLogLimit)) {
            FLog.pop_front();
            ++FLogStart;
        }
    }
    FArrived.notify_all();
}

// Callbacks run with FMutex held: one that subscribes, publishes or drops a stream would deadlock.
void EventHub::Notify() {
    for (const auto& subscriber : FSubscribers) {
        if (subscriber->Notify) {
            subscriber->Notify();
        }
    }
}

std::unique_ptr<Subscription> EventHub::Subscribe(std::optional<uint64_t> lastEventId) {
    auto subscriber = std::make_shared<Subscriber>();
    const std::lock_guard lock(FMutex);
    {
        const std::lock_guard log(FLogMutex);
        subscriber->Place = FLogStart + FLog.size();
        subscriber->ReplayTo = FPublished;
        // Without an id the range is empty and only new events follow. An id beyond FPublished is
        // capped, or a later catch-up would start too far on and skip events.
        subscriber->ReplayFrom = lastEventId ? std::min(*lastEventId, FPublished) : FPublished;
        subscriber->LastJournaled = subscriber->ReplayFrom;
    }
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
