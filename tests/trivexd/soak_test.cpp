// The station soak: trivexd --simulate on eight lines whose simulated dispensers make the
// faults of a real line (spoiled answers, lost one-shot reports, late and repeated answers,
// noise, answers from another address, outages, a dispenser reset between the preset and the
// start), whole sales driven through the API by one customer per line, each sale's figures
// compared with what its dispenser delivered.
//
//   SOAK_SECONDS=N     run at least this long (default 0: only the exchange goal)
//   SOAK_EXCHANGES=N   at least this many exchanges over all lines (default 2000)
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "tests/support/process.h"

namespace trivex::station::testing {
namespace {

using trivex::testing::Child;

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kLines = 8;
constexpr int kAddresses = 2;
// Must agree with the [prices] that SetUp writes: 56.90 there is 5690 here. Nozzle n is looked up
// at index n - 1.
constexpr std::array<int64_t, 2> kPrices{5690, 5250};  // grades 1 and 2, hundredths
constexpr auto kWaitBound = std::chrono::seconds(120);

int64_t Cents(const json& figure) { return std::llround(figure.get<double>() * 100.0); }

// Both arguments are in hundredths, so the product is in ten-thousandths; adding 50 before the
// division rounds half up. 1.87 l at 52.50 is 5250 * 187 = 981750, which gives 9818, or 98.18.
int64_t Money(int64_t price, int64_t volume) { return (price * volume + 50) / 100; }

// Unset and empty both mean the fallback; text that does not start with a number reads as 0.
long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// What a simulated dispenser says of itself.
struct Delivered {
    int64_t Volume = -1;  // hundredths; -1: no delivery yet
    int64_t Money = -1;
    std::array<int64_t, 4> Counters{};
};

// Needs exactly two decimals, since the digits after the point are added as they stand: "4.46"
// gives 446.
int64_t ParseCents(const std::string& text) {
    const auto dot = text.find('.');
    return std::stoll(text.substr(0, dot)) * 100 + std::stoll(text.substr(dot + 1));
}

// The service's standard input and output: the simulator console, one command at a time.
class Console {
public:
    // Keeps only a reference, so the service must outlive the console; TearDown drops the console
    // first.
    explicit Console(Child& service) : FService(service) {}

    // The lock covers both the sending and the reading, so that one customer cannot take the reply
    // to another's command. The empty pattern accepts whatever line comes next, which means that
    // each command must have its single reply read before the next one is sent. The text returned
    // on a timeout contains none of the phrases the callers look for, so their checks fail on it.
    std::string Command(const std::string& line) {
        const std::lock_guard lock(FMutex);
        (void)FService.Errors();  // drained, so that the service never blocks on its log
        FService.Send(line);
        const auto reply = FService.WaitForLine("", std::chrono::seconds(60));
        return reply ? *reply : "(no reply)";
    }

