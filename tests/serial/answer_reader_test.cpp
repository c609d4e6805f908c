// AnswerReader: one try's answer bytes as they arrive in reads of any size: the echo of
// half-duplex adapters, when the answer is complete, what is kept and what is dropped.
#include "serial/answer_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "link/frame.h"
#include "serial_rig.h"

namespace trivex::serial {
namespace {

using testing::Bytes;
using testing::Frame;

const Bytes kRequest = Frame(0x31, 0x00, 0x00, 0x00);          // a status poll
const Bytes kAnswer = Frame(0x31, 0xE1, 0x23, 0x45);           // delivery running
const Bytes kAcknowledgement = Frame(0x31, 0x59, 0x00, 0x00);  // equal to its request

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(from);
    return {first, first + static_cast<std::ptrdiff_t>(count)};
}

// count bytes 0x01, 0x02, ... (wrapping), unlike any frame.
Bytes Counting(std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(i + 1U);
    }
    return bytes;
}

struct ChunkCase {
    const char* Name;
    Bytes Request;
    bool Echo;
    std::size_t AnswerLength;
    std::vector<Bytes> Chunks;
    // Index of the first chunk after which the reader is complete; none: never.
    std::optional<std::size_t> CompleteAfter;
    // Index of the chunk that completes (and so drops) the echo; none: no echo dropped.
    std::optional<std::size_t> EchoDroppedBy;
    Bytes Kept;
    std::size_t Dropped;
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.Name; }

class Chunking : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Chunking, KeepsTheAnswerAndSaysWhenItIsComplete) {
    const ChunkCase& c = GetParam();
    AnswerReader reader(c.Request, c.AnswerLength, c.Echo);
    for (std::size_t i = 0; i < c.Chunks.size(); ++i) {
        SCOPED_TRACE("after chunk " + std::to_string(i));
        const auto fed = reader.Feed(c.Chunks[i]);
        EXPECT_EQ(fed.EchoDropped, c.EchoDroppedBy == i);
        EXPECT_EQ(reader.Complete(), c.CompleteAfter && i >= *c.CompleteAfter);
        EXPECT_LE(reader.Count(), AnswerReader::kCapacity);
        EXPECT_EQ(reader.Room(), AnswerReader::kCapacity - reader.Count());
    }
    EXPECT_EQ(Bytes(reader.Answer().begin(), reader.Answer().end()), c.Kept);
    EXPECT_EQ(reader.Count(), c.Kept.size());
    EXPECT_EQ(reader.Dropped(), c.Dropped);
    // The answer check may read past the count: what lies there is 0, never an echo byte.
    const auto& buffer = reader.Buffer();
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(reader.Count()),
                            buffer.end(), [](uint8_t b) { return b == 0; }));

    if (reader.Complete()) {
        const Bytes before(reader.Answer().begin(), reader.Answer().end());
        const auto fed = reader.Feed(kAnswer);
        EXPECT_FALSE(fed.EchoDropped);
        EXPECT_EQ(Bytes(reader.Answer().begin(), reader.Answer().end()), before);
        EXPECT_EQ(reader.Dropped(), c.Dropped);
    }
}

std::vector<Bytes> ByteByByte(const Bytes& bytes) {
    std::vector<Bytes> chunks;
    for (uint8_t b : bytes) {
        chunks.push_back({b});
    }
    return chunks;
}

const Bytes kNineBytes = Join({kAnswer, {0x55}});
const Bytes kPartEcho = Join({Slice(kRequest, 0, 3), Slice(kAnswer, 3, 5)});

