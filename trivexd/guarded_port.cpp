#include "trivexd/guarded_port.h"

#include "link/frame.h"
#include "sale/line_reader.h"

namespace trivex::station {

void GuardedPort::SetGuarded(uint32_t channel, uint32_t addressMask) noexcept {
    if (channel >= 1 && channel < FGuarded.size()) {
        FGuarded[channel].store(addressMask);
    }
}

void GuardedPort::SetAbsent(uint32_t channel, uint32_t addressMask) noexcept {
    if (channel >= 1 && channel < FAbsent.size()) {
        FAbsent[channel].store(addressMask);
    }
}

void GuardedPort::SetOnSkippedInit(std::function<void(uint32_t, unsigned)> onSkipped) {
    FOnSkipped = std::move(onSkipped);
}

void GuardedPort::SetPolling(uint32_t channel, bool polling) noexcept {
    if (channel >= 1 && channel < FPolling.size()) {
        FPolling[channel].store(polling);
    }
}

void GuardedPort::SetStopWaiting(uint32_t channel, bool waiting) noexcept {
    if (channel >= 1 && channel < FStopWaiting.size()) {
        FStopWaiting[channel].store(waiting);
    }
}

bool GuardedPort::TakeYielded(uint32_t channel) noexcept {
    return channel >= 1 && channel < FYielded.size() && FYielded[channel].exchange(false);
}

int32_t GuardedPort::GetLastResult(uint32_t channel) { return FPort.GetLastResult(channel); }
void GuardedPort::SetAnswerError(uint32_t channel, uint32_t error) {
    FPort.SetAnswerError(channel, error);
}
void GuardedPort::SetAnswerStatus(uint32_t channel, uint32_t status) {
    FPort.SetAnswerStatus(channel, status);
}
uint8_t GuardedPort::QueryLinkMode(uint32_t channel) { return FPort.QueryLinkMode(channel); }

int32_t GuardedPort::Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                              uint8_t* answer, uint32_t answerLength, uint32_t flags) {
    if (request != nullptr && requestLength == link::kFrameLength &&
        request[0] == link::kStartInit && channel >= 1 && channel < FGuarded.size()) {
        const unsigned address = static_cast<uint8_t>(request[1] - 0x30U);
        const uint32_t bit = (address >= 1 && address <= 32) ? 1U << (address - 1U) : 0U;
        if ((FAbsent[channel].load() & bit) != 0) {
            return 0;
        }
        if ((FGuarded[channel].load() & bit) != 0) {
            FSkipped.fetch_add(1);
            if (FOnSkipped) {
                FOnSkipped(channel, address);
            }
            return 0;
        }
    }
    if (request != nullptr && requestLength == link::kFrameLength && channel >= 1 &&
        channel < FPolling.size() && FPolling[channel].load() && FStopWaiting[channel].load() &&
        sale::ReadRequest(std::span<const uint8_t>(request, requestLength)).Kind ==
            sale::Request::Poll) {
        FYielded[channel].store(true);
        return kPollYielded;
    }
    return FPort.Transfer(channel, request, requestLength, answer, answerLength, flags);
}

void GuardedPort::Configure(uint32_t channel, uint32_t settings, uint32_t speed) {
    FPort.Configure(channel, settings, speed);
}
void GuardedPort::SetAnswerCheck(uint32_t channel, TAnswerCheck check) {
    FPort.SetAnswerCheck(channel, check);
}
void GuardedPort::SetInitHandler(uint32_t channel, TInitHandler handler) {
    FPort.SetInitHandler(channel, handler);
}

}  // namespace trivex::station
