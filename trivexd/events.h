// The event stream: journaled events go out in the order the journal committed them (the
// journal hands them over as it commits: Journal::OnCommit), never waiting for an id;
// progress events go out at once. A subscriber first replays the journal, then
// follows the live stream, with nothing skipped or repeated between the two.
//
// Each event is kept once, in one log of what was published that every subscriber reads
// from its own place: publishing costs one copy of the event and a call of each
// subscriber's OnReady, however many subscribers there are. A subscriber that falls more
// than 4,096 events behind catches up from the journal (live events it missed meanwhile are
// gone).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "trivexd/journal.h"
#include "trivexd/station.h"

namespace trivex::station {

class EventHub {
public:
    // lastId: the journal's last event id at start (published by nobody in this process).
    EventHub(const Journal& journal, uint64_t lastId);

    // Events just committed, in commit order; those published already are passed over.
    void Publish(std::vector<Event> events);
    // A live-only event (no id).
    void PublishLive(const Event& event);

    std::unique_ptr<Subscription> Subscribe(std::optional<uint64_t> lastEventId);

    // Subscribers now.
    [[nodiscard]] std::size_t Subscribers() const;

    // Called with every journaled event as it goes out, in the order of their ids (the
    // service's log). Set before any event is published.
    void SetObserver(std::function<void(const Event&)> observer) {
        FObserver = std::move(observer);
    }

private:
    struct Subscriber;
    class Stream;
    friend class Stream;
    void Append(std::shared_ptr<const PublishedEvent> event);  // FMutex held
    void Notify();                                             // FMutex held
    void Drop(Subscriber* subscriber);

    const Journal& FJournal;
    // Publishing and the subscribers' list; taken before FLogMutex.
    mutable std::mutex FMutex;
    std::vector<std::shared_ptr<Subscriber>> FSubscribers;
    std::function<void(const Event&)> FObserver;
    // The log and every subscriber's place in it.
    mutable std::mutex FLogMutex;
    std::condition_variable FArrived;
    uint64_t FPublished;  // the last id that has gone out (changed under both mutexes)
    std::deque<std::shared_ptr<const PublishedEvent>> FLog;
    uint64_t FLogStart = 0;  // the place of FLog.front()
};

}  // namespace trivex::station
