// One request/answer exchange through the host's port, and channel opening.
#include "driver/driver.h"
#include "driver/messages.h"
#include "host/bindings.h"
#include "link/frame.h"
#include "link/pause.h"
#include "link/protocol.h"

namespace trivex::driver {
namespace {

constexpr uint32_t kSettings8N1 = 11;
constexpr uint32_t kSpeed = 2400;

}  // namespace

int32_t Driver::Exchange(Channel channel, TCommandBuffer& buffer, uint8_t length) {
    const link::TFrame frame = link::BuildFrame(buffer.data(), length);
    link::Pause(link::kPauseBeforeFrameMs);
    FPort->SetAnswerCheck(channel.Number, host::BindAnswerCheck(*this));
    int32_t result = 0;
    try {
        result = FPort->Transfer(channel.Number, frame.data(), link::kFrameLength, buffer.data(),
                                 link::kFrameLength, 0);
        // Written only when it changes: every channel's exchange would otherwise store
        // into the table on each poll.
        const uint8_t mode = FPort->QueryLinkMode(channel.Number);
        if (FLinkMode[channel.Index()] != mode) {
            FLinkMode[channel.Index()] = mode;
        }
    } catch (const Exception&) {
        // The port's own failure report decides; the link mode stays as it was.
        result = FPort->GetLastResult(channel.Number);
    }
    return result;
}

void Driver::SendInit(Channel channel, Address address) {
    TCommandBuffer buffer = NewCommandBuffer();
    buffer[0] = link::kStartInit;
    buffer[1] = address.Character();
    if (Exchange(channel, buffer, protocol::kInitLength) != 0) {
        throw ESerialIO(std::string(kInitFailed));
    }
}

int32_t Driver::InitChannel(uint32_t channel) {
    const Channel checked = CheckChannel(channel, "InitChannel");
    FPort->Configure(checked.Number, kSettings8N1, kSpeed);
    SendInit(checked, Address{1});
    SendInit(checked, Address{2});
    return 0;
}

int32_t Driver::OpenChannel(uint32_t channel) {
    const Channel checked = CheckChannel(channel, "OpenChannel");
    FPort->SetInitHandler(checked.Number, host::BindInitHandler(*this));
    InitChannel(checked.Number);
    return 0;
}

}  // namespace trivex::driver
