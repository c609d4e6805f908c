// libFuzzer target: trivexd's request handling (Api::Handle) over arbitrary requests.
//
// Input: one byte choosing the method (or the next line as the method itself), then lines:
// the target (path and query, percent-decoding left to the HTTP library, so the bytes are the
// decoded path), "Name: value" headers up to an empty line, and the body. Over a small
// station of the target's own, every answer must be a well-formed status with a JSON or
// problem body, never a 5xx but the 503 the station raises, and a refused request must not
// have reached the station.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "trivexd/http/api.h"
#include "trivexd/station.h"

namespace {

using trivex::station::Authorised;
using trivex::station::AuthoriseRequest;
using trivex::station::ErrorKind;
using trivex::station::Event;
using trivex::station::Problem;
using trivex::station::Subscription;

// Turns one input into one HTTP request, passes it to an Api built over an in-memory station, and
// checks the response against rules that hold for any request. The station works at both ends: its
// answers and thrown Problems decide what the handler has to report, and its own checks catch
// arguments that should have been refused earlier. Changes links the two, raised inside the
// station and read after Handle returns. Station and Api are built anew for each input, so no
// count carries over.
constexpr const char* kToken = "fuzz-token-0123456789";

class NoEvents : public Subscription {
public:
    // Returns at once whatever the wait, so reading a subscription cannot hold up a run.
    std::optional<Event> Next(std::chrono::milliseconds /*wait*/) override { return std::nullopt; }
};

// Line 1 answers, line 2 is down, address 9 does not exist; counts what would reach a
// dispenser.
class FuzzStation : public trivex::station::Station {
public:
    // Raised only after a method's refusals have passed, so a call that throws leaves it as it
    // was.
    int Changes = 0;

