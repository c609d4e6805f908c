// A TChannelPort that is safe across channels without a lock: every channel has a lane of
// its own (script, record, answer check, verdicts), and a call for channel c touches only
// lane c. One thread per channel may use it, as the driver's contract allows.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "trivex/trivex.h"

namespace trivex::reliability {

using Bytes = std::vector<uint8_t>;

// An 8-byte answer with start byte 0x1F, a correct CRC and end byte.
Bytes AnswerFrame(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4);

class LanePort final : public TChannelPort {
public:
    struct Lane {
        std::deque<Bytes> Script;  // answers for the next transfers; empty: an echo ack
        std::vector<Bytes> Sent;   // frames received from the driver
        std::optional<TAnswerCheck> Check;
        uint64_t GoodVerdicts = 0;
        uint64_t BadVerdicts = 0;
        uint32_t Status = 0;
    };

    LanePort() = default;
    LanePort(const LanePort&) = delete;
    LanePort& operator=(const LanePort&) = delete;
    LanePort(LanePort&&) = delete;
    LanePort& operator=(LanePort&&) = delete;
    virtual ~LanePort() = default;

    // The lane of channel 1..32; a test thread touches only its own.
    Lane& At(uint32_t channel) { return FLanes.at(channel); }

    int32_t GetLastResult(uint32_t channel) override;
    void SetAnswerError(uint32_t channel, uint32_t error) override;
    void SetAnswerStatus(uint32_t channel, uint32_t status) override;
    uint8_t QueryLinkMode(uint32_t channel) override;
    int32_t Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                     uint8_t* answer, uint32_t answerLength, uint32_t flags) override;
    void Configure(uint32_t channel, uint32_t settings, uint32_t speed) override;
    void SetAnswerCheck(uint32_t channel, TAnswerCheck check) override;
    void SetInitHandler(uint32_t channel, TInitHandler handler) override;

private:
    std::array<Lane, 33> FLanes{};  // index 0 unused
};

}  // namespace trivex::reliability
