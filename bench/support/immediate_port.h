// A TChannelPort that answers every transfer at once, as a port on an infinitely fast line
// would: it hands the answer to the installed answer check, copies it into the driver's
// buffer when the check accepts it, and reports the link mode. It allocates nothing and
// keeps everything per channel, so one driver may use it from a thread per channel.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "link/frame.h"
#include "trivex/trivex.h"

namespace trivex::bench {

class ImmediatePort final : public TChannelPort {
public:
    static constexpr std::size_t kSlots = 256;  // indexed by the channel's low byte

    ImmediatePort() = default;
    ImmediatePort(const ImmediatePort&) = delete;
    ImmediatePort& operator=(const ImmediatePort&) = delete;
    ImmediatePort(ImmediatePort&&) = delete;
    ImmediatePort& operator=(ImmediatePort&&) = delete;
    virtual ~ImmediatePort() = default;

    // Every transfer on the channel answers with these data bytes (d1 = address character
    // of address 1), under the given link mode.
    void Answer(uint32_t channel, uint8_t d2, uint8_t d3, uint8_t d4, uint8_t linkMode = 1) {
        Line& line = At(channel);
        const std::array<uint8_t, 4> data{0x31, d2, d3, d4};
        line.Answer = link::BuildFrame(data.data(), data.size());
        line.Echo = false;
        line.LinkMode = linkMode;
    }
    // Every transfer on the channel answers with the request's own frame (an
    // acknowledgement), under link mode 1. The default.
    void Acknowledge(uint32_t channel) {
        At(channel).Echo = true;
        At(channel).LinkMode = 1;
    }
    // Every transfer on the channel fails with this result (0: answers again), before
    // anything is received.
    void FailWith(uint32_t channel, int32_t result) { At(channel).Failure = result; }
    // The next transfers on the channel answer these frames in turn (at most kSequence),
    // then as before.
    void Sequence(uint32_t channel, std::span<const link::TFrame> frames) {
        Line& line = At(channel);
        line.SequenceLength = std::min(frames.size(), kSequence);
        std::copy_n(frames.begin(), line.SequenceLength, line.Sequence.begin());
        line.SequenceAt = 0;
    }
    // The next transfer on the channel reports this link mode once (2: the line came back).
    void LinkModeOnce(uint32_t channel, uint8_t mode) { At(channel).Once = mode; }

    [[nodiscard]] TAnswerCheck CheckFor(uint32_t channel) const { return At(channel).Check; }
    [[nodiscard]] uint32_t StatusFor(uint32_t channel) const { return At(channel).Status; }
    [[nodiscard]] uint64_t TransfersFor(uint32_t channel) const { return At(channel).Transfers; }

    // --- TChannelPort -----------------------------------------------------------------
    int32_t GetLastResult(uint32_t channel) override { return At(channel).Result; }
    void SetAnswerError(uint32_t channel, uint32_t error) override { At(channel).Error = error; }
    void SetAnswerStatus(uint32_t channel, uint32_t status) override {
        At(channel).Status = status;
    }
    uint8_t QueryLinkMode(uint32_t channel) override {
        Line& line = At(channel);
        if (line.Once != 0) {
            const uint8_t mode = line.Once;
            line.Once = 0;
            return mode;
        }
        return line.LinkMode;
    }
    int32_t Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                     uint8_t* answer, uint32_t answerLength, uint32_t /*flags*/) override {
        Line& line = At(channel);
        ++line.Transfers;
        if (line.Failure != 0) {
            line.Result = line.Failure;
            return line.Result;
        }
        const uint8_t* received = line.Echo ? request : line.Answer.data();
        if (line.SequenceAt < line.SequenceLength) {
            received = line.Sequence[line.SequenceAt++].data();
        }
        const uint8_t count = link::kFrameLength;
        const bool good = requestLength == link::kFrameLength &&
                          answerLength == link::kFrameLength &&
                          (line.Check.Code == nullptr ||
                           line.Check(static_cast<uint8_t>(channel), received, 0, count, 0));
        line.Result = good ? 0 : 2;
        if (good) {
            std::memcpy(answer, received, link::kFrameLength);
        }
        return line.Result;
    }
    void Configure(uint32_t /*channel*/, uint32_t /*settings*/, uint32_t /*speed*/) override {}
    void SetAnswerCheck(uint32_t channel, TAnswerCheck check) override {
        At(channel).Check = check;
    }
    void SetInitHandler(uint32_t channel, TInitHandler handler) override {
        At(channel).Init = handler;
    }

private:
    // One cache line or more per channel, so that threads on different channels do not
    // share one.
    static constexpr std::size_t kSequence = 8;
    struct alignas(64) Line {
        std::array<link::TFrame, kSequence> Sequence{};
        std::size_t SequenceLength = 0;
        std::size_t SequenceAt = 0;
        TAnswerCheck Check{};
        TInitHandler Init{};
        link::TFrame Answer{};
        bool Echo = true;
        uint8_t LinkMode = 1;
        uint8_t Once = 0;
        int32_t Result = 0;
        int32_t Failure = 0;
        uint32_t Status = 0;
        uint32_t Error = 0;
        uint64_t Transfers = 0;
    };

    Line& At(uint32_t channel) { return FLines[channel & 0xFFU]; }
    [[nodiscard]] const Line& At(uint32_t channel) const { return FLines[channel & 0xFFU]; }

    std::array<Line, kSlots> FLines{};
};

}  // namespace trivex::bench
