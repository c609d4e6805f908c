#include "serial/answer_reader.h"

#include <algorithm>

namespace trivex::serial {

AnswerReader::AnswerReader(std::span<const uint8_t> request, std::size_t answerLength, bool echo,
                           std::span<const uint8_t> startBytes, std::size_t extraEchoes,
                           FrameCheck frameCheck) noexcept
    : FRequest(request),
      FStartCount(std::min(startBytes.size(), kMaxStartBytes)),
      FAnswerLength(answerLength),
      // Nothing is read for an exchange that expects no answer, so no echo is waited for.
      FEchoPending(echo && answerLength > 0 && !request.empty() && request.size() <= kCapacity),
      FExtraEchoes(FEchoPending ? extraEchoes : 0),
      // Frames are looked for behind stray start bytes only where noise is skipped at all.
      FFrameCheck(FStartCount > 0 ? frameCheck : nullptr),
      FComplete(answerLength == 0) {
    std::copy_n(startBytes.begin(), FStartCount, FStartBytes.begin());
}

bool AnswerReader::IsStart(uint8_t byte) const noexcept {
    const auto* end = FStartBytes.begin() + static_cast<std::ptrdiff_t>(FStartCount);
    return std::find(FStartBytes.begin(), end, byte) != end;
}

bool AnswerReader::CanBegin(uint8_t byte) const noexcept {
    return FStartCount == 0 || (FEchoPending && byte == FRequest[0]) || IsStart(byte);
}

void AnswerReader::Decide(std::size_t count) noexcept {
    FComplete = true;
    if (FFrameCheck == nullptr || FAnswerLength == 0) {
        return;
    }
    const std::span<const uint8_t> kept(FBuffer.data(), count);
    // The reader gets here for each count in turn, so past answerLength the bytes kept do
    // not begin with a well-formed frame.
    if (count == FAnswerLength && FFrameCheck(kept)) {
        return;
    }
    if (count > FAnswerLength && FFrameCheck(kept.last(FAnswerLength))) {
        const std::size_t noise = count - FAnswerLength;
        uint8_t* const from = FBuffer.data() + noise;
        uint8_t* const to = FBuffer.data() + FCount;
        std::copy(from, to, FBuffer.begin());
        std::fill(to - noise, to, uint8_t{0});
        FCount -= noise;
        FSkipped += noise;
        return;
    }
    if (count == kCapacity) {
        return;
    }
    // A frame may still begin at a start byte whose frame has not all come.
    const std::size_t from = std::max<std::size_t>(1, count - FAnswerLength + 1);
    FComplete = std::none_of(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end(),
                             [this](uint8_t byte) { return IsStart(byte); });
}

AnswerReader::FeedResult AnswerReader::Feed(std::span<const uint8_t> chunk) noexcept {
    FeedResult result;
    if (FComplete) {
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
            // They may already be as many as an answer, or more: decided count by count.
            for (std::size_t count = FAnswerLength; count <= FCount && !FComplete; ++count) {
                Decide(count);
            }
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
    // Answer bytes one by one until the answer is complete (no echo is pending when a byte
    // is left here).
    while (!FComplete && used < chunk.size() && FCount < kCapacity) {
        FBuffer[FCount++] = chunk[used++];
        if (FCount >= FAnswerLength) {
            Decide(FCount);
        }
    }
    // The rest of the chunk that completed the answer, as far as there is room.
    const std::span<const uint8_t> rest = chunk.subspan(used);
    const std::size_t kept = std::min(rest.size(), Room());
    std::copy_n(rest.begin(), kept, FBuffer.begin() + static_cast<std::ptrdiff_t>(FCount));
    FCount += kept;
    FDropped += rest.size() - kept;
    return result;
}

}  // namespace trivex::serial
