// Figures of the sale journal over a year of sales: the bytes each sale leaves once its old
// events are pruned, and a delivery's commit and the service's start-up with a year of sales
// (365,000) beside a day's (1,000).
//
// The journals are written through the journal's own code (JournalWriter), many sales to a
// transaction, each sale as the service writes it: six dispenser states, four sale states,
// the sale's row and its outbox row. The back office's sender (central::Outbox) then takes
// the outbox, as it does at a station with [central], and the journal prunes as the service
// does, with its default retention: a year at 1,000 sales a day keeps its last 30 days of
// events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/report.h"
#include "bench/support/station_process.h"
#include "central/outbox.h"
#include "trivexd/figures.h"
#include "trivexd/journal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using trivex::bench::Emit;
using trivex::bench::Fixed;
using trivex::bench::Row;
using trivex::bench::TempDir;
using trivex::bench::Verdict;
using trivex::station::Journal;
using trivex::station::JournalWriter;
using trivex::station::SaleRecord;
using trivex::station::SaleStatus;

constexpr int kDaySales = 1'000;
constexpr int kYearSales = 365 * kDaySales;
constexpr int kKeptSales = 30 * kDaySales;  // the default retention at 1,000 sales a day
constexpr int kSalesPerTransaction = 5'000;
// The cutoff falls between two transactions.
static_assert((kYearSales - kKeptSales) % kSalesPerTransaction == 0);
constexpr double kBytesTarget = 2'000.0;
constexpr double kSameTarget = 1.25;  // "the same": within a quarter, on a loaded machine
constexpr int kCommits = 400;
constexpr int kStarts = 5;
constexpr double kTotalizerUnit = 0.01;

double Ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Sale n's volume, and the nozzle's totalizer before it (every sale is on one nozzle's count).
int64_t Litres(int n) { return 1000 + n % 1000; }
int64_t Totalizer(int n) {
    int64_t total = 1'000'000;
    for (int m = 0; m < n; ++m) {
        total += Litres(m);
    }
    return total;
}

// A dispenser's view as the service journals it (three nozzles).
nlohmann::json DispenserView(int address, const std::string& state, std::optional<uint64_t> sale,
                             std::optional<int64_t> litres) {
    using trivex::station::Hundredths;
    nlohmann::json nozzles = nlohmann::json::array();
    const std::array<const char*, 3> products{"A-98", "A-95", "DT"};
    const std::array<int64_t, 3> prices{5690, 5250, 6420};
    for (std::size_t g = 0; g < products.size(); ++g) {
        nozzles.push_back({{"nozzle", g + 1},
                           {"product", products[g]},
                           {"grade", g + 1},
                           {"price", Hundredths(prices[g])}});
    }
    const bool delivering = state == "delivering";
    return {{"line", 1},
            {"address", address},
            {"state", state},
            {"since", trivex::station::NowText()},
            {"offline_reason", nullptr},
            {"nozzle", sale ? nlohmann::json(2) : nlohmann::json(nullptr)},
            {"product", sale ? nlohmann::json("A-95") : nlohmann::json(nullptr)},
            {"preset", sale ? nlohmann::json({{"kind", "volume"}, {"value", 20.0}})
                            : nlohmann::json(nullptr)},
            {"litres", Hundredths(litres)},
            {"money", litres ? Hundredths(*litres * 5250 / 100) : nlohmann::json(nullptr)},
            {"flow_lpm", delivering ? nlohmann::json(38.5) : nlohmann::json(nullptr)},
            {"percent", litres ? nlohmann::json(static_cast<double>(*litres) / 20.0)
                               : nlohmann::json(nullptr)},
            {"sale_id", sale ? nlohmann::json(*sale) : nlohmann::json(nullptr)},
            {"price_pending", false},
            {"nozzles", nozzles}};
}

// One write of a sale's transactions, made ahead of the journal's writer.
struct Step {
    enum class Kind : uint8_t { Event, Insert, Update, Outbox } What = Kind::Event;
    const char* Type = "";
    nlohmann::json Data;
    SaleRecord Sale;
    std::string Payload;
};

// Sale n of a fresh journal (its id is n + 1), as the service writes it: six dispenser states,
// four sale states, the sale's row and its outbox row.
std::vector<Step> MakeSale(int n, int64_t totalizer) {
    using trivex::station::NowText;
    using trivex::station::SaleJson;
    std::vector<Step> steps;
    steps.reserve(15);
    const auto event = [&](const char* type, nlohmann::json data) {
        steps.push_back(Step{Step::Kind::Event, type, std::move(data), {}, {}});
    };
    const auto write = [&](Step::Kind kind, const SaleRecord& sale) {
        steps.push_back(Step{kind, "", nullptr, sale, {}});
    };
    const int address = 1 + n % 4;
    SaleRecord sale;
    sale.Id = static_cast<uint64_t>(n) + 1;
    sale.Line = 1;
    sale.Address = address;
    sale.Nozzle = 2;
    sale.Grade = 2;
    sale.Product = "A-95";
    sale.Price = 5250;
    sale.PresetValue = 2000;
    sale.AuthorisedAt = NowText();
    sale.TotalizerBefore = totalizer;
    sale.IdempotencyKey = "till-3-" + std::to_string(n) + "-3f9a2c71";
    sale.Fingerprint = "1/" + std::to_string(address) + R"(/{"nozzle":2,"volume":20.0})";
    event("dispenser", DispenserView(address, "calling", std::nullopt, std::nullopt));
    write(Step::Kind::Insert, sale);
    event("sale", SaleJson(sale, kTotalizerUnit));
    event("dispenser", DispenserView(address, "authorised", sale.Id, std::nullopt));
    sale.Status = SaleStatus::Delivering;
    sale.DeliveringAt = NowText();
    write(Step::Kind::Update, sale);
    event("sale", SaleJson(sale, kTotalizerUnit));
    event("dispenser", DispenserView(address, "delivering", sale.Id, 1));
    const int64_t litres = Litres(n);
    sale.Status = SaleStatus::Finished;
    sale.FinishedAt = NowText();
    sale.ReportedVolume = litres;
    write(Step::Kind::Update, sale);
    event("sale", SaleJson(sale, kTotalizerUnit));
    event("dispenser", DispenserView(address, "finished", sale.Id, litres));
    sale.Status = SaleStatus::Closed;
    sale.ClosedAt = NowText();
    sale.Volume = litres;
    sale.Money = trivex::station::DeliveryMoney(sale.Price, litres);
    sale.TotalizerAfter = totalizer + litres;
    sale.Source = "report";
    write(Step::Kind::Update, sale);
    auto closed = SaleJson(sale, kTotalizerUnit);
    steps.push_back(Step{Step::Kind::Outbox, "", nullptr, sale, closed.dump()});
    event("sale", std::move(closed));
    event("dispenser", DispenserView(address, "closing", std::nullopt, std::nullopt));
    event("dispenser", DispenserView(address, "idle", std::nullopt, std::nullopt));
    return steps;
}

void Apply(JournalWriter& w, std::vector<Step>& steps) {
    for (Step& step : steps) {
        switch (step.What) {
            case Step::Kind::Event:
                w.AppendEvent(step.Type, std::move(step.Data));
                break;
            case Step::Kind::Insert:
                if (w.InsertSale(step.Sale) != step.Sale.Id) {
                    throw std::runtime_error("the journal being built was not new");
                }
                break;
            case Step::Kind::Update:
                w.UpdateSale(step.Sale);
                break;
            case Step::Kind::Outbox:
                w.QueueOutbox(step.Sale.Id, step.Payload);
                break;
        }
    }
}

// The sales first..last of a fresh journal, made on several threads.
std::vector<std::vector<Step>> MakeSales(int first, int last) {
    std::vector<std::vector<Step>> sales(static_cast<std::size_t>(last - first));
    std::vector<int64_t> totalizers(sales.size());
    int64_t totalizer = Totalizer(first);
    for (std::size_t i = 0; i < sales.size(); ++i) {
        totalizers[i] = totalizer;
        totalizer += Litres(first + static_cast<int>(i));
    }
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    std::vector<std::thread> makers;
    for (std::size_t t = 0; t < threads; ++t) {
        makers.emplace_back([&, t] {
            for (std::size_t i = t; i < sales.size(); i += threads) {
                sales[i] = MakeSale(first + static_cast<int>(i), totalizers[i]);
            }
        });
    }
    for (auto& maker : makers) {
        maker.join();
    }
    return sales;
}

struct Built {
    std::chrono::system_clock::time_point Cutoff;  // the last pruned sale's last event
    double Seconds = 0;
};

// `sales` sales in a new journal; the events of all but the last `kept` fall before the
// cutoff. The next transaction's sales are made while one is written.
Built Build(const fs::path& file, int sales, int kept) {
    Built built;
    const auto started = Clock::now();
    Journal journal(file);
    const int pruned = sales - kept;
    auto next = std::async(std::launch::async, MakeSales, 0, std::min(sales, kSalesPerTransaction));
    for (int first = 0; first < sales; first += kSalesPerTransaction) {
        const int last = std::min(sales, first + kSalesPerTransaction);
        auto batch = next.get();
        if (last < sales) {
            next = std::async(std::launch::async, MakeSales, last,
                              std::min(sales, last + kSalesPerTransaction));
        }
        (void)journal.Write([&](JournalWriter& w) {
            for (auto& sale : batch) {
                Apply(w, sale);
            }
        });
        if (pruned > first && pruned <= last) {
            // A transaction boundary: the kept sales' events are written strictly after it.
            built.Cutoff = std::chrono::system_clock::now() + std::chrono::milliseconds(1);
            std::this_thread::sleep_until(built.Cutoff + std::chrono::milliseconds(2));
        }
    }
    built.Seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return built;
}

// The back office takes every sale, as the sender does: batches read, then removed.
void Forward(const fs::path& file) {
    trivex::central::Outbox outbox(file);
    while (true) {
        const auto rows = outbox.Next(kSalesPerTransaction);
        if (rows.empty()) {
            return;
        }
        outbox.Remove(rows);
    }
}

int64_t FileBytes(const fs::path& file) {
    int64_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code error;
        const auto size = fs::file_size(file.string() + suffix, error);
        if (!error) {
            bytes += static_cast<int64_t>(size);
        }
    }
    return bytes;
}

