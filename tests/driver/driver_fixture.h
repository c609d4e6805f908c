// A driver made by the factory over a scripted fake port, and helpers to read what the host
// can see of its tables.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_port.h"
#include "trivex/trivex.h"

namespace trivex::testing {

struct DriverDeleter {
    void operator()(TDZ47* driver) const noexcept { TDZ47::Release(driver); }
};
using DriverPtr = std::unique_ptr<TDZ47, DriverDeleter>;

class DriverTest : public ::testing::Test {
protected:
    FakePort port;
    DriverPtr driver{GetDZ47(0, 0x1234, &port)};

    // The state byte as the host sees it, read without traffic: a poll under link mode 0
    // decodes nothing.
    uint8_t State(uint32_t channel = 1, uint32_t address = 1) {
        const uint8_t mode = driver->GetLinkMode(channel);
        port.Reply(Reply{{}, 0, uint8_t{0}});
        const auto word = driver->PollStatus(channel, address);
        driver->SetLinkMode(channel, mode);
        port.ClearCalls();
        return static_cast<uint8_t>(word);
    }
    std::pair<double, double> Delivery(uint32_t channel = 1, uint32_t address = 1) {
        double money = -1;
        const double volume = driver->GetDelivery(channel, address, money);
        return {volume, money};
    }
    // Polls once with the given answer and returns the state word.
    uint16_t Poll(uint8_t d2, uint8_t d3 = 0, uint8_t d4 = 0, uint32_t channel = 1,
                  uint32_t address = 1) {
        port.Answer(d2, d3, d4);
        return driver->PollStatus(channel, address);
    }
};

// The message of the exception a call raises, and whether it was of type E.
template <typename E, typename F>
std::string MessageOf(F&& call) {
    try {
        call();
    } catch (const E& error) {
        return error.Message();
    } catch (const std::exception& other) {
        return std::string("wrong exception: ") + other.what();
    }
    return "no exception";
}

// Windows-1251 message texts, for comparison.
std::string Cp1251(const char* utf8);

// A request to the dispensers (start byte 0x1F) with its CRC.
inline Bytes Cmd(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    return Frame(0x1F, d1, d2, d3, d4);
}

// The message of a poll that failed.
inline const std::string kPollFailed = Cp1251("Невозможно выполнить запрос состояния ТРК");

}  // namespace trivex::testing
