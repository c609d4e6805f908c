// Bad host input: one table of calls, each with one argument the driver must refuse. Every
// call raises EArgument whose message names the argument, its value and the accepted range,
// makes no port call at all, and leaves everything the host can read as it was: the link
// modes of all 32 channels and, for a set of dispensers in different states, the delivered
// figures and the state byte.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/driver/driver_fixture.h"

namespace trivex::testing {
namespace {

using ::testing::HasSubstr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// As a signed word this is -1 and its low byte is 255, so it tells the operations that read a byte
// from those that read the whole word.
constexpr uint32_t kAllOnes = 0xFFFFFFFFU;

// One row of the table: Call has its arguments already bound, and Names and Range are looked for
// as substrings, so the rest of the message may change freely.
struct BadCall {
    std::string Name;
    std::string Names;  // "<argument> <value>" as the message must say it
    std::string Range;  // the accepted range as the message must say it
    std::function<void(TDZ47&)> Call;
};

// Google Test finds this by argument-dependent lookup; without it a failing case would show its
// parameter as a dump of bytes.
void PrintTo(const BadCall& call, std::ostream* out) { *out << call.Name; }

// Operations with good arguments except the channel and address they are given.
struct Operation {
    const char* Name;
    bool ByteWords;  // reads only the low byte of channel and address
    bool TakesAddress;
    std::function<void(TDZ47&, uint32_t channel, uint32_t address)> Call;
};

// The fixed nozzles, grades and amounts lie inside the ranges listed in Table, so a refusal has to
// name the channel or the address. Output figures go to locals and are dropped.
std::vector<Operation> Operations() {
    return {
        {"SetLinkMode", true, false, [](TDZ47& d, uint32_t c, uint32_t) { d.SetLinkMode(c, 1); }},
        {"GetLinkMode", true, false, [](TDZ47& d, uint32_t c, uint32_t) { d.GetLinkMode(c); }},
        {"OpenChannel", false, false, [](TDZ47& d, uint32_t c, uint32_t) { d.OpenChannel(c); }},
        {"StopDispenser", true, true,
         [](TDZ47& d, uint32_t c, uint32_t a) { d.StopDispenser(c, a, 0); }},
        {"CloseDelivery", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) {
             double volume = 0;
             double money = 0;
             d.CloseDelivery(c, a, volume, money);
         }},
        {"ReadTotals", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) {
             double total = 0;
             double money = 0;
             d.ReadTotals(c, a, 1, total, money, 0, 0);
         }},
        {"ProgramCounters", true, true,
         [](TDZ47& d, uint32_t c, uint32_t a) { d.ProgramCounters(c, a, 1, 5.0, 0, 0, 0); }},
        {"GetDelivery", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) {
             double money = 0;
             d.GetDelivery(c, a, money);
         }},
        {"PollStatus", false, true, [](TDZ47& d, uint32_t c, uint32_t a) { d.PollStatus(c, a); }},
        {"SetPrice", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) { d.SetPrice(c, a, 1, 0, 0, 1.5); }},
        {"PresetVolume", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) { d.PresetVolume(c, a, 1, 0, 5.0); }},
        {"PresetMoney", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) { d.PresetMoney(c, a, 1, 0, 5.0); }},
        {"StartFirstNozzle", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) { d.StartFirstNozzle(c, a, 0); }},
        {"StartDispenser", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) { d.StartDispenser(c, a, 1, 0); }},
        {"ReadStatusRecord", true, true,
         [](TDZ47& d, uint32_t c, uint32_t a) {
             TStatusRecord record{};
             d.ReadStatusRecord(c, a, 0, record);
         }},
        {"StopDispenserAlt", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) { d.StopDispenserAlt(c, a, 0, 0); }},
        {"StopDispenserAlt2", false, true,
         [](TDZ47& d, uint32_t c, uint32_t a) { d.StopDispenserAlt2(c, a, 0, 0); }},
    };
}

