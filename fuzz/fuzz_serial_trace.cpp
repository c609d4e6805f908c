// The serial port's frame descriptions over arbitrary bytes: what a person reads in a trace
// must be exact about the bytes and honest about bad frames.
//  - FormatHex gives two upper-case digits per byte, one space between, and reads back to
//    the same bytes;
//  - DescribeFrame, for requests and answers, is printable ASCII; anything but 8 bytes is
//    "N bytes, not a frame"; an 8-byte frame carries the prefix of the reference check's
//    verdict ("bad start byte: ", "bad end byte: ", "bad CRC: ", none when good), then its
//    address;
//  - FormatTraceEvent holds the hex and, for requests and answers, the description.
//
// Input: direction byte, channel byte, 4 bytes of time offset, then the frame bytes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "serial/trace_format.h"

namespace {

using trivex::serial::FrameRole;

bool Printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void CheckHex(std::span<const uint8_t> bytes) {
    const std::string hex = trivex::serial::FormatHex(bytes);
    FUZZ_CHECK(hex.size() == (bytes.empty() ? 0 : 3 * bytes.size() - 1));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            FUZZ_CHECK(hex[3 * i - 1] == ' ');
        }
        const int high = HexValue(hex[3 * i]);
        const int low = HexValue(hex[3 * i + 1]);
        FUZZ_CHECK(high >= 0 && low >= 0);
        FUZZ_CHECK(static_cast<unsigned>(high * 16 + low) == bytes[i]);
    }
}

void CheckDescription(std::span<const uint8_t> bytes, FrameRole role) {
    const std::string text = trivex::serial::DescribeFrame(bytes, role);
    FUZZ_CHECK(Printable(text));
    if (bytes.size() != 8) {
        FUZZ_CHECK(StartsWith(text, std::to_string(bytes.size()) + " byte"));
        FUZZ_CHECK(text.ends_with(", not a frame"));
        return;
    }
    const trivex::fuzz::Verdict verdict = trivex::fuzz::ReferenceCheck(bytes.data(), 8);
    std::string prefix;
    switch (verdict.Error) {
        case trivex::ceStartByte:
            prefix = "bad start byte: ";
            break;
        case trivex::ceEndByte:
            prefix = "bad end byte: ";
            break;
        case trivex::ceCrc:
            prefix = "bad CRC: ";
            break;
        default:
            break;
    }
    FUZZ_CHECK(StartsWith(text, prefix));
    const std::string rest = text.substr(prefix.size());
    FUZZ_CHECK(!StartsWith(rest, "bad "));
    const uint8_t d1 = bytes[1];
    const std::string address =
        d1 >= 0x31 && d1 <= 0x50
            ? "address " + std::to_string(d1 - 0x30) + ": "
            : std::string("address ? (0x") + trivex::serial::FormatHex(bytes.subspan(1, 1)) + "): ";
    FUZZ_CHECK(StartsWith(rest, address));
    FUZZ_CHECK(rest.size() > address.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    const auto direction = static_cast<trivex::serial::Direction>(data[0] % 4U);
    const uint32_t channel = data[1];
    // A signed offset of up to about 24 days either way, in milliseconds.
    const auto offset = static_cast<int32_t>(
        static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8U |
        static_cast<uint32_t>(data[4]) << 16U | static_cast<uint32_t>(data[5]) << 24U);
    const std::size_t count = size - 6;
    const auto copy = std::make_unique<uint8_t[]>(count);
    std::copy_n(data + 6, count, copy.get());
    const std::span<const uint8_t> bytes(copy.get(), count);

    CheckHex(bytes);
    CheckDescription(bytes, FrameRole::Request);
    CheckDescription(bytes, FrameRole::Answer);

    const trivex::serial::Clock::time_point origin{std::chrono::hours(24 * 365)};
    trivex::serial::TraceEvent event;
    event.Time = origin + std::chrono::milliseconds(offset);
    event.Channel = channel;
    event.Dir = direction;
    event.Bytes = bytes;
    const std::string line = trivex::serial::FormatTraceEvent(event, origin);
    FUZZ_CHECK(Printable(line));
    FUZZ_CHECK(StartsWith(line, offset < 0 ? "-" : "+"));
    FUZZ_CHECK(line.find(" ch " + std::to_string(channel) + " ") != std::string::npos);
    FUZZ_CHECK(line.find(trivex::serial::FormatHex(bytes)) != std::string::npos);
    if (direction == trivex::serial::Direction::Out || direction == trivex::serial::Direction::In) {
        const FrameRole role =
            direction == trivex::serial::Direction::Out ? FrameRole::Request : FrameRole::Answer;
        FUZZ_CHECK(line.ends_with("  " + trivex::serial::DescribeFrame(bytes, role)));
    }
    return 0;
}
