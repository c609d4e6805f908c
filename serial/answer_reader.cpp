#include "serial/answer_reader.h"

#include <algorithm>

namespace trivex::serial {

AnswerReader::AnswerReader(std::span<const uint8_t> request, std::size_t answerLength,
                           bool echo) noexcept
    : FRequest(request),
      FAnswerLength(answerLength),
      // Nothing is read for an exchange that expects no answer, so no echo is waited for.
      FEchoPending(echo && answerLength > 0 && !request.empty() && request.size() <= kCapacity) {}

AnswerReader::FeedResult AnswerReader::Feed(std::span<const uint8_t> chunk) noexcept {
    FeedResult result;
    if (Complete()) {
        return result;
    }
    std::size_t used = 0;
    // The echo byte by byte: the count never passes the request's length while it is
    // pending, and the request fits the buffer, so each byte has its place.
    while (FEchoPending && used < chunk.size()) {
        const uint8_t byte = chunk[used++];
        FBuffer[FCount] = byte;
        if (byte != FRequest[FCount]) {
            FEchoPending = false;  // not an echo: the bytes so far are answer bytes
            ++FCount;
            break;
        }
        if (++FCount == FRequest.size()) {
            std::fill_n(FBuffer.begin(), FCount, uint8_t{0});
            FCount = 0;
            FEchoPending = false;
            result.EchoDropped = true;
        }
    }
    const std::span<const uint8_t> rest = chunk.subspan(used);
    const std::size_t kept = std::min(rest.size(), Room());
    std::copy_n(rest.begin(), kept, FBuffer.begin() + static_cast<std::ptrdiff_t>(FCount));
    FCount += kept;
    FDropped += rest.size() - kept;
    return result;
}

}  // namespace trivex::serial
