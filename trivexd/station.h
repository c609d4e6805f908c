// The station as its clients see it: the seam between the engine (line workers, the
// dispenser model, the journal) and the HTTP layer. Every figure and object is JSON in the
// shapes of trivexd/API.md; the HTTP layer only parses requests, checks the token and turns
// a Problem into an RFC 9457 answer.
//
// Threads: every member may be called from any thread at any time. Calls that change a
// dispenser (Authorise, Stop, Close, SetPrice) queue to the line's worker and return once the
// journal has committed what they did (or once they are known to be pending).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace trivex::station {

// What kind of refusal an error is. The HTTP layer alone turns a kind into a status.
enum class ErrorKind : uint8_t {
    BadField,      // a field is wrong (Field names it, Accepted says what is accepted)
    BadMediaType,  // the request's body is of a type the station does not read
    NotFound,      // no such dispenser, sale or grade
    WrongState,    // the dispenser or the sale is not in a state for it (Detail says which)
    KeyReused,     // the idempotency key was given before with another request
    Unavailable,   // the line is down (Detail says since when), a command went unconfirmed,
                   // the journal cannot be written, or the service is stopping
};

// An error a client can act on.
class Problem : public std::runtime_error {
public:
    Problem(ErrorKind kind, std::string title, std::string detail, std::string field = {},
            std::string accepted = {})
        : std::runtime_error(detail),
          Kind(kind),
          Title(std::move(title)),
          Detail(std::move(detail)),
          Field(std::move(field)),
          Accepted(std::move(accepted)) {}

    ErrorKind Kind;
    std::string Title;     // short, the same for every problem of its kind
    std::string Detail;    // this occurrence, in words a cashier or integrator can act on
    std::string Field;     // BadField only: the bad field, e.g. "volume"
    std::string Accepted;  // BadField only: e.g. "0.00 to 999.99 litres"
};

// One event for the event stream. Journaled events carry an id of their own, given in the
// order the events go out and only below a bound the journal keeps durably ahead of it, so
// that no id is given twice across crashes (see "Event ids" in journal.h); they can be
// replayed after a reconnect. Progress events, and events the journal could give no id,
// carry none.
struct Event {
    std::optional<uint64_t> Id;
    std::string Type;  // "dispenser", "progress", "sale", "line", "price"
    nlohmann::json Data;
};

// An event as it is published: one object shared by every subscriber and never changed, so
// that a thousand streams cost one copy of it, and the text a stream sends for it is made
// once, by the first stream that sends it.
class PublishedEvent {
public:
    explicit PublishedEvent(Event event) : FEvent(std::move(event)) {}

    [[nodiscard]] const Event& Value() const noexcept { return FEvent; }
    // make(event), made on the first call (if it throws, the next call tries again) and the
    // same text for every later call, whatever function that call gives.
    [[nodiscard]] const std::string& Text(std::string (*make)(const Event&)) const {
        std::call_once(FMade, [&] { FText = make(FEvent); });
        return FText;
    }

private:
    Event FEvent;
    mutable std::once_flag FMade;
    mutable std::string FText;
};

class Subscription {
public:
    Subscription() = default;
    virtual ~Subscription() = default;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription(Subscription&&) = delete;
    Subscription& operator=(Subscription&&) = delete;

    // The next event, waiting at most `wait`; empty when none came in that time (the caller
    // sends a keep-alive and asks again). First every journaled event after the id given to
    // Subscribe, in order, then live events; nothing is skipped between the two.
    virtual std::optional<Event> Next(std::chrono::milliseconds wait) = 0;
    // The same as one shared object (null when none came): the hub hands every subscriber
    // the one it published. By default a copy of Next's.
    virtual std::shared_ptr<const PublishedEvent> NextPublished(std::chrono::milliseconds wait) {
        auto event = Next(wait);
        return event ? std::make_shared<const PublishedEvent>(std::move(*event)) : nullptr;
    }

    // Has `ready` called whenever an event may be waiting, so that a caller serving many
    // streams asks Next(0ms) then instead of holding a thread in Next. It is called once at
    // once (for what is waiting already), then from the thread that publishes, under the
    // station's locks: it must only hand work on, never call Next. Set it once. False when
    // this subscription cannot: the caller waits in Next instead.
    virtual bool OnReady(const std::function<void()>& ready) {
        static_cast<void>(ready);
        return false;
    }
};

struct AuthoriseRequest {
    int Nozzle = 0;
    std::optional<double> Volume;  // exactly one of Volume and Money
    std::optional<double> Money;
    std::optional<double> Price;  // the grade's price when empty
    std::string IdempotencyKey;   // required, 1 to 200 printable characters
    std::string Fingerprint;      // of the request (its dispenser and fields); the engine sets it
};

struct Authorised {
    nlohmann::json Sale;  // the sale object
    bool Created;         // false: the key was seen before, Sale is the sale it made
};

class Station {
public:
    Station() = default;
    virtual ~Station() = default;
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;
    Station(Station&&) = delete;
    Station& operator=(Station&&) = delete;

    [[nodiscard]] virtual nlohmann::json Dispensers() const = 0;  // {"dispensers": [...]}
    // Dispensers() as JSON text. A station that keeps its objects as text serves the list
    // without building and copying a JSON tree per request.
    [[nodiscard]] virtual std::string DispensersText() const {
        return Dispensers().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // DispensersText() as one immutable text that any number of answers may send at once,
    // and the entity tag that names it (a quoted string, e.g. "\"5f1c-42\""; empty when the
    // station gives none). A station that keeps the list builds it once per change and hands
    // the same text to every request until a dispenser changes; equal tags mean equal texts
    // for the life of the station and across its restarts.
    struct SharedText {
        std::shared_ptr<const std::string> Text;
        std::string Tag;
    };
    [[nodiscard]] virtual SharedText DispensersDocument() const {
        return {std::make_shared<const std::string>(DispensersText()), {}};
    }
    [[nodiscard]] virtual nlohmann::json Dispenser(int line, int address) const = 0;

    virtual Authorised Authorise(int line, int address, const AuthoriseRequest& request) = 0;
    virtual nlohmann::json Stop(int line, int address) = 0;   // the dispenser object
    virtual nlohmann::json Close(int line, int address) = 0;  // the closed sale

    [[nodiscard]] virtual nlohmann::json Prices() const = 0;  // {"prices": [...]}
    virtual nlohmann::json SetPrice(int grade, double price) = 0;

    // {"sales": [...], "next": id or null}: sales with id > after, oldest first.
    [[nodiscard]] virtual nlohmann::json Sales(std::optional<uint64_t> after,
                                               std::size_t limit) const = 0;
    [[nodiscard]] virtual nlohmann::json Sale(uint64_t id) const = 0;
    [[nodiscard]] virtual nlohmann::json Totalizers() const = 0;  // {"totalizers": [...]}
    [[nodiscard]] virtual nlohmann::json Lines() const = 0;       // {"lines": [...]}

    virtual std::unique_ptr<Subscription> Subscribe(std::optional<uint64_t> lastEventId) = 0;

    // The engine's own figures in Prometheus text format (line health, sales, exchange
    // latency histogram, journal commits); the HTTP layer appends its own.
    [[nodiscard]] virtual std::string Metrics() const = 0;
    // {"status": "ok" | "degraded", "lines": [...], ...} for /healthz.
    [[nodiscard]] virtual nlohmann::json Health() const = 0;
};

}  // namespace trivex::station
