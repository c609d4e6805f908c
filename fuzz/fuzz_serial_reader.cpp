// The serial port's answer reader over arbitrary requests, echo options and byte streams
// cut into arbitrary reads. Checked against a model written from the reader's rules alone,
// which looks at the stream only up to the end of the read that completed the answer:
//  - with start bytes given (the frame's two), bytes that cannot begin the echo or an answer
//    are skipped while nothing is kept: before the echo is looked for, and again after it
//    was dropped;
//  - with the echo option (an answer expected, a request of 1 to 64 bytes), the stream's
//    first bytes are the echo and are dropped when all of them equal the request; while
//    they all match but have not all arrived the echo is pending; otherwise every byte is
//    an answer byte; with extra echoes owed, up to that many more copies of the request
//    right behind the first (noise between them skipped as before) are dropped the same way;
//  - of the answer bytes, the first 64 are kept and the rest counted as dropped;
//  - the answer is complete when no echo is pending and answerLength bytes are kept
//    (at once for answerLength 0); once it is, later reads change nothing;
//  - with a frame check too (a toy one here), the answer is complete at the first count of
//    answer bytes, from answerLength on, where: the bytes are exactly a well-formed frame;
//    or they end in one (the bytes ahead of it are then skipped as noise, the frame and
//    what followed it are kept); or the buffer is full; or no start byte lies among the
//    last answerLength - 1 of them (after the first), so no frame can begin any more.
// Besides: the count never exceeds the capacity, the buffer past the count is 0, there is
// room to read while the lengths fit and the answer is not complete, the same stream fed
// byte by byte agrees whenever it completes at the same byte, and with the echo off the
// whole stream fed at once keeps its first min(64, size) bytes (when an answer is expected).
//
// Input: request length (mod 71), answer length (mod 72), option bits (bit 0: echo; bit 1:
// the stream starts with a copy of the request; bit 2: the frame's start bytes are given; bits
// 3 and 4: extra echoes owed, 0 to 3; bit 5: a second copy of the request follows; bit 6: a
// frame check is given), number
// of reads n, n read lengths, the request's bytes, then the stream; what the n reads leave of it is
// one last read.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "serial/answer_reader.h"

namespace {

using trivex::serial::AnswerReader;
using Bytes = std::vector<uint8_t>;
constexpr std::size_t kCapacity = AnswerReader::kCapacity;
constexpr std::array<uint8_t, 2> kFrameStarts{0x1A, 0x1F};

// A toy frame check the fuzzer can meet: a start byte first, and a last byte that is the
// XOR of all the others.
bool ToyFrame(std::span<const uint8_t> frame) noexcept {
    if (frame.size() < 2 ||
        std::find(kFrameStarts.begin(), kFrameStarts.end(), frame[0]) == kFrameStarts.end()) {
        return false;
    }
    uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        sum ^= frame[i];
    }
    return sum == frame.back();
}

// With the frame check: the first count of answer bytes (from answerLength on, within the
// capacity) at which the answer is complete, and the noise ahead of its frame there.
struct Ending {
    std::size_t Count;
    std::size_t Noise;
};
std::optional<Ending> FrameEnding(std::span<const uint8_t> answer, std::size_t answerLength,
                                  std::span<const uint8_t> starts) {
    const auto isStart = [&](uint8_t b) {
        return std::find(starts.begin(), starts.end(), b) != starts.end();
    };
    for (std::size_t count = answerLength; count <= std::min(answer.size(), kCapacity); ++count) {
        const std::span<const uint8_t> kept = answer.first(count);
        if (answerLength == 0 || (count == answerLength && ToyFrame(kept))) {
            return Ending{count, 0};
        }
        if (count > answerLength && ToyFrame(kept.last(answerLength))) {
            return Ending{count, count - answerLength};
        }
        const std::size_t from = std::max<std::size_t>(1, count - answerLength + 1);
        if (count == kCapacity ||
            std::none_of(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end(), isStart)) {
            return Ending{count, 0};
        }
    }
    return std::nullopt;
}

