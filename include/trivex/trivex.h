// Trivex dispenser driver: the contract between a host program and the driver library.
//
// A host loads libTrivex.so at run time (dlopen), looks up one of the two factories,
// GetDZ47 or GetDriver25, and drives every dispenser through the operation table of the
// TDZ47 object it receives. The driver owns no serial line: the host hands the factory its
// TChannelPort, through which every frame travels.
//
// Conventions used below:
//  - Channel: the host's serial line number, 1 to 32. Address: the dispenser's address on
//    its line, 1 to 32. A "byte" argument is a 32-bit word of which only bits 0 to 7 are
//    read; a "32-bit" argument is read whole. Unnamed parameters are never read.
//  - Volume, money and price travel as doubles (litres, money units) and are held in
//    hundredths inside the driver.
//  - Messages are Windows-1251 bytes (what() returns them unconverted).
//  - Range refusals: an operation given a channel or address outside 1 to 32 (for a byte
//    argument: whose low byte is outside 1 to 32) raises EArgument before it sends any
//    frame or writes any table. This holds for the operations that need no line traffic
//    as well (GetLinkMode, SetLinkMode, GetDelivery): they raise EArgument instead of
//    answering for a channel or dispenser the driver has no entry for.
//  - Threads: the driver takes no lock and starts no thread. Calls for different channels
//    may run on different threads at once (they share only the port); calls for the same
//    channel must not overlap.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#define TRIVEX_API __attribute__((visibility("default")))

namespace trivex {

// Base class of every exception the driver raises. Carries its message bytes.
class TRIVEX_API Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    [[nodiscard]] const char* what() const noexcept override { return FMessage.c_str(); }
    [[nodiscard]] const std::string& Message() const noexcept { return FMessage; }

private:
    std::string FMessage;
};

// A dispenser command failed on the line (its exchange returned a non-zero result).
class TRIVEX_API ESerialIO : public Exception {
public:
    using Exception::Exception;
};

// A call was refused before anything was sent or written: an argument is outside what the
// driver's tables or the command's frame can hold. The message names the argument, its
// value and the accepted range.
class TRIVEX_API EArgument : public Exception {
public:
    using Exception::Exception;
};

// An operation that has no implementation was called (slot 0 of the table).
class TRIVEX_API EUnsupported : public Exception {
public:
    using Exception::Exception;
};

// Answer-check verdicts reported to the port.
inline constexpr uint32_t csGood = 1;
inline constexpr uint32_t csBad = 3;
inline constexpr uint32_t ceNone = 0x00;
inline constexpr uint32_t ceLength = 0xF6;
inline constexpr uint32_t ceStartByte = 0xDF;
inline constexpr uint32_t ceEndByte = 0xD1;
inline constexpr uint32_t ceCrc = 0xDE;

// The driver's answer validator, installed on the port before every transfer. The port
// calls it with the channel, the received bytes, a word the driver does not read, the
// count of received bytes and another word the driver does not read. It returns true for
// a good answer and reports its verdict through the port's SetAnswerStatus and then
// SetAnswerError for that channel. It reads at most 8 bytes, and none when the count is
// not 8. A plain record of code and object, trivially copyable.
struct TAnswerCheck {
    using TCode = bool (*)(void* object, uint8_t channel, const uint8_t* received,
                           uint32_t reserved1, const uint8_t& count, uint32_t reserved2);
    TCode Code = nullptr;
    void* Object = nullptr;

    bool operator()(uint8_t channel, const uint8_t* received, uint32_t reserved1,
                    const uint8_t& count, uint32_t reserved2) const {
        return Code(Object, channel, received, reserved1, count, reserved2);
    }
};

// The driver's channel init handler: configures the line (settings code 11, 2400 baud)
// and sends the init command to addresses 1 and 2. Returns 0; raises ESerialIO when an
// init fails, or whatever Configure raised. The port may run it whenever it chooses to
// re-initialise a channel (after a lost line came back, say).
struct TInitHandler {
    using TCode = int32_t (*)(void* object, uint32_t channel);
    TCode Code = nullptr;
    void* Object = nullptr;

    int32_t operator()(uint32_t channel) const { return Code(Object, channel); }
};

static_assert(std::is_trivially_copyable_v<TAnswerCheck> &&
              sizeof(TAnswerCheck) == 2 * sizeof(void*));