struct Pruned {
    std::size_t Deleted = 0;
    std::size_t Steps = 0;
    std::vector<double> StepMs;
};

// Steps until none is left; with `paced`, the service's pauses between steps while it is set.
Pruned PruneAll(Journal& journal, std::chrono::system_clock::time_point cutoff,
                const std::atomic<bool>* paced = nullptr) {
    Pruned pruned;
    while (true) {
        const auto before = Clock::now();
        const auto step = journal.PruneEvents(cutoff);
        pruned.StepMs.push_back(Ms(Clock::now() - before));
        pruned.Deleted += step.Deleted;
        ++pruned.Steps;
        if (!step.More) {
            return pruned;
        }
        if (paced != nullptr && paced->load()) {
            std::this_thread::sleep_for(Journal::PauseAfter(step));
        }
    }
}

// A delivery's transitions, as the line worker commits them: a new sale, then its updates,
// each with its dispenser's state and the sale's event.
class Deliveries {
public:
    explicit Deliveries(std::string tag) : FTag(std::move(tag)) {}
    double Next(Journal& journal) {
        const auto before = Clock::now();
        const int step = FCount++ % 4;
        (void)journal.Write([&](JournalWriter& w) {
            w.AppendEvent("dispenser",
                          DispenserView(1, step == 0 ? "authorised" : "delivering", FSale.Id, 5));
            if (step == 0) {
                FSale = SaleRecord{};
                FSale.Line = 1;
                FSale.Address = 1;
                FSale.Nozzle = 1;
                FSale.Grade = 1;
                FSale.Product = "A-98";
                FSale.Price = 5690;
                FSale.PresetValue = 1000;
                FSale.AuthorisedAt = trivex::station::NowText();
                FSale.IdempotencyKey = FTag + std::to_string(FCount);
                FSale.Id = w.InsertSale(FSale);
            } else {
                FSale.Status = step == 1   ? SaleStatus::Delivering
                               : step == 2 ? SaleStatus::Finished
                                           : SaleStatus::Closed;
                w.UpdateSale(FSale);
            }
            w.AppendEvent("sale", trivex::station::SaleJson(FSale, kTotalizerUnit));
        });
        return Ms(Clock::now() - before);
    }

private:
    std::string FTag;
    SaleRecord FSale;
    int FCount = 0;
};

std::string Spread(const trivex::bench::Summary& s, const std::string& unit, int decimals) {
    return Fixed(s.Min, decimals) + ".." + Fixed(s.Max, decimals) + " " + unit + ", p99 " +
           Fixed(s.P99, decimals) + " (" + std::to_string(s.Count) + ")";
}

void Same(const std::string& figure, const trivex::bench::Summary& year,
          const trivex::bench::Summary& day, const std::string& unit, int decimals) {
    const double ratio = day.Median > 0 ? year.Median / day.Median : 0.0;
    Emit(Row{figure, Fixed(year.Median, decimals) + " " + unit, Spread(year, unit, decimals),
             Fixed(day.Median, decimals) + " " + unit + " at 1,000 sales (" +
                 Spread(day, unit, decimals) + ")",
             Fixed(ratio, 3), "<= " + Fixed(kSameTarget, 2),
             ratio <= kSameTarget ? Verdict::Ok : Verdict::Missed});
}

// Times trivexd from its start to the line that says where it serves, on a journal.
std::vector<double> StartTimes(const fs::path& folder, int runs) {
    const fs::path config = folder / "station.toml";
    trivex::bench::WriteStationConfig(config, folder, 1, 1);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto before = Clock::now();
        trivex::bench::Service service(config, {"--simulate"}, true);
        (void)service.WaitForPort();
        times.push_back(Ms(Clock::now() - before));
    }
    return times;
}