// What the reader must hold after the first `prefix` bytes of the stream.
struct Model {
    bool Complete = false;
    bool EchoDropped = false;  // the echo was recognised and dropped within the prefix
    std::size_t Echoes = 0;    // copies of the request dropped
    Bytes Kept;
    std::size_t Dropped = 0;
    std::size_t Skipped = 0;
};

// The stream from its first byte that is in `starts` (or equals `also`, when given); the
// bytes before it are added to skipped. With no starts, the stream itself.
std::span<const uint8_t> FromStart(std::span<const uint8_t> stream, std::span<const uint8_t> starts,
                                   std::optional<uint8_t> also, std::size_t& skipped) {
    if (starts.empty()) {
        return stream;
    }
    std::size_t at = 0;
    while (at < stream.size() &&
           std::find(starts.begin(), starts.end(), stream[at]) == starts.end() &&
           stream[at] != also) {
        ++at;
    }
    skipped += at;
    return stream.subspan(at);
}

Model Expect(const Bytes& request, std::size_t answerLength, bool echo, std::size_t extra,
             std::span<const uint8_t> starts, bool framed, std::span<const uint8_t> prefix) {
    Model model;
    const bool looksForEcho =
        echo && answerLength > 0 && !request.empty() && request.size() <= kCapacity;
    const std::size_t allowed = looksForEcho ? 1 + extra : 0;
    const auto also = [&](std::size_t echoes) {
        return echoes < allowed ? std::optional<uint8_t>(request[0]) : std::nullopt;
    };
    std::span<const uint8_t> answer = FromStart(prefix, starts, also(0), model.Skipped);
    bool pending = false;
    while (model.Echoes < allowed) {
        const std::size_t compared = std::min(answer.size(), request.size());
        const std::span<const uint8_t> head = answer.first(compared);
        if (!std::equal(head.begin(), head.end(), request.begin())) {
            break;  // not an echo: everything from here is answer bytes
        }
        if (answer.size() < request.size()) {
            pending = true;
            break;
        }
        ++model.Echoes;
        answer =
            FromStart(answer.subspan(request.size()), starts, also(model.Echoes), model.Skipped);
    }
    model.EchoDropped = model.Echoes > 0;
    if (framed && !starts.empty() && !pending) {
        const std::optional<Ending> ending = FrameEnding(answer, answerLength, starts);
        if (ending) {
            model.Skipped += ending->Noise;
            answer = answer.subspan(ending->Noise);
        }
        const std::size_t kept = std::min(answer.size(), kCapacity);
        model.Kept.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(kept));
        model.Dropped = answer.size() - kept;
        model.Complete = ending.has_value();
        return model;
    }
    const std::size_t kept = std::min(answer.size(), kCapacity);
    model.Kept.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(kept));
    model.Dropped = answer.size() - kept;
    model.Complete = !pending && kept >= answerLength;
    return model;
}

void CheckState(const AnswerReader& reader, const Model& model) {
    FUZZ_CHECK(reader.Complete() == model.Complete);
    FUZZ_CHECK(reader.Count() == model.Kept.size());
    FUZZ_CHECK(reader.Answer().size() == reader.Count());
    FUZZ_CHECK(std::equal(reader.Answer().begin(), reader.Answer().end(), model.Kept.begin(),
                          model.Kept.end()));
    FUZZ_CHECK(reader.Dropped() == model.Dropped);
    FUZZ_CHECK(reader.Skipped() == model.Skipped);
}

void CheckBounds(const AnswerReader& reader, std::size_t requestLength, std::size_t answerLength,
                 bool echo) {
    FUZZ_CHECK(reader.Count() <= kCapacity);
    FUZZ_CHECK(reader.Room() == kCapacity - reader.Count());
    const auto& buffer = reader.Buffer();
    FUZZ_CHECK(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(reader.Count()),
                           buffer.end(), [](uint8_t b) { return b == 0; }));
    if (AnswerReader::Fits(requestLength, answerLength, echo) && !reader.Complete()) {
        FUZZ_CHECK(reader.Room() > 0);
    }
}

struct Run {
    // Stream bytes up to the end of the read that completed the answer; none: never.
    std::optional<std::size_t> CompletedAt;
    Bytes Kept;
};

