#include "cli/sale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <utility>

#include "cli/text.h"

namespace trivex::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kFailuresInARow = 3;  // polls that may fail in a row before the sale gives up
constexpr unsigned kCountedNozzles = 4;  // nozzles with a totalizer

bool IsCalling(uint8_t state) noexcept { return state > stCalling && state <= stCalling + 5U; }

std::string Seconds(std::chrono::milliseconds duration) {
    return Format("%.0f s", static_cast<double>(duration.count()) / 1000.0);
}

// Litres per minute over the last moments of the delivery.
class FlowMeter {
public:
    explicit FlowMeter(double clockScale) : FScale(clockScale > 0.0 ? clockScale : 1.0) {}

    void Add(Clock::time_point time, double litres) {
        FSamples.emplace_back(time, litres);
        while (FSamples.size() > 2 && time - FSamples.front().first > kWindow) {
            FSamples.pop_front();
        }
    }
    [[nodiscard]] double LitresPerMinute() const {
        if (FSamples.size() < 2) {
            return 0.0;
        }
        const auto& [firstTime, firstLitres] = FSamples.front();
        const auto& [lastTime, lastLitres] = FSamples.back();
        const double seconds = std::chrono::duration<double>(lastTime - firstTime).count();
        return seconds > 0.0 ? (lastLitres - firstLitres) / seconds * 60.0 / FScale : 0.0;
    }

private:
    static constexpr std::chrono::milliseconds kWindow{1500};
    double FScale;
    std::deque<std::pair<Clock::time_point, double>> FSamples;
};

class Sale {
public:
    Sale(Session& session, Output& output, const SaleOptions& options, const SaleHooks& hooks,
         const std::atomic<bool>& interrupted)
        : FSession(session),
          FOutput(output),
          FOptions(options),
          FHooks(hooks),
          FInterrupted(interrupted),
          FDriver(session.Driver()) {}

    SaleResult Run() {
        FResult.Nozzle = FOptions.Nozzle;
        if (FOptions.Nozzle != 0) {
            SendPrice();
        }
        WaitForNozzle();
        if (FOptions.Nozzle == 0) {
            SendPrice();
        }
        Preset();
        Start();
        Follow();
        if (FHooks.DeliveryEnded) {
            FHooks.DeliveryEnded();
        }
        Close();
        ReadTotal();
        return FResult;
    }

private:
    [[nodiscard]] std::string Where() const {
        return "dispenser " + std::to_string(FOptions.Address);
    }

    template <typename F>
    auto Call(const char* what, F&& operation) {
        return FSession.Call(FOptions.Channel, FOptions.Address, what, std::forward<F>(operation));
    }

    // One poll; a failure is tolerated a few times in a row (the port has retried already).
    std::optional<uint8_t> Poll(const char* during) {
        try {
            const uint16_t status = Call("status poll", [&] {
                return FDriver.PollStatus(FOptions.Channel, FOptions.Address);
            });
            FFailures = 0;
            return static_cast<uint8_t>(status & 0xFFU);
        } catch (const CliError& error) {
            if (++FFailures >= kFailuresInARow) {
                throw CliError(error.Code(), std::string(error.what()) + " (" + during + ")");
            }
            return std::nullopt;
        }
    }

    void SendPrice() {
        const unsigned grade = FResult.Nozzle;
        if (!FOptions.SendPrice) {
            return;
        }
        Call("price setting", [&] {
            FDriver.SetPrice(FOptions.Channel, FOptions.Address, grade, 0, 0, FOptions.Price);
        });
        FOutput.Text("  price of grade " + std::to_string(grade) + " set to " +
                     Fixed2(FOptions.Price));
    }

