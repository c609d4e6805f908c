// The back office's report of a period, from the query and through the trivex-central
// command as a process.
#include "central/report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "central/config.h"
#include "central/migrations.h"
#include "central/sales.h"
#include "outbox_writer.h"
#include "pg_server.h"

#ifndef TRIVEX_CENTRAL_PROGRAM
#define TRIVEX_CENTRAL_PROGRAM "trivex-central"
#endif

namespace {

using nlohmann::json;
using trivex::central::PgConnection;
using trivex::central::testing::PgServer;
using trivex::central::testing::RunProgram;
using trivex::central::testing::SampleSale;

// Product, volume, money and states replace those of SampleSale; the other fields, price among
// them, stay derived from the id and need not agree with the new money.
json Sale(int64_t id, const std::string& product, double volume, double money,
          const std::string& closedDay) {
    json sale = SampleSale(id);
    sale["product"] = product;
    sale["volume"] = volume;
    sale["money"] = money;
    // Closed in the last millisecond of the day, so a report that treated its end date as midnight
    // at the start of that day would lose the sale.
    sale["states"] = {{{"state", "authorised"}, {"at", closedDay + "T23:58:00.000Z"}},
                      {{"state", "closed"}, {"at", closedDay + "T23:59:59.999Z"}}};
    return sale;
}

// Each test gets its own server with the same sales of two stations, some of them just outside the
// period from 2026-12-01 to 2026-12-02 that the tests ask for.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        Server = std::make_unique<PgServer>();
        trivex::central::CentralConfig config;
        config.File = Server->Scratch() / "station.toml";
        config.Conninfo = Server->Conninfo();
        // Needed only to fill in the config: the sales below are stored under the names given to
        // Store(), not under this one.
        config.StationId = "x";
        config.PasswordFile = Server->PasswordFile();
        Connection = std::make_unique<PgConnection>(trivex::central::ConnectionParameters(config));
        (void)trivex::central::Migrate(*Connection);
        // Inside the period north sells A-95 twice: 10.00 + 20.50 = 30.50 litres for 525.00 +
        // 1076.25 = 1601.25.
        Store("north", {Sale(1, "A-95", 10.00, 525.00, "2026-12-01"),
                        Sale(2, "A-95", 20.50, 1076.25, "2026-12-02"),
                        Sale(3, "DT", 5.25, 300.30, "2026-12-02"),
                        Sale(4, "A-95", 99.00, 1.00, "2026-12-03")});  // after the period
        // Null stands for a figure nobody knows, which is not the same as a sale of 0. The sale
        // must still be counted, but add nothing to the sums.
        json unknown = Sale(5, "DT", 0, 0, "2026-12-02");
        unknown["volume"] = nullptr;
        unknown["money"] = nullptr;
        Store("north", json::array({unknown}));
        // Ids 1 and 2 are already taken by north, so these rows also show that a sale is
        // identified by station and id together.
        Store("south", {Sale(1, "A-92", 30.00, 1497.00, "2026-12-02"),
                        Sale(2, "A-92", 1.00, 49.90, "2026-11-30")});  // before it
    }

    // SetUp calls this twice for north, so it relies on RegisterStation accepting a station that
    // is already registered.
    void Store(const std::string& station, const json& sales) const {
        trivex::central::RegisterStation(*Connection, station);
        (void)trivex::central::InsertSales(*Connection, station, sales);
    }

    // Members are destroyed in reverse order, so the connection closes before its server is
    // stopped. Keep Server first.
    std::unique_ptr<PgServer> Server;
    std::unique_ptr<PgConnection> Connection;
};