INSTANTIATE_TEST_SUITE_P(
    Reads, Chunking,
    ::testing::Values(
        ChunkCase{"Whole", kRequest, false, 8, {kAnswer}, 0, {}, kAnswer, 0},
        ChunkCase{"ByteByByte", kRequest, false, 8, ByteByByte(kAnswer), 7, {}, kAnswer, 0},
        ChunkCase{"SevenBytesAreNotComplete",
                  kRequest,
                  false,
                  8,
                  {Slice(kAnswer, 0, 7)},
                  {},
                  {},
                  Slice(kAnswer, 0, 7),
                  0},
        ChunkCase{
            "NineBytesInOneReadAreAllKept", kRequest, false, 8, {kNineBytes}, 0, {}, kNineBytes, 0},
        ChunkCase{"ByteAfterTheAnswerInALaterReadIsNotTaken",
                  kRequest,
                  false,
                  8,
                  {kAnswer, {0x55}},
                  0,
                  {},
                  kAnswer,
                  0},
        ChunkCase{"EchoAndAnswerInOneRead",
                  kRequest,
                  true,
                  8,
                  {Join({kRequest, kAnswer})},
                  0,
                  0,
                  kAnswer,
                  0},
        ChunkCase{"EchoSplitAcrossReads",
                  kRequest,
                  true,
                  8,
                  {Slice(kRequest, 0, 3), Join({Slice(kRequest, 3, 5), Slice(kAnswer, 0, 2)}),
                   Slice(kAnswer, 2, 6)},
                  2,
                  1,
                  kAnswer,
                  0},
        ChunkCase{"EchoThenAPause", kRequest, true, 8, {kRequest, kAnswer}, 1, 0, kAnswer, 0},
        ChunkCase{"EchoByteByByte", kRequest, true, 8, ByteByByte(Join({kRequest, kAnswer})), 15, 7,
                  kAnswer, 0},
        // The check may read 8 bytes: none of the echo may show behind a short answer.
        ChunkCase{"EchoThenAShortAnswer",
                  kRequest,
                  true,
                  8,
                  {Join({kRequest, Slice(kAnswer, 0, 3)})},
                  {},
                  0,
                  Slice(kAnswer, 0, 3),
                  0},
        ChunkCase{"NonMatchingEchoIsTheAnswer", kRequest, true, 8, {kAnswer}, 0, {}, kAnswer, 0},
        ChunkCase{"EchoThatDiffersLateKeepsItsMatchingBytes",
                  kRequest,
                  true,
                  8,
                  {Slice(kPartEcho, 0, 4), Slice(kPartEcho, 4, 4)},
                  1,
                  {},
                  kPartEcho,
                  0},
        // Fewer bytes than the echo, all matching: still pending when the time is up; the
        // port hands them on as the answer.
        ChunkCase{"PartEchoOnlyIsKeptButNotComplete",
                  kRequest,
                  true,
                  8,
                  {Slice(kRequest, 0, 5)},
                  {},
                  {},
                  Slice(kRequest, 0, 5),
                  0},
        // An acknowledgement is equal to its request: the first copy is the echo, the
        // second the answer.
        ChunkCase{"AcknowledgementAfterItsEcho",
                  kAcknowledgement,
                  true,
                  8,
                  {Join({kAcknowledgement, kAcknowledgement})},
                  0,
                  0,
                  kAcknowledgement,
                  0},
        ChunkCase{"WithoutEchoTheAcknowledgementIsTheAnswer",
                  kAcknowledgement,
                  false,
                  8,
                  {kAcknowledgement},
                  0,
                  {},
                  kAcknowledgement,
                  0},
        ChunkCase{"OverflowOfCapacityInOneRead",
                  kRequest,
                  false,
                  8,
                  {Counting(70)},
                  0,
                  {},
                  Counting(64),
                  6},
        ChunkCase{"OverflowAcrossReadsOfAWholeBufferAnswer",
                  kRequest,
                  false,
                  64,
                  {Slice(Counting(90), 0, 40), Slice(Counting(90), 40, 50)},
                  1,
                  {},
                  Counting(64),
                  26},
        // Once dropped, the echo leaves the whole buffer to the answer: of the 72 bytes
        // after it, 64 are kept and 8 dropped.
        ChunkCase{"EchoLeavesTheWholeBufferToTheAnswer",
                  kRequest,
                  true,
                  56,
                  {Join({kRequest, Counting(72)})},
                  0,
                  0,
                  Counting(64),
                  8},
        // A request longer than the buffer cannot be echoed into it: its copy is answer.
        ChunkCase{"RequestLongerThanTheBufferIsNeverAnEcho",
                  Counting(65),
                  true,
                  8,
                  {Counting(65)},
                  0,
                  {},
                  Counting(64),
                  1},
        ChunkCase{"NoAnswerExpected", kRequest, true, 0, {kAnswer}, 0, {}, {}, 0}),
    [](const auto& tested) { return std::string(tested.param.Name); });

