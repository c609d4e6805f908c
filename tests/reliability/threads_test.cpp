// Concurrency: the driver takes no lock, so calls for different channels may run at once.
// 32 threads each drive their own channel of one driver object through a port whose
// channels share nothing, and two driver objects run side by side on two threads with the
// same channel and address numbers. Each thread scripts its dispenser's answers and checks
// every figure it reads against what its own script implies. Built with
// -DTRIVEX_SANITIZE=thread this is the ThreadSanitizer run (see run_tsan.sh).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <latch>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/lane_port.h"
#include "trivex/trivex.h"

namespace trivex::reliability {
namespace {

struct DriverRelease {
    void operator()(TDZ47* driver) const noexcept { TDZ47::Release(driver); }
};
using DriverPtr = std::unique_ptr<TDZ47, DriverRelease>;

constexpr int kOperations = 300;

uint8_t Pack(uint32_t value) { return static_cast<uint8_t>((value / 10U) * 16U + value % 10U); }
int64_t Hundredths(double value) { return std::llround(value * 100.0); }

// What one thread saw. Filled by the thread; read by the test after join.
struct Outcome {
    uint64_t Mismatches = 0;
    std::string First;     // the first mismatch, described
    uint64_t Frames = 0;   // frames the thread's operations send
    uint64_t Figures = 0;  // figures compared
};

// One dispenser's session: prices, presets, volume polls, totals and starts, in an order
// and with values from the seed. The dispenser's answers go into the channel's own lane.
class Session {
public:
    Session(TDZ47& driver, LanePort& port, uint32_t channel, uint32_t address, uint32_t seed)
        : FDriver(driver),
          FLane(port.At(channel)),
          FChannel(channel),
          FAddress(address),
          FCharacter(static_cast<uint8_t>(0x30U + address)),
          FRandom(seed) {}

    Outcome Run(int operations) {
        for (int i = 0; i < operations; ++i) {
            switch (Pick(0, 4)) {
                case 0:
                    Price();
                    break;
                case 1:
                    PresetVolume();
                    break;
                case 2:
                    PresetMoney();
                    break;
                case 3:
                    Totals();
                    break;
                default:
                    Start();
                    break;
            }
        }
        Expect(FLane.Script.empty(), "every scripted answer was asked for");
        return FOutcome;
    }

private:
    uint32_t Pick(uint32_t lowest, uint32_t highest) {
        return std::uniform_int_distribution<uint32_t>(lowest, highest)(FRandom);
    }

    void Expect(bool holds, const std::string& what) {
        ++FOutcome.Figures;
        if (!holds) {
            if (FOutcome.Mismatches == 0) {
                std::ostringstream text;
                text << "channel " << FChannel << " address " << FAddress << ": " << what;
                FOutcome.First = text.str();
            }
            ++FOutcome.Mismatches;
        }
    }

    void Price() {
        const uint32_t grade = Pick(1, 5);
        const uint32_t price = Pick(0, 9999);
        FDriver.SetPrice(FChannel, FAddress, grade, 0, 0, price / 100.0);
        FPrices.at(grade) = price;
        FOutcome.Frames += 3;  // confirmation, preface, price
    }

    void PresetVolume() {
        const uint32_t nozzle = Pick(1, 5);
        FDriver.PresetVolume(FChannel, FAddress, nozzle, 0, Pick(0, 99999) / 100.0);
        FNozzle = nozzle;
        FOutcome.Frames += 1;
        Delivery();
    }

    void PresetMoney() {
        const uint32_t nozzle = Pick(1, 5);
        FDriver.PresetMoney(FChannel, FAddress, nozzle, 0, Pick(0, 999999) / 100.0);
        FNozzle = nozzle;
        FOutcome.Frames += 2;
        Delivery();
    }

    // A poll answered with a running volume; the money is priced at the preset nozzle's grade.
    void Delivery() {
        const uint32_t volume = Pick(0, 99999);
        FLane.Script.push_back(AnswerFrame(FCharacter,
                                           static_cast<uint8_t>(0xE0U + volume / 10000U),
                                           Pack(volume / 100U % 100U), Pack(volume % 100U)));
        const uint16_t word = FDriver.PollStatus(FChannel, FAddress);
        FOutcome.Frames += 1;
        Expect(word == 0xD8U + FNozzle, "state after a volume answer is busy with the nozzle");

        double money = -1;
        const double litres = FDriver.GetDelivery(FChannel, FAddress, money);
        const uint64_t product = uint64_t{FPrices.at(FNozzle)} * volume;
        Expect(Hundredths(litres) == volume, "delivered volume " + std::to_string(volume));
        Expect(Hundredths(money) == static_cast<int64_t>((product + 50U) / 100U),
               "delivered money for volume " + std::to_string(volume) + " at price " +
                   std::to_string(FPrices.at(FNozzle)));
    }