    void WaitForNozzle() {
        const std::string which = FOptions.Nozzle == 0
                                      ? std::string("a nozzle")
                                      : "nozzle " + std::to_string(FOptions.Nozzle);
        FOutput.Text("  waiting for the customer to lift " + which + " of " + Where() + " (up to " +
                     Seconds(FOptions.LiftTimeout) + ")");
        if (FHooks.WaitingForLift) {
            FHooks.WaitingForLift();
        }
        const auto deadline = Clock::now() + FOptions.LiftTimeout;
        unsigned wrongNozzle = 0;
        while (true) {
            if (FInterrupted.load()) {
                Fail("interrupted while waiting for the nozzle; nothing was preset on " + Where());
            }
            if (Clock::now() > deadline) {
                Fail("no customer lifted " + which + " of " + Where() + " within " +
                     Seconds(FOptions.LiftTimeout) +
                     "; nothing was preset; run again when the customer is at the pump, or "
                     "give a longer --lift-timeout");
            }
            const auto state = Poll("waiting for the nozzle");
            if (!state || !IsCalling(*state)) {
                continue;
            }
            const unsigned lifted = *state & 0x07U;
            if (FOptions.Nozzle == 0 || lifted == FOptions.Nozzle) {
                FResult.Nozzle = lifted;
                break;
            }
            if (wrongNozzle != lifted) {
                wrongNozzle = lifted;
                FOutput.Note("trivex: nozzle " + std::to_string(lifted) + " of " + Where() +
                             " is lifted; still waiting for nozzle " +
                             std::to_string(FOptions.Nozzle));
            }
        }
        FOutput.Text("  nozzle " + std::to_string(FResult.Nozzle) + " lifted: " + Where() +
                     " calls for authorisation");
    }

    void Preset() {
        const auto nozzle = FResult.Nozzle;
        if (FOptions.Kind == PresetKind::Volume) {
            Call("volume preset", [&] {
                FDriver.PresetVolume(FOptions.Channel, FOptions.Address, nozzle, 0,
                                     FOptions.Preset);
            });
        } else {
            Call("money preset", [&] {
                FDriver.PresetMoney(FOptions.Channel, FOptions.Address, nozzle, 0, FOptions.Preset);
            });
        }
    }

    void Start() {
        Call("start", [&] {
            FDriver.StartDispenser(FOptions.Channel, FOptions.Address,
                                   static_cast<int32_t>(FResult.Nozzle), 0);
        });
        FOutput.Text("  preset " + PresetText(FOptions.Kind, FOptions.Preset) + " on nozzle " +
                     std::to_string(FResult.Nozzle) + ", dispenser started");
        FOutput.JsonOnly(
            JsonObject()
                .Add("type", "started")
                .Add("line", FOptions.Channel)
                .Add("address", FOptions.Address)
                .Add("nozzle", FResult.Nozzle)
                .Add("preset", FOptions.Kind == PresetKind::Volume ? "volume" : "money")
                .AddFixed2("preset_value", FOptions.Preset));
    }

    void Stop(const std::string& why) {
        if (FResult.Stopped) {
            return;
        }
        FResult.Stopped = true;
        FOutput.Note("trivex: " + why + ": stopping " + Where());
        Call("stop", [&] { FDriver.StopDispenser(FOptions.Channel, FOptions.Address, 0); });
    }

    void Follow() {
        FlowMeter flow(FOptions.ClockScale);
        double lastVolume = -1.0;
        auto lastChange = Clock::now();
        int lastMilestone = -1;
        std::string shown;  // the last line a plain view printed
        while (true) {
            if (FInterrupted.load()) {
                Stop("interrupted");
            }
            const auto state = Poll("following the delivery");
            const auto now = Clock::now();
            if (state && (*state == stIdle || IsCalling(*state))) {
                break;
            }
            double money = 0.0;
            const double volume = FDriver.GetDelivery(FOptions.Channel, FOptions.Address, money);
            flow.Add(now, volume);
            if (volume != lastVolume) {
                lastVolume = volume;
                lastChange = now;
            } else if (now - lastChange > FOptions.StallTimeout) {
                Stop("the volume has not moved for " + Seconds(FOptions.StallTimeout));
                lastChange = now;
            }
            const double done = FOptions.Kind == PresetKind::Volume ? volume : money;
            const double percent = FOptions.Preset > 0.0 ? done / FOptions.Preset * 100.0 : 0.0;
            const int milestone = static_cast<int>(std::floor(percent / 10.0));
            const bool plain = milestone != lastMilestone;
            lastMilestone = milestone;
            const std::string line = Progress(volume, money, percent, flow.LitresPerMinute());
            FOutput.Live({line}, plain);
            if (plain) {
                shown = line;
            }
            if (plain) {
                FOutput.JsonOnly(JsonObject()
                                     .Add("type", "progress")
                                     .Add("line", FOptions.Channel)
                                     .Add("address", FOptions.Address)
                                     .AddFixed2("volume", volume)
                                     .AddFixed2("money", money)
                                     .AddFixed2("percent", std::min(percent, 999.0))
                                     .AddFixed2("flow", flow.LitresPerMinute()));
            }
        }
        double money = 0.0;
        const double volume = FDriver.GetDelivery(FOptions.Channel, FOptions.Address, money);
        const double done = FOptions.Kind == PresetKind::Volume ? volume : money;
        const std::string last =
            Progress(volume, money, FOptions.Preset > 0.0 ? done / FOptions.Preset * 100.0 : 0.0,
                     flow.LitresPerMinute());
        FOutput.Live({last}, last != shown);
        FOutput.LiveDone();
        FOutput.Text("  delivery ended" + std::string(FResult.Stopped ? " (stopped)" : ""));
    }