static_assert(std::is_trivially_copyable_v<TInitHandler> &&
              sizeof(TInitHandler) == 2 * sizeof(void*));

// The host's serial line service. The driver calls exactly these eight operations, which
// stay first in this order; a host's port derives from it and may add its own operations
// after them. The driver never creates, copies or releases a port.
class TChannelPort {
public:
    // The channel's last result. Becomes the exchange's result when Transfer or
    // QueryLinkMode raised an Exception; 0 counts as success.
    virtual int32_t GetLastResult(uint32_t channel) = 0;
    // The answer check's error code: ceNone, ceLength, ceStartByte, ceEndByte or ceCrc.
    virtual void SetAnswerError(uint32_t channel, uint32_t error) = 0;
    // The answer check's status: csGood or csBad. Reported before the error code.
    virtual void SetAnswerStatus(uint32_t channel, uint32_t status) = 0;
    // The channel's link mode, read after every transfer: 1 the line answers and answers
    // are decoded; 2 the line came back and the dispenser wants re-initialising; other
    // values (0: the line cannot be used) stop the decoding.
    virtual uint8_t QueryLinkMode(uint32_t channel) = 0;
    // Sends requestLength bytes and receives an answer of answerLength bytes into answer,
    // validating it with the installed TAnswerCheck. Returns 0 on success, any other value
    // on failure. The driver always passes 8, 8 and 0 as the last word.
    virtual int32_t Transfer(uint32_t channel, const uint8_t* request, uint32_t requestLength,
                             uint8_t* answer, uint32_t answerLength, uint32_t flags) = 0;
    // Opens the line if needed and applies settings and speed (the driver uses code 11,
    // 8 data bits, no parity, 1 stop bit, at 2400 baud).
    virtual void Configure(uint32_t channel, uint32_t settings, uint32_t speed) = 0;
    // Keeps the answer validator for the channel (installed anew before every transfer).
    virtual void SetAnswerCheck(uint32_t channel, TAnswerCheck check) = 0;
    // Keeps the init handler for the channel (installed by OpenChannel).
    virtual void SetInitHandler(uint32_t channel, TInitHandler handler) = 0;

protected:
    TChannelPort() = default;
    TChannelPort(const TChannelPort&) = default;
    TChannelPort& operator=(const TChannelPort&) = default;
    TChannelPort(TChannelPort&&) = default;
    TChannelPort& operator=(TChannelPort&&) = default;
    ~TChannelPort() = default;
};

// The 16-byte status record that ReadStatusRecord fills. Offsets 2 to 13 are never
// written: they keep what the caller put there.
struct TStatusRecord {
    uint8_t State;       // 0: the state byte
    uint8_t StateHigh;   // 1: high byte of the status word, always 0
    uint8_t Caller[12];  // 2..13: the caller's, untouched
    uint8_t Nozzle;      // 14: state byte AND 7
    uint8_t Zero;        // 15: 0
};
static_assert(sizeof(TStatusRecord) == 16 && std::is_trivial_v<TStatusRecord>);

// A length-prefixed string as GetDriverInfo writes it: a length byte, then the characters.
using TShortString = uint8_t[256];

// State byte values (FState), low three bits the nozzle.
inline constexpr uint8_t stIdle = 0xC0;
inline constexpr uint8_t stBusy = 0xD8;
inline constexpr uint8_t stCalling = 0xE0;

// The driver object. Its virtual functions are exactly the operation table, slot 0 first;
// a host calls them only through the table. Releasing the object runs no driver code:
// the object is trivially destructible, closes nothing and leaves the port alone; release
// it with TDZ47::Release.
//
// Failures: an operation that talks to a dispenser raises ESerialIO with its fixed
// Windows-1251 message when its exchange fails, and EArgument, before any frame, for an
// argument out of range. Exceptions the port raises from Configure, SetAnswerCheck or the
// answer check's reports pass through unchanged.
class TDZ47 {
public:
    TDZ47(const TDZ47&) = delete;
    TDZ47& operator=(const TDZ47&) = delete;
    TDZ47(TDZ47&&) = delete;
    TDZ47& operator=(TDZ47&&) = delete;