    // The status lines name the dispenser but not the channel, so the lock must be held until all
    // of them are read; two lines asked at once could not be told apart. Reading one line per
    // address also leaves nothing behind for the next Command. After a timeout the map lacks some
    // addresses, and a caller's lookup then gives the defaults of Delivered.
    std::map<int, Delivered> Status(int channel) {
        const std::lock_guard lock(FMutex);
        (void)FService.Errors();
        FService.Send(std::to_string(channel) + " status");
        std::map<int, Delivered> result;
        const std::regex delivery("delivery on nozzle [0-9]+: ([0-9.]+) l, money ([0-9.]+)");
        const std::regex counters("counters ([0-9.]+) ([0-9.]+) ([0-9.]+) ([0-9.]+)");
        for (int address = 1; address <= kAddresses; ++address) {
            const auto line = FService.WaitForLine("dispenser " + std::to_string(address) + ": ",
                                                   std::chrono::seconds(60));
            if (!line) {
                ADD_FAILURE() << "no simulator status of line " << channel;
                return result;
            }
            Delivered& d = result[address];
            std::smatch match;
            if (std::regex_search(*line, match, delivery)) {
                d.Volume = ParseCents(match[1]);
                d.Money = ParseCents(match[2]);
            }
            if (std::regex_search(*line, match, counters)) {
                for (std::size_t i = 0; i < 4; ++i) {
                    d.Counters[i] = ParseCents(match[i + 1]);
                }
            }
        }
        return result;
    }

private:
    Child& FService;
    std::mutex FMutex;
};

// Shared by all the customer threads. The counters are atomic and need no lock; Sales must be
// changed under Mutex.
struct Tally {
    std::atomic<int> Authorised{0};
    std::atomic<int> Closed{0};
    std::atomic<int> Wrong{0};
    std::atomic<int> Stopped{0};
    std::atomic<int> Outages{0};
    std::atomic<int> Retried{0};
    std::atomic<int> Unnamed{0};  // nozzle identifications lost, lifted again
    std::atomic<int> Resets{0};   // dispensers reset right after the preset
    std::atomic<int> Overran{0};  // deliveries past their preset, stopped by the service
    std::mutex Mutex;
    std::map<int64_t, std::string> Sales;  // id -> idempotency key, as authorised
};

class StationSoak : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream config(Dir.Path() / "station.toml");
        config << "[prices]\n1 = 56.90\n2 = 52.50\n"
               << "[poll]\nline_retry_ms = 50\noffline_retry_ms = 200\n";
        for (int channel = 1; channel <= kLines; ++channel) {
            config << "[[line]]\nchannel = " << channel
                   << "\ndevice = \"simulated\"\nresponse_timeout_ms = 150\n";
            for (int address = 1; address <= kAddresses; ++address) {
                config << "[[line.dispenser]]\naddress = " << address
                       << "\nnozzles = [\"A-98\", \"A-95\"]\n";
            }
        }
        // Closed explicitly so that the whole configuration is on disk before the service starts
        // and reads it.
        config.close();
        Service = std::make_unique<Child>(
            TRIVEXD_PROGRAM, std::vector<std::string>{
                                 "--simulate", "--config", (Dir.Path() / "station.toml"),
                                 "--listen", "127.0.0.1:0", "--database", Dir.Path() / "j.db",
                                 "--token-file", Dir.Path() / "token", "--library", TRIVEX_LIBRARY,
                                 "--sim-time-scale", "5", "--sim-lose-spoiled-reports"});
        // The port was left to the system (0 above), so it is taken from this line. The token file
        // is read only afterwards.
        const auto ready = Service->WaitForLine("trivexd: serving http://127.0.0.1:");
        ASSERT_TRUE(ready.has_value()) << "trivexd did not serve: " << Service->Errors();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(*ready, match, std::regex(R"(127\.0\.0\.1:([0-9]+)/)")));
        Port = std::stoi(match[1]);
        std::ifstream(Dir.Path() / "token") >> Token;
        ASSERT_GE(Token.size(), 16U);
        // Made after the ready line has been consumed, so that the first Command does not take it
        // for its reply.
        Terminal = std::make_unique<Console>(*Service);
    }

    void TearDown() override {
        Terminal.reset();
        if (Service) {
            Service->Signal(SIGTERM);
            Service->Wait();
        }
    }

    // Every customer thread has a client of its own, so a slow answer on one line does not hold up
    // requests for the others.
    [[nodiscard]] std::unique_ptr<httplib::Client> NewClient() const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", Port);
        client->set_read_timeout(60, 0);
        client->set_default_headers({{"Authorization", "Bearer " + Token}});
        return client;
    }

    void Sale(httplib::Client& client, int channel, int address, int k);
    static int64_t Exchanges(httplib::Client& client);

    TempDir Dir;
    std::unique_ptr<Child> Service;
    std::unique_ptr<Console> Terminal;
    std::string Token;
    int Port = 0;
    Tally Counts;
};

