// Configuration files: each mistake is an error naming the file, the line and the key and
// saying what is accepted; --check-config reports them all; a bad file starts nothing.
#include "trivexd/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.h"
#include "tests/support/process.h"

namespace trivex::station::testing {
namespace {

using trivex::testing::Child;

const std::string kGood = R"(listen = "127.0.0.1:0"
database = "j.db"
[prices]
1 = 52.50
2 = 49.90
[[line]]
channel = 1
device = "/dev/ttyUSB0"
[[line.dispenser]]
address = 1
nozzles = ["A-95", "A-92"]
)";

// The good file with one line replaced (or, when `from` is empty, with `to` first).
std::string Edit(const std::string& from, const std::string& to) {
    std::string text = kGood;
    // A key put first stands before any table header and is therefore top-level; at the end it
    // would fall into the last [[line.dispenser]].
    if (from.empty()) {
        return to + text;
    }
    // Only the first match is replaced. Text that isn't found is reported here by name, before
    // replace throws on npos.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(Config, TheExampleAndAGoodFileParse) {
    const auto example = ParseConfig(ExampleConfig(), "example");
    EXPECT_EQ(example.Lines.size(), 2U);
    const auto good = ParseConfig(kGood, "good.toml");
    EXPECT_EQ(good.ListenPort, 0);
    ASSERT_EQ(good.Lines.size(), 1U);
    EXPECT_EQ(good.Lines[0].Dispensers[0].Products, (std::vector<std::string>{"A-95", "A-92"}));
    // Prices are held in whole hundredths: 52.50 becomes 5250.
    EXPECT_EQ(good.Prices.at(1), 5250);
    EXPECT_FALSE(good.Central.has_value());
    // From here on the checks pair a key left out, which shows its default, with the same key
    // given.
    EXPECT_DOUBLE_EQ(good.PresetOvershoot, 0.10);
    EXPECT_DOUBLE_EQ(ParseConfig(Edit("", "preset_overshoot = 0.5\n"), "o.toml").PresetOvershoot,
                     0.5);
    EXPECT_EQ(good.Currency, "");
    EXPECT_EQ(example.Currency, "RUB");
    EXPECT_EQ(ParseConfig(Edit("", "currency = \"EUR\"\n"), "c.toml").Currency, "EUR");
    EXPECT_EQ(good.KeepEvents, std::chrono::hours(24 * 30));
    EXPECT_EQ(ParseConfig(Edit("", "keep_events_days = 7\n"), "k.toml").KeepEvents,
              std::chrono::hours(24 * 7));
    // Zero days is a value of its own, not the same as leaving the key out, which gives 30 days.
    EXPECT_EQ(ParseConfig(Edit("", "keep_events_days = 0\n"), "k.toml").KeepEvents.count(), 0);
}

TEST(Config, Rs485IsOffUnlessGivenAndItsKeysDefault) {
    EXPECT_FALSE(ParseConfig(kGood, "good.toml").Lines[0].Rs485.has_value());
    // The new key goes right after channel so that it stays inside [[line]], ahead of the
    // dispenser's table.
    const auto full = ParseConfig(Edit("channel = 1",
                                       "channel = 1\nrs485 = { rts_on_send = false, "
                                       "delay_before_ms = 2, delay_after_ms = 3 }"),
                                  "r.toml");
    ASSERT_TRUE(full.Lines[0].Rs485.has_value());
    EXPECT_FALSE(full.Lines[0].Rs485->RtsOnSend);
    EXPECT_EQ(full.Lines[0].Rs485->DelayBeforeMs, 2U);
    EXPECT_EQ(full.Lines[0].Rs485->DelayAfterMs, 3U);
    // An empty table is enough to turn RS-485 on; its keys then take their defaults, RTS high
    // while sending and no delays.
    const auto bare = ParseConfig(Edit("channel = 1", "channel = 1\nrs485 = {}"), "r.toml");
    ASSERT_TRUE(bare.Lines[0].Rs485.has_value());
    EXPECT_TRUE(bare.Lines[0].Rs485->RtsOnSend);
    EXPECT_EQ(bare.Lines[0].Rs485->DelayBeforeMs + bare.Lines[0].Rs485->DelayAfterMs, 0U);
}

TEST(Config, TheApiLimitsAreReadAndTheRestKeepTheirDefaults) {
    // The reserve has to be below max_connections, as 128 is below 8192; the "reserve" case below
    // shows equal numbers refused.
    const auto given = ParseConfig(kGood +
                                       "[http]\nmax_connections = 8192\nreserved_connections = "
                                       "128\nheader_timeout_ms = 2000\nserver_names = "
                                       "[\"pos.example\", \"station-7.example\"]\n",
                                   "h.toml");
    EXPECT_EQ(given.Http.MaxConnections, 8192U);
    EXPECT_EQ(given.Http.ReservedConnections, 128U);
    EXPECT_EQ(given.Http.HeaderTimeout, std::chrono::milliseconds(2000));
    // A limit left out stays an empty optional, so the parsed result can tell "not given" from any
    // number.
    EXPECT_FALSE(given.Http.IdleTimeout.has_value());
    EXPECT_FALSE(given.Http.MaxHeaders.has_value());
    EXPECT_EQ(given.Http.ServerNames,
              (std::vector<std::string>{"pos.example", "station-7.example"}));
    EXPECT_FALSE(ParseConfig(kGood, "good.toml").Http.MaxConnections.has_value());
}

// Elsewhere an unknown key is an error, as the "unknown_key" case shows. Under [central] both a
// stray key and a nested table pass, and the TOML node itself is kept for reading by path.
TEST(Config, CentralIsKeptUnparsedWithItsUnknownKeys) {
    const auto config =
        ParseConfig(kGood + "[central]\nwhatever = 1\n[central.deeper]\nx = \"y\"\n", "c.toml");
    ASSERT_TRUE(config.Central.has_value());
    EXPECT_EQ(config.Central->at_path("whatever").value<int64_t>(), 1);
}

// One faulty file and the error it must give. Name becomes the end of the test's name, so it must
// be unique and made of letters, digits and underscores. Text is parsed under the name
// station.toml, with which Where begins.
struct Bad {
    const char* Name;
    std::string Text;
    const char* Where;     // "FILE:LINE: KEY"
    const char* Accepted;  // part of what the error says is accepted
};

class BadConfig : public ::testing::TestWithParam<Bad> {};

// Only the first error is compared, so a case with several mistakes would depend on the order in
// which they are reported; each text should hold just one.
TEST_P(BadConfig, NamesFileLineKeyAndWhatIsAccepted) {
    const auto& bad = GetParam();
    try {
        (void)ParseConfig(bad.Text, "station.toml");
        FAIL() << "accepted";
    } catch (const ConfigError& error) {
        // Guards front(), which must not be called on an empty list.
        ASSERT_FALSE(error.Errors.empty());
        const std::string& first = error.Errors.front();
        // rfind from position 0 can match only at the start, so this checks a prefix: Where may
        // stop before the rest of the message.
        EXPECT_EQ(first.rfind(bad.Where, 0), 0U) << first;
        EXPECT_NE(first.find(bad.Accepted), std::string::npos) << first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadConfig,
    ::testing::Values(
        Bad{"syntax", Edit("channel = 1", "channel = = 1"), "station.toml:7: (syntax)", "TOML"},
        Bad{"unknown_key", Edit("", "colour = \"red\"\n"), "station.toml:1: colour: unknown key",
            "database"},
        Bad{"unknown_line_key", Edit("channel = 1", "channel = 1\nspeed = 9600"),
            "station.toml:8: line[0].speed: unknown key", "device"},
        Bad{"channel_range", Edit("channel = 1", "channel = 33"), "station.toml:7: line[0].channel",
            "1 to 32"},
        Bad{"address_range", Edit("address = 1", "address = 0"),
            "station.toml:10: line[0].dispenser[0].address", "1 to 32"},
        Bad{"too_many_nozzles",
            Edit("[\"A-95\", \"A-92\"]", "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\"]"),
            "station.toml:11: line[0].dispenser[0].nozzles", "1 to 5 product names"},
        Bad{"price_range", Edit("1 = 52.50", "1 = 100.00"), "station.toml:4: prices.1",
            "0.01 to 99.99"},
        Bad{"free_fuel", Edit("1 = 52.50", "1 = 0.00"), "station.toml:4: prices.1",
            "0.01 to 99.99"},
        Bad{"below_a_hundredth", Edit("1 = 52.50", "1 = 0.004"), "station.toml:4: prices.1",
            "0.01 to 99.99"},
        Bad{"grade_without_price", Edit("2 = 49.90", ""), "station.toml:3: prices.2",
            "every grade a nozzle uses"},
        Bad{"listen", Edit("127.0.0.1:0", "localhost"), "station.toml:1: listen", "HOST:PORT"},
        Bad{"retries", Edit("channel = 1", "channel = 1\nretries = 11"),
            "station.toml:8: line[0].retries", "0 to 10"},
        Bad{"rs485_delay", Edit("channel = 1", "channel = 1\nrs485 = { delay_after_ms = 5000 }"),
            "station.toml:8: line[0].rs485.delay_after_ms", "0 to 1000 milliseconds"},
        Bad{"rs485_flag", Edit("channel = 1", "channel = 1\nrs485 = { rts_on_send = 1 }"),
            "station.toml:8: line[0].rs485.rts_on_send", "true (RTS high while sending)"},
        Bad{"rs485_not_table", Edit("channel = 1", "channel = 1\nrs485 = true"),
            "station.toml:8: line[0].rs485", "{ rts_on_send = true"},
        Bad{"unit", Edit("", "totalizer_unit = 0\n"), "station.toml:1: totalizer_unit", "above 0"},
        Bad{"overshoot", Edit("", "preset_overshoot = -0.01\n"), "station.toml:1: preset_overshoot",
            "0 to 10"},
        Bad{"keep_events_days", Edit("", "keep_events_days = 3651\n"),
            "station.toml:1: keep_events_days", "0 to 3650 days"},
        Bad{"keep_events_fraction", Edit("", "keep_events_days = 1.5\n"),
            "station.toml:1: keep_events_days", "0 to 3650 days"},
        Bad{"currency_lower", Edit("", "currency = \"rub\"\n"), "station.toml:1: currency",
            "ISO 4217"},
        Bad{"currency_name", Edit("", "currency = \"roubles\"\n"), "station.toml:1: currency",
            "three capital letters"},
        Bad{"twice", kGood + "[[line.dispenser]]\naddress = 1\nnozzles = [\"A\"]\n",
            "station.toml:13: line[0].dispenser[1].address", "each address once"},
        Bad{"no_line", "database = \"j.db\"\n", "station.toml:1: line", "[[line]]"},
        Bad{"http_key", kGood + "[http]\nthreads = 4\n", "station.toml:13: http.threads",
            "max_connections"},
        Bad{"reserve", kGood + "[http]\nmax_connections = 100\nreserved_connections = 100\n",
            "station.toml:14: http.reserved_connections", "fewer than max_connections"},
        Bad{"header_deadline", kGood + "[http]\nheader_timeout_ms = 0\n",
            "station.toml:13: http.header_timeout_ms", "100 to 600000 milliseconds"},
        Bad{"server_name", kGood + "[http]\nserver_names = [\"evil.example:80\"]\n",
            "station.toml:13: http.server_names", "host names"}),
    [](const auto& each) { return std::string(each.param.Name); });

TEST(Config, CheckConfigReportsEveryErrorAndAGoodFileExitsZero) {
    TempDir dir;
    const auto bad = dir.Path() / "bad.toml";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the program starts.
    std::ofstream(bad) << Edit("channel = 1", "channel = 40\necho = \"yes\"");
    Child check(TRIVEXD_PROGRAM, {"--check-config", bad.string()});
    EXPECT_EQ(check.Wait(), 1);
    // Read after Wait, when the program has ended and all its messages are written.
    const std::string errors = check.Errors();
    EXPECT_NE(errors.find(bad.string() + ":7: line[0].channel"), std::string::npos) << errors;
    EXPECT_NE(errors.find(bad.string() + ":8: line[0].echo"), std::string::npos) << errors;

    const auto good = dir.Path() / "good.toml";
    std::ofstream(good) << kGood;
    Child fine(TRIVEXD_PROGRAM, {"--check-config", good.string()});
    EXPECT_TRUE(fine.WaitForLine("valid").has_value());
    EXPECT_EQ(fine.Wait(), 0);
}

// The configuration points to a running simulator's device and is right but for one value, so a
// service that opened the line before checking the whole file would show up in the frame count.
TEST(Config, ABadFileSendsNothingToTheLine) {
    sim::Simulator simulator(sim::Options{});
    ASSERT_EQ(simulator.Start(), sim::Error::None);
    TempDir dir;
    const auto file = dir.Path() / "station.toml";
    std::string text = Edit("/dev/ttyUSB0", simulator.DevicePath());
    // The journal goes into the temporary directory, where its absence can be checked at the end.
    text = text.replace(text.find("j.db"), 4, (dir.Path() / "j.db").string());
    // The mistake comes last in the file, after the line and its dispenser have been described in
    // full.
    std::ofstream(file) << text + "[poll]\nactive_per_idle = 99\n";
    Child service(TRIVEXD_PROGRAM, {"--config", file.string(), "--library", TRIVEX_LIBRARY});
    EXPECT_EQ(service.Wait(), 1);
    EXPECT_NE(service.Errors().find("poll.active_per_idle"), std::string::npos);
    // The service has exited by now, so no frame can still be on its way from it.
    EXPECT_EQ(simulator.Stats().FramesReceived, 0U);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "j.db"));
}

}  // namespace
}  // namespace trivex::station::testing