    [[nodiscard]] nlohmann::json Dispensers() const override {
        return {{"dispensers", nlohmann::json::array()}};
    }
    [[nodiscard]] nlohmann::json Dispenser(int line, int address) const override {
        Check(line, address);
        return {{"line", line}, {"address", address}, {"state", "idle"}};
    }
    Authorised Authorise(int line, int address, const AuthoriseRequest& request) override {
        Check(line, address);
        // Runs after Check, so address 9 with nozzle 0 is reported as NotFound, not as BadField.
        if (request.Nozzle < 1 || request.Nozzle > 5) {
            throw Problem(ErrorKind::BadField, "Invalid request", "nozzle out of range", "nozzle",
                          "1 to 5");
        }
        ++Changes;
        // The flag follows the parity of the key's length, so the input can reach both values and
        // equal requests get equal answers: an empty key gives true, a key of 3 characters false.
        return {{{"id", 1}, {"idempotency_key", request.IdempotencyKey}},
                request.IdempotencyKey.size() % 2 == 0};
    }
    nlohmann::json Stop(int line, int address) override {
        Check(line, address);
        ++Changes;
        return {{"line", line}};
    }
    nlohmann::json Close(int line, int address) override {
        Check(line, address);
        throw Problem(ErrorKind::WrongState, "Nothing to close", "the dispenser is idle");
    }
    [[nodiscard]] nlohmann::json Prices() const override {
        return {{"prices", nlohmann::json::array()}};
    }
    nlohmann::json SetPrice(int grade, double price) override {
        if (grade > 3) {
            throw Problem(ErrorKind::NotFound, "No such grade", "grade not sold here");
        }
        ++Changes;
        return {{"grade", grade}, {"price", price}};
    }
    [[nodiscard]] nlohmann::json Sales(std::optional<uint64_t> after,
                                       std::size_t limit) const override {
        // Bounding the client's limit is the handler's job; 0 or more than a full page must not
        // get this far.
        FUZZ_CHECK(limit >= 1 && limit <= trivex::station::http::kMaxSalesPage);
        return {{"sales", nlohmann::json::array()},
                {"next", after ? nlohmann::json(*after) : nullptr}};
    }
    [[nodiscard]] nlohmann::json Sale(uint64_t id) const override {
        // Id 0 has to be refused before the station is asked; any other id is simply not found.
        FUZZ_CHECK(id >= 1);
        throw Problem(ErrorKind::NotFound, "No such sale", "no sale with that id");
    }
    [[nodiscard]] nlohmann::json Totalizers() const override {
        return {{"totalizers", nlohmann::json::array()}};
    }
    [[nodiscard]] nlohmann::json Lines() const override {
        return {{"lines", nlohmann::json::array()}};
    }
    std::unique_ptr<Subscription> Subscribe(std::optional<uint64_t> /*last*/) override {
        return std::make_unique<NoEvents>();
    }
    [[nodiscard]] std::string Metrics() const override { return "trivexd_up 1\n"; }
    [[nodiscard]] nlohmann::json Health() const override { return {{"status", "ok"}}; }

private:
    static void Check(int line, int address) {
        FUZZ_CHECK(line >= 1 && line <= 32 && address >= 1 && address <= 32);
        if (address == 9) {
            throw Problem(ErrorKind::NotFound, "No such dispenser", "not configured");
        }
        if (line == 2) {
            throw Problem(ErrorKind::Unavailable, "Line down", "line 2 is down");
        }
    }
};

// Cuts the first line off rest and returns it without its newline; the view points into the same
// bytes. With no newline left it takes everything and empties rest, so a blank line and exhausted
// input both return an empty view.
std::string_view NextLine(std::string_view& rest) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    namespace http = trivex::station::http;
    // The first byte is read below, and size - 1 would wrap around for an empty input.
    if (size < 1) {
        return 0;
    }
    static constexpr std::string_view kMethods[] = {"GET",  "POST",  "PUT",    "DELETE",
                                                    "HEAD", "PATCH", "OPTIONS"};
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    http::Request request;
    // Remainders 0 to 6 pick from the table and 7 takes the method from the input: byte 9 gives
    // POST, byte 15 reads a line, and the target is then the line after it.
    const std::size_t pick = data[0] % 8;
    request.Method = pick < 7 ? std::string(kMethods[pick]) : std::string(NextLine(rest));
    const std::string_view target = NextLine(rest);
    const std::size_t question = target.find('?');
    request.Path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const std::size_t eq = pair.find('=');
            // Order and duplicates are kept, and only the first '=' splits: "a=1&a&&b=x=y" gives
            // (a, 1), (a, empty), (empty, empty) and (b, x=y).
            request.Query.emplace_back(
                std::string(pair.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
    }
    while (!rest.empty()) {
        const std::string_view line = NextLine(rest);
        // The empty line is already consumed here, so rest is exactly the body, newlines included.
        // Without one, the headers use up the input and the body is empty.
        if (line.empty()) {
            break;
        }
        const std::size_t colon = line.find(':');
        // A line without a colon becomes a header whose name is the whole line and whose value is
        // empty.
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        request.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    request.Body = std::string(rest);

    FuzzStation station;
    http::ServerOptions options;
    options.Token = kToken;
    options.BodyLimit = 4096;
    http::Api api(station, options);
    // Nothing here catches exceptions, so a Problem that escaped Handle would end the run.
    const http::Response response = api.Handle(request);

    FUZZ_CHECK(response.Status >= 200 && response.Status <= 599);
    FUZZ_CHECK(response.Status < 500 || response.Status == 503);
    const auto type = http::FindHeader(response.Headers, "Content-Type");
    FUZZ_CHECK(type.has_value());
    // An absent header compares unequal to the text, so this also checks that it is present.
    FUZZ_CHECK(http::FindHeader(response.Headers, "X-Content-Type-Options") == "nosniff");
    if (*type == "application/json" || *type == "application/problem+json") {
        // The last argument turns parse exceptions off; malformed text gives a discarded value,
        // tested next.
        const auto body = nlohmann::json::parse(response.Content(), nullptr, false);
        FUZZ_CHECK(!body.is_discarded());
        FUZZ_CHECK(body.is_object());
        if (*type == "application/problem+json") {
            FUZZ_CHECK(response.Status >= 400);
            // A missing status reads as 0, which cannot match a response of 400 or more.
            FUZZ_CHECK(body.value("status", 0) == response.Status);
            FUZZ_CHECK(body.contains("title") && body["title"].is_string());
            FUZZ_CHECK(body.contains("detail") && body["detail"].is_string());
        }
    }
    if (response.Status >= 400) {
        // Refused: nothing reached a dispenser (the station's own refusals change nothing).
        FUZZ_CHECK(station.Changes == 0);
        FUZZ_CHECK(response.Events == nullptr);
    }
    if (response.Status == 401) {
        FUZZ_CHECK(http::FindHeader(response.Headers, "WWW-Authenticate").has_value());
        // A 401 is allowed only on paths that need the token; the check further down covers the
        // other direction.
        FUZZ_CHECK(http::NeedsToken(request.Path));
    }
    if (response.Status == 405) {
        FUZZ_CHECK(http::FindHeader(response.Headers, "Allow").has_value());
    }
    // Nothing protected answers without the token.
    if (response.Status < 400 && http::NeedsToken(request.Path)) {
        const auto authorization = http::FindHeader(request.Headers, "Authorization");
        FUZZ_CHECK(authorization.has_value());
        // Compares what follows the first seven characters; a shorter value makes substr throw,
        // which ends the run too.
        FUZZ_CHECK(authorization->substr(7) == kToken);
    }
    if (station.Changes > 0) {
        // The converse of the refusal check: a change must be reported as 200 or 201, so even a
        // redirect fails here.
        FUZZ_CHECK(response.Status == 200 || response.Status == 201);
    }
    return 0;
}
