// Arbitrary answer bytes and counts through the frame codec's CheckFrame and through the
// answer check the driver installs on its port. Both must agree with the reference check,
// the driver's must report exactly one status and then one error for the channel, and
// neither may read a byte it was not given: with a count other than 8 the bytes are
// poisoned, so reading any of them stops the run.
//
// Input: channel byte, count byte, flags byte (bit 0: hand the driver's check no buffer),
// then the received bytes.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "link/frame.h"
#include "trivex/trivex.h"

namespace {

using trivex::fuzz::ReferenceCheck;
using trivex::fuzz::Verdict;

// A port that keeps the driver's answer check and records what the check reports.
class CheckPort final : public trivex::TChannelPort {
public:
    struct Report {
        bool IsStatus;
        uint32_t Channel;
        uint32_t Value;
    };

    CheckPort() = default;
    CheckPort(const CheckPort&) = delete;
    CheckPort& operator=(const CheckPort&) = delete;
    CheckPort(CheckPort&&) = delete;
    CheckPort& operator=(CheckPort&&) = delete;
    virtual ~CheckPort() = default;

    std::vector<Report> Reports;
    trivex::TAnswerCheck Check{};

    int32_t GetLastResult(uint32_t /*channel*/) override { return 0; }
    void SetAnswerError(uint32_t channel, uint32_t error) override {
        Reports.push_back({false, channel, error});
    }
    void SetAnswerStatus(uint32_t channel, uint32_t status) override {
        Reports.push_back({true, channel, status});
    }
    uint8_t QueryLinkMode(uint32_t /*channel*/) override { return 1; }
    int32_t Transfer(uint32_t /*channel*/, const uint8_t* request, uint32_t requestLength,
                     uint8_t* answer, uint32_t answerLength, uint32_t /*flags*/) override {
        std::copy_n(request, std::min(requestLength, answerLength), answer);
        return 0;
    }
    void Configure(uint32_t /*channel*/, uint32_t /*settings*/, uint32_t /*speed*/) override {}
    void SetAnswerCheck(uint32_t /*channel*/, trivex::TAnswerCheck check) override {
        Check = check;
    }
    void SetInitHandler(uint32_t /*channel*/, trivex::TInitHandler /*handler*/) override {}
};

struct DriverRelease {
    void operator()(trivex::TDZ47* driver) const noexcept { trivex::TDZ47::Release(driver); }
};

struct Installed {
    CheckPort Port;
    std::unique_ptr<trivex::TDZ47, DriverRelease> Driver{GetDZ47(0, 0, &Port)};

    Installed() {
        // Any exchange installs the check on the port.
        Driver->StopDispenser(1, 1, 0);
        FUZZ_CHECK(Port.Check.Code != nullptr);
    }
};

Installed& Shared() {
    static Installed installed;
    return installed;
}

// Exactly `size` bytes on the heap, so that a read past them is caught; poisoned as a
// whole when no byte may be read at all.
class Received {
public:
    Received(const uint8_t* bytes, std::size_t size, bool poisoned)
        : FBytes(std::make_unique<uint8_t[]>(size)), FSize(size), FPoisoned(poisoned) {
        std::copy_n(bytes, size, FBytes.get());
        if (FPoisoned) {
            ASAN_POISON_MEMORY_REGION(FBytes.get(), FSize);
        }
    }
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
    Received(Received&&) = delete;
    Received& operator=(Received&&) = delete;
    ~Received() {
        if (FPoisoned) {
            ASAN_UNPOISON_MEMORY_REGION(FBytes.get(), FSize);
        }
    }
    [[nodiscard]] const uint8_t* Data() const noexcept { return FBytes.get(); }

private:
    std::unique_ptr<uint8_t[]> FBytes;
    std::size_t FSize;
    bool FPoisoned;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const uint8_t channel = data[0];
    const uint8_t count = data[1];
    const bool noBuffer = (data[2] & 1U) != 0;
    std::vector<uint8_t> payload(data + 3, data + size);
    if (count == trivex::link::kFrameLength) {
        // Eight bytes may be read: hand exactly eight.
        payload.resize(trivex::link::kFrameLength, 0);
    }
    const bool poisoned = count != trivex::link::kFrameLength;
    const Received received(payload.data(), payload.size(), poisoned);
    const Verdict expected = ReferenceCheck(received.Data(), count);

    // The codec.
    const trivex::link::TAnswerVerdict codec = trivex::link::CheckFrame(received.Data(), count);
    FUZZ_CHECK((Verdict{codec.Status, codec.Error} == expected));
    FUZZ_CHECK(codec.Good() == (expected.Status == trivex::csGood));

    // The driver's installed check, as a port calls it.
    Installed& shared = Shared();
    shared.Port.Reports.clear();
    const uint8_t* handed = noBuffer ? nullptr : received.Data();
    const Verdict expectedHanded = noBuffer ? ReferenceCheck(nullptr, count) : expected;
    const bool good = shared.Port.Check(channel, handed, 0xA5A5A5A5U, count, 0x5A5A5A5AU);
    FUZZ_CHECK(good == (expectedHanded.Status == trivex::csGood));
    FUZZ_CHECK(shared.Port.Reports.size() == 2);
    FUZZ_CHECK(shared.Port.Reports[0].IsStatus && !shared.Port.Reports[1].IsStatus);
    FUZZ_CHECK(shared.Port.Reports[0].Channel == channel);
    FUZZ_CHECK(shared.Port.Reports[1].Channel == channel);
    FUZZ_CHECK(
        (Verdict{shared.Port.Reports[0].Value, shared.Port.Reports[1].Value} == expectedHanded));
    return 0;
}
