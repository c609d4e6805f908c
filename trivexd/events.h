// The event stream: journaled events go out in the order the journal committed them (the
// journal hands them over as it commits: Journal::OnCommit), never waiting for an id;
// progress events go out at once. A subscriber first replays the journal, then
// follows the live stream, with nothing skipped or repeated between the two.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
    void Drop(Subscriber* subscriber);

    const Journal& FJournal;
    mutable std::mutex FMutex;
    uint64_t FPublished;  // the last id that has gone out
    std::vector<std::shared_ptr<Subscriber>> FSubscribers;
    std::function<void(const Event&)> FObserver;
};

}  // namespace trivex::station