// Looks at a route until the predicate holds; false (and a failure) after the bound.
bool WaitFor(httplib::Client& client, const std::string& path,
             const std::function<bool(const json&)>& wanted, json* last = nullptr) {
    const auto deadline = Clock::now() + kWaitBound;
    json seen;
    while (Clock::now() < deadline) {
        auto result = client.Get(path);
        // Any other answer, or none, counts as not there yet and is asked for again. Only a parsed
        // 200 body is kept for the failure message, so that message shows null when there never
        // was one.
        if (result && result->status == 200) {
            seen = json::parse(result->body);
            if (wanted(seen)) {
                if (last != nullptr) {
                    *last = seen;
                }
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // between two looks
    }
    ADD_FAILURE() << path << " never reached the wanted state; last: " << seen.dump();
    return false;
}

// A POST retried while the line is down or the connection failed; the final answer.
httplib::Result PostUntilAnswered(httplib::Client& client, const std::string& path,
                                  const httplib::Headers& headers, const std::string& body) {
    const auto deadline = Clock::now() + kWaitBound;
    while (true) {
        auto result = client.Post(path, headers, body, "application/json");
        // After the deadline the last result is returned as it is, even a 503 or a failed
        // connection, and the caller has to check it. A request whose connection broke may already
        // have been carried out, so a repeat must be harmless: authorise sends the same
        // idempotency key each time.
        if ((result && result->status != 503) || Clock::now() > deadline) {
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // before the retry
    }
}

// Adds up the exchange counts of all lines. A failed request gives 0, which a customer takes for a
// goal not yet reached and simply goes on.
int64_t StationSoak::Exchanges(httplib::Client& client) {
    auto result = client.Get("/api/v1/lines");
    if (!result || result->status != 200) {
        return 0;
    }
    const json lines = json::parse(result->body);
    int64_t total = 0;
    for (const auto& line : lines["lines"]) {
        total += line["health"]["exchanges"].get<int64_t>();
    }
    return total;
}

// Drives one whole sale: lift, authorise, perhaps an outage or a stop, wait for the end, hang up,
// close, compare. The number k alone decides the variant, so a failing sale can be read from its
// key. The moduli differ so that the variants also meet: k = 11 gives nozzle 2, a money preset, a
// stop, an outage and a reset in the same sale.
void StationSoak::Sale(httplib::Client& client, int channel, int address, int k) {
    // The caller picks the address from k % 2, so k is halved first; otherwise each address would
    // be tied to one nozzle. k = 0 to 3 gives nozzles 1, 1, 2, 2 on addresses 1, 2, 1, 2.
    const int nozzle = 1 + (k / 2) % 2;
    const bool money = k % 3 == 2;
    const bool stop = k % 4 == 3;
    const bool outage = k % 5 == 1;
    const bool reset = k % 7 == 4;  // the dispenser loses the preset before the start
    // Money presets run from 50.00 to 129.02 and volume presets from 1.50 l to 4.46 l. For k = 11
    // the preset is 5000 + 1317 * 4 = 10268, or 102.68.
    const int64_t preset = money ? 5000 + 1317 * (k % 7) : 150 + 37 * (k % 9);  // hundredths
    const std::string where = std::to_string(channel) + "/" + std::to_string(address);
    const std::string dispenser = "/api/v1/dispensers/" + where;
    const std::string key =
        "soak-" + std::to_string(channel) + "-" + std::to_string(address) + "-" + std::to_string(k);
    SCOPED_TRACE("sale " + key);

    // The counter has to be read before the nozzle is lifted: it is the base against which the
    // delivery is measured at the end.
    const int64_t before = Terminal->Status(channel)[address].Counters.at(nozzle - 1);
    // The nozzle's one-shot identification may be lost on the line: the dispenser calls with
    // its nozzle unknown, and the customer is asked to hang up and lift it again.
    const std::string lift =
        std::to_string(channel) + " lift " + std::to_string(address) + " " + std::to_string(nozzle);
    const std::string hangup = std::to_string(channel) + " hangup " + std::to_string(address);
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 20) << "the nozzle was never identified";
        const std::string lifted = Terminal->Command(lift);
        ASSERT_NE(lifted.find("lifted"), std::string::npos) << lifted;
        json calling;
        ASSERT_TRUE(WaitFor(
            client, dispenser, [](const json& d) { return d["state"] == "calling"; }, &calling));
        if (calling["nozzle"] == nozzle) {
            break;
        }
        // Only an unknown nozzle may be tried again; a wrong number is a failure.
        ASSERT_TRUE(calling["nozzle"].is_null()) << calling.dump();
        Counts.Unnamed++;
        const std::string hung = Terminal->Command(hangup);
        ASSERT_NE(hung.find("hung up"), std::string::npos) << hung;
        // Waits until the service has seen the nozzle hung up. Otherwise the next round could take
        // the old calling state for the answer to the new lift.
        ASSERT_TRUE(WaitFor(client, dispenser, [](const json& d) { return d["state"] == "idle"; }));
    }

    // The fault is armed before the authorise request, because it has to be in place when the
    // preset reaches the dispenser.
    if (reset) {
        const std::string armed = Terminal->Command(std::to_string(channel) + " preset " +
                                                    std::to_string(address) + " reset");
        ASSERT_NE(armed.find("preset fault set"), std::string::npos) << armed;
        Counts.Resets++;
    }
    // The amount goes under "money" or "volume", as a decimal and not in hundredths: {"nozzle": 2,
    // "money": 102.68} for k = 11.
    const std::string body =
        json{{"nozzle", nozzle}, {money ? "money" : "volume", static_cast<double>(preset) / 100.0}}
            .dump();
    const httplib::Headers keyed{{"Idempotency-Key", key}};
    auto made = PostUntilAnswered(client, dispenser + "/authorise", keyed, body);
    ASSERT_TRUE(made) << httplib::to_string(made.error());
    // 201 is a new sale. 200 is accepted too, because PostUntilAnswered may have repeated a
    // request that had already made the sale.
    ASSERT_TRUE(made->status == 201 || made->status == 200) << made->body;
    const int64_t id = json::parse(made->body)["id"].get<int64_t>();
    Counts.Authorised++;
    {
        const std::lock_guard lock(Counts.Mutex);
        // An id already present means that two authorisations were given the same sale.
        EXPECT_TRUE(Counts.Sales.emplace(id, key).second) << "sale " << id << " given twice";
    }
    // The same key must lead back to the sale already made: status 200 and the same id, not a
    // second sale.
    if (k % 4 == 1) {  // the point of sale did not hear the answer and asks again
        auto again = PostUntilAnswered(client, dispenser + "/authorise", keyed, body);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200) << again->body;
        EXPECT_EQ(json::parse(again->body)["id"], id) << again->body;
        Counts.Retried++;
    }
    if (outage) {
        EXPECT_NE(Terminal->Command(std::to_string(channel) + " disconnect").find("line down"),
                  std::string::npos);
        // The line is restored only once the service reports it down; a quicker reconnect could
        // pass unnoticed and the sale would meet no outage.
        WaitFor(client, "/api/v1/lines", [channel](const json& lines) {
            for (const auto& line : lines["lines"]) {
                if (line["channel"] == channel) {
                    return line["up"] == false;
                }
            }
            return false;
        });
        EXPECT_NE(Terminal->Command(std::to_string(channel) + " reconnect").find("line up"),
                  std::string::npos);
        Counts.Outages++;
    }
    if (stop) {
        // Waits for 0.3 l so that the stop falls within a delivery. The finished state ends the
        // wait as well, since the figure may never get there.
        WaitFor(client, dispenser, [](const json& d) {
            return d["state"] == "finished" ||
                   (d["litres"].is_number() && d["litres"].get<double>() >= 0.3);
        });
        auto stopped = PostUntilAnswered(client, dispenser + "/stop", {}, "");
        ASSERT_TRUE(stopped);
        // 409 is accepted because the delivery can end by itself before the stop arrives.
        EXPECT_TRUE(stopped->status == 200 || stopped->status == 409) << stopped->body;
        Counts.Stopped++;
    }
    const std::string salePath = "/api/v1/sales/" + std::to_string(id);
    ASSERT_TRUE(WaitFor(client, salePath, [](const json& s) { return s["status"] == "finished"; }));
    // Read while the nozzle is still lifted and the sale not yet closed, so that the figures
    // belong to this delivery.
    const Delivered delivered = Terminal->Status(channel)[address];
    const std::string hung = Terminal->Command(hangup);
    EXPECT_NE(hung.find("hung up"), std::string::npos) << hung;

    auto closed = PostUntilAnswered(client, dispenser + "/close", {}, "");
    ASSERT_TRUE(closed) << httplib::to_string(closed.error());
    ASSERT_EQ(closed->status, 200) << closed->body;
    const json sale = json::parse(closed->body);
    EXPECT_EQ(sale["status"], "closed") << sale.dump();
    Counts.Closed++;

    // The sale against the dispenser: its delivery, its counter, its money at the price.
    const int64_t volume = std::max<int64_t>(delivered.Volume, 0);
    const int64_t counted = delivered.Counters.at(nozzle - 1) - before;
    const int64_t price = kPrices.at(nozzle - 1);
    // Three sources must agree to the hundredth: the sale in the service, the delivery the
    // dispenser reports, and the movement of its counter. The money is also worked out afresh from
    // price and volume.
    bool right = sale["volume"].is_number() && sale["money"].is_number() &&
                 Cents(sale["volume"]) == volume && Cents(sale["money"]) == Money(price, volume) &&
                 counted == volume && delivered.Money == Money(price, volume) &&
                 Cents(sale["price"]) == price;
    // The totalizers may be missing from a sale; they are compared only when both are numbers.
    if (sale["totalizer_before"].is_number() && sale["totalizer_after"].is_number()) {
        right = right && Cents(sale["totalizer_before"]) == before &&
                Cents(sale["totalizer_after"]) == before + volume;
    }
    // A reset whose report the line lost goes unseen before the start: the delivery runs
    // past the preset, and the service stops it within a few litres and flags the sale.
    const int64_t limit = money ? (preset * 100 + 49) / price : preset;  // the most it buys
    const json& flags = sale["flags"];
    const bool overran = std::find(flags.begin(), flags.end(), "overran_preset") != flags.end();
    // The flag must be there exactly when the volume is more than 0.10 l over the limit, and even
    // then the excess must stay below 10 l. With a limit of 195 the flag is required from 206 on,
    // and 1195 is already wrong.
    right = right && overran == (volume > limit + 10) && (!overran || volume < limit + 1000);
    if (overran) {
        Counts.Overran++;
    } else if (!stop && !outage) {  // ran to its end: exactly the preset, or the most it buys
        // The 0.10 l of tolerance above does not help here: a sale that was neither stopped, cut
        // by an outage nor flagged must hit the limit exactly.
        right = right && volume == limit;
    }
    if (!right) {
        Counts.Wrong++;
        ADD_FAILURE() << "wrong sale: dispenser delivered " << volume << " for " << delivered.Money
                      << ", counter moved " << counted << "; sale " << sale.dump();
    }
}

