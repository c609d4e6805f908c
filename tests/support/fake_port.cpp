/*
 * Plays a serial port for driver tests: replies are queued ahead, Transfer takes them in order,
 * and the driver's calls are logged as they come. Transfer makes the reply it takes the current
 * one, then throws or fills the answer buffer and runs the answer check registered for the channel
 * before it returns. GetLastResult and QueryLinkMode answer from that current reply, so they
 * belong after a transfer. Sent, Ops, Count and Verdicts are views of the one call log. A new port
 * also becomes its thread's pause recorder.
 */
#include "tests/support/fake_port.h"

#include <algorithm>
#include <stdexcept>

#include "link/frame.h"

namespace trivex::testing {
namespace {

thread_local FakePort* tRecorder = nullptr;

}  // namespace

FakePort* PauseRecorder() noexcept { return tRecorder; }

Bytes Frame(uint8_t start, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    const std::array<uint8_t, 5> command{start, d1, d2, d3, d4};
    const link::TFrame frame = link::BuildFrame(command.data(), command.size());
    return {frame.begin(), frame.end()};
}

FakePort::FakePort() : FPreviousOnThread(tRecorder) { tRecorder = this; }

// Destroying ports in reverse order of creation hands the recorder back to the enclosing one; a
// port that is no longer the current recorder leaves it alone.
FakePort::~FakePort() {
    if (tRecorder == this) {
        tRecorder = FPreviousOnThread;
    }
}

FakePort& FakePort::Answer(uint8_t d2, uint8_t d3, uint8_t d4, uint8_t linkMode) {
    trivex::testing::Reply reply;
    reply.Answer = Frame(0x1F, 0x31, d2, d3, d4);
    reply.LinkMode = linkMode;
    FScript.push_back(reply);
    return *this;
}

FakePort& FakePort::Reply(trivex::testing::Reply reply) {
    FScript.push_back(std::move(reply));
    return *this;
}

FakePort& FakePort::Fail(int32_t result) {
    trivex::testing::Reply reply;
    reply.Result = result;
    // With no answer and a non-zero result, Transfer neither writes to the buffer nor runs the
    // check.
    reply.CallCheck = false;
    FScript.push_back(reply);
    return *this;
}

FakePort& FakePort::Throw(int32_t lastResult) {
    trivex::testing::Reply reply;
    reply.Throws = true;
    reply.LastResult = lastResult;
    FScript.push_back(reply);
    return *this;
}

FakePort& FakePort::ThrowForeign() {
    // This is a flag outside the script: the next Transfer throws without using up a queued reply,
    // and the current reply stays as it was.
    ForeignThrowPending = true;
    return *this;
}

std::vector<Bytes> FakePort::Sent() const {
    std::vector<Bytes> frames;
    for (const Call& call : FCalls) {
        if (call.Kind == Op::Transfer) {
            frames.push_back(call.Request);
        }
    }
    return frames;
}

std::vector<Op> FakePort::Ops() const {
    std::vector<Op> ops;
    ops.reserve(FCalls.size());
    for (const Call& call : FCalls) {
        ops.push_back(call.Kind);
    }
    return ops;
}

std::size_t FakePort::Count(Op op) const {
    return static_cast<std::size_t>(std::count_if(
        FCalls.begin(), FCalls.end(), [op](const Call& call) { return call.Kind == op; }));
}

std::optional<TAnswerCheck> FakePort::CheckFor(uint32_t channel) const {
    // Slots are chosen by the low byte of the channel, so 0x101 and 0x01 share one.
    return FChecks.at(channel & 0xFFU);
}

std::optional<TInitHandler> FakePort::InitHandlerFor(uint32_t channel) const {
    return FInitHandlers.at(channel & 0xFFU);
}

std::vector<std::pair<uint32_t, uint32_t>> FakePort::Verdicts() const {
    std::vector<std::pair<uint32_t, uint32_t>> verdicts;
    uint32_t status = 0;
    for (const Call& call : FCalls) {
        if (call.Kind == Op::SetAnswerStatus) {
            // A status stays in force until the next one, so each error is paired with the latest
            // status before it, or 0 if there was none; a status without an error yields nothing.
            status = call.A;
        } else if (call.Kind == Op::SetAnswerError) {
            verdicts.emplace_back(status, call.A);
        }
    }
    return verdicts;
}

void FakePort::RecordPause(uint32_t milliseconds) {
    FCalls.push_back(Call{Op::Pause, 0, milliseconds, 0, 0, {}});
}

int32_t FakePort::GetLastResult(uint32_t channel) {
    FCalls.push_back(Call{Op::GetLastResult, channel, 0, 0, 0, {}});
    return FCurrent.LastResult;
}

void FakePort::SetAnswerError(uint32_t channel, uint32_t error) {
    FCalls.push_back(Call{Op::SetAnswerError, channel, error, 0, 0, {}});
}

void FakePort::SetAnswerStatus(uint32_t channel, uint32_t status) {
    FCalls.push_back(Call{Op::SetAnswerStatus, channel, status, 0, 0, {}});
}

uint8_t FakePort::QueryLinkMode(uint32_t channel) {
    FCalls.push_back(Call{Op::QueryLinkMode, channel, 0, 0, 0, {}});
    if (FCurrent.LinkModeThrows) {
        throw Exception("fake port: link mode unavailable");
    }
    return FCurrent.LinkMode.value_or(DefaultLinkMode);
}

int32_t FakePort::Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                           uint8_t* answer, uint32_t answerLength, uint32_t flags) {
    // Logged before the scripted failures are thrown, so Sent also shows requests whose transfer
    // failed.
    FCalls.push_back(Call{Op::Transfer, channel, requestLength, answerLength, flags,
                          Bytes(request, request + requestLength)});
    if (ForeignThrowPending) {
        ForeignThrowPending = false;
        throw std::runtime_error("fake port: not a driver exception");
    }
    // Without a script, or with a successful reply that has no bytes, the answer repeats the
    // request's d1 to d4 in a fresh frame; this reads request[1] to request[4], so a request needs
    // at least five bytes.
    if (FScript.empty()) {
        FCurrent = trivex::testing::Reply{};
        FCurrent.Answer = Frame(0x1F, request[1], request[2], request[3], request[4]);
    } else {
        FCurrent = FScript.front();
        FScript.pop_front();
        if (FCurrent.Answer.empty() && !FCurrent.Throws && FCurrent.Result == 0) {
            FCurrent.Answer = Frame(0x1F, request[1], request[2], request[3], request[4]);
        }
    }
    if (FCurrent.Throws) {
        throw Exception("fake port: transfer raised");
    }
    if (!FCurrent.Answer.empty()) {
        // The copy is cut to the caller's buffer, while the check below gets the whole scripted
        // reply.
        const std::size_t count = std::min<std::size_t>(FCurrent.Answer.size(), answerLength);
        std::copy_n(FCurrent.Answer.begin(), count, answer);
        const std::optional<TAnswerCheck>& check = FChecks.at(channel & 0xFFU);
        if (FCurrent.CallCheck && check) {
            const auto received = static_cast<uint8_t>(FCurrent.Answer.size());
            (*check)(static_cast<uint8_t>(channel), FCurrent.Answer.data(), 0, received, 0);
        }
    }
    return FCurrent.Result;
}

void FakePort::Configure(uint32_t channel, uint32_t settings, uint32_t speed) {
    FCalls.push_back(Call{Op::Configure, channel, settings, speed, 0, {}});
    if (OnConfigure) {
        OnConfigure(channel);
    }
}

void FakePort::SetAnswerCheck(uint32_t channel, TAnswerCheck check) {
    FCalls.push_back(Call{Op::SetAnswerCheck, channel, 0, 0, 0, {}});
    if (OnSetAnswerCheck) {
        OnSetAnswerCheck(channel);
    }
    // Stored after the hook, so during the hook CheckFor still returns the earlier check, and a
    // hook that throws leaves it in place.
    FChecks.at(channel & 0xFFU) = check;
}

void FakePort::SetInitHandler(uint32_t channel, TInitHandler handler) {
    FCalls.push_back(Call{Op::SetInitHandler, channel, 0, 0, 0, {}});
    FInitHandlers.at(channel & 0xFFU) = handler;
}

}  // namespace trivex::testing
