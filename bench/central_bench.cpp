// Forwarding to the back office: a real PostgreSQL server (durable: fsync on) and real
// SQLite journals whose outboxes are filled before the clock starts.
//  - one station: sales per second through one sender, at several batch sizes;
//  - ten stations into one server at once: sales per second of all of them;
//  - a backlog of 100,000 sales (a long outage): the time it takes to drain.
// Each beside the real rate of the largest station the driver serves, 32 lines of 32
// dispensers with a sale a minute each.
//
//   trivex_bench_central [--sales N] [--backlog N] [--repetitions N]
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/report.h"
#include "central/forwarder.h"
#include "outbox_writer.h"
#include "pg_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trivex::bench::Emit;
using trivex::bench::Fixed;
using trivex::bench::Row;
using trivex::bench::Verdict;
using trivex::central::Forwarder;
using trivex::central::ForwarderOptions;
using trivex::central::testing::OutboxWriter;
using trivex::central::testing::PgServer;

// A sale a minute per dispenser, 32 lines of 32 dispensers.
constexpr double kDispensers = 32.0 * 32.0;
// 1024 sales a minute come to about 17.07 a second. Throughput multiplies this by its number of
// stations, and main divides the backlog by it.
constexpr double kStationRate = kDispensers / 60.0;  // sales per second
// Bounds each WaitDelivered call on its own. Drain makes those calls one after another, so a run
// with ten stations may wait longer than this in total.
constexpr auto kBound = 3600s;

int64_t gSales = 20'000;
int64_t gBacklog = 100'000;
int gRepetitions = 3;

// The sender sits behind a pointer so that a Station can be moved into the vector, and moved again
// when the vector grows, while the Forwarder stays at one address.
struct Station {
    std::filesystem::path Journal;
    std::unique_ptr<Forwarder> Sender;
};

ForwarderOptions Options(const PgServer& server, const std::filesystem::path& journal,
                         const std::string& station, std::size_t batch) {
    ForwarderOptions options;
    options.Config.File = server.Scratch() / "bench.toml";
    options.Config.Conninfo = server.Conninfo();
    options.Config.StationId = station;
    options.Config.PasswordFile = server.PasswordFile();
    options.Config.BatchSize = batch;
    options.Config.Poll = 10ms;
    options.Config.RetryMax = 1s;
    options.Journal = journal;
    // Problems and ordinary messages are printed alike on stderr, as the flag that tells them
    // apart is ignored.
    options.Log = [](bool /*problem*/, const std::string& line) { std::cerr << line << '\n'; };
    return options;
}

// Seconds for `stations` senders to move `sales` queued sales each; negative on failure.
double Drain(const PgServer& server, int stations, int64_t sales, std::size_t batch,
             const std::string& tag) {
    std::vector<Station> list;
    for (int i = 0; i < stations; ++i) {
        Station station;
        // The tag and index name both the journal and the station id, so repetition 0 of "one"
        // uses "one0-0". Every run shares one scratch folder and one server, so a tag used twice
        // would meet the journal and station of the earlier run.
        station.Journal = server.Scratch() / (tag + "-" + std::to_string(i) + ".db");
        OutboxWriter writer(station.Journal);
        writer.QueueMany(1, sales);
        station.Sender = std::make_unique<Forwarder>(
            Options(server, station.Journal, tag + "-" + std::to_string(i), batch));
        list.push_back(std::move(station));
    }
    // The clock is read before the first Start, so the cost of starting the senders counts as part
    // of the drain.
    const auto start = Clock::now();
    for (Station& station : list) {
        station.Sender->Start();
    }
    // Waiting in list order still measures the slowest station: one that finished earlier has
    // nothing left to wait for, and the loop ends only when all have delivered.
    for (Station& station : list) {
        if (!station.Sender->WaitDelivered(static_cast<uint64_t>(sales), kBound)) {
            return -1;
        }
    }
    // Taken before the checks below, so that reading the lag and stopping the senders is not
    // timed.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (Station& station : list) {
        const auto lag = station.Sender->Lag();
        station.Sender->Stop();
        // A lag that cannot be read counts as a failure, just like waiting sales. The forwarded
        // count must match exactly, so too many fails the run as well as too few.
        if (!lag || lag->Waiting != 0 ||
            station.Sender->Figures().Forwarded != static_cast<uint64_t>(sales)) {
            return -1;
        }
    }
    return seconds;
}