// Runs while the tests are being registered, before a fixture has been set up, so each row stores
// a function that is given the driver later.
std::vector<BadCall> Table() {
    std::vector<BadCall> table;
    // Channels and addresses, for every operation that takes them.
    for (const Operation& op : Operations()) {
        for (const uint32_t channel : {0U, 33U, kAllOnes}) {
            // The message names the value as the driver reads it: 0xFFFFFFFF is 255 where only the
            // low byte counts and 4294967295 elsewhere, while 0 and 33 are the same both ways.
            const uint32_t named = op.ByteWords ? (channel & 0xFFU) : channel;
            // The lambda copies op.Call because op belongs to a temporary vector that is gone once
            // this loop ends, before the case runs. Address 1 leaves the channel as the only bad
            // argument.
            table.push_back({std::string(op.Name) + " channel " + std::to_string(channel),
                             "channel " + std::to_string(named), "1 to 32",
                             [call = op.Call, channel](TDZ47& d) { call(d, channel, 1); }});
        }
        if (op.TakesAddress) {
            for (const uint32_t address : {0U, 33U}) {
                table.push_back({std::string(op.Name) + " address " + std::to_string(address),
                                 "address " + std::to_string(address), "1 to 32",
                                 [call = op.Call, address](TDZ47& d) { call(d, 1, address); }});
            }
        }
    }
    // Grades.
    for (const uint32_t grade : {0U, 6U, 7U}) {
        table.push_back({"SetPrice grade " + std::to_string(grade),
                         "grade " + std::to_string(grade), "1 to 5",
                         [grade](TDZ47& d) { d.SetPrice(1, 1, grade, 0, 0, 1.5); }});
    }
    // Nozzles. Presets and totals read a byte: -1 arrives as 255.
    for (const uint32_t nozzle : {0U, 6U, 9U, 255U, kAllOnes}) {
        // 255 and 0xFFFFFFFF both read as nozzle 255 in the message; the case name keeps the full
        // number and so tells the two apart.
        const std::string named = "nozzle " + std::to_string(nozzle & 0xFFU);
        table.push_back({"PresetVolume nozzle " + std::to_string(nozzle), named, "1 to 5",
                         [nozzle](TDZ47& d) { d.PresetVolume(1, 1, nozzle, 0, 5.0); }});
        table.push_back({"PresetMoney nozzle " + std::to_string(nozzle), named, "1 to 5",
                         [nozzle](TDZ47& d) { d.PresetMoney(1, 1, nozzle, 0, 5.0); }});
    }
    // The upper limit is one lower than for the presets: nozzle 5 is good there and refused here.
    for (const uint32_t nozzle : {0U, 5U, 8U, 9U, 255U, kAllOnes}) {
        table.push_back({"ReadTotals nozzle " + std::to_string(nozzle),
                         "nozzle " + std::to_string(nozzle & 0xFFU), "1 to 4", [nozzle](TDZ47& d) {
                             double total = 0;
                             double money = 0;
                             d.ReadTotals(1, 1, nozzle, total, money, 0, 0);
                         }});
    }
    // StartDispenser takes 0 (all nozzles) to 7, as a signed word.
    for (const int32_t nozzle : {8, 9, 255, -1, std::numeric_limits<int32_t>::min()}) {
        // Nothing is masked here, so -1 must be reported as -1 and not as 255.
        table.push_back({"StartDispenser nozzle " + std::to_string(nozzle),
                         "nozzle " + std::to_string(nozzle), "0 to 7",
                         [nozzle](TDZ47& d) { d.StartDispenser(1, 1, nozzle, 0); }});
    }
    // Values: not numbers, infinite, huge, negative, and just over each frame's range; with
    // the text the message shows for each.
    using Value = std::pair<double, const char*>;
    // These lie outside all four ranges below, so each row gets these five besides its own three.
    const Value common[] = {
        {kNaN, "nan"}, {kInf, "inf"}, {-kInf, "-inf"}, {1e300, "1e+300"}, {-1e300, "-1e+300"}};
    struct ValueRow {
        const char* Operation;
        const char* What;
        const char* Range;
        std::vector<Value> JustOutside;
        std::function<void(TDZ47&, double)> Call;
    };
    // The near misses follow the rounding. 999.996 litres is 99999.6 hundredths, which rounds to
    // 100000, one over the limit; 99999999.5 counter units tie to the even 100000000. -0.01 is a
    // whole -1 hundredth, so it does not round away to 0.
    const ValueRow rows[] = {
        {"PresetVolume",
         "volume",
         "0.00 to 999.99 litres",
         {{-0.01, "-0.01"}, {1000.0, "1000"}, {999.996, "999.996"}},
         [](TDZ47& d, double v) { d.PresetVolume(1, 1, 1, 0, v); }},
        {"PresetMoney",
         "money",
         "0.00 to 9999.99",
         {{-0.01, "-0.01"}, {10000.0, "10000"}, {9999.996, "9999.996"}},
         [](TDZ47& d, double v) { d.PresetMoney(1, 1, 1, 0, v); }},
        {"SetPrice",
         "price",
         "0.00 to 99.99",
         {{-0.01, "-0.01"}, {100.0, "100"}, {99.996, "99.996"}},
         [](TDZ47& d, double v) { d.SetPrice(1, 1, 1, 0, 0, v); }},
        {"ProgramCounters",
         "counter value",
         "0 to 99999999",
         {{-1.0, "-1"}, {100000000.0, "1e+08"}, {99999999.5, "99999999.5"}},
         [](TDZ47& d, double v) { d.ProgramCounters(1, 1, 1, v, 0, 0, 0); }},
    };
    for (const ValueRow& row : rows) {
        std::vector<Value> values(std::begin(common), std::end(common));
        values.insert(values.end(), row.JustOutside.begin(), row.JustOutside.end());
        for (const auto& [value, text] : values) {
            const std::string named = std::string(row.What) + " " + text;
            // Both captures are copies, since rows and values are destroyed before the case runs.
            table.push_back({std::string(row.Operation) + " " + named, named, row.Range,
                             [call = row.Call, value = value](TDZ47& d) { call(d, value); }});
        }
    }
    return table;
}