void Figures() {
    TempDir dayFolder("trivex-journal-bench");
    TempDir yearFolder("trivex-journal-bench");
    const fs::path day = dayFolder.Path() / "journal.db";
    const fs::path year = yearFolder.Path() / "journal.db";

    const Built dayBuilt = Build(day, kDaySales, kDaySales);
    const Built yearBuilt = Build(year, kYearSales, kKeptSales);
    const int64_t unpruned = FileBytes(year);
    Emit(Row{"journal: a year of sales written (365,000 sales, 10 events each, " +
                 std::to_string(kSalesPerTransaction) + " sales per transaction)",
             Fixed(yearBuilt.Seconds, 1) + " s",
             Fixed(static_cast<double>(unpruned) / kYearSales, 0) +
                 " bytes per sale before pruning; a day's: " + Fixed(dayBuilt.Seconds, 2) + " s",
             "-", "-", "-", Verdict::Info});
    Forward(day);
    Forward(year);

    Deliveries dayDeliveries("bench-day-");
    Deliveries yearDeliveries("bench-year-");
    std::vector<double> dayCommits;
    std::vector<double> yearCommits;
    std::vector<double> pruningCommits;
    Pruned catchUp;
    {
        Journal dayJournal(day);
        Journal yearJournal(year);
        // A delivery's commits while the service's pruning catches up on the year (its steps
        // and pauses), then the rest of the catch-up at full speed.
        std::atomic<bool> paced{true};
        std::thread pruner([&] { catchUp = PruneAll(yearJournal, yearBuilt.Cutoff, &paced); });
        for (int i = 0; i < kCommits; ++i) {
            pruningCommits.push_back(yearDeliveries.Next(yearJournal));
        }
        paced = false;
        pruner.join();
        // Alternately, so that the machine's load falls on both alike.
        for (int i = 0; i < kCommits; ++i) {
            dayCommits.push_back(dayDeliveries.Next(dayJournal));
            yearCommits.push_back(yearDeliveries.Next(yearJournal));
        }
    }
    const int64_t pruned = FileBytes(year);
    const double perSale = static_cast<double>(pruned) / kYearSales;
    Emit(
        Row{"journal: bytes per sale after a year (365,000 sales forwarded, the last 30 days' "
            "events kept)",
            Fixed(perSale, 0) + " bytes",
            Fixed(static_cast<double>(pruned) / (1 << 20), 1) + " MiB in all, " +
                Fixed(static_cast<double>(unpruned) / (1 << 20), 1) + " MiB unpruned; " +
                std::to_string(catchUp.Deleted) + " events pruned in " +
                std::to_string(catchUp.Steps) + " steps",
            Fixed(kBytesTarget, 0) + " bytes", Fixed(perSale / kBytesTarget, 3), "<= 1",
            perSale <= kBytesTarget ? Verdict::Ok : Verdict::Missed});
    // Every sale's events past the retention: what each sale leaves for good.
    {
        Journal yearJournal(year);
        (void)PruneAll(yearJournal, std::chrono::system_clock::now());
    }
    const double kept = static_cast<double>(FileBytes(year)) / kYearSales;
    Emit(Row{"journal: bytes per sale once all its events are past the retention",
             Fixed(kept, 0) + " bytes", "-", Fixed(kBytesTarget, 0) + " bytes",
             Fixed(kept / kBytesTarget, 3), "<= 1",
             kept <= kBytesTarget ? Verdict::Ok : Verdict::Missed});
    const auto steps = trivex::bench::Summarise(catchUp.StepMs);
    Emit(Row{"journal: one prune step (" + std::to_string(trivex::station::kPruneBatch) +
                 " events looked at, its checkpoint after included)",
             Fixed(steps.Median, 3) + " ms", Spread(steps, "ms", 3), "-", "-", "-", Verdict::Info});

    Same("journal: a delivery's commit at 365,000 sales", trivex::bench::Summarise(yearCommits),
         trivex::bench::Summarise(dayCommits), "ms", 3);
    Same("journal: a delivery's commit while the year's events are pruned",
         trivex::bench::Summarise(pruningCommits), trivex::bench::Summarise(dayCommits), "ms", 3);

    std::vector<double> dayStarts;
    std::vector<double> yearStarts;
    for (int i = 0; i < kStarts; ++i) {
        const auto a = StartTimes(dayFolder.Path(), 1);
        const auto b = StartTimes(yearFolder.Path(), 1);
        dayStarts.insert(dayStarts.end(), a.begin(), a.end());
        yearStarts.insert(yearStarts.end(), b.begin(), b.end());
    }
    Same("trivexd: start to serving with a year's journal", trivex::bench::Summarise(yearStarts),
         trivex::bench::Summarise(dayStarts), "ms", 1);
}

}  // namespace

int main() {
    try {
        Figures();
    } catch (const std::exception& error) {
        std::cerr << "trivex_bench_journal: " << error.what() << "\n";
        return 2;
    }
    return trivex::bench::AnyMissed() ? 1 : 0;
}
