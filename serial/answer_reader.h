// The serial port's answer reading without the line: bytes in, decision out. One reader
// serves one try of one exchange; the port polls, reads and feeds each read's bytes, and
// stops waiting once the reader says the answer is complete (deadlines stay in the port).
//
// What it decides:
//  - Noise before an answer: while no byte is kept, a byte that cannot begin an answer (not
//    one of the start bytes given, nor, while the echo is looked for, the request's first
//    byte) is skipped and counted (Skipped). This happens before the echo and again after
//    it has been dropped. With no start bytes given, nothing is skipped.
//  - With the echo option, the first bytes that arrive are compared with the request: when
//    all requestLength of them equal it, they are the adapter's echo and are dropped; as soon
//    as one differs, every byte kept so far is an answer byte and no echo is looked for any
//    more. A request longer than kCapacity cannot be echoed into the buffer and is never
//    taken for one (its bytes are answer bytes).
//  - Further echoes: a retry's reader may be told that earlier copies of the same request
//    went out without their echo coming back yet (extraEchoes). Their echoes come before any
//    answer to them, so after the first echo up to extraEchoes more copies of the request are
//    dropped the same way, each only while every byte matches. An answer that equals its
//    request (an acknowledgement, an idle dispenser's answer) that comes where such a copy
//    is still owed is dropped with it: the try then gets no answer and is retried, which is
//    the price of never taking a late echo for the answer.
//  - Answer bytes are kept in a fixed buffer of kCapacity bytes; bytes beyond it are
//    dropped and counted (Dropped).
//  - The answer is complete when no echo is pending and answerLength bytes have been kept.
//    The bytes that came in the same chunk after the answer's last byte are kept too (9
//    bytes in one read of an 8-byte answer give Count 9). Once complete, Feed takes nothing
//    more. With answerLength 0 the reader is complete from the start.
//  - Start bytes in the noise (with start bytes and a frame check given): noise may itself
//    hold a start byte, and then the answer kept begins there. When the first answerLength
//    bytes kept are not a well-formed frame but a start byte follows their first byte, a
//    frame may begin at it: the reader is not complete yet and keeps taking bytes, and as
//    soon as the bytes kept end in a well-formed frame, that frame is the answer and the
//    bytes ahead of it are skipped as noise (moved out of the buffer, counted in Skipped).
//    It stops looking, complete with all it kept, once no frame can begin any more (no
//    start byte among the last answerLength - 1 bytes kept) or the buffer is full. Without
//    a start byte behind the first, a frame that is not well-formed completes at once.
//  - The result depends only on the bytes and on the chunk that completed the answer: the
//    echo and the completion are decided byte by byte, so the same stream cut differently
//    gives the same buffer as long as the same chunk ends it.
//
// Not thread-safe; no allocation, no exceptions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace trivex::serial {

class AnswerReader {
public:
    // Bytes one try can keep (echo included): 64.
    static constexpr std::size_t kCapacity = 64;

    struct FeedResult {
        // This chunk completed the request's echo (or, with extraEchoes, one or more), which
        // was dropped.
        bool EchoDropped = false;
        std::size_t EchoesDropped = 0;
    };

    // True when an exchange with these lengths can always complete within kCapacity: the
    // answer plus, with the echo option, the request's echo.
    [[nodiscard]] static constexpr bool Fits(std::size_t requestLength, std::size_t answerLength,
                                             bool echo) noexcept {
        return answerLength <= kCapacity && (!echo || requestLength <= kCapacity - answerLength);
    }

    // Whether answerLength bytes are a well-formed frame.
    using FrameCheck = bool (*)(std::span<const uint8_t> frame) noexcept;

    // The request's bytes are read (for the echo) by every Feed, and the start bytes (at
    // most kMaxStartBytes are used) by the constructor: the request must outlive the reader.
    static constexpr std::size_t kMaxStartBytes = 4;
    // extraEchoes counts only with echo: copies of the request beyond the first whose echo
    // may still come ahead of the answer (see above). frameCheck (used only with start
    // bytes) lets the reader look past start bytes in the noise (see above).
    AnswerReader(std::span<const uint8_t> request, std::size_t answerLength, bool echo,
                 std::span<const uint8_t> startBytes = {}, std::size_t extraEchoes = 0,
                 FrameCheck frameCheck = nullptr) noexcept;

    // Takes one read's worth of bytes. Ignored once Complete.
    FeedResult Feed(std::span<const uint8_t> chunk) noexcept;

    [[nodiscard]] bool Complete() const noexcept { return FComplete; }
    // The echo option is on and its bytes have not all arrived (nor has one differed).
    [[nodiscard]] bool EchoPending() const noexcept { return FEchoPending; }
    // The request's echo was recognised and dropped.
    [[nodiscard]] bool EchoDropped() const noexcept { return FEchoesDropped > 0; }
    // How many copies of the request were dropped as echoes (1 + extraEchoes at most).
    [[nodiscard]] std::size_t EchoesDropped() const noexcept { return FEchoesDropped; }
    // Bytes kept now (answer bytes, plus the matching part of a pending echo).
    [[nodiscard]] std::size_t Count() const noexcept { return FCount; }
    // Room left in the buffer. Not 0 while the reader is not Complete, when Fits holds for
    // its lengths: reading at most Room() bytes never drops any.
    [[nodiscard]] std::size_t Room() const noexcept { return kCapacity - FCount; }
    // Bytes that came while the buffer was full, dropped.
    [[nodiscard]] std::size_t Dropped() const noexcept { return FDropped; }
    // Bytes skipped as noise before the echo or the answer.
    [[nodiscard]] std::size_t Skipped() const noexcept { return FSkipped; }
    // The bytes kept: the first Count() bytes of Buffer().
    [[nodiscard]] std::span<const uint8_t> Answer() const noexcept {
        return {FBuffer.data(), FCount};
    }
    // The whole buffer; every byte past Count() is 0, so a check may read a fixed number of
    // bytes of any answer.
    [[nodiscard]] const std::array<uint8_t, kCapacity>& Buffer() const noexcept { return FBuffer; }

private:
    [[nodiscard]] bool IsStart(uint8_t byte) const noexcept;
    [[nodiscard]] bool CanBegin(uint8_t byte) const noexcept;
    // Decides, with the first `count` answer bytes kept (count >= answerLength), whether
    // the answer is complete there; if so, moves out the noise ahead of its frame.
    void Decide(std::size_t count) noexcept;

    std::span<const uint8_t> FRequest;
    std::array<uint8_t, kMaxStartBytes> FStartBytes{};
    std::size_t FStartCount = 0;
    std::size_t FSkipped = 0;
    std::size_t FEchoesDropped = 0;
    std::size_t FAnswerLength;
    bool FEchoPending;
    std::size_t FExtraEchoes;  // copies still looked for after the one pending
    FrameCheck FFrameCheck;
    bool FComplete;
    std::size_t FCount = 0;
    std::size_t FDropped = 0;
    std::array<uint8_t, kCapacity> FBuffer{};
};

}  // namespace trivex::serial
