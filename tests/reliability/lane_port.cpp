/*
 * Answers the driver's transfers from memory: each request is recorded, met with the next scripted
 * answer or an echo, and passed through the channel's answer check if one is set. Check and status
 * are kept in the lane by earlier calls and used by later ones. Calls with nothing to model still
 * look up the lane, which throws for a channel above 32.
 */
#include "tests/reliability/lane_port.h"

#include <algorithm>
#include <array>

#include "link/frame.h"

namespace trivex::reliability {

Bytes AnswerFrame(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    const std::array<uint8_t, 4> command{d1, d2, d3, d4};
    const link::TFrame frame = link::BuildFrame(command.data(), command.size());
    return {frame.begin(), frame.end()};
}

int32_t LanePort::GetLastResult(uint32_t channel) {
    At(channel);
    return 0;
}

void LanePort::SetAnswerError(uint32_t channel, uint32_t error) {
    Lane& lane = At(channel);
    // Judged by the status stored last, so SetAnswerStatus has to come before this call.
    if (lane.Status == csGood && error == ceNone) {
        ++lane.GoodVerdicts;
    } else {
        ++lane.BadVerdicts;
    }
}

void LanePort::SetAnswerStatus(uint32_t channel, uint32_t status) { At(channel).Status = status; }

uint8_t LanePort::QueryLinkMode(uint32_t channel) {
    At(channel);
    return 1;
}

int32_t LanePort::Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                           uint8_t* answer, uint32_t answerLength, uint32_t /*flags*/) {
    Lane& lane = At(channel);
    lane.Sent.emplace_back(request, request + requestLength);
    Bytes reply;
    if (lane.Script.empty()) {
        // Reads bytes 1 to 4, so the request must be at least five bytes long.
        reply = AnswerFrame(request[1], request[2], request[3], request[4]);
    } else {
        reply = std::move(lane.Script.front());
        lane.Script.pop_front();
    }
    // A reply longer than the buffer is cut, and a shorter one leaves the rest of the buffer
    // untouched.
    std::copy_n(reply.begin(), std::min<std::size_t>(reply.size(), answerLength), answer);
    if (lane.Check) {
        const auto count = static_cast<uint8_t>(reply.size());
        if (!(*lane.Check)(static_cast<uint8_t>(channel), reply.data(), 0, count, 0)) {
            return 2;
        }
    }
    return 0;
}

void LanePort::Configure(uint32_t channel, uint32_t /*settings*/, uint32_t /*speed*/) {
    At(channel);
}

void LanePort::SetAnswerCheck(uint32_t channel, TAnswerCheck check) { At(channel).Check = check; }

void LanePort::SetInitHandler(uint32_t channel, TInitHandler /*handler*/) { At(channel); }

}  // namespace trivex::reliability