// The port refuses an exchange whose answer (and echo) cannot fit; every one that fits can
// complete, so the port's read of Room() bytes is never a read of nothing.
// A retry's reader told that earlier copies of the request went out without their echo:
// those echoes come ahead of the answer and are dropped too, but only copies of the request.
TEST(AnswerReaderExtraEchoes, DropsTheEarlierCopiesEchoesAheadOfTheAnswer) {
    struct Case {
        const char* Name;
        Bytes Request;
        std::size_t Extra;
        std::vector<Bytes> Chunks;
        bool Complete;
        std::size_t Echoes;
        Bytes Kept;
    };
    const std::array<Case, 7> cases{{
        {"BothEchoesThenTheAnswer",
         kRequest,
         1,
         {Join({kRequest, kRequest}), kAnswer},
         true,
         2,
         kAnswer},
        {"AllInOneRead", kRequest, 1, {Join({kRequest, kRequest, kAnswer})}, true, 2, kAnswer},
        {"TheEarlierEchoNeverCame", kRequest, 1, {kRequest, kAnswer}, true, 1, kAnswer},
        {"MoreOwedThanCame", kRequest, 3, {Join({kRequest, kRequest, kAnswer})}, true, 2, kAnswer},
        // An acknowledgement after all the echoes owed is the answer; one where an echo is
        // still owed is taken for that echo, and the reader waits on.
        {"AcknowledgementAfterBothEchoes",
         kAcknowledgement,
         1,
         {Join({kAcknowledgement, kAcknowledgement, kAcknowledgement})},
         true,
         2,
         kAcknowledgement},
        {"AcknowledgementWhereAnEchoIsOwed",
         kAcknowledgement,
         1,
         {Join({kAcknowledgement, kAcknowledgement})},
         false,
         2,
         {}},
        // A second frame that begins like the request but differs is answer bytes from its
        // first byte.
        {"DiffersPartWay", kRequest, 1, {Join({kRequest, kPartEcho})}, true, 1, kPartEcho},
    }};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        AnswerReader reader(c.Request, 8, true, {}, c.Extra);
        std::size_t reported = 0;
        for (const Bytes& chunk : c.Chunks) {
            const auto fed = reader.Feed(chunk);
            EXPECT_EQ(fed.EchoDropped, fed.EchoesDropped > 0);
            reported += fed.EchoesDropped;
        }
        EXPECT_EQ(reader.Complete(), c.Complete);
        EXPECT_EQ(reader.EchoesDropped(), c.Echoes);
        EXPECT_EQ(reported, c.Echoes);
        EXPECT_EQ(Bytes(reader.Answer().begin(), reader.Answer().end()), c.Kept);
    }
    // Without the echo option there is no echo to drop, however many are said to be owed.
    AnswerReader plain(kRequest, 8, false, {}, 2);
    plain.Feed(kRequest);
    EXPECT_TRUE(plain.Complete());
    EXPECT_EQ(plain.EchoesDropped(), 0U);
}

// --- Start bytes in the noise ------------------------------------------------------------

bool WellFormed(std::span<const uint8_t> frame) noexcept {
    return link::CheckFrame(frame.data(), frame.size()).Good();
}

// The frame's start bytes; none of the frames below holds one after its first byte.
const Bytes kStarts{0x1A, 0x1F};
// kAnswer with its last data byte spoiled: its CRC no longer holds.
Bytes Spoiled(Bytes frame) {
    frame[4] ^= 0x01U;
    return frame;
}

// Cuts the stream into reads of the given sizes, the last one repeated to its end.
std::vector<Bytes> Cut(const Bytes& stream, std::initializer_list<std::size_t> sizes) {
    std::vector<Bytes> chunks;
    std::size_t at = 0;
    const auto* size = sizes.begin();
    while (at < stream.size()) {
        const std::size_t length = std::min(*size, stream.size() - at);
        chunks.push_back(Slice(stream, at, length));
        at += length;
        if (std::next(size) != sizes.end()) {
            ++size;
        }
    }
    return chunks;
}

