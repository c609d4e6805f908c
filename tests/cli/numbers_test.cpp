// Numbers on the command line: the accepted forms, and the driver's own limits on the value
// it would send.
#include "cli/numbers.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cli/command_table.h"
#include "cli/errors.h"
#include "link/protocol.h"

namespace trivex::cli {
namespace {

// The usage error's text, or nothing when the text was accepted.
template <typename F>
std::optional<std::string> Refusal(F&& parse) {
    try {
        (void)parse();
    } catch (const CliError& error) {
        // Each refusal in these tests passes through here, so each one is also checked to carry
        // the usage exit code. An exception of another type is not caught and fails the test that
        // raised it.
        EXPECT_EQ(error.Code(), ExitCode::Usage);
        return std::string(error.what());
    }
    return std::nullopt;
}

TEST(NumbersTest, FiguresInHundredths) {
    struct Case {
        const char* Text = "";
        // Wrapped in optional because 0.0 is itself an accepted value and could not stand for a
        // refusal.
        std::optional<double> Value;  // none: refused
    };
    // Leading zeros are dropped (007.50 is 7.5), but signs, spaces, hex, exponents and a point
    // without digits on both sides are refused. 12.345 lies within the range and fails only for
    // its third decimal, while 100 is well formed and fails only for being over 99.99.
    const std::vector<Case> cases{
        {"0", 0.0},   {"12", 12.0}, {"12.3", 12.3}, {"99.99", 99.99}, {"007.50", 7.5},
        {"", {}},     {" 1", {}},   {"1 ", {}},     {"+1", {}},       {"-1", {}},
        {"0x10", {}}, {"1e2", {}},  {"12.345", {}}, {"12.", {}},      {".5", {}},
        {"1,5", {}},  {"100", {}},  {"99.999", {}}, {"nan", {}},      {"inf", {}},
    };
    for (const auto& c : cases) {
        // No case expects -1, so a parse that never assigned the value cannot pass for a correct
        // one.
        double value = -1.0;
        const auto refused = Refusal([&] {
            value = ParseHundredths(c.Text, "--price", protocol::kMaxPriceHundredths);
            return value;
        });
        if (c.Value) {
            EXPECT_FALSE(refused) << c.Text << ": " << refused.value_or("");
            // An exact comparison: 12.3 must come out as the very double the literal gives,
            // without rounding error from the hundredths.
            EXPECT_EQ(value, *c.Value) << c.Text;
        } else {
            // ASSERT leaves the test here when the text was accepted, as the lines below
            // dereference the refusal.
            ASSERT_TRUE(refused) << c.Text;
            EXPECT_NE(refused->find("--price"), std::string::npos) << *refused;
            EXPECT_NE(refused->find("0.00 to 99.99"), std::string::npos) << *refused;
        }
    }
}

TEST(NumbersTest, TheLimitsAreTheDriversOwn) {
    // The volume limit, as the driver's rounding sees it: 999.99 goes, 1000.00 does not.
    EXPECT_FALSE(Refusal([] { return ParseHundredths("999.99", "--litres", 99'999); }));
    // 1000 is 100,000 hundredths, one more than the limit of 99,999.
    EXPECT_TRUE(Refusal([] { return ParseHundredths("1000", "--litres", 99'999); }));
    // The limit is set one hundredth lower than in the next case, so 9999.99 (999,999 hundredths)
    // is just over it.
    EXPECT_TRUE(Refusal([] { return ParseHundredths("9999.99", "--amount", 999'998); }));
    const auto text = Refusal([] { return ParseHundredths("10000", "--amount", 999'999); });
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("0.00 to 9999.99"), std::string::npos) << *text;
}

TEST(NumbersTest, WholeNumbers) {
    struct Case {
        const char* Text = "";
        std::optional<uint64_t> Value;
    };
    // 0 and 5 sit directly outside the range 1 to 4. The last text has more digits than 64 bits
    // can hold and must be refused, not wrapped to some small number.
    const std::vector<Case> cases{
        {"1", 1},
        {"4", 4},
        {"04", 4},
        {"0", {}},
        {"5", {}},
        {"", {}},
        {"1.0", {}},
        {"12.5", {}},
        {"0x1", {}},
        {"+1", {}},
        {"-1", {}},
        {"1e0", {}},
        {"99999999999999999999999", {}},
    };
    for (const auto& c : cases) {
        // 0 is outside the accepted range, so an unassigned value shows up as a mismatch.
        uint64_t value = 0;
        const auto refused = Refusal([&] {
            value = ParseWhole(c.Text, "--counter", 1, 4);
            return value;
        });
        if (c.Value) {
            EXPECT_FALSE(refused) << c.Text << ": " << refused.value_or("");
            EXPECT_EQ(value, *c.Value) << c.Text;
        } else {
            ASSERT_TRUE(refused) << c.Text;
            EXPECT_NE(refused->find("1 to 4"), std::string::npos) << *refused;
        }
    }
}

TEST(NumbersTest, Seconds) {
    EXPECT_EQ(ParseSeconds("1.5", "--lift-timeout"), 1.5);
    // Zero is refused in either spelling, unlike the figures in hundredths, where 0 is accepted.
    for (const char* text : {"0", "0.000", "", "-1", "1e3", "1.2345", "abc"}) {
        EXPECT_TRUE(Refusal([&] { return ParseSeconds(text, "--lift-timeout"); })) << text;
    }
}

// --rs485: 'on' or keys with values; each key checked, nothing else accepted.
TEST(NumbersTest, Rs485Settings) {
    struct Case {
        const char* Text = "";
        std::optional<serial::Rs485Settings> Settings;  // none: refused
    };
    // A key left out keeps its default: rts_on_send is true and both delays are 0. A delay of 1000
    // is taken and 1001 is not, 'on' cannot be combined with keys, and a trailing comma is an
    // error.
    const std::vector<Case> cases{
        {"on", serial::Rs485Settings{true, 0, 0}},
        {"rts_on_send=false", serial::Rs485Settings{false, 0, 0}},
        {"delay_before_ms=2,delay_after_ms=1000", serial::Rs485Settings{true, 2, 1000}},
        {"rts_on_send=true,delay_after_ms=3", serial::Rs485Settings{true, 0, 3}},
        {"", {}},
        {"off", {}},
        {"rts_on_send=yes", {}},
        {"delay_after_ms=1001", {}},
        {"delay_before_ms=-1", {}},
        {"on,delay_after_ms=1", {}},
        {"delay_after_ms=1,", {}},
    };
    for (const auto& c : cases) {
        std::optional<serial::Rs485Settings> got;
        // The assignment happens only when the parser returns, so a refusal leaves 'got' empty.
        const auto refusal = Refusal([&] { return got = ParseRs485(c.Text); });
        EXPECT_EQ(refusal.has_value(), !c.Settings.has_value()) << c.Text;
        if (c.Settings) {
            EXPECT_EQ(got, c.Settings) << c.Text;
        } else if (refusal) {
            EXPECT_NE(refusal->find("--rs485"), std::string::npos) << *refusal;
        }
    }
}

}  // namespace
}  // namespace trivex::cli
