// A scripted TChannelPort for driver tests. It records every call the driver makes, in
// order (the driver's 50 ms pauses included, through the test build's pause), and answers
// each Transfer from a script: answer bytes, result, link mode, or an exception.
//
//   FakePort port;
//   port.Answer(0xE1, 0x23, 0x45);              // next transfer: a volume answer
//   port.Fail(7);                               // the one after: result 7
//   port.Throw(0, 3);                           // then: Transfer raises, GetLastResult 0...
//   driver->PollStatus(1, 1);
//   EXPECT_THAT(port.Sent(), ElementsAre(Frame(0x1F, 0x31, 0, 0, 0)));
//
// With the script empty, a transfer succeeds with an answer that echoes the request's data
// bytes (an acknowledgement), and the link mode given by DefaultLinkMode.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "trivex/trivex.h"

namespace trivex::testing {

using Bytes = std::vector<uint8_t>;

// An 8-byte frame with a correct CRC and end byte.
Bytes Frame(uint8_t start, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4);

enum class Op {
    Pause,
    GetLastResult,
    SetAnswerError,
    SetAnswerStatus,
    QueryLinkMode,
    Transfer,
    Configure,
    SetAnswerCheck,
    SetInitHandler,
};

struct Call {
    Op Kind;
    uint32_t Channel = 0;
    uint32_t A = 0;  // error, status, settings, pause milliseconds; Transfer: request length
    uint32_t B = 0;  // Configure: speed; Transfer: answer length
    uint32_t C = 0;  // Transfer: last word
    Bytes Request;   // Transfer: the frame sent
};

// What one Transfer does.
struct Reply {
    Bytes Answer;                     // written into the caller's buffer (empty: an echo ack)
    int32_t Result = 0;               // Transfer's result
    std::optional<uint8_t> LinkMode;  // QueryLinkMode after it (default: DefaultLinkMode)
    bool Throws = false;              // Transfer raises trivex::Exception
    bool LinkModeThrows = false;      // QueryLinkMode raises trivex::Exception
    int32_t LastResult = 0;           // GetLastResult after a raise
    bool CallCheck = true;            // call the installed answer check on the answer
};

class FakePort : public TChannelPort {
public:
    FakePort();
    FakePort(const FakePort&) = delete;
    FakePort& operator=(const FakePort&) = delete;
    FakePort(FakePort&&) = delete;
    FakePort& operator=(FakePort&&) = delete;
    virtual ~FakePort();

    // --- script ------------------------------------------------------------------------
    // A good answer with data bytes 0x31 (d1), d2, d3, d4.
    FakePort& Answer(uint8_t d2, uint8_t d3 = 0, uint8_t d4 = 0, uint8_t linkMode = 1);
    FakePort& Reply(trivex::testing::Reply reply);
    // Transfer returns result (non-zero: the command fails).
    FakePort& Fail(int32_t result = 7);
    // Transfer raises trivex::Exception; GetLastResult then gives lastResult.
    FakePort& Throw(int32_t lastResult = 9);
    // Transfer raises something that is not a trivex::Exception.
    FakePort& ThrowForeign();
    uint8_t DefaultLinkMode = 1;
    // Called by Configure / SetAnswerCheck; may raise.
    std::function<void(uint32_t channel)> OnConfigure;
    std::function<void(uint32_t channel)> OnSetAnswerCheck;
    bool ForeignThrowPending = false;

    // --- record -------------------------------------------------------------------------
    [[nodiscard]] const std::vector<Call>& Calls() const noexcept { return FCalls; }
    // The frames sent, in order.
    [[nodiscard]] std::vector<Bytes> Sent() const;
    // The operations called, in order (Pause included).
    [[nodiscard]] std::vector<Op> Ops() const;
    [[nodiscard]] std::size_t Count(Op op) const;
    // The answer check and init handler last installed per channel.
    [[nodiscard]] std::optional<TAnswerCheck> CheckFor(uint32_t channel) const;
    [[nodiscard]] std::optional<TInitHandler> InitHandlerFor(uint32_t channel) const;
    // Verdicts the installed check reported through SetAnswerStatus / SetAnswerError.
    [[nodiscard]] std::vector<std::pair<uint32_t, uint32_t>> Verdicts() const;
    [[nodiscard]] std::size_t Pending() const noexcept { return FScript.size(); }
    void ClearCalls() { FCalls.clear(); }

    // Records a pause of the driver (the test build's pause calls it).
    void RecordPause(uint32_t milliseconds);

    // --- TChannelPort ---------------------------------------------------------------------
    int32_t GetLastResult(uint32_t channel) override;
    void SetAnswerError(uint32_t channel, uint32_t error) override;
    void SetAnswerStatus(uint32_t channel, uint32_t status) override;
    uint8_t QueryLinkMode(uint32_t channel) override;
    int32_t Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                     uint8_t* answer, uint32_t answerLength, uint32_t flags) override;
    void Configure(uint32_t channel, uint32_t settings, uint32_t speed) override;
    void SetAnswerCheck(uint32_t channel, TAnswerCheck check) override;
    void SetInitHandler(uint32_t channel, TInitHandler handler) override;

private:
    std::deque<trivex::testing::Reply> FScript;
    std::vector<Call> FCalls;
    std::array<std::optional<TAnswerCheck>, 256> FChecks{};
    std::array<std::optional<TInitHandler>, 256> FInitHandlers{};
    trivex::testing::Reply FCurrent;
    FakePort* FPreviousOnThread = nullptr;
};

// The fake port that receives this thread's pauses (the latest one constructed).
FakePort* PauseRecorder() noexcept;

}  // namespace trivex::testing
