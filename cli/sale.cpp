#include "cli/sale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#include "cli/command_table.h"
#include "cli/errors.h"
#include "cli/numbers.h"
#include "cli/text.h"
#include "link/protocol.h"

namespace trivex::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kFailuresInARow = 3;  // polls that may fail in a row before the sale gives up
constexpr unsigned kCountedNozzles = 4;  // nozzles with a totalizer

bool IsCalling(uint8_t state) noexcept { return state >= stCalling && state <= stCalling + 7U; }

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
        FResult.TotalBefore = ReadTotal("before the start");
        FInitsBefore = FSession.Watch().Seen(FOptions.Channel, FOptions.Address).InitsSent;
        FSession.Watch().ForgetVolume(FOptions.Channel, FOptions.Address);
        Preset();
        Start();
        Follow();
        if (FHooks.DeliveryEnded) {
            FHooks.DeliveryEnded();
        }
        Close();
        Judge();
        FResult.Total = ReadTotal("after the close");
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

    // One poll before anything is authorised; a failure is tolerated a few times in a row
    // (the port has retried already).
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

    // Runs a step while a delivery may be running: a line failure is retried until the line
    // has been silent for the outage limit. Returns false when the limit passed.
    template <typename F>
    bool ThroughOutage(const char* what, F&& step) {
        while (true) {
            try {
                step();
                if (FOutageSince) {
                    FOutput.Note("trivex: " + Where() + " answers again");
                }
                FOutageSince.reset();
                return true;
            } catch (const CliError& error) {
                if (error.Code() == ExitCode::Usage) {
                    throw;
                }
                const auto now = Clock::now();
                if (!FOutageSince) {
                    FOutageSince = now;
                    FOutput.Note("trivex: " + std::string(error.what()) + " (" + what +
                                 "); polling on for up to " + Seconds(FOptions.OutageLimit));
                }
                if (now - *FOutageSince >= FOptions.OutageLimit) {
                    FLastFailure = error.what();
                    return false;
                }
            }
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
        std::optional<unsigned> wrongNozzle;
        bool unidentified = false;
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
            // The driver names nozzle 1 for a nozzle it has not seen identified: only this
            // run's identification says which nozzle is up.
            const auto lifted = FSession.Watch().Seen(FOptions.Channel, FOptions.Address).Nozzle;
            if (!lifted) {
                if (!unidentified) {
                    unidentified = true;
                    FOutput.Note("trivex: a nozzle of " + Where() +
                                 " is lifted, but this run has not seen which; waiting for the "
                                 "customer to hang it up and lift it again");
                }
                continue;
            }
            if (FOptions.Nozzle == 0 || *lifted == FOptions.Nozzle) {
                FResult.Nozzle = *lifted;
                break;
            }
            if (wrongNozzle != lifted) {
                wrongNozzle = lifted;
                FOutput.Note("trivex: nozzle " + std::to_string(*lifted) + " of " + Where() +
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
        try {
            Call("start", [&] {
                FDriver.StartDispenser(FOptions.Channel, FOptions.Address,
                                       static_cast<int32_t>(FResult.Nozzle), 0);
            });
        } catch (const CliError& error) {
            // The start may have reached the dispenser with only its answer lost: stop it.
            std::string stop = "a stop was sent";
            try {
                Call("stop", [&] { FDriver.StopDispenser(FOptions.Channel, FOptions.Address, 0); });
            } catch (const CliError& stopError) {
                stop = std::string("the stop that followed failed too (") + stopError.what() +
                       "): check the dispenser, then close it with trivex close";
            }
            throw CliError(error.Code(), std::string(error.what()) + "; " + stop);
        }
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

    // Stops the delivery; returns false when the stop failed.
    bool Stop(const std::string& why, SaleEnd end) {
        if (FResult.Stopped) {
            return true;
        }
        FOutput.Note("trivex: " + why + ": stopping " + Where());
        try {
            Call("stop", [&] { FDriver.StopDispenser(FOptions.Channel, FOptions.Address, 0); });
        } catch (const CliError& error) {
            FOutput.Note("trivex: " + std::string(error.what()));
            return false;
        }
        FResult.Stopped = true;
        FResult.End = end;
        return true;
    }

    void Follow() {
        FlowMeter flow(FOptions.ClockScale);
        double lastVolume = -1.0;
        auto lastChange = Clock::now();
        int lastMilestone = -1;
        std::string shown;  // the last line a plain view printed
        while (true) {
            if (FInterrupted.load() && !FResult.Stopped) {
                // The operator's stop is retried through an outage like the polls.
                (void)Stop(InterruptSignal() == SIGINT || InterruptSignal() == 0
                               ? "interrupted"
                               : std::string("signal ") + strsignal(InterruptSignal()),
                           SaleEnd::Operator);
            }
            std::optional<uint8_t> state;
            if (!ThroughOutage("following the delivery", [&] {
                    state = static_cast<uint8_t>(Call("status poll",
                                                      [&] {
                                                          return FDriver.PollStatus(
                                                              FOptions.Channel, FOptions.Address);
                                                      }) &
                                                 0xFFU);
                })) {
                // The line has been silent for the whole limit: a last stop attempt.
                FOutput.Live({}, false);
                FOutput.LiveDone();
                if (!Stop("no answer for " + Seconds(FOptions.OutageLimit), SaleEnd::Outage)) {
                    Fail(FSession.LineName(FOptions.Channel) + " " + Where() + ": no answer for " +
                         Seconds(FOptions.OutageLimit) + " during the delivery (" + FLastFailure +
                         "); a last stop was sent and not answered: the dispenser may still be "
                         "delivering. Stop it at the dispenser, then close the sale with "
                         "trivex close (--outage-limit sets how long deliver polls on)");
                }
                FOutageSince.reset();
                continue;
            }
            const auto now = Clock::now();
            if (*state == stIdle || IsCalling(*state)) {
                break;
            }
            double money = 0.0;
            const double volume = FDriver.GetDelivery(FOptions.Channel, FOptions.Address, money);
            flow.Add(now, volume);
            if (volume != lastVolume) {
                lastVolume = volume;
                lastChange = now;
            } else if (now - lastChange > FOptions.StallTimeout) {
                (void)Stop("the volume has not moved for " + Seconds(FOptions.StallTimeout),
                           SaleEnd::Stall);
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
        if (!ThroughOutage("closing the delivery", [&] {
                Call("closing the delivery", [&] {
                    FDriver.CloseDelivery(FOptions.Channel, FOptions.Address, FResult.Volume,
                                          FResult.Money);
                });
            })) {
            Fail(FSession.LineName(FOptions.Channel) + " " + Where() + ": the delivery ended (" +
                 Fixed2(FResult.Volume) + " l) but could not be closed (" + FLastFailure +
                 "); close it with trivex close once the line answers");
        }
    }

    // How the delivery ended, when trivex did not stop it itself.
    void Judge() {
        const auto seen = FSession.Watch().Seen(FOptions.Channel, FOptions.Address);
        if (seen.Volume && seen.VolumeFinal) {
            FResult.ReportedFinal = static_cast<double>(*seen.Volume) / 100.0;
            if (std::llround(FResult.Volume * 100.0) != *seen.Volume) {
                // The driver missed the last running figure (lost, or not decoded right after
                // the line came back); the dispenser's own final report is the sale's figure,
                // priced as the driver prices one.
                FResult.DriverVolume = FResult.Volume;
                FResult.Volume = *FResult.ReportedFinal;
                const auto price = std::llround(FOptions.Price * 100.0);
                const auto product = price * static_cast<int64_t>(*seen.Volume) + 50;
                const int64_t money = product / 100;  // floor: the product is not negative
                FResult.Money = static_cast<double>(money) / 100.0;
                FOutput.Note("trivex: the volume is the dispenser's final report (" +
                             Fixed2(FResult.Volume) + " l); the driver had " +
                             Fixed2(*FResult.DriverVolume) + " l");
            }
        }
        const auto volume = std::llround(FResult.Volume * 100.0);
        if (FOptions.Kind == PresetKind::Volume) {
            FResult.Short = volume < std::llround(FOptions.Preset * 100.0);
        } else {
            // A money preset ends at the last hundredth of a litre whose money fits it.
            const auto price = std::llround(FOptions.Price * 100.0);
            const auto preset = std::llround(FOptions.Preset * 100.0);
            FResult.Short = price > 0 && (price * (volume + 1) + 50) / 100 <= preset;
        }
        if (FResult.Stopped || !FResult.Short) {
            return;
        }
        FResult.End = seen.InitsSent > FInitsBefore ? SaleEnd::Init : SaleEnd::Customer;
    }

    // The nozzle's counter, hundredths of a litre; empty (with a note) when it cannot be read.
    std::optional<double> ReadTotal(const char* when) {
        if (FResult.Nozzle < 1 || FResult.Nozzle > kCountedNozzles) {
            return std::nullopt;
        }
        std::string failure;
        for (unsigned attempt = 0; attempt < kFailuresInARow; ++attempt) {
            double total = 0.0;
            double moneyTotal = 0.0;
            try {
                Call("totalizer reading", [&] {
                    FDriver.ReadTotals(FOptions.Channel, FOptions.Address, FResult.Nozzle, total,
                                       moneyTotal, 0, 0);
                });
                return total;
            } catch (const CliError& error) {
                failure = error.what();
            }
        }
        FOutput.Note("trivex: the totalizer of nozzle " + std::to_string(FResult.Nozzle) +
                     " could not be read " + when + " (" + failure + "); it shows as unknown");
        return std::nullopt;
    }

    Session& FSession;
    Output& FOutput;
    const SaleOptions& FOptions;
    const SaleHooks& FHooks;
    const std::atomic<bool>& FInterrupted;
    TDZ47& FDriver;
    SaleResult FResult;
    unsigned FFailures = 0;
    uint64_t FInitsBefore = 0;
    std::optional<Clock::time_point> FOutageSince;
    std::string FLastFailure;
};

}  // namespace

std::string PresetText(PresetKind kind, double value) {
    return Fixed2(value) + (kind == PresetKind::Volume ? " l" : "");
}

SaleResult RunSale(Session& session, Output& output, const SaleOptions& options,
                   const SaleHooks& hooks, const std::atomic<bool>& interrupted) {
    return Sale(session, output, options, hooks, interrupted).Run();
}

const char* SaleEndName(SaleEnd end) noexcept {
    switch (end) {
        case SaleEnd::Preset:
            return "preset";
        case SaleEnd::Operator:
            return "operator";
        case SaleEnd::Stall:
            return "stall";
        case SaleEnd::Outage:
            return "outage";
        case SaleEnd::Init:
            return "init";
        case SaleEnd::Customer:
            return "customer";
    }
    return "preset";
}

bool VolumeDisagrees(const SaleResult& result) {
    if (!result.TotalBefore || !result.Total) {
        return false;
    }
    return std::llround(*result.Total - *result.TotalBefore) != std::llround(result.Volume * 100.0);
}

namespace {

std::string EndText(const SaleResult& result) {
    switch (result.End) {
        case SaleEnd::Preset:
            return result.Short ? "ended short of the preset" : "";
        case SaleEnd::Operator:
            return "SHORT: stopped by the operator before the preset";
        case SaleEnd::Stall:
            return "SHORT: stopped by trivex, the volume did not move";
        case SaleEnd::Outage:
            return "SHORT: stopped by trivex after a line outage";
        case SaleEnd::Init:
            return "SHORT: ended by an init sent when the line came back";
        case SaleEnd::Customer:
            return "SHORT: ended at the dispenser before the preset (the customer hung up)";
    }
    return "";
}

}  // namespace

void PrintReceipt(Output& output, const SaleOptions& options, const SaleResult& result) {
    auto row = [](const char* label, const std::string& value, const char* unit) {
        return Format("  %-12s %12s%s%s", label, value.c_str(), *unit != 0 ? " " : "", unit);
    };
    auto counter = [](const std::optional<double>& total) {
        return total ? Fixed2(*total / 100.0) : std::string("unknown");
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
    const bool counted = result.Nozzle >= 1 && result.Nozzle <= kCountedNozzles;
    if (counted) {
        text += row("totalizer", counter(result.Total), result.Total ? "l" : "") + "\n";
        text += row("  before", counter(result.TotalBefore), result.TotalBefore ? "l" : "") + "\n";
    }
    if (const std::string end = EndText(result); !end.empty()) {
        text += "  " + end + "\n";
    }
    if (VolumeDisagrees(result)) {
        text += "  CHECK: the totalizer moved by " +
                Fixed2((*result.Total - *result.TotalBefore) / 100.0) +
                " l, not by the volume above (the dispenser's final report may have been lost)\n";
    }
    if (result.DriverVolume) {
        text += "  volume from the dispenser's final report (the driver had " +
                Fixed2(*result.DriverVolume) + " l)\n";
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
        .Add("stopped", result.Stopped)
        .Add("short", result.Short || result.End != SaleEnd::Preset)
        .Add("ended", SaleEndName(result.End));
    if (result.ReportedFinal) {
        json.AddFixed2("reported_final_volume", *result.ReportedFinal);
    } else {
        json.AddNull("reported_final_volume");
    }
    if (result.DriverVolume) {
        json.AddFixed2("driver_volume", *result.DriverVolume);
    }
    for (const auto& [key, total] : {std::pair{"totalizer_before", result.TotalBefore},
                                     std::pair{"totalizer", result.Total}}) {
        if (total) {
            json.Add(key, static_cast<uint64_t>(std::llround(*total)));
        } else {
            json.AddNull(key);
        }
    }
    if (result.Total) {
        json.AddFixed2("totalizer_litres", *result.Total / 100.0);
    }
    if (result.Total && result.TotalBefore) {
        json.Add("volume_agrees", !VolumeDisagrees(result));
    } else {
        json.AddNull("volume_agrees");
    }
    output.Result(text, json);
}

void ReadPreset(const std::optional<std::string>& litres, const std::optional<std::string>& amount,
                const std::string& price, SaleOptions& sale) {
    if (litres.has_value() == amount.has_value()) {
        UsageError("deliver needs one preset: give --litres L or --amount M");
    }
    sale.Kind = litres ? PresetKind::Volume : PresetKind::Money;
    sale.Preset = litres ? ParseHundredths(*litres, "--litres", protocol::kMaxVolumeHundredths)
                         : ParseHundredths(*amount, "--amount", protocol::kMaxMoneyHundredths);
    sale.Price = ParseHundredths(price, "--price", protocol::kMaxPriceHundredths);
}

}  // namespace trivex::cli
