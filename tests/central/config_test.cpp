// The [central] table: each bad setting refused with the file, the line and the key, the
// password never taken from the file itself, and the libpq parameters built in an order
// where the settings win over the defaults.
#include "central/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using trivex::central::CentralConfig;
using trivex::central::ConfigError;
using trivex::central::ConnectionParameters;
using trivex::central::ParseCentralConfig;

// Exercises ParseCentralConfig and ConnectionParameters on small TOML texts, using real password
// and certificate files. The fixture makes a fresh directory for each test, because GoogleTest
// builds a new fixture object every time, and removes it afterwards. Tests pass only the body of
// the table to Parse, which puts the header in front, and then check either the ConfigError text
// or the ordered key and value pairs meant for libpq. Order matters in those pairs, since a later
// entry overrides an earlier one with the same key.
class CentralConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "central-config-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer, and
        // pattern holds the real directory name only after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        FDir = pattern;
        Write("secret.password", "s3cret\n", 0600);
        // Same content as the accepted file but readable by group and others, so the mode alone is
        // what gets this one refused.
        Write("open.password", "s3cret\n", 0644);
        Write("empty.password", "", 0600);
        Write("root.crt", "not checked here\n", 0644);
        // The file is named but never written: the text goes to the parser from memory, and this
        // path serves for error positions and for resolving relative file names.
        File = FDir / "station.toml";
    }
    void TearDown() override { std::filesystem::remove_all(FDir); }

    void Write(const std::string& name, const std::string& text, mode_t mode) const {
        // The temporary stream is flushed and closed at the end of this statement, before chmod.
        // Setting the mode explicitly keeps the umask from altering it.
        std::ofstream(FDir / name) << text;
        ::chmod((FDir / name).c_str(), mode);
    }

    // Parses "[central]\n" + body as the file station.toml would hold it.
    [[nodiscard]] CentralConfig Parse(const std::string& body) const {
        const std::string text = "[central]\n" + body;
        const toml::table root = toml::parse(text, File.string());
        return ParseCentralConfig(*root["central"].as_table(), File);
    }

    std::filesystem::path FDir;
    std::filesystem::path File;
};

constexpr const char* kGood =
    "conninfo = \"host=office.example dbname=backoffice user=station_42\"\n"
    "station_id = \"station-42\"\n";