    [[nodiscard]] std::string Progress(double volume, double money, double percent,
                                       double flow) const {
        return Format("  nozzle %u  %8s l  %9s  %5.1f%% of %s  %6.1f l/min", FResult.Nozzle,
                      Fixed2(volume).c_str(), Fixed2(money).c_str(), std::min(percent, 999.9),
                      PresetText(FOptions.Kind, FOptions.Preset).c_str(), flow);
    }

    void Close() {
        Call("closing the delivery", [&] {
            FDriver.CloseDelivery(FOptions.Channel, FOptions.Address, FResult.Volume,
                                  FResult.Money);
        });
    }

    void ReadTotal() {
        if (FResult.Nozzle < 1 || FResult.Nozzle > kCountedNozzles) {
            return;
        }
        double moneyTotal = 0.0;
        Call("totalizer reading", [&] {
            FDriver.ReadTotals(FOptions.Channel, FOptions.Address, FResult.Nozzle, FResult.Total,
                               moneyTotal, 0, 0);
        });
        FResult.HasTotal = true;
    }

    Session& FSession;
    Output& FOutput;
    const SaleOptions& FOptions;
    const SaleHooks& FHooks;
    const std::atomic<bool>& FInterrupted;
    TDZ47& FDriver;
    SaleResult FResult;
    unsigned FFailures = 0;
};

}  // namespace

std::string PresetText(PresetKind kind, double value) {
    return Fixed2(value) + (kind == PresetKind::Volume ? " l" : "");
}

SaleResult RunSale(Session& session, Output& output, const SaleOptions& options,
                   const SaleHooks& hooks, const std::atomic<bool>& interrupted) {
    return Sale(session, output, options, hooks, interrupted).Run();
}

void PrintReceipt(Output& output, const SaleOptions& options, const SaleResult& result) {
    auto row = [](const char* label, const std::string& value, const char* unit) {
        return Format("  %-12s %12s%s%s", label, value.c_str(), *unit != 0 ? " " : "", unit);
    };
    std::string text = "  ------------- receipt -------------\n";
    text += "  line " + std::to_string(options.Channel) + ", dispenser " +
            std::to_string(options.Address) + ", nozzle " + std::to_string(result.Nozzle) +
            " (grade " + std::to_string(result.Nozzle) + ")\n";
    text +=
        row("preset", Fixed2(options.Preset), options.Kind == PresetKind::Volume ? "l" : "money") +
        "\n";
    text += row("volume", Fixed2(result.Volume), "l") + "\n";
    text += row("price", Fixed2(options.Price), "per litre") + "\n";
    text += row("amount", Fixed2(result.Money), "") + "\n";
    if (result.HasTotal) {
        text += row("totalizer", Fixed2(result.Total / 100.0), "l") + "\n";
    }
    if (result.Stopped) {
        text += "  stopped before the preset was reached\n";
    }
    text += "  -----------------------------------";
    JsonObject json;
    json.Add("type", "receipt")
        .Add("line", options.Channel)
        .Add("address", options.Address)
        .Add("nozzle", result.Nozzle)
        .Add("preset", options.Kind == PresetKind::Volume ? "volume" : "money")
        .AddFixed2("preset_value", options.Preset)
        .AddFixed2("volume", result.Volume)
        .AddFixed2("price", options.Price)
        .AddFixed2("money", result.Money)
        .Add("stopped", result.Stopped);
    if (result.HasTotal) {
        json.Add("totalizer", static_cast<uint64_t>(std::llround(result.Total)))
            .AddFixed2("totalizer_litres", result.Total / 100.0);
    } else {
        json.AddNull("totalizer");
    }
    output.Result(text, json);
}

}  // namespace trivex::cli
