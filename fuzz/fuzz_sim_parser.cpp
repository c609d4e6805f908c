// The simulator's request codec over arbitrary bytes.
//
// ParseRequest, on the whole input and on every 8-byte window of it (each handed as a heap
// copy of exactly its size, so a read past it is caught):
//  - refuses for length, start byte, end byte and CRC exactly as the reference check does;
//  - accepts a request only with a dispenser address and its data bytes as received, and
//    the decoded value, index or mask encodes back to those very bytes.
// FrameReassembler, fed the input in pieces whose sizes the input also chooses:
//  - gives the same frames as when fed everything at once, each one a well-formed frame
//    found in the stream in order;
//  - accounts for every byte: 8 per frame, dropped, or pending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "link/frame.h"
#include "simulator/request.h"

namespace {

using trivex::sim::IgnoreReason;
using trivex::sim::Request;
using trivex::sim::RequestKind;

// The packed pair the driver lays for 0..99.
uint8_t Pack(uint32_t value) { return static_cast<uint8_t>((value / 10U) * 16U + value % 10U); }

std::optional<IgnoreReason> FrameReason(const trivex::fuzz::Verdict& verdict) {
    switch (verdict.Error) {
        case trivex::ceLength:
            return IgnoreReason::Length;
        case trivex::ceStartByte:
            return IgnoreReason::StartByte;
        case trivex::ceEndByte:
            return IgnoreReason::EndByte;
        case trivex::ceCrc:
            return IgnoreReason::Crc;
        default:
            return std::nullopt;
    }
}

// d2..d4 of an accepted request, encoded again from what the parser decoded.
void CheckEncoding(const Request& request, const uint8_t* frame) {
    const uint8_t d2 = frame[2];
    const uint8_t d3 = frame[3];
    const uint8_t d4 = frame[4];
    const uint32_t v = request.Value;
    switch (request.Kind) {
        case RequestKind::Init:
            FUZZ_CHECK(frame[0] == 0x1A && d2 == 0 && d3 == 0 && d4 == 0);
            break;
        case RequestKind::Poll:
            FUZZ_CHECK(d2 == 0x00 && d3 == 0 && d4 == 0);
            break;
        case RequestKind::Start:
            FUZZ_CHECK(d2 == 0x59 && d3 == 0 && d4 == 0);
            break;
        case RequestKind::Stop:
            FUZZ_CHECK(d2 == 0x45 && d3 == 0 && d4 == 0);
            break;
        case RequestKind::Confirm:
            FUZZ_CHECK(d2 == 0x51 && d3 == 0x59 && d4 == request.Mask);
            break;
        case RequestKind::PricePreface:
            FUZZ_CHECK(d2 == 0x51 && d3 == 0x0C && d4 == 0x22);
            break;
        case RequestKind::VolumePreset:
        case RequestKind::MoneyPreset: {
            FUZZ_CHECK(v <= 99999);
            const uint32_t base = request.Kind == RequestKind::VolumePreset ? 0xE0U : 0xF0U;
            FUZZ_CHECK(d2 == base + v / 10000U);
            FUZZ_CHECK(d3 == Pack(v / 100U % 100U) && d4 == Pack(v % 100U));
            break;
        }
        case RequestKind::MoneyWhole:
            FUZZ_CHECK(d2 == 0x7C && v <= 9999 && d3 == Pack(v / 100U) && d4 == Pack(v % 100U));
            break;
        case RequestKind::PriceValue: {
            static constexpr uint8_t kCodes[] = {0x20, 0x60, 0x90, 0x10, 0xA0};
            FUZZ_CHECK(request.Index >= 1 && request.Index <= 5);
            FUZZ_CHECK(d2 == kCodes[request.Index - 1]);
            FUZZ_CHECK(v <= 9999 && d3 == Pack(v / 100U) && d4 == Pack(v % 100U));
            break;
        }
        case RequestKind::CounterHigh:
        case RequestKind::CounterLow: {
            FUZZ_CHECK(request.Index >= 1 && request.Index <= 4);
            const uint32_t high = request.Kind == RequestKind::CounterHigh ? 1U : 0U;
            FUZZ_CHECK(d2 == 0xAFU + 2U * request.Index + (1U - high));
            FUZZ_CHECK(v <= 9999 && d3 == Pack(v / 100U) && d4 == Pack(v % 100U));
            break;
        }
        case RequestKind::Totals:
            FUZZ_CHECK(request.Index >= 1 && request.Index <= 4);
            FUZZ_CHECK(d2 == 0x5B && d3 == request.Index * 16U && d4 == 0x22);
            break;
        case RequestKind::Ignore:
            FUZZ_CHECK(false && "an ignored request has no encoding");
            break;
    }
}

void CheckParse(const uint8_t* data, std::size_t size) {
    const auto copy = std::make_unique<uint8_t[]>(size);
    std::copy_n(data, size, copy.get());
    const std::span<const uint8_t> bytes(copy.get(), size);
    const Request request = trivex::sim::ParseRequest(bytes);

    FUZZ_CHECK((request.Kind == RequestKind::Ignore) == (request.Reason != IgnoreReason::None));
    const trivex::fuzz::Verdict verdict =
        trivex::fuzz::ReferenceCheck(size == 0 ? nullptr : copy.get(), size);
    if (const std::optional<IgnoreReason> reason = FrameReason(verdict)) {
        FUZZ_CHECK(request.Reason == *reason);
        return;
    }
    const bool addressed = copy[1] >= 0x31 && copy[1] <= 0x50;
    if (!addressed) {
        FUZZ_CHECK(request.Reason == IgnoreReason::Address);
        return;
    }
    if (request.Kind == RequestKind::Ignore) {
        FUZZ_CHECK(request.Reason == IgnoreReason::Command);
        return;
    }
    FUZZ_CHECK(request.Address == copy[1] - 0x30U);
    FUZZ_CHECK(std::equal(request.Data.begin(), request.Data.end(), copy.get() + 1));
    CheckEncoding(request, copy.get());
}

void CheckReassembly(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> stream(data, size);
    trivex::sim::FrameReassembler whole;
    const std::vector<trivex::link::TFrame> expected = whole.Feed(stream);

    // Piece sizes 0..15 from a generator seeded by the input.
    uint32_t seed = 0x9E3779B9U ^ static_cast<uint32_t>(size);
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 4); ++i) {
        seed = seed * 31U + data[i];
    }
    trivex::sim::FrameReassembler pieces;
    std::vector<trivex::link::TFrame> found;
    std::size_t at = 0;
    while (at < size) {
        seed ^= seed << 13U;
        seed ^= seed >> 17U;
        seed ^= seed << 5U;
        const std::size_t piece = std::min<std::size_t>(seed % 16U, size - at);
        const std::vector<trivex::link::TFrame> got = pieces.Feed(stream.subspan(at, piece));
        found.insert(found.end(), got.begin(), got.end());
        at += piece;
    }
    FUZZ_CHECK(found == expected);
    FUZZ_CHECK(pieces.Dropped() == whole.Dropped() && pieces.Pending() == whole.Pending());
    FUZZ_CHECK(8U * expected.size() + whole.Dropped() + whole.Pending() == size);
    FUZZ_CHECK(whole.Pending() <= 7);

    // Each frame is well formed and lies in the stream after the one before it.
    std::size_t from = 0;
    for (const trivex::link::TFrame& frame : expected) {
        FUZZ_CHECK(trivex::fuzz::ReferenceCheck(frame.data(), frame.size()).Status ==
                   trivex::csGood);
        const auto* position = std::search(data + from, data + size, frame.begin(), frame.end());
        FUZZ_CHECK(position != data + size);
        from = static_cast<std::size_t>(position - data) + frame.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CheckParse(data, size);
    for (std::size_t at = 0; at + trivex::link::kFrameLength <= size; ++at) {
        CheckParse(data + at, trivex::link::kFrameLength);
    }
    CheckReassembly(data, size);
    return 0;
}
