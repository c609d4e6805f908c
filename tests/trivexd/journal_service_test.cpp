// trivexd and its journal as a process: one service per journal, a journal gone missing is
// not silently replaced, and a damaged journal shows in /healthz and in the refusal of new
// sales, through a real HTTP client.
#include <sqlite3.h>

#include <csignal>
#include <fstream>

#include "service_fixture.h"

namespace trivex::station::testing {
namespace {

// Runs each test against a live trivexd held in Service, with helpers to end it and to start a
// rival that must give up.
class JournalService : public ServiceTest {
protected:
    // Leaves Service and Client null, so a test must start a service again before it uses either.
    // Waiting for exit code 0 proves a clean end on SIGTERM, and that the process is gone before a
    // test touches the journal's files.
    void StopService() {
        Client.reset();
        Service->Signal(SIGTERM);
        EXPECT_EQ(Service->Wait(), 0);
        Service.reset();
    }
    // trivexd on the fixture's configuration with more arguments; it is expected to stop.
    std::pair<int, std::string> Refusal(const std::vector<std::string>& more) {
        std::vector<std::string> arguments{"--config", (Dir.Path() / "station.toml").string(),
                                           "--library", TRIVEX_LIBRARY};
        arguments.insert(arguments.end(), more.begin(), more.end());
        // No signal is sent, so Wait returns only once the program ends by itself.
        Child other(TRIVEXD_PROGRAM, arguments);
        const int status = other.Wait();
        return {status, other.Errors()};
    }
};

TEST_F(JournalService, ASecondServiceOnTheJournalIsRefusedNamingTheHolder) {
    const std::string holder = "pid " + std::to_string(Service->Pid());
    // Another port and another line: only the journal is shared.
    const auto [status, said] =
        Refusal({"--listen", "127.0.0.1:0", "--database", (Dir.Path() / "j.db").string()});
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("in use by trivexd (" + holder), std::string::npos) << said;
    EXPECT_NE(said.find("one service per journal"), std::string::npos) << said;
    // The refused start must not have disturbed the service that holds the journal.
    EXPECT_EQ(GetJson("/healthz")["status"], "ok");
}

TEST_F(JournalService, AMissingJournalIsRefusedUnlessANewOneIsAsked) {
    StopService();
    // The WAL side files may already be gone after a clean close; remove returns false for an
    // absent file and does not throw.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(Dir.Path() / (std::string("j.db") + suffix));
    }
    const auto [status, said] = Refusal({});
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("is missing"), std::string::npos) << said;
    EXPECT_NE(said.find("--new-journal"), std::string::npos) << said;
    // A refusal that left a file behind would let the next plain start find a journal.
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "j.db")) << "a new journal was made";
    // Kept in Service and not run through Refusal, because this start is expected to go on
    // serving.
    Service = std::make_unique<Child>(
        TRIVEXD_PROGRAM,
        std::vector<std::string>{"--config", (Dir.Path() / "station.toml").string(), "--library",
                                 TRIVEX_LIBRARY, "--new-journal"});
    EXPECT_TRUE(Service->WaitForLine("trivexd: serving http://127.0.0.1:").has_value())
        << Service->Errors();
}

TEST_F(JournalService, ADamagedJournalIsUnhealthyAndRefusesNewSales) {
    StopService();
    const auto file = Dir.Path() / "j.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // SQLite stores no SQL text for the indexes it makes itself for UNIQUE or PRIMARY KEY
    // constraints, hence "sql IS NULL".
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT rootpage FROM sqlite_master WHERE type = 'index' AND "
                                 "tbl_name = 'sales' AND sql IS NULL",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const int64_t page = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    {
        // Opening with both in and out keeps the rest of the file; the block's end flushes and
        // closes it before the service starts.
        std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers pages from 1, so with 4096-byte pages root page 5 starts at byte 16384.
        // The write covers the page's first 512 bytes, its b-tree header included.
        bytes.seekp((page - 1) * 4096);
        const std::string garbage(512, '\x5A');
        bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // The damage does not stop the start: the service comes up and answers with 503.
    StartService();
    const auto health = Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    const auto body = nlohmann::json::parse(health->body);
    EXPECT_EQ(body["journal"]["cause"], "damaged") << health->body;
    Sim("lift 1 1");
    // Waits until the lifted nozzle shows, so that the refusal below comes from the journal and
    // not from a nozzle still down.
    WaitFor("/api/v1/dispensers/1/1", [](const nlohmann::json& d) { return d["nozzle"] == 1; });
    const auto refused = Post("/api/v1/dispensers/1/1/authorise", R"({"nozzle":1,"volume":5})",
                              "on-a-damaged-journal");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_NE(refused->body.find("damaged"), std::string::npos) << refused->body;
    EXPECT_NE(refused->body.find(file.string()), std::string::npos) << refused->body;
}

}  // namespace
}  // namespace trivex::station::testing