void Throughput(const PgServer& server, const std::string& figure, int stations, int64_t sales,
                std::size_t batch, const std::string& tag, bool withTarget) {
    std::vector<double> rates;
    // The repetition number becomes part of the tag, which gives each run fresh journals. One
    // failed run gives up the whole figure with a Missed row instead of a median over the runs
    // that worked.
    for (int repetition = 0; repetition < gRepetitions; ++repetition) {
        const double seconds =
            Drain(server, stations, sales, batch, tag + std::to_string(repetition));
        if (seconds < 0) {
            Emit(Row{figure, "failed: a sender did not deliver every sale", "-", "-", "-", "-",
                     Verdict::Missed});
            return;
        }
        // The rate covers all stations together: ten stations with 10,000 sales each in 20 s make
        // 5,000 sales/s. Their reference is 170.7, so the ratio is 29.3.
        rates.push_back(static_cast<double>(sales) * stations / seconds);
    }
    const auto summary = trivex::bench::Summarise(rates);
    const double reference = kStationRate * stations;
    const double ratio = summary.Median / reference;
    Emit(Row{figure, Fixed(summary.Median, 0) + " sales/s",
             Fixed(summary.Min, 0) + ".." + Fixed(summary.Max, 0),
             Fixed(reference, 1) + " sales/s (" + std::to_string(stations) +
                 " x 1024 dispensers x 1/min)",
             Fixed(ratio, 1), withTarget ? ">= 1" : "-",
             withTarget ? (ratio >= 1 ? Verdict::Ok : Verdict::Missed) : Verdict::Info});
}

bool ParseCount(std::string_view text, int64_t& out) {
    // The whole text must be used up: "12x" stops at the x and is refused. Zero, negative numbers
    // and values too large for int64_t are refused too.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        int64_t value = 0;
        // The value is checked before the option's name is looked at, so an unknown option with a
        // bad value gets this message and not the usage line.
        if (!ParseCount(argv[i + 1], value)) {
            std::cerr << argv[0] << ": " << argv[i] << " needs a positive whole number\n";
            return 2;
        }
        if (option == "--sales") {
            gSales = value;
        } else if (option == "--backlog") {
            gBacklog = value;
        } else if (option == "--repetitions") {
            gRepetitions = static_cast<int>(value);
        } else {
            std::cerr << "usage: " << argv[0] << " [--sales N] [--backlog N] [--repetitions N]\n";
            return 2;
        }
    }
    try {
        // Built inside the try so that an exception from starting the server ends in exit code 3.
        // All figures below share this one server.
        const PgServer server(/*durable=*/true);
        std::cerr << "PostgreSQL up; one station, " << gSales << " sales per run\n";
        Throughput(server, "central: one station, batches of 500", 1, gSales, 500, "one", true);
        // Smaller batches get fewer sales to keep the runs short. With the default 20,000, full
        // batches number 40 at 500, 100 at 50 and 1,000 at one sale each. Without a target the
        // ratio is only informative.
        Throughput(server, "central: one station, batches of 50", 1, gSales / 4, 50, "fifty",
                   false);
        Throughput(server, "central: one station, one sale per transaction", 1, gSales / 20, 1,
                   "single", false);
        std::cerr << "ten stations at once\n";
        // Each station queues half of gSales, so by default the server takes in 10 x 10,000 =
        // 100,000 sales per run.
        Throughput(server, "central: ten stations into one server, batches of 500", 10, gSales / 2,
                   500, "ten", true);

        std::cerr << "backlog of " << gBacklog << " sales\n";
        const double seconds = Drain(server, 1, gBacklog, 500, "backlog");
        // For the default backlog this is 100,000 / 17.07, about 5,859 s. Here a lower ratio is
        // better, the reverse of Throughput: the drain must take no longer than the sales took to
        // arise.
        const double builtUp = static_cast<double>(gBacklog) / kStationRate;
        if (seconds < 0) {
            Emit(Row{"central: backlog drain", "failed: not every sale delivered", "-", "-", "-",
                     "-", Verdict::Missed});
        } else {
            Emit(Row{"central: time to drain a backlog of " + std::to_string(gBacklog) + " sales",
                     Fixed(seconds, 1) + " s", "-",
                     Fixed(builtUp, 0) + " s it took 1024 dispensers to make it",
                     Fixed(seconds / builtUp, 4), "<= 1",
                     seconds <= builtUp ? Verdict::Ok : Verdict::Missed});
        }
    } catch (const std::exception& error) {
        std::cerr << argv[0] << ": " << error.what() << '\n';
        return 3;
    }
    // Exit codes: 0 when no row was missed, 1 when one was, 2 for bad arguments and 3 for an
    // exception.
    return trivex::bench::AnyMissed() ? 1 : 0;
}
