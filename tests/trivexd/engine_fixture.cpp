/*
 * Gives each test a running engine that talks to simulated dispensers. SetUp starts the simulator
 * first because the engine's config needs its device path, and TearDown stops the engine before
 * the simulator goes away. A test may also stop and start the engine halfway, which keeps the
 * simulator and the journal file and so shows what a restarted engine finds. The wait helpers
 * judge by the engine's current views and use the event stream only to wake up early.
 */
#include "engine_fixture.h"

#include <sqlite3.h>

#include <cstdlib>

#include "loader/library.h"
#include "trivexd/config.h"

namespace trivex::station::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trivexd-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs the writable buffer,
    // and the path is taken from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    FPath = pattern;
}

TempDir::~TempDir() {
    // With an error_code a failed removal is dropped instead of thrown out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
}

// The database key has to come before the first table header, or TOML would read it as part of
// that table. For the same reason StartEngine puts HeadConfig in front of this text and
// ExtraConfig after it.
std::string OneLineConfig(const std::string& device, const std::filesystem::path& database) {
    return "database = \"" + database.string() + "\"\n" +
           "[prices]\n1 = 56.90\n2 = 52.50\n3 = 49.90\n"
           "[poll]\nline_retry_ms = 50\noffline_retry_ms = 500\n"
           "[[line]]\nchannel = 1\ndevice = \"" +
           device +
           "\"\nresponse_timeout_ms = 150\n"
           "[[line.dispenser]]\naddress = 1\nnozzles = [\"A-98\", \"A-95\"]\n"
           "[[line.dispenser]]\naddress = 2\nnozzles = [\"A-98\", \"A-95\", \"A-92\"]\n";
}

AuthoriseRequest Request(int nozzle, std::optional<double> volume, std::optional<double> money,
                         const std::string& key) {
    AuthoriseRequest request;
    request.Nozzle = nozzle;
    request.Volume = volume;
    request.Money = money;
    request.IdempotencyKey = key;
    return request;
}

void RunSql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The journal's group commit may be writing the file on its own thread.
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it, and the connection is closed before
    // the assertion, which returns from the function when it fails.
    const std::string said = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(result, SQLITE_OK) << said;
}

void EngineTest::SetUp() {
    sim::Options options;
    options.Addresses = {1, 2};
    options.TimeScale = 20.0;  // 40 l/min x 20: a litre in 75 ms
    Simulator = std::make_unique<sim::Simulator>(options);
    ASSERT_EQ(Simulator->Start(), sim::Error::None) << Simulator->LastSystemError();
    StartEngine();
}

void EngineTest::TearDown() {
    StopEngine();
    Simulator.reset();
}

void EngineTest::StartEngine() {
    // The config is built anew on each start, so a change to HeadConfig, ExtraConfig or Database
    // counts from the next StartEngine.
    auto config = ParseConfig(HeadConfig +
                                  OneLineConfig(Simulator->DevicePath(),
                                                Database.empty() ? Dir.Path() / "j.db" : Database) +
                                  ExtraConfig,
                              "test");
    Station = std::make_unique<Engine>(std::move(config),
                                       loader::DriverLibrary::Load(std::string(TRIVEX_LIBRARY)));
    Station->Start();
}

void EngineTest::StopEngine() {
    if (Station) {
        Station->Stop();
        Station.reset();
    }
}

nlohmann::json EngineTest::WaitForDispenser(
    int address, const std::function<bool(const nlohmann::json&)>& wanted) {
    // Subscribed before the first look, so no change falls between the look and the subscription.
    // The 500 ms limit on Next has the view read again even when no event comes.
    auto events = Station->Subscribe(std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto view = Station->Dispenser(1, address);
        if (wanted(view)) {
            return view;
        }
        (void)events->Next(std::chrono::milliseconds(500));
    }
    // ADD_FAILURE does not leave the function, so the caller still gets the last view and carries
    // on.
    ADD_FAILURE() << "dispenser " << address << " never reached the wanted state; last: "
                  << Station->Dispenser(1, address).dump();
    return Station->Dispenser(1, address);
}

nlohmann::json EngineTest::WaitForSale(uint64_t id, const std::string& status) {
    // A sale without a status compares as an empty string instead of throwing.
    return WaitForSale(id, [&](const nlohmann::json& sale) {
        return sale.value("status", std::string()) == status;
    });
}

nlohmann::json EngineTest::WaitForSale(uint64_t id,
                                       const std::function<bool(const nlohmann::json&)>& wanted) {
    auto events = Station->Subscribe(std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        auto sale = Station->Sale(id);
        if (wanted(sale)) {
            return sale;
        }
        (void)events->Next(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "sale " << id
                  << " never reached the wanted state; last: " << Station->Sale(id).dump();
    return Station->Sale(id);
}

}  // namespace trivex::station::testing
