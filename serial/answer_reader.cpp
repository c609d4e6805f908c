#include "serial/answer_reader.h"

#include <algorithm>

namespace trivex::serial {

AnswerReader::AnswerReader(std::span<const uint8_t> request, std::size_t answerLength, bool echo,
                           std::span<const uint8_t> startBytes, std::size_t extraEchoes) noexcept
    : FRequest(request),
      FStartCount(std::min(startBytes.size(), kMaxStartBytes)),
      FAnswerLength(answerLength),
      // Nothing is read for an exchange that expects no answer, so no echo is waited for.
      FEchoPending(echo && answerLength > 0 && !request.empty() && request.size() <= kCapacity),
      FExtraEchoes(FEchoPending ? extraEchoes : 0) {
    std::copy_n(startBytes.begin(), FStartCount, FStartBytes.begin());
}

bool AnswerReader::CanBegin(uint8_t byte) const noexcept {
    if (FStartCount == 0 || (FEchoPending && byte == FRequest[0])) {
        return true;
    }
    const auto* end = FStartBytes.begin() + static_cast<std::ptrdiff_t>(FStartCount);
    return std::find(FStartBytes.begin(), end, byte) != end;
}

AnswerReader::FeedResult AnswerReader::Feed(std::span<const uint8_t> chunk) noexcept {
    FeedResult result;
    if (Complete()) {
        return result;
    }
    std::size_t used = 0;
    const auto skipNoise = [&] {
        while (FCount == 0 && used < chunk.size() && !CanBegin(chunk[used])) {
            ++used;
            ++FSkipped;
        }
    };
    skipNoise();
    // The echo byte by byte: the count never passes the request's length while it is
    // pending, and the request fits the buffer, so each byte has its place.
    while (FEchoPending && used < chunk.size()) {
        const uint8_t byte = chunk[used++];
        FBuffer[FCount] = byte;
        if (byte != FRequest[FCount]) {
            FEchoPending = false;  // not an echo: the bytes so far are answer bytes
            FExtraEchoes = 0;
            ++FCount;
            break;
        }
        if (++FCount == FRequest.size()) {
            std::fill_n(FBuffer.begin(), FCount, uint8_t{0});
            FCount = 0;
            ++FEchoesDropped;
            ++result.EchoesDropped;
            result.EchoDropped = true;
            // An earlier copy's echo may follow: look for it the same way.
            FEchoPending = FExtraEchoes > 0;
            if (FEchoPending) {
                --FExtraEchoes;
            }
            skipNoise();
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