// Rows are expected by station and then by product, and the last day of the period belongs to it.
// Litres and money are compared as text, which pins both decimals.
TEST_F(ReportTest, SumsPerStationAndProductOfThePeriodUnknownKeptApart) {
    const auto rows = trivex::central::QueryReport(*Connection, "2026-12-01", "2026-12-02");
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].StationId, "north");
    EXPECT_EQ(rows[0].Product, "A-95");
    EXPECT_EQ(rows[0].Sales, 2);
    EXPECT_EQ(rows[0].Litres, "30.50");
    EXPECT_EQ(rows[0].Money, "1601.25");
    EXPECT_EQ(rows[1].Product, "DT");
    EXPECT_EQ(rows[1].Sales, 2);
    EXPECT_EQ(rows[1].Unknown, 1);
    EXPECT_EQ(rows[1].Litres, "5.25");  // the known one only, never 0 for the other
    EXPECT_EQ(rows[2].StationId, "south");
    EXPECT_EQ(rows[2].Litres, "30.00");

    const std::string text = trivex::central::FormatReport(rows, "2026-12-01", "2026-12-02");
    EXPECT_NE(text.find("total"), std::string::npos);
    EXPECT_NE(text.find("65.75"), std::string::npos) << text;    // 30.50 + 5.25 + 30.00
    EXPECT_NE(text.find("3398.55"), std::string::npos) << text;  // 1601.25 + 300.30 + 1497.00
    EXPECT_NE(text.find("1 sale(s) with a volume or money nobody knows"), std::string::npos);

    // No end: the later sale is in.
    const auto open = trivex::central::QueryReport(*Connection, "2026-12-01", std::nullopt);
    // North's A-95 sale of 2026-12-03 joins the two from inside the period.
    EXPECT_EQ(open[0].Sales, 3);
    EXPECT_TRUE(trivex::central::QueryReport(*Connection, "2027-01-01", std::nullopt).empty());
}

TEST_F(ReportTest, CommandPrintsTheTableFromAStationConfig) {
    const auto config = Server->Scratch() / "station.toml";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the command reads it.
    std::ofstream(config) << "[central]\nconninfo = \"" << Server->Conninfo()
                          << "\"\nstation_id = \"north\"\npassword_file = \""
                          << Server->PasswordFile().string() << "\"\n";
    const auto output = Server->Scratch() / "report.out";
    // Runs the built program as its own process, so argument parsing, the config file and the exit
    // status are tested along with the query.
    ASSERT_EQ(RunProgram({TRIVEX_CENTRAL_PROGRAM, "report", "--since", "2026-12-01", "--until",
                          "2026-12-02", "--central", config.string()},
                         output),
              0);
    std::stringstream text;
    // Copies the whole file in one go; an empty file leaves the text empty, and the checks below
    // then fail.
    text << std::ifstream(output).rdbuf();
    EXPECT_NE(text.str().find("Sales closed from 2026-12-01 to 2026-12-02"), std::string::npos)
        << text.str();
    // Matches the spacing too, so a change to the column widths of the table has to be made here
    // as well.
    EXPECT_NE(text.str().find("north    A-95           2         30.50         1601.25        0"),
              std::string::npos)
        << text.str();

    // One refused call: its arguments, the exit status it must give and a part of the message.
    // Status 2 goes with arguments that are turned down, status 1 with a connection that fails.
    struct Case {
        std::vector<std::string> Arguments;
        int Status;
        std::string Says;
    };
    // The first date has the right shape but names a day that does not exist, and the second case
    // has its end before its start. In the last two --central takes a connection string in place
    // of a config file: one is turned down for holding a password, the other is well formed but
    // points to a folder with no server.
    const std::vector<Case> refused = {
        {{"report", "--since", "2026-02-30", "--central", config.string()}, 2, "YYYY-MM-DD"},
        {{"report", "--since", "2026-12-02", "--until", "2026-12-01", "--central", config.string()},
         2,
         "before --since"},
        {{"report", "--since", "2026-12-01", "--central", "host=/nowhere password=x"},
         2,
         "carries a password"},
        {{"report", "--since", "2026-12-01", "--central", "host=/nonexistent-folder user=x"},
         1,
         "cannot connect to PostgreSQL"},
    };
    for (const Case& c : refused) {
        std::vector<std::string> arguments = {TRIVEX_CENTRAL_PROGRAM};
        arguments.insert(arguments.end(), c.Arguments.begin(), c.Arguments.end());
        const auto errors = Server->Scratch() / "refused.out";
        // RunProgram appends, so without this the message of an earlier case could satisfy the
        // search of a later one.
        std::filesystem::remove(errors);
        EXPECT_EQ(RunProgram(arguments, errors), c.Status) << c.Arguments[2];
        std::stringstream said;
        said << std::ifstream(errors).rdbuf();
        EXPECT_NE(said.str().find(c.Says), std::string::npos) << said.str();
    }
}

