/*
 * Turns a command into the 8-byte frame sent on the line and judges an answer by the same layout.
 * Both go through DataCrc, which leaves out the start and end bytes, so CheckFrame tests those two
 * by themselves.
 */
#include "link/frame.h"

#include "trivex/trivex.h"

namespace trivex::link {

TFrame BuildFrame(const uint8_t* command, std::size_t length) noexcept {
    TFrame frame{};
    frame[0] = kStartCommand;
    // An init command brings its own start byte, which replaces the one just set; a 4-byte command
    // lands one place later.
    if (length == protocol::kInitLength) {
        for (std::size_t i = 0; i < protocol::kInitLength; ++i) {
            frame[i] = command[i];
        }
    } else {
        for (std::size_t i = 0; i < protocol::kCommandLength; ++i) {
            frame[i + 1] = command[i];
        }
    }
    const uint16_t crc = DataCrc(frame.data());
    frame[5] = kEndByte;
    frame[6] = static_cast<uint8_t>(crc & 0xFFU);
    frame[7] = static_cast<uint8_t>(crc >> 8U);
    return frame;
}

bool TAnswerVerdict::Good() const noexcept { return Status == csGood; }

TAnswerVerdict CheckFrame(const uint8_t* received, std::size_t count) noexcept {
    if (count != kFrameLength) {
        return {csBad, ceLength};
    }
    if (received[0] != kStartInit && received[0] != kStartCommand) {
        return {csBad, ceStartByte};
    }
    if (received[5] != kEndByte) {
        return {csBad, ceEndByte};
    }
    const uint16_t crc = DataCrc(received);
    if (crc != static_cast<uint16_t>(received[6] | (received[7] << 8U))) {
        return {csBad, ceCrc};
    }
    return {csGood, ceNone};
}

}  // namespace trivex::link