// Feeds the reads one by one (each in an allocation of its own, so that reading past a
// read is caught) and checks every step against the model.
Run Feed(const Bytes& request, std::size_t answerLength, bool echo, std::size_t extra,
         std::span<const uint8_t> starts, bool framed, const Bytes& stream,
         const std::vector<std::size_t>& reads) {
    AnswerReader reader(request, answerLength, echo, starts, extra, framed ? &ToyFrame : nullptr);
    std::optional<std::size_t> completedAt;
    if (reader.Complete()) {
        completedAt = 0;
    }
    CheckState(reader, Expect(request, answerLength, echo, extra, starts, framed, {}));
    std::size_t echoes = 0;
    std::size_t offset = 0;
    for (const std::size_t length : reads) {
        const Bytes chunk(stream.begin() + static_cast<std::ptrdiff_t>(offset),
                          stream.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
        const auto fed = reader.Feed(chunk);
        FUZZ_CHECK(fed.EchoDropped == (fed.EchoesDropped > 0));
        echoes += fed.EchoesDropped;
        FUZZ_CHECK(echoes <= 1 + extra);  // the echo and the extra ones owed, at most
        if (!completedAt && reader.Complete()) {
            completedAt = offset;
        }
        const Model model =
            Expect(request, answerLength, echo, extra, starts, framed,
                   std::span<const uint8_t>(stream).first(completedAt.value_or(offset)));
        CheckState(reader, model);
        FUZZ_CHECK(echoes == model.Echoes);
        FUZZ_CHECK(reader.EchoesDropped() == model.Echoes);
        FUZZ_CHECK(reader.EchoDropped() == model.EchoDropped);
        CheckBounds(reader, request.size(), answerLength, echo);
    }
    return {completedAt, Bytes(reader.Answer().begin(), reader.Answer().end())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    const std::size_t requestLength = data[0] % (kCapacity + 7U);
    const std::size_t answerLength = data[1] % (kCapacity + 8U);
    const bool echo = (data[2] & 1U) != 0;
    const bool streamStartsWithRequest = (data[2] & 2U) != 0;
    const std::span<const uint8_t> starts =
        (data[2] & 4U) != 0 ? std::span<const uint8_t>(kFrameStarts) : std::span<const uint8_t>();
    const std::size_t extra = (data[2] >> 3U) & 3U;
    const bool secondCopy = (data[2] & 32U) != 0;
    const bool framed = (data[2] & 64U) != 0;
    const std::size_t readCount = data[3];
    std::size_t at = 4;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < readCount && at < size; ++i) {
        lengths.push_back(data[at++]);
    }
    const std::size_t taken = std::min(requestLength, size - at);
    const Bytes request(data + at, data + at + taken);
    at += taken;
    Bytes stream;
    if (streamStartsWithRequest) {
        stream = request;
        if (secondCopy) {
            stream.insert(stream.end(), request.begin(), request.end());
        }
    }
    stream.insert(stream.end(), data + at, data + size);

    // The reads as given, cut short at the stream's end, and what is left as one more.
    std::vector<std::size_t> reads;
    std::size_t offset = 0;
    for (const std::size_t length : lengths) {
        const std::size_t cut = std::min(length, stream.size() - offset);
        reads.push_back(cut);
        offset += cut;
    }
    reads.push_back(stream.size() - offset);

    const Run chunked = Feed(request, answerLength, echo, extra, starts, framed, stream, reads);
    const Run byByte = Feed(request, answerLength, echo, extra, starts, framed, stream,
                            std::vector<std::size_t>(stream.size(), 1U));
    if (chunked.CompletedAt && chunked.CompletedAt == byByte.CompletedAt) {
        FUZZ_CHECK(chunked.Kept == byByte.Kept);
    }
    const Run whole =
        Feed(request, answerLength, echo, extra, starts, framed, stream, {stream.size()});
    if (!echo && answerLength > 0 && starts.empty()) {
        const std::size_t kept = std::min(stream.size(), kCapacity);
        FUZZ_CHECK(whole.Kept ==
                   Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(kept)));
    }
    return 0;
}