TEST_F(ReportTest, CommandPrintsJsonAndNamesTheRealCauseOfAFailure) {
    // Writes a config like the previous test's, but for the named database, and returns its path
    // for --central.
    const auto write = [&](const std::string& name, const std::string& database) {
        const auto file = Server->Scratch() / name;
        std::string conninfo = Server->Conninfo();
        // 15 is the length of "dbname=postgres". If Conninfo() stopped containing that text,
        // find() would give npos and replace() would throw.
        conninfo.replace(conninfo.find("dbname=postgres"), 15, "dbname=" + database);
        std::ofstream(file) << "[central]\nconninfo = \"" << conninfo
                            << "\"\nstation_id = \"north\"\npassword_file = \""
                            << Server->PasswordFile().string() << "\"\n";
        return file.string();
    };
    // Returns stdout and stderr together, since RunProgram sends both to one file, and hands back
    // the exit status through the reference. The file is removed first so that each call sees only
    // its own output.
    const auto run = [&](const std::vector<std::string>& arguments, int& status) {
        std::vector<std::string> all = {TRIVEX_CENTRAL_PROGRAM};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const auto output = Server->Scratch() / "command.out";
        std::filesystem::remove(output);
        status = RunProgram(all, output);
        std::stringstream text;
        text << std::ifstream(output).rdbuf();
        return text.str();
    };
    int status = -1;
    const std::string text = run({"report", "--since", "2026-12-01", "--until", "2026-12-02",
                                  "--json", "--central", write("full.toml", "postgres")},
                                 status);
    ASSERT_EQ(status, 0) << text;
    // Parsing succeeds only if the command printed the JSON and nothing else, warnings on stderr
    // included.
    const json report = json::parse(text);
    EXPECT_EQ(report["since"], "2026-12-01");
    EXPECT_EQ(report["until"], "2026-12-02");
    ASSERT_EQ(report["rows"].size(), 3U) << text;
    EXPECT_EQ(report["rows"][0]["station"], "north");
    // In the JSON the figures are numbers, where QueryReport gives the text "30.50".
    EXPECT_EQ(report["rows"][0]["litres"], 30.5);
    // 2 + 2 + 1 sales; the one with unknown figures is counted here and again under unknown.
    EXPECT_EQ(report["total"]["sales"], 5);
    EXPECT_EQ(report["total"]["unknown"], 1);
    EXPECT_EQ(report["total"]["money"], 3398.55);

    // An empty database: the link and the password are right, the schema is missing.
    Connection->Exec("CREATE DATABASE empty");
    // Users and their passwords belong to the whole PostgreSQL server, not to one database, so the
    // same password file opens the new one.
    const std::string empty = write("empty.toml", "empty");
    const std::string said = run({"report", "--since", "2026-12-01", "--central", empty}, status);
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("the database has no back-office schema"), std::string::npos) << said;
    // The advice repeats the --central value just as it was given, so the user can copy the
    // command and run it.
    EXPECT_NE(said.find("run `trivex-central migrate --central '" + empty + "'`"),
              std::string::npos)
        << said;
    // The password is right here, so a message that mentioned it would send the user after the
    // wrong cause.
    EXPECT_EQ(said.find("password"), std::string::npos) << said;
    // As it says: migrate, then the report runs (and says there are no sales).
    EXPECT_NE(run({"migrate", "--central", empty}, status).find("applied migration 1"),
              std::string::npos);
    EXPECT_EQ(status, 0);
    // A period without sales is not an error: the command says so and still exits with 0.
    EXPECT_NE(run({"report", "--since", "2026-12-01", "--central", empty}, status)
                  .find("no sales in this period"),
              std::string::npos);
    EXPECT_EQ(status, 0);
}

}  // namespace
