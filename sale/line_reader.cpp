/*
 * Turns the raw traffic of the line into events with a meaning, and those into a summary of what
 * was last seen. LineReader::Read keeps the last request passed as Sent and judges later bytes
 * against it: first staleness, then form, copy, sender, and only then content, so the order of the
 * tests decides the reading. Calls must therefore follow the order of the traffic. Commands are
 * also remembered per address for kAckMemory, because their acknowledgement can arrive as the
 * answer to a later poll. Sighting::Note takes events and requests and keeps the latest nozzle and
 * volume.
 */
#include "sale/line_reader.h"

#include <algorithm>

#include "link/frame.h"
#include "link/protocol.h"

namespace trivex::sale {
namespace {

namespace p = trivex::protocol;

constexpr std::size_t kAddressAt = 1;
constexpr std::size_t kCodeAt = 2;

bool WellFormed(std::span<const uint8_t> bytes) noexcept {
    return bytes.size() == p::kFrameLength && link::CheckFrame(bytes.data(), bytes.size()).Good();
}

// Gives d1 to d4. Fewer than 5 bytes give four zeros, which equal no remembered command, since d1
// of an addressed one is 0x31 to 0x50.
std::array<uint8_t, 4> DataOf(std::span<const uint8_t> frame) noexcept {
    std::array<uint8_t, 4> data{};
    if (frame.size() >= 1 + data.size()) {
        std::copy_n(frame.begin() + 1, data.size(), data.begin());
    }
    return data;
}

}  // namespace

const char* RequestName(Request request) noexcept {
    switch (request) {
        case Request::None:
            return "none";
        case Request::Poll:
            return "status poll";
        case Request::Init:
            return "init";
        case Request::Confirm:
            return "nozzle confirmation";
        case Request::Start:
            return "start";
        case Request::Stop:
            return "stop";
        case Request::VolumePreset:
            return "volume preset";
        case Request::MoneyPreset:
            return "money preset";
        case Request::MoneyWhole:
            return "money preset (whole units)";
        case Request::PricePreface:
            return "price preface";
        case Request::PriceValue:
            return "price";
        case Request::Totals:
            return "totals request";
        case Request::CounterHigh:
            return "counter programming (high half)";
        case Request::CounterLow:
            return "counter programming (low half)";
        case Request::Other:
            return "other";
    }
    return "other";
}

const char* ReadingName(Reading reading) noexcept {
    switch (reading) {
        case Reading::Idle:
            return "idle";
        case Reading::Lifted:
            return "lifted";
        case Reading::NozzleId:
            return "nozzle identified";
        case Reading::Authorised:
            return "authorised";
        case Reading::Volume:
            return "volume";
        case Reading::Final:
            return "final volume";
        case Reading::Cleared:
            return "cleared";
        case Reading::TotalHigh:
            return "totalizer high half";
        case Reading::TotalLow:
            return "totalizer low half";
        case Reading::OtherCode:
            return "unknown code";
        case Reading::Acknowledged:
            return "acknowledged";
        case Reading::NotAcknowledged:
            return "not acknowledged";
        case Reading::LateAck:
            return "late acknowledgement";
        case Reading::Foreign:
            return "another address";
        case Reading::Copy:
            return "copy";
        case Reading::Stale:
            return "stale";
        case Reading::Garbled:
            return "garbled";
        case Reading::Unasked:
            return "unasked";
    }
    return "unknown code";
}

RequestFrame ReadRequest(std::span<const uint8_t> frame) noexcept {
    RequestFrame request;
    request.Kind = Request::Other;
    // A frame that fails the check stays Other, a kind that Read does not store as a command to be
    // acknowledged.
    if (!WellFormed(frame)) {
        return request;
    }
    request.Address = static_cast<unsigned>(p::AddressOfCharacter(frame[kAddressAt]));
    if (frame[0] == p::kStartInit) {
        request.Kind = Request::Init;
        return request;
    }
    const uint8_t d2 = frame[2];
    const uint8_t d3 = frame[3];
    const uint8_t d4 = frame[4];
    // Confirm and PricePreface share d2 0x51 and are told apart by d3, 0x59 or 0x0C. A fixed byte
    // that does not match leaves the kind Other, so 0x5B without the closing 0x22 is no totals
    // request.
    if (d2 == p::kPoll && d3 == 0 && d4 == 0) {
        request.Kind = Request::Poll;
    } else if (d2 == p::kConfirm && d3 == p::kConfirmNozzles) {
        request.Kind = Request::Confirm;
        request.Value = d4;
    } else if (d2 == p::kPricePreface && d3 == p::kPricePrefaceCode && d4 == p::kQuote) {
        request.Kind = Request::PricePreface;
    } else if (d2 == p::kStart && d3 == 0 && d4 == 0) {
        request.Kind = Request::Start;
    } else if (d2 == p::kStop && d3 == 0 && d4 == 0) {
        request.Kind = Request::Stop;
    } else if (p::IsDigitCode(d2, p::kVolumePreset)) {
        request.Kind = Request::VolumePreset;
        // Only the low nibble of d2 counts: 0xE1 0x23 0x45 is 1, 23 and 45, so 12345 hundredths.
        request.Value = p::FiveDigitValue(d2, d3, d4);
    } else if (p::IsDigitCode(d2, p::kMoneyPreset)) {
        request.Kind = Request::MoneyPreset;
        request.Value = p::FiveDigitValue(d2, d3, d4);
    } else if (d2 == p::kMoneyWhole) {
        request.Kind = Request::MoneyWhole;
        request.Value = p::FourDigitValue(d3, d4);
    } else if (d2 == p::kTotalsRequest && d4 == p::kQuote) {
        request.Kind = Request::Totals;
        request.Index = d3 >> 4U;
    } else if (p::IsTotalHigh(d2) || p::IsTotalLow(d2)) {
        request.Kind = p::IsTotalHigh(d2) ? Request::CounterHigh : Request::CounterLow;
        // Both halves of a counter give the same index: 0xB5 and 0xB6 both give 3.
        request.Index = static_cast<unsigned>(p::CounterOfCode(d2));
        request.Value = p::FourDigitValue(d3, d4);
    } else if (const int grade = p::GradeOfCode(d2); grade != 0) {
        request.Kind = Request::PriceValue;
        request.Index = static_cast<unsigned>(grade);
        request.Value = p::FourDigitValue(d3, d4);
    }
    return request;
}

bool LineReader::IsLateAck(unsigned address, std::span<const uint8_t> frame, Time at) const {
    if (address >= FCommands.size()) {
        return false;
    }
    const auto data = DataOf(frame);
    // An age of exactly kAckMemory still counts, as it does where Read drops old entries.
    return std::any_of(FCommands[address].begin(), FCommands[address].end(), [&](const Sent& sent) {
        return sent.Data == data && at - sent.At <= kAckMemory;
    });
}

std::optional<LineEvent> LineReader::Read(Passage passage, std::span<const uint8_t> bytes,
                                          Time at) {
    if (passage == Passage::Sent) {
        ++FCounts.Requests;
        FLast = ReadRequest(bytes);
        FLastData = DataOf(bytes);
        FAnswered = false;
        // The init's data bytes are those of an idle answer: remembered, every idle answer
        // after it would read as its late acknowledgement (and keep the memory fresh).
        if (FLast.Kind != Request::Poll && FLast.Kind != Request::Other &&
            FLast.Kind != Request::Init && FLast.Address != 0 && FLast.Address < FCommands.size()) {
            auto& sent = FCommands[FLast.Address];
            // The same bytes sent again replace their older entry, so a command is listed once,
            // with its latest time, and the list stays in the order of sending.
            sent.erase(std::remove_if(sent.begin(), sent.end(),
                                      [&](const Sent& each) {
                                          return each.Data == FLastData ||
                                                 at - each.At > kAckMemory;
                                      }),
                       sent.end());
            // The list is bounded: when it is full, the front entry, the one sent longest ago,
            // makes room.
            if (sent.size() == kRemembered) {
                sent.erase(sent.begin());
            }
            sent.push_back({FLastData, at});
        }
        return std::nullopt;
    }
    LineEvent event;
    event.At = at;
    event.Bytes = bytes.size();
    event.Answers = FLast.Kind;
    // Input waiting before a request is stale, but for one case: a poll the port gave up on
    // whose answer came after it did. One well-formed frame of the polled dispenser, before
    // any answer to that poll was read, is that poll's answer (a one-shot one, the nozzle's
    // identification, is not given again), read as any other.
    const bool lateAnswer =
        passage == Passage::Discarded && FLast.Kind == Request::Poll && !FAnswered &&
        WellFormed(bytes) &&
        static_cast<unsigned>(p::AddressOfCharacter(bytes[kAddressAt])) == FLast.Address;
    if (passage == Passage::Discarded && !lateAnswer) {
        event.Kind = Reading::Stale;
        FCounts.StaleBytes += bytes.size();
        return event;
    }
    // The late answer goes on through the tests below, so it can still turn out to be a LateAck
    // and add to that count too.
    if (lateAnswer) {
        ++FCounts.LateAnswers;
    }
    // Damaged bytes cannot name their sender, so the event takes the address that was asked.
    // FAnswered is not set, and a well-formed answer to the poll may still come.
    if (!WellFormed(bytes)) {
        event.Kind = Reading::Garbled;
        event.Address = FLast.Address;
        ++FCounts.Garbled;
        return event;
    }
    const auto from = static_cast<unsigned>(p::AddressOfCharacter(bytes[kAddressAt]));
    // Settled before the sender is compared: a copy counts as a copy whoever sent it, and does not
    // mark the request as answered.
    if (passage == Passage::CopyAhead) {
        event.Kind = Reading::Copy;
        event.Address = from;
        ++FCounts.Copies;
        return event;
    }
    if (FLast.Kind == Request::None || FLast.Kind == Request::Other) {
        event.Kind = Reading::Unasked;
        event.Address = from;
        ++FCounts.Unasked;
        return event;
    }
    // Zero is tested on its own because a request whose d1 names no address also has address 0,
    // and two zeros would pass as a match.
    if (from == 0 || from != FLast.Address) {
        event.Kind = Reading::Foreign;
        event.Address = from;
        ++FCounts.Foreign;
        return event;
    }
    event.Address = from;
    if (FLast.Kind != Request::Poll) {
        // A command's answer: its own repeat is the acknowledgement; anything else is not
        // (a late answer to an earlier request, say), and neither is a figure.
        const bool repeated = DataOf(bytes) == FLastData;
        event.Kind = repeated ? Reading::Acknowledged : Reading::NotAcknowledged;
        ++(repeated ? FCounts.Acknowledged : FCounts.NotAcknowledged);
        FAnswered = FAnswered || repeated;
        return event;
    }
    // This comes before any decoding because command codes overlap answer codes. A volume preset
    // of 10.00 l carries 0xE0 0x10 0x00, and its late repeat would read as a delivered volume of
    // 1000 hundredths; a money preset would read as a final volume, and 0x7C as cleared.
    if (IsLateAck(from, bytes, at)) {
        // Its copies may follow: they are remembered from now on.
        for (Sent& sent : FCommands[from]) {
            if (sent.Data == DataOf(bytes)) {
                sent.At = at;
            }
        }
        // FAnswered is left alone, since this frame belongs to an earlier command and the poll's
        // own answer may still arrive as Discarded.
        event.Kind = Reading::LateAck;
        ++FCounts.LateAcks;
        return event;
    }
    FAnswered = true;
    ++FCounts.PollAnswers;
    const uint8_t code = bytes[kCodeAt];
    const uint8_t d3 = bytes[3];
    const uint8_t d4 = bytes[4];
    if (code == p::ansIdle) {
        event.Kind = Reading::Idle;
    } else if (code == p::ansLifted) {
        event.Kind = Reading::Lifted;
    } else if (code == p::ansAuthorized) {
        event.Kind = Reading::Authorised;
    } else if (code == p::ansCleared) {
        event.Kind = Reading::Cleared;
    } else if (code == p::ansNozzleId) {
        event.Kind = Reading::NozzleId;
        event.Nozzle = p::NozzleOfCharacter(d4);
    } else if (p::IsVolume(code) || p::IsDone(code)) {
        event.Kind = p::IsVolume(code) ? Reading::Volume : Reading::Final;
        event.Volume = p::FiveDigitValue(code, d3, d4);
    } else if (p::IsTotalHigh(code) || p::IsTotalLow(code)) {
        event.Kind = p::IsTotalHigh(code) ? Reading::TotalHigh : Reading::TotalLow;
        event.Counter = static_cast<unsigned>(p::CounterOfCode(code));
        // One half of eight digits: with kTotalHalfScale, a high half of 12 and a low half of 3456
        // make 123456.
        event.Half = p::FourDigitValue(d3, d4);
    } else {
        event.Kind = Reading::OtherCode;
    }
    return event;
}

void Sighting::Note(const LineEvent& event) {
    if (!IsPollAnswer(event.Kind)) {
        return;
    }
    ++Answers;
    Last = event.Kind;
    LastAnswerAt = event.At;
    switch (event.Kind) {
        case Reading::NozzleId:
            // A character that names no nozzle gives 0 and keeps the nozzle found earlier.
            if (event.Nozzle != 0) {
                Nozzle = event.Nozzle;
            }
            break;
        case Reading::Volume:
        case Reading::Final:
            // Running and final figures share one field; VolumeFinal tells which it holds, so the
            // two are set together.
            Volume = event.Volume;
            VolumeFinal = event.Kind == Reading::Final;
            break;
        case Reading::Idle:
            // The volume stays, so a finished sale's figure outlives the hang-up until the next
            // start.
            Nozzle.reset();  // every nozzle hung up
            break;
        default:
            break;
    }
}

void Sighting::Note(const RequestFrame& request) {
    if (request.Kind == Request::Init) {
        ++InitsSent;
    } else if (request.Kind == Request::Start) {
        // Dropped as soon as the start is noted, acknowledged or not, so that the former sale's
        // figure does not pass for the new one's.
        Volume.reset();
        VolumeFinal = false;
    }
}

}  // namespace trivex::sale