// Google Test takes only letters, digits and underscores here and wants unique names. The minus
// becomes m so that the sign survives: "PresetVolume volume -0.01" turns into
// PresetVolume_volume_m0_01 plus the index, which separates names that would otherwise come out
// alike.
std::string TestName(const ::testing::TestParamInfo<BadCall>& info) {
    std::string name;
    for (const char c : info.param.Name) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += word ? c : (c == '-' ? 'm' : '_');
    }
    return name + "_" + std::to_string(info.index);
}

// Dispensers set up in different states, and read back around every bad call.
struct Dispenser {
    uint32_t Channel;
    uint32_t Address;
};
// The four corners of the channel and address ranges and one pair inside them, so that swapping
// the two, 1/32 for 32/1, lands on a dispenser that is also compared.
constexpr Dispenser kDispensers[] = {{1, 1}, {1, 32}, {32, 1}, {32, 32}, {2, 7}};

class BadInput : public DriverTest, public ::testing::WithParamInterface<BadCall> {
protected:
    struct Snapshot {
        std::vector<int> LinkModes;
        std::vector<std::tuple<double, double, int>> Dispensers;  // volume, money, state
    };

    void SetUp() override {
        // The refused SetLinkMode calls ask for mode 1, so these two channels hold other modes and
        // would show a write that reached them.
        driver->SetLinkMode(5, 2);
        driver->SetLinkMode(17, 0);
        // Each dispenser: a price, a preset at that grade, a delivery polled in.
        for (std::size_t i = 0; i < std::size(kDispensers); ++i) {
            const auto [channel, address] = kDispensers[i];
            // Grade, price, preset and answer all shift with i, so the dispensers are fed
            // different figures: the first has grade 1 at 1.25, the last grade 5 at 5.25.
            const auto grade = static_cast<uint32_t>(i % 5 + 1);
            driver->SetPrice(channel, address, grade, 0, 0, 1.25 + static_cast<double>(i));
            driver->PresetVolume(channel, address, grade, 0, 10.0 + static_cast<double>(i));
            Poll(static_cast<uint8_t>(0xE0 + i), static_cast<uint8_t>(0x12 + i), 0x34, channel,
                 address);
        }
        // One calling with nozzle 2 lifted, one busy with nozzle 7 after a start.
        Poll(0xDD, 0, '6', 2, 7);
        for (int i = 0; i < 12; ++i) {
            Poll(0x07, 0, 0, 2, 7);
        }
        driver->StartDispenser(32, 32, 7, 0);
        // Without these checks a setup that had no effect would let the test compare defaults with
        // defaults. The low three bits of the state are the nozzle: 0xE2 gives 2, 0xDF gives 7 and
        // 0xD9 gives 1. A failed ASSERT here also keeps the test body from running.
        ASSERT_EQ(State(2, 7), 0xE2);
        ASSERT_EQ(State(32, 32), 0xDF);
        ASSERT_EQ(State(1, 1), 0xD9);
        ASSERT_NE(Delivery(1, 32).second, 0.0);
        port.ClearCalls();
    }

    Snapshot Take() {
        Snapshot snapshot;
        for (uint32_t channel = 1; channel <= 32; ++channel) {
            snapshot.LinkModes.push_back(driver->GetLinkMode(channel));
        }
        // The order is fixed, so two snapshots can be compared element by element.
        for (const auto& [channel, address] : kDispensers) {
            const auto [volume, money] = Delivery(channel, address);
            snapshot.Dispensers.emplace_back(volume, money, State(channel, address));
        }
        return snapshot;
    }
};

TEST_P(BadInput, IsRefusedBeforeAnyPortCallAndChangesNothing) {
    const BadCall& bad = GetParam();
    const Snapshot before = Take();
    // The record is cleared after the first snapshot and counted before the second, so the count
    // holds only what the bad call did.
    port.ClearCalls();

    const std::string message = MessageOf<EArgument>([&] { bad.Call(*driver); });
    const std::size_t calls = port.Calls().size();

    EXPECT_THAT(message, HasSubstr(bad.Names));
    EXPECT_THAT(message, HasSubstr(bad.Range));
    EXPECT_EQ(calls, 0U) << "the refused call reached the port";
    const Snapshot after = Take();
    EXPECT_EQ(after.LinkModes, before.LinkModes);
    // The figures are compared exactly, with no tolerance, because a refused call has no reason to
    // recompute them.
    EXPECT_EQ(after.Dispensers, before.Dispensers);
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(Table()), TestName);

}  // namespace
}  // namespace trivex::testing