TEST_F(CentralConfigTest, EachBadSettingNamesFileLineAndKey) {
    struct Case {
        std::string Body;
        std::string Line;      // ":N: central.KEY"
        std::string Fragment;  // what is accepted or what to do
    };
    const std::vector<Case> cases = {
        {"station_id = \"s\"\n", ":1: central.conninfo", "is missing"},
        {"conninfo = \"host=a\"\n", ":1: central.station_id", "is missing"},
        {std::string(kGood) + "conninfo_typo = 1\n", ":4: central.conninfo_typo", "unknown key"},
        {"conninfo = \"host=a password=hunter2\"\nstation_id = \"s\"\n", ":2: central.conninfo",
         "password_file"},
        {"conninfo = \"postgresql://u:hunter2@h/db\"\nstation_id = \"s\"\n", ":2: central.conninfo",
         "carries a password"},
        {"conninfo = \"host='unterminated\"\nstation_id = \"s\"\n", ":2: central.conninfo",
         "libpq cannot read it"},
        {"conninfo = 5\nstation_id = \"s\"\n", ":2: central.conninfo", "string"},
        {"conninfo = \"host=a\"\nstation_id = \"has space\"\n", ":3: central.station_id",
         "letters, digits"},
        {std::string(kGood) + "password_file = \"open.password\"\n", ":4: central.password_file",
         "chmod 600"},
        {std::string(kGood) + "password_file = \"missing.password\"\n", ":4: central.password_file",
         "does not exist"},
        {std::string(kGood) + "password_file = \"empty.password\"\n", ":4: central.password_file",
         "is empty"},
        {std::string(kGood) + "password_file = \"secret.password\"\npassword_env = \"X\"\n",
         ":5: central.password_env", "one way only"},
        {std::string(kGood) + "password_env = \"TRIVEX_TEST_UNSET_VARIABLE\"\n",
         ":4: central.password_env", "not set"},
        {std::string(kGood) + "password_env = \"1-bad\"\n", ":4: central.password_env",
         "variable name"},
        {std::string(kGood) + "sslmode = \"always\"\n", ":4: central.sslmode", "verify-full"},
        {std::string(kGood) + "sslrootcert = \"missing.crt\"\n", ":4: central.sslrootcert",
         "existing file"},
        {"conninfo = \"host=a sslmode=require\"\nstation_id = \"s\"\nsslmode = \"verify-ca\"\n",
         ":4: central.sslmode", "give it once"},
        {std::string(kGood) + "batch_size = 0\n", ":4: central.batch_size", "1 to 10000"},
        {std::string(kGood) + "batch_size = \"many\"\n", ":4: central.batch_size", "whole number"},
        {std::string(kGood) + "poll_ms = 1\n", ":4: central.poll_ms", "10 to 60000"},
        {std::string(kGood) + "retry_max_seconds = 0\n", ":4: central.retry_max_seconds",
         "1 to 3600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Body);
        try {
            (void)Parse(c.Body);
            // Reached only when Parse returned normally. An exception of another type is not
            // caught here and ends the test with the remaining cases unchecked.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& error) {
            const std::string message = error.what();
            // With a start position of 0, rfind can match only at the beginning, so the message
            // must open with the path, line and key.
            EXPECT_EQ(message.rfind(File.string() + c.Line, 0), 0U) << message;
            EXPECT_NE(message.find(c.Fragment), std::string::npos) << message;
            // Matters for the two conninfo cases that embed a password: the refusal must not echo
            // the setting's value.
            EXPECT_EQ(message.find("hunter2"), std::string::npos) << "the password is repeated";
        }
    }
}

TEST_F(CentralConfigTest, PasswordFromFileOrEnvironmentReachesLibpqLast) {
    const CentralConfig fromFile = Parse(std::string(kGood) +
                                         "password_file = \"secret.password\"\n"
                                         "sslmode = \"verify-ca\"\nsslrootcert = \"root.crt\"\n"
                                         "batch_size = 250\npoll_ms = 100\n");
    EXPECT_EQ(fromFile.PasswordFile, FDir / "secret.password");  // relative to the file
    EXPECT_EQ(fromFile.BatchSize, 250U);
    EXPECT_EQ(fromFile.Poll.count(), 100);
    const auto parameters = ConnectionParameters(fromFile);
    auto find = [&](const std::string& key) {
        return std::find_if(parameters.begin(), parameters.end(),
                            [&](const auto& p) { return p.first == key; });
    };
    ASSERT_NE(find("password"), parameters.end());
    // The file ends in a newline and the expected value does not, so the line ending must be
    // dropped on the way.
    EXPECT_EQ(find("password")->second, "s3cret");
    // The connection string expands where "dbname" stands: what follows it overrides it.
    EXPECT_LT(find("dbname"), find("password"));
    // Searched from the back because libpq takes the last of repeated keywords; an earlier default
    // may remain in the list.
    EXPECT_EQ(std::find_if(parameters.rbegin(), parameters.rend(),
                           [](const auto& p) { return p.first == "sslmode"; })
                  ->second,
              "verify-ca");
    EXPECT_EQ(find("sslrootcert")->second, (FDir / "root.crt").string());

    ::setenv("TRIVEX_TEST_CENTRAL_PASSWORD", "from-env", 1);  // NOLINT(concurrency-mt-unsafe)
    // The variable stays set until the parameters are built, as an unset one is refused.
    const CentralConfig fromEnv =
        Parse(std::string(kGood) + "password_env = \"TRIVEX_TEST_CENTRAL_PASSWORD\"\n");
    const auto envParameters = ConnectionParameters(fromEnv);
    EXPECT_NE(std::find(envParameters.begin(), envParameters.end(),
                        std::pair<std::string, std::string>("password", "from-env")),
              envParameters.end());
    ::unsetenv("TRIVEX_TEST_CENTRAL_PASSWORD");  // NOLINT(concurrency-mt-unsafe)
}

TEST_F(CentralConfigTest, TlsIsVerifiedUnlessTheConnectionStringSaysOtherwise) {
    // Imitates how libpq settles sslmode: entries are walked in order, and a connection string
    // that sets it counts at the position of dbname. A default placed after dbname would replace
    // the marker and fail the second expectation below.
    auto lastSslMode = [](const trivex::central::PgParameters& parameters) {
        std::string mode;
        for (const auto& [key, value] : parameters) {
            if (key == "sslmode") {
                mode = value;
            }
            if (key == "dbname" && value.find("sslmode=") != std::string::npos) {
                mode = "from the connection string";
            }
        }
        return mode;
    };
    EXPECT_EQ(lastSslMode(ConnectionParameters(Parse(kGood))), "verify-full");
    EXPECT_EQ(lastSslMode(ConnectionParameters(
                  Parse("conninfo = \"host=a sslmode=disable\"\nstation_id = \"s\"\n"))),
              "from the connection string");
}

}  // namespace