    void Totals() {
        const uint32_t nozzle = Pick(1, 4);  // the nozzles with a counter
        const uint32_t total = Pick(0, 99999999);
        const uint32_t high = total / 10000U;
        const uint32_t low = total % 10000U;
        const auto counter = static_cast<uint8_t>(2U * (nozzle - 1U));
        FLane.Script.push_back(
            AnswerFrame(FCharacter, 0x5B, static_cast<uint8_t>(nozzle * 16U), 0x22));
        FLane.Script.push_back(AnswerFrame(FCharacter, static_cast<uint8_t>(0xB1U + counter),
                                           Pack(high / 100U), Pack(high % 100U)));
        FLane.Script.push_back(AnswerFrame(FCharacter, static_cast<uint8_t>(0xB2U + counter),
                                           Pack(low / 100U), Pack(low % 100U)));
        FLane.Script.push_back(AnswerFrame(FCharacter, 0xDD, 0, 0));
        FLane.Script.push_back(AnswerFrame(FCharacter, 0xDD, 0, 0));
        double read = -1;
        double money = -1;
        FDriver.ReadTotals(FChannel, FAddress, nozzle, read, money, 0, 0);
        FOutcome.Frames += 5;  // the request and four polls
        Expect(read == static_cast<double>(total), "totalizer " + std::to_string(total));
        Expect(money == 0.0, "money total is 0");
    }

    void Start() {
        const auto nozzle = static_cast<int32_t>(Pick(0, 7));
        FDriver.StartDispenser(FChannel, FAddress, nozzle, 0);
        FOutcome.Frames += 2;  // confirmation, start
        double money = -1;
        const double litres = FDriver.GetDelivery(FChannel, FAddress, money);
        Expect(litres == 0.0 && money == 0.0, "a start clears the delivered figures");
        FLane.Script.push_back(AnswerFrame(FCharacter, 0xDD, 0, 0));
        const uint16_t word = FDriver.PollStatus(FChannel, FAddress);
        FOutcome.Frames += 1;
        Expect(word == 0xD8U + static_cast<uint32_t>(nozzle), "busy with the started nozzle");
    }

    TDZ47& FDriver;
    LanePort::Lane& FLane;
    uint32_t FChannel;
    uint32_t FAddress;
    uint8_t FCharacter;
    std::mt19937 FRandom;
    std::array<uint32_t, 6> FPrices{};
    uint32_t FNozzle = 1;  // a new dispenser prices at grade 1
    Outcome FOutcome;
};

struct Job {
    TDZ47* Driver;
    LanePort* Port;
    uint32_t Channel;
    uint32_t Address;
    uint32_t Seed;
};

// Runs every job on its own thread, all released at once.
std::vector<Outcome> RunTogether(const std::vector<Job>& jobs) {
    std::vector<Outcome> outcomes(jobs.size());
    std::latch start(static_cast<std::ptrdiff_t>(jobs.size()));
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        threads.emplace_back([&, i] {
            const Job& job = jobs[i];
            start.arrive_and_wait();
            Session session(*job.Driver, *job.Port, job.Channel, job.Address, job.Seed);
            outcomes[i] = session.Run(kOperations);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return outcomes;
}

void ExpectClean(const std::vector<Job>& jobs, const std::vector<Outcome>& outcomes) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        const Outcome& outcome = outcomes[i];
        LanePort::Lane& lane = job.Port->At(job.Channel);
        SCOPED_TRACE("channel " + std::to_string(job.Channel));
        EXPECT_EQ(outcome.Mismatches, 0U) << outcome.First;
        // Every frame of the thread reached its own lane, addressed to its own dispenser,
        // and every answer it was given passed the answer check.
        EXPECT_EQ(lane.Sent.size(), outcome.Frames);
        const auto character = static_cast<uint8_t>(0x30U + job.Address);
        for (const Bytes& frame : lane.Sent) {
            ASSERT_EQ(frame.size(), 8U);
            ASSERT_EQ(frame[1], character);
        }
        EXPECT_EQ(lane.GoodVerdicts, outcome.Frames);
        EXPECT_EQ(lane.BadVerdicts, 0U);
    }
}

TEST(DriverThreads, ThirtyTwoChannelsOfOneDriverEachReadTheirOwnFigures) {
    LanePort port;
    const DriverPtr driver(GetDZ47(0, 0, &port));
    std::vector<Job> jobs;
    for (uint32_t channel = 1; channel <= 32; ++channel) {
        // Addresses differ per channel, so a frame on the wrong lane shows.
        jobs.push_back({driver.get(), &port, channel, (channel * 7U) % 32U + 1U, channel * 7919U});
    }
    ExpectClean(jobs, RunTogether(jobs));
}

TEST(DriverThreads, TwoDriverObjectsOnTwoThreadsKeepTheirOwnTables) {
    // Same channel and address on both: any state the objects shared would mix their figures.
    LanePort first;
    LanePort second;
    const DriverPtr one(GetDZ47(0, 0, &first));
    const DriverPtr other(GetDriver25(0, 0, &second, 0, 0, 0, 0, 0));
    const std::vector<Job> jobs{{one.get(), &first, 5, 3, 101}, {other.get(), &second, 5, 3, 202}};
    ExpectClean(jobs, RunTogether(jobs));
}

}  // namespace
}  // namespace trivex::reliability