    // Slot 0. Has no operation behind it: a call raises EUnsupported.
    virtual void Reserved() = 0;
    // Slot 1. Writes the 22 bytes of the driver information text (length byte 21, then
    // "v2.50#" and the protocol name in Windows-1251) to text[0..21]; the rest is untouched.
    virtual void GetDriverInfo(TShortString& text) = 0;
    // Slot 2. Channel (byte), link mode (byte): stores the mode for the channel. It holds
    // until the next exchange on that channel replaces it with the port's report.
    virtual void SetLinkMode(uint32_t channel, uint32_t mode) = 0;
    // Slot 3. Channel (byte): the channel's link mode.
    virtual uint8_t GetLinkMode(uint32_t channel) = 0;
    // Slot 4. Channel (byte), address (byte): sends the stop command. Returns 0. No table
    // changes. Raises ESerialIO "Невозможно выполнить останов ТРК" (in Windows-1251).
    virtual uint32_t StopDispenser(uint32_t channel, uint32_t address, uint32_t /*unused*/) = 0;
    // Slot 5. Does nothing.
    virtual void NoOp5(uint32_t /*unused*/) = 0;
    // Slot 6. Writes the delivered volume and money (as GetDelivery), then confirms all
    // nozzles. The two doubles are written even when the confirmation then raises
    // ESerialIO "Невозможно выполнить подтверждение пистолета ТРК".
    virtual void CloseDelivery(uint32_t channel, uint32_t address, double& volume,
                               double& money) = 0;
    // Slot 7. Nozzle (byte), 1 to 4: the nozzles with a counter (counter n is nozzle n's);
    // another nozzle raises EArgument before anything is sent. Sets both doubles to 0, clears
    // the channel's totalizer accumulator, sends the totals request and, under link mode 1,
    // polls four times; then writes the totalizer (unscaled). A reading stands only when the
    // polls brought the high half and then the low half of this nozzle's counter, and no
    // half of another counter and no low half twice (high, low, low). The money total is
    // always 0. Raises ESerialIO "Невозможно выполнить запрос счетчиков ТРК" when the request
    // fails, the port's link mode after it is not 1, or the polls brought no such reading (no
    // totalizer answer, one half only, another counter's codes, a low half counted twice);
    // both doubles stay 0.0 then. A failed poll raises the poll's message (doubles 0.0).
    virtual void ReadTotals(uint32_t channel, uint32_t address, uint32_t nozzle, double& total,
                            double& moneyTotal, uint32_t /*unused*/, uint32_t /*unused*/) = 0;
    // Slot 8. Channel, address, counter number n (bytes; n 1 to 4), the counter value (0 to
    // 99 999 999, rounded to a whole number). Sends the high and the low half. Raises
    // EArgument for another counter number or a value the frames cannot carry, ESerialIO
    // "Невозможно выполнить программирование ТРК".
    virtual void ProgramCounters(uint32_t channel, uint32_t address, uint32_t counter,
                                 const double& value, uint32_t /*unused*/, uint32_t /*unused*/,
                                 uint32_t /*unused*/) = 0;
    // Slot 9. The delivered volume in litres; the money goes out through the reference.
    // No exchange.
    virtual double GetDelivery(uint32_t channel, uint32_t address, double& money) = 0;
    // Slot 10. Polls the dispenser and decodes its answer (under link mode 1). Returns the
    // state byte in the low byte, 0 in the high byte. Raises ESerialIO "Невозможно
    // выполнить запрос состояния ТРК"; no table changes then.
    virtual uint16_t PollStatus(uint32_t channel, uint32_t address) = 0;
    // Slot 11. Grade 1 to 5; price 0.00 to 99.99. Confirms all nozzles, stores the price
    // for the grade, sends the price preface and the price. Raises EArgument (grade or
    // price) before anything is sent; ESerialIO with the confirmation's message (price not
    // stored) or "Невозможно выполнить установку цены на ТРК" (price already stored).
    virtual void SetPrice(uint32_t channel, uint32_t address, uint32_t grade, uint32_t /*unused*/,
                          uint32_t /*unused*/, double price) = 0;
    // Slot 12. Does nothing.
    virtual void NoOp12(uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/) = 0;
    // Slot 13. Nozzle (byte), 1 to 5: the grade the delivery is priced at; volume 0.00 to
    // 999.99 litres. Remembers the nozzle (kept even on failure), sends the preset, then
    // makes the dispenser busy with the nozzle. Raises EArgument before anything is written,
    // ESerialIO "Невозможно выполнить запрос состояния ТРК".
    virtual void PresetVolume(uint32_t channel, uint32_t address, uint32_t nozzle,
                              uint32_t /*unused*/, double volume) = 0;
    // Slot 14. Nozzle (byte), 1 to 5; money 0.00 to 9999.99. As PresetVolume, in two frames: the
    // dispenser is busy once the first is accepted, even when the second fails.
    virtual void PresetMoney(uint32_t channel, uint32_t address, uint32_t nozzle,
                             uint32_t /*unused*/, double money) = 0;
    // Slot 15. StartDispenser with nozzle 1.
    virtual void StartFirstNozzle(uint32_t channel, uint32_t address, uint32_t /*unused*/) = 0;
    // Slot 16. Installs the driver's init handler on the port for the channel and runs it
    // once. Returns 0; an exception of that run reaches the caller (the handler stays
    // installed).
    virtual int32_t OpenChannel(uint32_t channel) = 0;
    // Slots 17 and 18. Do nothing.
    virtual void NoOp17(uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/) = 0;
    virtual void NoOp18(uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/,
                        uint32_t /*unused*/) = 0;
    // Slot 19. Nozzle 0 to 7 (EArgument otherwise, before anything is sent). Confirms the
    // nozzle (0: all nozzles), sends the start command, then clears the delivered figures and
    // makes the dispenser busy with the nozzle. Raises ESerialIO with the confirmation's
    // message or "Невозможно выполнить старт ТРК"; the tables are unchanged then. The preset's
    // nozzle, not this one, chooses the price the delivery is billed at.
    virtual void StartDispenser(uint32_t channel, uint32_t address, int32_t nozzle,
                                uint32_t /*unused*/) = 0;
    // Slot 20. Kind 1: writes 1, true; kind 2: writes 0, true; any other: false, nothing
    // written.
    virtual bool QueryFeature(int32_t kind, uint32_t& value) = 0;
    // Slot 21. Channel, address (bytes). Polls; when the link mode is then 2, sends the
    // init command and polls again (once). Writes offsets 0, 1, 14 and 15 of the record,
    // only after every exchange succeeded.
    virtual void ReadStatusRecord(uint32_t channel, uint32_t address, uint32_t /*unused*/,
                                  TStatusRecord& record) = 0;
    // Slot 22. StopDispenser with the low byte of the fourth word in its third.
    virtual uint32_t StopDispenserAlt(uint32_t channel, uint32_t address, uint32_t /*unused*/,
                                      uint32_t passed) = 0;
    // Slot 23. StopDispenserAlt with the same words, the fourth reduced to its low byte.
    virtual uint32_t StopDispenserAlt2(uint32_t channel, uint32_t address, uint32_t passedWord,
                                       uint32_t passed) = 0;

