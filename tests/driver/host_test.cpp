// The shipped library as a host meets it: loaded with dlopen, driven only through the
// operation table, its exceptions caught by type.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "trivex/trivex.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using trivex::TAnswerCheck;
using trivex::TInitHandler;

// A port that answers every request at once with an acknowledgement and records when each
// transfer arrived.
class InstantPort : public trivex::TChannelPort {
public:
    virtual ~InstantPort() = default;
    InstantPort() = default;
    InstantPort(const InstantPort&) = delete;
    InstantPort& operator=(const InstantPort&) = delete;
    InstantPort(InstantPort&&) = delete;
    InstantPort& operator=(InstantPort&&) = delete;

    // One value drives both Transfer and GetLastResult, so the two cannot disagree about a
    // failure.
    int32_t failWith = 0;
    std::vector<Clock::time_point> transfers;
    std::vector<std::vector<uint8_t>> frames;
    // There is one slot for all channels, and the last check installed wins. That is enough here
    // because each exchange installs its check before it transfers.
    TAnswerCheck check{};
    uint32_t lastStatus = 0;

    int32_t GetLastResult(uint32_t /*channel*/) override { return failWith; }
    void SetAnswerError(uint32_t /*channel*/, uint32_t /*error*/) override {}
    void SetAnswerStatus(uint32_t /*channel*/, uint32_t status) override { lastStatus = status; }
    uint8_t QueryLinkMode(uint32_t /*channel*/) override { return 1; }
    int32_t Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                     uint8_t* answer, uint32_t answerLength, uint32_t /*flags*/) override {
        transfers.push_back(Clock::now());
        frames.emplace_back(request, request + requestLength);
        // A failing transfer is still recorded above, but the answer stays unwritten and the check
        // does not run.
        if (failWith != 0) {
            return failWith;
        }
        // The copy reads answerLength bytes from the request, so the request must be at least that
        // long; the driver uses 8 for both.
        std::memcpy(answer, request, answerLength);  // the request's frame is a valid answer
        // Changing the start byte keeps the frame valid, because the CRC does not cover it and the
        // check accepts 0x1A as well as 0x1F.
        answer[0] = 0x1A;
        const uint8_t count = 8;
        return check(static_cast<uint8_t>(channel), answer, 0, count, 0) ? 0 : 5;
    }
    void Configure(uint32_t /*channel*/, uint32_t /*settings*/, uint32_t /*speed*/) override {}
    void SetAnswerCheck(uint32_t /*channel*/, TAnswerCheck installed) override {
        check = installed;
    }
    void SetInitHandler(uint32_t /*channel*/, TInitHandler /*handler*/) override {}
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the factories are
        // looked up with dlsym.
        library = dlopen(TRIVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        getDZ47 = reinterpret_cast<TGetDZ47>(dlsym(library, "GetDZ47"));
        getDriver25 = reinterpret_cast<TGetDriver25>(dlsym(library, "GetDriver25"));
        ASSERT_NE(getDZ47, nullptr);
        ASSERT_NE(getDriver25, nullptr);
    }
    // GoogleTest runs this even after a fatal failure in SetUp, hence the null test. Each test
    // must release its drivers before this point, while their code is still loaded.
    void TearDown() override {
        if (library != nullptr) {
            dlclose(library);
        }
    }
    void* library = nullptr;
    TGetDZ47 getDZ47 = nullptr;
    TGetDriver25 getDriver25 = nullptr;
    InstantPort port;
};

TEST_F(HostTest, BothFactoriesGiveWorkingDriversThroughTheTable) {
    // Both drivers exist before the first pass and share one port. Each installs its own check
    // before it transfers, so the answers reach the right object.
    for (trivex::TDZ47* driver :
         {getDZ47(0, 0x10, &port), getDriver25(0, 0x10, &port, 1, 2, 3, 4, 5)}) {
        ASSERT_NE(driver, nullptr);
        trivex::TShortString info{};
        driver->GetDriverInfo(info);
        // The length is 21: six characters of "v2.50#" and fifteen more that are not compared
        // here.
        EXPECT_EQ(info[0], 21);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[1]), 6), "v2.50#");
        EXPECT_EQ(driver->OpenChannel(1), 0);
        EXPECT_EQ(driver->PollStatus(1, 1), 0x00C0);
        EXPECT_EQ(port.lastStatus, trivex::csGood);
        trivex::TDZ47::Release(driver);
    }
}

// The throw happens inside the library and the catch outside it, so the exception types must be
// recognised as the same on both sides of the boundary.
TEST_F(HostTest, SerialFailureIsCaughtByTypeOutsideTheLibrary) {
    trivex::TDZ47* driver = getDZ47(0, 0, &port);
    port.failWith = 3;
    bool caught = false;
    try {
        driver->StopDispenser(1, 1, 0);
    } catch (const trivex::ESerialIO& error) {
        caught = true;
        EXPECT_GT(std::strlen(error.what()), 0U);
    }
    EXPECT_TRUE(caught);
    // The port is still set to fail with 3, so EArgument also shows that the range is tested
    // before any traffic.
    EXPECT_THROW(driver->PollStatus(99, 1), trivex::EArgument);
    EXPECT_THROW(driver->Reserved(), trivex::Exception);
    trivex::TDZ47::Release(driver);
}

TEST_F(HostTest, TheShippedLibraryPausesFiftyMillisecondsBeforeEveryFrame) {
    trivex::TDZ47* driver = getDZ47(0, 0, &port);
    const Clock::time_point begin = Clock::now();
    driver->SetPrice(1, 1, 1, 0, 0, 12.34);  // three frames
    ASSERT_EQ(port.transfers.size(), 3U);
    // Only lower bounds are checked: a busy machine can lengthen a pause but not shorten it. The
    // start time is taken before the call, so the pause ahead of the first frame counts too.
    EXPECT_GE(port.transfers[0] - begin, 50ms);
    EXPECT_GE(port.transfers[1] - port.transfers[0], 50ms);
    EXPECT_GE(port.transfers[2] - port.transfers[1], 50ms);
    trivex::TDZ47::Release(driver);
}

}  // namespace