TEST_F(StationSoak, EverySaleEndsOnceWithWhatTheDispenserDelivered) {
    const int64_t goal = EnvNumber("SOAK_EXCHANGES", 2000);
    const auto minimum = std::chrono::seconds(EnvNumber("SOAK_SECONDS", 0));
    const auto started = Clock::now();
    // The faults of a real line, on every line. A late answer (1.5 s) outlasts the service's
    // answer timeout: a timeout, then a stray answer on the line.
    const std::vector<std::pair<std::string, std::string>> faults{
        {"crc", "0.02"},    {"short", "0.01"}, {"noanswer", "0.01"}, {"late", "0.005"},
        {"repeat", "0.02"}, {"noise", "0.02"}, {"address", "0.01"},  {"split", "0.01"}};
    // All the rates are set before the first customer starts, so that each sale runs with the
    // faults on. A command reads like "3 fault crc 0.02".
    for (int channel = 1; channel <= kLines; ++channel) {
        for (const auto& [kind, rate] : faults) {
            const std::string reply = Terminal->Command(
                std::to_string(channel).append(" fault ").append(kind).append(" ").append(rate));
            ASSERT_NE(reply.find("fault rate set"), std::string::npos) << reply;
        }
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> customers;
    for (int channel = 1; channel <= kLines; ++channel) {
        customers.emplace_back([this, channel, goal, minimum, started, &done] {
            auto client = NewClient();
            // A failed ASSERT inside Sale returns only from Sale, so the loop has to ask for it.
            // The failure state belongs to the whole test, which means that one fatal failure ends
            // all the customers. Both conditions are looked at between sales, so a customer
            // finishes the sale it is in when another sets done.
            for (int k = 0; !done && !HasFatalFailure(); ++k) {
                Sale(*client, channel, 1 + k % kAddresses, k);
                const int64_t exchanges = Exchanges(*client);
                // Both goals must be met: with SOAK_SECONDS=3600 the customers go on after the
                // exchange goal until the hour is over.
                if (exchanges >= goal && Clock::now() - started >= minimum) {
                    done = true;
                }
                if (channel == 1 && k % 10 == 9) {  // progress, for the long runs
                    std::cout << "station soak: " << exchanges << " exchanges, " << Counts.Closed
                              << " sales closed so far" << std::endl;
                }
            }
        });
    }
    // Once all the threads are joined, Counts.Sales can be read below without its mutex.
    for (auto& customer : customers) {
        customer.join();
    }

    // Every authorised sale is closed in the journal, once.
    auto client = NewClient();
    std::map<int64_t, json> journal;
    std::set<std::string> keys;
    int twice = 0;
    std::string after;
    // Reads the journal page by page: "next" is passed back as "after" until it is null.
    while (true) {
        auto page = client->Get("/api/v1/sales?limit=100" + after);
        ASSERT_TRUE(page && page->status == 200);
        const json body = json::parse(page->body);
        for (const auto& sale : body["sales"]) {
            // A repeated id or a repeated key counts once per entry; when the id is already known,
            // the key is not looked at.
            if (!journal.emplace(sale["id"].get<int64_t>(), sale).second ||
                !keys.insert(sale["idempotency_key"].get<std::string>()).second) {
                ++twice;
            }
        }
        if (body["next"].is_null()) {
            break;
        }
        after = "&after=" + std::to_string(body["next"].get<int64_t>());
    }
    int lost = 0;
    // Goes from the authorised sales to the journal, so a sale that is missing, still open or
    // stored under another key is counted as lost.
    for (const auto& [id, key] : Counts.Sales) {
        const auto found = journal.find(id);
        if (found == journal.end() || found->second["status"] != "closed" ||
            found->second["idempotency_key"] != key) {
            ++lost;
            ADD_FAILURE() << "sale " << id << " (" << key << ") not closed in the journal: "
                          << (found == journal.end() ? "missing" : found->second.dump());
        }
    }
    // Covers the other direction, sales in the journal that no customer was given: 120 entries for
    // 119 authorised sales add 1.
    twice += static_cast<int>(journal.size()) - static_cast<int>(Counts.Sales.size());
    const int64_t exchanges = Exchanges(*client);
    std::cout << "station soak: " << exchanges << " exchanges, " << Counts.Authorised
              << " sales authorised, " << Counts.Closed << " closed (" << Counts.Stopped
              << " stopped, " << Counts.Outages << " with an outage, " << Counts.Retried
              << " authorise retries, " << Counts.Unnamed << " nozzles lifted again, "
              << Counts.Resets << " presets lost to a reset, " << Counts.Overran
              << " deliveries past their preset stopped); wrong " << Counts.Wrong << ", lost "
              << lost << ", twice " << twice << "\n";
    EXPECT_GE(exchanges, goal);
    // Without this a run that made no sale at all would pass the checks below.
    EXPECT_GT(Counts.Authorised, 0);
    EXPECT_EQ(Counts.Wrong, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
}

}  // namespace
}  // namespace trivex::station::testing
