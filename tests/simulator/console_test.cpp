// The typed commands of the simulator program, run against a simulator without a line.
#include "simulator/console.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

namespace trivex::sim {
namespace {

// Effect runs for refused lines too, so each case must supply one: calling an empty std::function
// throws.
struct CommandCase {
    std::string Line;
    bool Ok;
    bool Quit;
    // Checks the command's effect on dispenser 1 (or that there was none).
    std::function<void(Simulator&)> Effect;
};

// Looks only at the lifted nozzle and the counters. For accepted lines such as "power 1" or "fault
// crc 0.25" it therefore shows that these two stayed at zero, not that the command did its work.
// The snapshot is dereferenced unchecked, so the simulator must play dispenser 1, as a default one
// does.
void Untouched(Simulator& sim) {
    const auto s = sim.Snapshot(1);
    EXPECT_EQ(s->LiftedNozzle, 0U);
    EXPECT_EQ(s->Totalizers, (std::array<uint32_t, kCounters>{}));
}

void PrintTo(const CommandCase& c, std::ostream* os) { *os << '"' << c.Line << '"'; }

class ConsoleCommand : public ::testing::TestWithParam<CommandCase> {};

// Each case gets a new simulator, so no line depends on what an earlier one left behind.
TEST_P(ConsoleCommand, RunsOrRefusesWithAReason) {
    Simulator sim;
    const CommandCase& c = GetParam();
    const ConsoleReply reply = RunConsoleCommand(sim, c.Line);
    EXPECT_EQ(reply.Ok, c.Ok) << reply.Text;
    EXPECT_EQ(reply.Quit, c.Quit);
    if (!c.Ok) {
        EXPECT_FALSE(reply.Text.empty()) << "a refusal says why";
    }
    c.Effect(sim);
}

// The cases sit on both sides of each limit: nozzle 5 is taken and 6 refused, counter 4 is taken
// and 5 refused, 99999999 fits a counter and 100000000 does not. Numbers must be whole words, so
// "2x" fails, while extra spaces and tabs are ignored. An empty line and a comment succeed and do
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleCommand,
    ::testing::Values(
        CommandCase{"lift 1 2", true, false,
                    [](Simulator& sim) { EXPECT_EQ(sim.Snapshot(1)->LiftedNozzle, 2U); }},
        CommandCase{"  lift\t1 5 ", true, false,
                    [](Simulator& sim) { EXPECT_EQ(sim.Snapshot(1)->LiftedNozzle, 5U); }},
        CommandCase{"total 1 4 99999999", true, false,
                    [](Simulator& sim) { EXPECT_EQ(sim.Snapshot(1)->Totalizers[3], 99999999U); }},
        CommandCase{"lift 1 6", false, false, Untouched},
        CommandCase{"lift 3 1", false, false, Untouched},  // not played
        CommandCase{"lift 1", false, false, Untouched},
        CommandCase{"lift one 2", false, false, Untouched},
        CommandCase{"lift 1 2x", false, false, Untouched},
        CommandCase{"hangup 1", false, false, Untouched},  // nothing lifted
        CommandCase{"total 1 5 10", false, false, Untouched},
        CommandCase{"total 1 1 100000000", false, false, Untouched},
        CommandCase{"power 1", true, false, Untouched},
        CommandCase{"preset 1 reset", true, false, Untouched},
        CommandCase{"preset 1 none", true, false, Untouched},
        CommandCase{"preset 1 sometimes", false, false, Untouched},
        CommandCase{"preset 3 forget", false, false, Untouched},  // not played
        CommandCase{"fault crc 0.25", true, false, Untouched},
        CommandCase{"fault crc 1.5", false, false, Untouched},
        CommandCase{"fault crc x", false, false, Untouched},
        CommandCase{"fault gremlins 0.1", false, false, Untouched},
        CommandCase{"once echo", true, false, Untouched},
        CommandCase{"echoline on", true, false,
                    [](Simulator& sim) { EXPECT_TRUE(sim.EchoLine()); }},
        CommandCase{"echoline maybe", false, false,
                    [](Simulator& sim) { EXPECT_FALSE(sim.EchoLine()); }},
        CommandCase{"disconnect", false, false, Untouched},  // not started
        CommandCase{"frobnicate", false, false, Untouched}, CommandCase{"", true, false, Untouched},
        CommandCase{"# a comment", true, false, Untouched},
        CommandCase{"quit", true, true, Untouched}),
    [](const ::testing::TestParamInfo<CommandCase>& p) {
        // GoogleTest wants unique names made of letters, digits and underscores. The index keeps
        // lines apart that become alike once punctuation is replaced, and gives the empty line a
        // name: "lift 1 2" becomes Line0_lift_1_2.
        std::string name = "Line" + std::to_string(p.index) + "_";
        for (const char c : p.param.Line) {
            // The cast matters because isalnum is undefined for negative char values.
            name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        }
        return name;
    });

// Every fault kind by its name, and the help naming each.
TEST(Console, TakesEveryFaultByName) {
    Simulator sim;
    // Casting the index relies on the fault kinds being numbered from 0 without gaps; a kind added
    // below kFaultKinds is then covered here by itself.
    for (std::size_t i = 0; i < kFaultKinds; ++i) {
        const std::string name(FaultName(static_cast<FaultKind>(i)));
        EXPECT_TRUE(RunConsoleCommand(sim, "fault " + name + " 0.5").Ok) << name;
        EXPECT_TRUE(RunConsoleCommand(sim, "once " + name).Ok) << name;
        // The leading space stops a name from matching the tail of a longer word in the help.
        EXPECT_NE(ConsoleHelp().find(" " + name), std::string_view::npos) << name;
    }
}

// Addresses 3 and 7 show that the listing follows the configured dispensers rather than counting
// from 1. Counters print as hundredths, 123456 as 1234.56. The lifted nozzle appears only where
// one is up, and the last line has no newline.
TEST(Console, StatusDescribesEveryDispenser) {
    Options options;
    options.Addresses = {3, 7};
    Simulator sim(options);
    ASSERT_EQ(sim.LiftNozzle(7, 2), Error::None);
    ASSERT_EQ(sim.SetTotalizer(3, 1, 123456), Error::None);
    const ConsoleReply reply = RunConsoleCommand(sim, "status");
    ASSERT_TRUE(reply.Ok);
    EXPECT_EQ(reply.Text,
              "dispenser 3: idle; prices 0.00 0.00 0.00 0.00 0.00; counters 1234.56 0.00 0.00 "
              "0.00\n"
              "dispenser 7: nozzle lifted, nozzle 2 up; prices 0.00 0.00 0.00 0.00 0.00; "
              "counters 0.00 0.00 0.00 0.00");
}

}  // namespace
}  // namespace trivex::sim