// Noise may hold a start byte: the reader then looks on for the well-formed frame that
// the bytes end in, and reaches the same verdict however the stream is cut into reads.
TEST(AnswerReaderStrayStartBytes, TakesTheFrameBehindThemWhateverTheCut) {
    struct Case {
        const char* Name;
        bool Echo;
        Bytes Stream;
        bool Complete;
        Bytes Kept;
        std::size_t Skipped;
    };
    const Bytes kAllStarts(AnswerReader::kCapacity, 0x1A);
    const std::array<Case, 10> cases{{
        {"AnAnswer", false, kAnswer, true, kAnswer, 0},
        {"NoiseWithoutAStartByte", false, Join({{0x00, 0x55}, kAnswer}), true, kAnswer, 2},
        {"AStartByteInTheNoise", false, Join({{0x1A}, kAnswer}), true, kAnswer, 1},
        {"StartBytesInTheNoise", false, Join({{0x1F, 0x00, 0x1A, 0x55}, kAnswer}), true, kAnswer,
         4},
        {"AfterTheEcho", true, Join({kRequest, {0x1A}, kAnswer}), true, kAnswer, 1},
        // Without a second start byte a corrupt frame is complete at once, for the check
        // to refuse.
        {"ACorruptAnswer", false, Spoiled(kAnswer), true, Spoiled(kAnswer), 0},
        // A stray start byte ahead of a corrupt frame: once no frame can begin any more,
        // what came is the answer (too long: refused).
        {"AStartByteAheadOfACorruptAnswer", false, Join({{0x1A}, Spoiled(kAnswer)}), true,
         Join({{0x1A}, Spoiled(kAnswer)}), 0},
        // The frame behind the stray start byte has not all come: the reader waits on.
        {"AStartByteAheadOfAPartAnswer", false, Join({{0x1A}, Slice(kAnswer, 0, 7)}), false,
         Join({{0x1A}, Slice(kAnswer, 0, 7)}), 0},
        {"AFrameTooLateForTheBuffer", false, Join({Slice(kAllStarts, 0, 60), kAnswer}), true,
         Join({Slice(kAllStarts, 0, 60), Slice(kAnswer, 0, 4)}), 0},
        {"StartBytesUpToTheCapacity", false, kAllStarts, true, kAllStarts, 0},
    }};
    for (const Case& c : cases) {
        const std::vector<std::pair<const char*, std::vector<Bytes>>> cuts{
            {"whole", {c.Stream}},
            {"byte by byte", ByteByByte(c.Stream)},
            {"in threes", Cut(c.Stream, {3})},
            {"seven, then twos", Cut(c.Stream, {7, 2})},
            {"nine, then the rest", Cut(c.Stream, {9, c.Stream.size()})},
        };
        for (const auto& [cut, chunks] : cuts) {
            SCOPED_TRACE(std::string(c.Name) + ", " + cut);
            AnswerReader reader(kRequest, 8, c.Echo, kStarts, 0, &WellFormed);
            for (const Bytes& chunk : chunks) {
                reader.Feed(chunk);
            }
            EXPECT_EQ(reader.Complete(), c.Complete);
            EXPECT_EQ(Bytes(reader.Answer().begin(), reader.Answer().end()), c.Kept);
            EXPECT_EQ(reader.Skipped(), c.Skipped);
            EXPECT_EQ(reader.EchoDropped(), c.Echo);
            const auto& buffer = reader.Buffer();
            EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(reader.Count()),
                                    buffer.end(), [](uint8_t b) { return b == 0; }))
                << "the noise moved out leaves nothing behind the answer";
        }
    }
    // Without a frame check the first eight bytes from a start byte are the answer, as
    // before; and stray bytes behind an answer in the same read stay with it.
    AnswerReader unchecked(kRequest, 8, false, kStarts);
    unchecked.Feed(Join({{0x1A}, kAnswer}));
    EXPECT_TRUE(unchecked.Complete());
    EXPECT_EQ(unchecked.Count(), 9U);
    AnswerReader trailing(kRequest, 8, false, kStarts, 0, &WellFormed);
    trailing.Feed(Join({kAnswer, {0x1A}}));
    EXPECT_TRUE(trailing.Complete());
    EXPECT_EQ(Bytes(trailing.Answer().begin(), trailing.Answer().end()), Join({kAnswer, {0x1A}}));
}

TEST(AnswerReaderFits, MatchesTheCapacityAndLeavesRoomUntilComplete) {
    struct FitCase {
        std::size_t RequestLength;
        std::size_t AnswerLength;
        bool Echo;
        bool Fits;
    };
    const std::array<FitCase, 9> cases{{
        {8, 8, true, true},
        {8, 56, true, true},
        {8, 57, true, false},
        {57, 8, true, false},
        {200, 8, false, true},
        {0, 64, true, true},
        {0, 65, false, false},
        {64, 0, true, true},
        {65, 0, true, false},
    }};
    for (const FitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.RequestLength) + " + " + std::to_string(c.AnswerLength) +
                     (c.Echo ? " with echo" : " without echo"));
        EXPECT_EQ(AnswerReader::Fits(c.RequestLength, c.AnswerLength, c.Echo), c.Fits);
        if (!c.Fits) {
            continue;
        }
        // The request's own bytes, one at a time: the slowest way to fill the buffer,
        // first as the echo, then as answer bytes.
        const Bytes request = Counting(c.RequestLength);
        AnswerReader reader(request, c.AnswerLength, c.Echo);
        const Bytes stream = Join({request, Counting(c.AnswerLength)});
        for (std::size_t i = 0; i < stream.size() && !reader.Complete(); ++i) {
            ASSERT_GT(reader.Room(), 0U);
            reader.Feed(Slice(stream, i, 1));
        }
        EXPECT_TRUE(reader.Complete());
        EXPECT_EQ(reader.Dropped(), 0U);
    }
}

}  // namespace
}  // namespace trivex::serial
