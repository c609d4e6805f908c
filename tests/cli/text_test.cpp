// The command's text helpers: Windows-1251 to UTF-8, JSON writing, figures, and the parsing
// of --line and address lists.
#include "cli/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/session.h"
#include "json_reader.h"

namespace trivex::cli {
namespace {

// The system's converter, as an independent reference for the code page.
std::string IconvCp1251(const std::string& input) {
    // iconv_open takes the target encoding first and the source second.
    iconv_t converter = ::iconv_open("UTF-8", "CP1251");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv_open's own failure value
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        // Both marker strings differ from any single converted character, so a missing converter
        // or a refused byte makes the comparison fail.
        return "<no iconv>";
    }
    // iconv takes pointers to non-const data and moves them along, so it works on a copy.
    std::string in = input;
    // UTF-8 needs at most four bytes for a character, so the buffer cannot run out, and the extra
    // four keep it non-empty for empty input.
    std::string out(input.size() * 4 + 4, '\0');
    char* from = in.data();
    char* to = out.data();
    std::size_t left = in.size();
    std::size_t room = out.size();
    const std::size_t result = ::iconv(converter, &from, &left, &to, &room);
    ::iconv_close(converter);
    if (result == static_cast<std::size_t>(-1)) {
        return "<refused>";
    }
    // iconv has lowered room by the bytes it wrote. For the one byte B9 the buffer starts at 8,
    // "№" takes 3, room ends at 5, and the text is cut to 3.
    out.resize(out.size() - room);
    return out;
}

TEST(Cp1251Test, EveryDefinedByteMatchesTheSystemConverter) {
    // The counter is wider than a byte because a uint8_t would wrap and never pass 0xFF. Byte 0 is
    // covered in the next test.
    for (unsigned byte = 1; byte <= 0xFF; ++byte) {
        if (byte == 0x98) {
            continue;  // undefined in the code page; the system refuses it
        }
        const std::string one(1, static_cast<char>(byte));
        EXPECT_EQ(Cp1251ToUtf8(one), IconvCp1251(one)) << "byte 0x" << std::hex << byte;
    }
}

// The literal is split before the 5 because a hex escape takes every hex digit that follows, and
// "\xB95" would be read as one value.
TEST(Cp1251Test, TextAndTheUndefinedByte) {
    // "Ошибка №5" in Windows-1251, then the undefined byte.
    const std::string bytes =
        "\xCE\xF8\xE8\xE1\xEA\xE0 \xB9"
        "5\x98";
    // EF BF BD is U+FFFD, the replacement character, so an undefined byte stays visible in the
    // output.
    EXPECT_EQ(Cp1251ToUtf8(bytes), "Ошибка №5\xEF\xBF\xBD");
    // The explicit length of 3 keeps the NUL in the string; both conversions must carry it
    // through.
    EXPECT_EQ(Cp1251ToUtf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(JsonWriterTest, StringsSurviveAParse) {
    std::string controls;
    // JSON forbids raw characters below 0x20 inside strings, so all of 1 to 0x1F must come out
    // escaped.
    for (char c = 1; c < 0x20; ++c) {
        controls += c;
    }
    const std::vector<std::string> texts{
        "",
        "plain",
        "quote \" and backslash \\ and slash /",
        controls + "\x7F",
        "UTF-8: Невозможно выполнить старт ТРК €",
        "line\nbreak\ttab\rreturn",
    };
    for (const auto& text : texts) {
        // The number after the text shows that the string was closed properly, whatever it
        // contained.
        const std::string json = JsonObject().Add("text", text).Add("n", 7).Text();
        const auto parsed = testing::ParseJson(json);
        EXPECT_EQ(parsed["text"].String(), text) << json;
        EXPECT_EQ(parsed["n"].Number(), 7.0);
    }
}

TEST(JsonWriterTest, MembersKeepTheirKindsAndOrder) {
    const std::string json = JsonObject()
                                 .Add("type", "receipt")
                                 .Add("ok", true)
                                 .Add("count", uint64_t{18446744073709551615ULL})
                                 .Add("delta", int64_t{-3})
                                 .AddFixed2("volume", 25.0)
                                 .AddFixed2("bad", std::numeric_limits<double>::quiet_NaN())
                                 .AddNull("none")
                                 .AddRaw("found", "[1,3]")
                                 .Text();
    // The count is the largest uint64_t, which a detour through double could not keep exactly. NaN
    // has no JSON form, so it becomes null, and raw text is inserted unquoted.
    EXPECT_EQ(json, R"({"type":"receipt","ok":true,"count":18446744073709551615,"delta":-3,)"
                    R"("volume":25.00,"bad":null,"none":null,"found":[1,3]})");
    const auto parsed = testing::ParseJson(json);
    EXPECT_TRUE(parsed["bad"].IsNull());
    ASSERT_EQ(parsed["found"].Array().size(), 2U);
    EXPECT_EQ(parsed["found"].Array()[1].Number(), 3.0);
}

TEST(FixedTest, TwoDecimalsRounded) {
    // 0.125 is an exact tie in binary and goes away from zero, to 0.13, and likewise below zero.
    // The driver's volume presets treat the same tie differently and send 0.12.
    const std::vector<std::pair<double, std::string>> cases{
        {0.0, "0.00"},     {1312.5, "1312.50"},      {0.1 + 0.2, "0.30"},
        {-0.5, "-0.50"},   {999.99, "999.99"},       {0.125, "0.13"},
        {-0.125, "-0.13"}, {123481.78, "123481.78"}, {0.004, "0.00"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(Fixed2(value), text) << value;
    }
}

TEST(LineSpecTest, AcceptsChannelEqualsDevice) {
    // The split is at the first equals sign, so later ones belong to the device path. 32 is the
    // highest channel accepted.
    const auto line = ParseLineSpec("32=/dev/serial/by-id/usb-a=b");
    EXPECT_EQ(line.Channel, 32U);
    EXPECT_EQ(line.Device, "/dev/serial/by-id/usb-a=b");
    EXPECT_EQ(ParseLineSpec("1=/dev/ttyUSB0").Device, "/dev/ttyUSB0");
}

TEST(LineSpecTest, RefusesAnythingElseAsAUsageError) {
    for (const char* text : {"/dev/ttyUSB0", "0=/dev/ttyS0", "33=/dev/ttyS0", "=/dev/ttyS0",
                             "1=", "x=/dev/ttyS0", "1a=/dev/ttyS0", "-1=/dev/ttyS0", ""}) {
        // An exception of another type is not caught here and fails the test too.
        try {
            (void)ParseLineSpec(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const CliError& error) {
            EXPECT_EQ(error.Code(), ExitCode::Usage) << text;
            EXPECT_NE(std::string(error.what()).find("N=DEVICE"), std::string::npos) << text;
        }
    }
}

TEST(NumberListTest, ListsAndRanges) {
    // Numbers keep the order of first mention and repeats are dropped: in "2, 2,1-2" the range
    // adds just the 1, giving 2, 1. A space after a comma is accepted.
    const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases{
        {"1", {1}},
        {"1,3,5-8", {1, 3, 5, 6, 7, 8}},
        {"2, 2,1-2", {2, 1}},
        {"30-32", {30, 31, 32}},
    };
    for (const auto& [text, numbers] : cases) {
        EXPECT_EQ(ParseNumberList(text, 1, 32, "--address"), numbers) << text;
    }
}

TEST(NumberListTest, RefusesOutOfRangeAndMalformedLists) {
    // Covers both bounds, a reversed range, empty items, and a range that starts inside the limits
    // but ends outside them.
    for (const char* text : {"", "0", "33", "5-3", "1,,2", "a", "1-", "-2", "1-40"}) {
        try {
            (void)ParseNumberList(text, 1, 32, "--address");
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const CliError& error) {
            EXPECT_EQ(error.Code(), ExitCode::Usage) << text;
            // The option name handed to the parser must come back in the message, so the user sees
            // which argument was wrong.
            EXPECT_NE(std::string(error.what()).find("--address"), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace trivex::cli