    // Releases an object made by a factory. Not an operation of the table; runs no driver
    // code (the object is trivially destructible).
    static void Release(TDZ47* driver) noexcept { ::operator delete(static_cast<void*>(driver)); }

protected:
    TDZ47() = default;
    ~TDZ47() = default;
};

}  // namespace trivex

extern "C" {
// Both return a new, independent driver object holding the port, with every dispenser idle
// and every channel at link mode 1; nothing is sent. The first word is ignored; window is
// the host's application window handle. A null port gives a null result.
TRIVEX_API trivex::TDZ47* GetDZ47(uint32_t reserved, uint32_t window, trivex::TChannelPort* port);
TRIVEX_API trivex::TDZ47* GetDriver25(uint32_t reserved, uint32_t window,
                                      trivex::TChannelPort* port, uint32_t extra1, uint32_t extra2,
                                      uint32_t extra3, uint32_t extra4, uint32_t extra5);
// The factories' types, for dlsym.
using TGetDZ47 = trivex::TDZ47* (*)(uint32_t, uint32_t, trivex::TChannelPort*);
using TGetDriver25 = trivex::TDZ47* (*)(uint32_t, uint32_t, trivex::TChannelPort*, uint32_t,
                                        uint32_t, uint32_t, uint32_t, uint32_t);
}
