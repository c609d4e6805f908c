// The driver object: the operation table of TDZ47 and the per-channel and per-dispenser
// tables it keeps. Operations are defined in the files of their subsystem: driver/ (entry,
// no-traffic operations), link/ (exchange, channel opening), commands/, status/.
#pragma once

#include <array>
#include <cstdint>

#include "driver/application.h"
#include "driver/arguments.h"
#include "link/protocol.h"
#include "trivex/trivex.h"

namespace trivex::driver {

inline constexpr std::size_t kChannels = protocol::kHighestChannel;
inline constexpr std::size_t kAddresses = protocol::kHighestAddress;
inline constexpr std::size_t kGrades = 6;

// The buffer a sending operation lays its command in; the 8-byte answer overwrites it.
using TCommandBuffer = std::array<uint8_t, 256>;

// A new command buffer, local to the sending operation. Only its first frame's worth of
// bytes is ever written or read (the command, then the answer over it): those start at 0,
// the rest is left as it is (clearing all 256 bytes took a fifth of a poll's time).
inline TCommandBuffer NewCommandBuffer() noexcept {
    TCommandBuffer buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): see above
    for (std::size_t i = 0; i < protocol::kFrameLength; ++i) {
        buffer[i] = 0;
    }
    return buffer;
}

// The unit a processor's caches pass between cores.
inline constexpr std::size_t kCacheLine = 64;

// A table with one entry per channel, indexed by the channel's index as a plain array.
// Calls for different channels run on different threads at once; a cache line that one
// channel's calls write and another's read would travel between their cores on every
// exchange. So each entry is followed by at least a cache line's worth of padding, and no
// line holds bytes of two channels' entries (or of an entry and another table's), whatever
// the alignment the object was allocated with: a host releases it with plain operator
// delete (TDZ47::Release), so the object cannot be over-aligned.
template <typename T>
class TPerChannel {
public:
    T& operator[](std::size_t channel) noexcept { return FRows[channel].Entry; }
    const T& operator[](std::size_t channel) const noexcept { return FRows[channel].Entry; }

private:
    struct TRow {
        T Entry;
        std::array<uint8_t, kCacheLine - 1> Padding;
    };
    static_assert(sizeof(TRow) - sizeof(T) >= kCacheLine - 1,
                  "an entry's last byte and the next entry's first lie a line apart");
    std::array<TRow, kChannels> FRows{};
};

template <typename T>
using TPerDispenser = TPerChannel<std::array<T, kAddresses>>;

// The object is released without running driver code (TDZ47::Release), so it has no
// virtual destructor; it is not final, so that operations calling other operations go
// through the table as a host's calls do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Driver : public TDZ47 {  // NOLINT(cppcoreguidelines-virtual-class-destructor)
public:
    Driver(uint32_t window, TChannelPort& port) noexcept;

    // --- the operation table -----------------------------------------------------------
    void Reserved() override;
    void GetDriverInfo(TShortString& text) override;
    void SetLinkMode(uint32_t channel, uint32_t mode) override;
    uint8_t GetLinkMode(uint32_t channel) override;
    uint32_t StopDispenser(uint32_t channel, uint32_t address, uint32_t /*unused*/) override;
    void NoOp5(uint32_t /*unused*/) override;
    void CloseDelivery(uint32_t channel, uint32_t address, double& volume, double& money) override;
    void ReadTotals(uint32_t channel, uint32_t address, uint32_t nozzle, double& total,
                    double& moneyTotal, uint32_t /*unused*/, uint32_t /*unused*/) override;
    void ProgramCounters(uint32_t channel, uint32_t address, uint32_t counter, const double& value,
                         uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/) override;
    double GetDelivery(uint32_t channel, uint32_t address, double& money) override;
    uint16_t PollStatus(uint32_t channel, uint32_t address) override;
    void SetPrice(uint32_t channel, uint32_t address, uint32_t grade, uint32_t /*unused*/,
                  uint32_t /*unused*/, double price) override;
    void NoOp12(uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/) override;
    void PresetVolume(uint32_t channel, uint32_t address, uint32_t nozzle, uint32_t /*unused*/,
                      double volume) override;
    void PresetMoney(uint32_t channel, uint32_t address, uint32_t nozzle, uint32_t /*unused*/,
                     double money) override;
    void StartFirstNozzle(uint32_t channel, uint32_t address, uint32_t /*unused*/) override;
    int32_t OpenChannel(uint32_t channel) override;
    void NoOp17(uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/) override;
    void NoOp18(uint32_t /*unused*/, uint32_t /*unused*/, uint32_t /*unused*/,
                uint32_t /*unused*/) override;
    void StartDispenser(uint32_t channel, uint32_t address, int32_t nozzle,
                        uint32_t /*unused*/) override;
    bool QueryFeature(int32_t kind, uint32_t& value) override;
    void ReadStatusRecord(uint32_t channel, uint32_t address, uint32_t /*unused*/,
                          TStatusRecord& record) override;
    uint32_t StopDispenserAlt(uint32_t channel, uint32_t address, uint32_t /*unused*/,
                              uint32_t passed) override;
    uint32_t StopDispenserAlt2(uint32_t channel, uint32_t address, uint32_t passedWord,
                               uint32_t passed) override;

    // --- the methods installed on the port -----------------------------------------------
    // Validates an answer and reports the verdict to the port for the channel.
    bool CheckAnswer(uint8_t channel, const uint8_t* received, const uint8_t& count);
    // Configures the line and initialises addresses 1 and 2.
    int32_t InitChannel(uint32_t channel);

private:
    // Frames the command, pauses 50 ms, has the port transfer it and records the link
    // mode. Returns the port's result, 0 for success.
    int32_t Exchange(Channel channel, TCommandBuffer& buffer, uint8_t length);
    void SendInit(Channel channel, Address address);
    void ConfirmNozzle(Channel channel, Address address, int32_t nozzle);
    struct TPresetRequest {
        uint32_t Channel, Address, Nozzle;
        double Value;
        uint8_t Code;     // protocol::kVolumePreset or kMoneyPreset; + digit 4
        int64_t Highest;  // in hundredths
        const char* Operation;
        const char* What;
        const char* Unit;  // after the range in a refusal: " litres" or nothing
    };
    struct TTarget {
        trivex::driver::Channel Channel;
        trivex::driver::Address Address;
    };
    TTarget SendPreset(const TPresetRequest& request, TCommandBuffer& buffer);
    uint8_t DecodeAnswer(Channel channel, Address address, uint8_t d2, uint8_t d3, uint8_t d4);

    // Fields, in the order the driver declares them.
    TChannelPort* FPort;
    TPerDispenser<std::array<int32_t, kGrades>> FPrice{};
    TPerChannel<uint8_t> FLinkMode{};
    TPerDispenser<int32_t> FVolume{};
    TPerDispenser<int32_t> FAmount{};
    TPerDispenser<uint8_t> FState{};
    TPerDispenser<uint8_t> FLiftedNozzle{};
    TPerDispenser<uint8_t> FNozzle{};
    TPerDispenser<uint8_t> FRepeat{};
    TPerChannel<long double> FTotal{};
    TApplication FApplication;
};
#pragma GCC diagnostic pop

static_assert(std::is_trivially_destructible_v<Driver>,
              "releasing the driver object must run no driver code");

}  // namespace trivex::driver
