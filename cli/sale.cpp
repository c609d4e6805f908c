/*
 * Runs one delivery at a dispenser, from the typed preset to the printed receipt. ReadPreset fills
 * the options, RunSale drives the delivery and returns a SaleResult, and PrintReceipt renders that
 * as text and JSON. Inside, the local Sale class trades messages with sale::Sale: driver calls
 * leave readings in FHeard, Feed passes them on as events, and Perform carries out the actions
 * that come back, which can lead to more driver calls and more events. The order is fixed: nozzle
 * lifted, sale begun, delivery followed, delivery closed, figures settled.
 */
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
#include "sale/sale.h"

namespace trivex::cli {
namespace {

using Clock = std::chrono::steady_clock;

// ReadTotal uses the same number as its count of tries.
constexpr unsigned kFailuresInARow = 3;  // polls that may fail in a row before the sale gives up
constexpr unsigned kCountedNozzles = 4;  // nozzles with a totalizer

// Rounds to whole seconds for messages: 90000 ms gives "90 s", but 400 ms gives "0 s".
std::string Seconds(std::chrono::milliseconds duration) {
    return Format("%.0f s", static_cast<double>(duration.count()) / 1000.0);
}

// Litres per minute over the last moments of the delivery.
class FlowMeter {
public:
    // A scale of zero or less becomes 1, because LitresPerMinute divides by it.
    explicit FlowMeter(double clockScale) : FScale(clockScale > 0.0 ? clockScale : 1.0) {}

    void Add(Clock::time_point time, double litres) {
        FSamples.emplace_back(time, litres);
        // Two samples stay even when they are further apart than the window, so slow polling still
        // yields a rate. With samples at 0, 1 and 2 s, adding the last one drops the first.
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
        // Going from 10.00 l to 10.50 l in 1.5 s gives 0.5 / 1.5 * 60 = 20 l/min, or 2 l/min with
        // a clock scale of 10. Equal times give 0 instead of a division by zero.
        return seconds > 0.0 ? (lastLitres - firstLitres) / seconds * 60.0 / FScale : 0.0;
    }

private:
    static constexpr std::chrono::milliseconds kWindow{1500};
    double FScale;
    std::deque<std::pair<Clock::time_point, double>> FSamples;
};

// The host around the sale module's Sale: it performs the commands the sale asks for and
// feeds it the line's readings, the commands' outcomes and the time. What a figure means and
// how the sale ends is the module's (sale/sale.h); how to reach the dispenser is this class's.
class Sale {
public:
    // Keeps references to all its arguments, so they must outlive the object. RunSale builds it as
    // a temporary that lasts for a single Run.
    Sale(Session& session, Output& output, const SaleOptions& options, const SaleHooks& hooks,
         const std::atomic<bool>& interrupted)
        : FSession(session),
          FOutput(output),
          FOptions(options),
          FHooks(hooks),
          FInterrupted(interrupted),
          FDriver(session.Driver()) {}
    // The listener set in Run captures this, so it has to be replaced before the object goes, also
    // when Run is left by an exception. The same capture is why copying and moving are deleted.
    ~Sale() { FSession.Watch().Listen(FOptions.Channel, {}); }
    Sale(const Sale&) = delete;
    Sale& operator=(const Sale&) = delete;
    Sale(Sale&&) = delete;
    Sale& operator=(Sale&&) = delete;

    SaleResult Run() {
        FResult.Nozzle = FOptions.Nozzle;
        // The price goes to the grade with the nozzle's number. A nozzle named in the options can
        // be priced before the wait; with 0 the grade isn't known until WaitForNozzle has stored
        // the lifted nozzle.
        if (FOptions.Nozzle != 0) {
            SendPrice();
        }
        WaitForNozzle();
        if (FOptions.Nozzle == 0) {
            SendPrice();
        }
        // The count of inits before the start is the baseline Settle compares with to tell an init
        // from a customer who hung up.
        FInitsBefore = FSession.Watch().Seen(FOptions.Channel, FOptions.Address).InitsSent;
        FSession.Watch().ForgetVolume(FOptions.Channel, FOptions.Address);
        sale::Terms terms;
        terms.Address = FOptions.Address;
        terms.Nozzle = FResult.Nozzle;
        terms.Kind = FOptions.Kind == PresetKind::Volume ? sale::PresetKind::Volume
                                                         : sale::PresetKind::Money;
        // Rounding matters here: 0.29 * 100.0 is slightly below 29 in binary, and a plain cast
        // would make it 28.
        terms.Preset = std::llround(FOptions.Preset * 100.0);
        terms.Price = std::llround(FOptions.Price * 100.0);
        sale::Policy policy;
        policy.Lifetime = std::chrono::duration_cast<sale::Time>(FOptions.Lifetime);
        FSale.emplace(terms, policy);
        // Listening starts after the wait, so FHeard holds no readings from before the sale, and
        // ahead of Begin, whose actions already make driver calls that Feed must pass on.
        FSession.Watch().Listen(FOptions.Channel,
                                [this](const sale::LineEvent& event) { FHeard.push_back(event); });
        Perform(FSale->Begin(true, Now()));
        // An expiry without a start sent means the dispenser was never authorised, so this is an
        // error. An expiry after a start goes through Follow and ends in a normal receipt.
        if (FSale->Status() == sale::State::Expired && FSale->Snapshot().StartsSent == 0) {
            Fail(FSession.LineName(FOptions.Channel) + " " + Where() + ": " +
                 FSale->Snapshot().Note +
                 "; nothing was delivered. Check the dispenser and the line, then run again");
        }
        Follow();
        // The hook runs before the close, and also when the sale expired without a delivery.
        if (FHooks.DeliveryEnded) {
            FHooks.DeliveryEnded();
        }
        // Finished is the state that still needs a close; a sale that is over in another way goes
        // straight to Settle.
        if (FSale->Status() == sale::State::Finished) {
            Close();
        }
        FSession.Watch().Listen(FOptions.Channel, {});
        Settle();
        return FResult;
    }

private:
    [[nodiscard]] std::string Where() const {
        return "dispenser " + std::to_string(FOptions.Address);
    }
    static sale::Time Now() { return SaleTime(Clock::now()); }

    // Every driver call of this class passes through here, and the callers treat a CliError as the
    // sign that it failed.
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
            // One answer clears the count, so failures spread over a long wait don't add up.
            FFailures = 0;
            return static_cast<uint8_t>(status & 0xFFU);
        } catch (const CliError& error) {
            // The first and second failure in a row return empty; the third is thrown on with the
            // phase of the sale added to its text.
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
        // There is no pause between tries, so the pace is set by the step itself and by the driver
        // calls that Perform makes.
        while (true) {
            try {
                step();
                if (FOutageSince) {
                    FOutput.Note("trivex: " + Where() + " answers again");
                }
                FOutageSince.reset();
                return true;
            } catch (const CliError& error) {
                // A usage error would come back on each try, so it leaves at once and doesn't
                // count as an outage.
                if (error.Code() == ExitCode::Usage) {
                    throw;
                }
                // Readings heard before the failure go in first, so the sale sees them ahead of
                // the NoAnswer event.
                Feed();
                if (FSale) {
                    Perform(FSale->On(sale::Event::Simple(sale::EventKind::NoAnswer), Now()));
                }
                const auto now = Clock::now();
                // The outage is timed from its first failed try and announced once; later failures
                // leave both the start time and the screen alone.
                if (!FOutageSince) {
                    FOutageSince = now;
                    FOutput.Note("trivex: " + std::string(error.what()) + " (" + what +
                                 "); polling on for up to " + Seconds(FOptions.OutageLimit));
                }
                // With a limit of zero the first failure already ends the retries, since the
                // elapsed time is then 0 and the test includes equality.
                if (now - *FOutageSince >= FOptions.OutageLimit) {
                    FLastFailure = error.what();
                    return false;
                }
            }
        }
    }

    // Reads the grade from FResult.Nozzle, so that must be set before the call; Run takes care of
    // the order.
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
        // The time allowed for the lift starts after the hook has returned.
        const auto deadline = Clock::now() + FOptions.LiftTimeout;
        std::optional<unsigned> wrongNozzle;
        bool unidentified = false;
        while (true) {
            // Both ways out are tested before each poll. No preset or start has been sent at this
            // stage, so an interrupt needs no stop command.
            if (FInterrupted.load()) {
                Fail("interrupted while waiting for the nozzle; nothing was preset on " + Where());
            }
            if (Clock::now() > deadline) {
                Fail("no customer lifted " + which + " of " + Where() + " within " +
                     Seconds(FOptions.LiftTimeout) +
                     "; nothing was preset; run again when the customer is at the pump, or "
                     "give a longer --lift-timeout");
            }
            (void)Poll("waiting for the nozzle");
            // The dispenser's own answers, read against the poll: a nozzle up (it says which
            // once, then that one is up) and not another dispenser's frame.
            const auto seen = FSession.Watch().Seen(FOptions.Channel, FOptions.Address);
            // Being up and being identified are separate facts: the last reading may be Lifted
            // while the number comes from an earlier NozzleId, or is still missing.
            const bool up =
                seen.Last == sale::Reading::Lifted || seen.Last == sale::Reading::NozzleId;
            if (!up) {
                continue;
            }
            const auto lifted = seen.Nozzle;
            if (!lifted) {
                // The flag keeps this to one note, however many polls pass before the nozzle is
                // identified.
                if (!unidentified && seen.Last == sale::Reading::Lifted) {
                    unidentified = true;
                    FOutput.Note("trivex: a nozzle of " + Where() +
                                 " is lifted, but this run has not seen which; waiting for the "
                                 "customer to hang it up and lift it again");
                }
                continue;
            }
            // With 0 in the options the first identified nozzle is accepted; otherwise the number
            // has to match.
            if (FOptions.Nozzle == 0 || *lifted == FOptions.Nozzle) {
                FResult.Nozzle = *lifted;
                break;
            }
            // One note for each change: nozzle 2 held up through many polls is reported once, and
            // a switch to nozzle 3 is reported again.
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

    // Hands the readings the last driver call traced to the sale.
    void Feed() {
        while (!FHeard.empty() && FSale) {
            // The event is copied and removed before it is handled, because Perform can make
            // driver calls that append to FHeard and run Feed again. Left at the front, it would
            // be handled twice.
            const sale::LineEvent event = FHeard.front();
            FHeard.pop_front();
            Perform(FSale->On(sale::Event::Of(event), Now()));
        }
        // Matters when there is no sale yet: the loop is skipped and the readings are dropped.
        FHeard.clear();
    }

    // Runs a command the sale asked for and tells the sale how it went.
    template <typename F>
    void Command(sale::ActionKind action, const char* what, F&& send) {
        // A failed send is not thrown on. It becomes a note and a FailedCommand event, and the
        // sale's answer to that event decides what happens next.
        bool sent = true;
        try {
            Call(what, std::forward<F>(send));
        } catch (const CliError& error) {
            if (error.Code() == ExitCode::Usage) {
                throw;
            }
            sent = false;
            FOutput.Note("trivex: " + std::string(error.what()));
        }
        // Readings traced during the call are handed over before its outcome, in the order in
        // which they happened.
        Feed();
        Perform(FSale->On(
            sent ? sale::Event::SentCommand(action, false) : sale::Event::FailedCommand(action),
            Now()));
    }

    // Works depth first: the result of an action goes back to the sale, and the actions that this
    // brings are performed before the next one in the list. The nesting ends when the sale returns
    // no further actions.
    void Perform(const sale::Actions& actions) {
        for (const sale::ActionKind action : actions) {
            switch (action) {
                // A counter that can't be read is still reported, as an empty total, so the sale
                // gets an answer to its request either way.
                case sale::ActionKind::ReadTotalBefore: {
                    FResult.TotalBefore = ReadTotal("before the start");
                    Perform(FSale->On(sale::Event::Total(Counts(FResult.TotalBefore)), Now()));
                    break;
                }
                case sale::ActionKind::ReadTotalAfter: {
                    FResult.Total = ReadTotal("after the close");
                    Perform(FSale->On(sale::Event::Total(Counts(FResult.Total)), Now()));
                    break;
                }
                case sale::ActionKind::SendPreset:
                    Command(action,
                            FOptions.Kind == PresetKind::Volume ? "volume preset" : "money preset",
                            [&] {
                                if (FOptions.Kind == PresetKind::Volume) {
                                    FDriver.PresetVolume(FOptions.Channel, FOptions.Address,
                                                         FResult.Nozzle, 0, FOptions.Preset);
                                } else {
                                    FDriver.PresetMoney(FOptions.Channel, FOptions.Address,
                                                        FResult.Nozzle, 0, FOptions.Preset);
                                }
                            });
                    break;
                case sale::ActionKind::CheckPreset:
                    CheckPreset();
                    break;
                case sale::ActionKind::SendStart:
                    Command(action, "start", [&] {
                        FDriver.StartDispenser(FOptions.Channel, FOptions.Address,
                                               static_cast<int32_t>(FResult.Nozzle), 0);
                    });
                    // A repeated start passes here again; FStartShown keeps it from being
                    // announced twice.
                    Started();
                    break;
                case sale::ActionKind::SendStop:
                    Command(action, "stop",
                            [&] { FDriver.StopDispenser(FOptions.Channel, FOptions.Address, 0); });
                    break;
                case sale::ActionKind::Record:
                    // Record can come many times with the same text, so a note is shown when it
                    // differs from the last one shown.
                    if (const std::string& note = FSale->Snapshot().Note; note != FNote) {
                        FNote = note;
                        FOutput.Note("trivex: " + Where() + ": " + note);
                    }
                    break;
            }
        }
    }

    // The status poll that checks a preset: its reading goes to the sale (none: NoAnswer).
    void CheckPreset() {
        // Differs from Command in that a failure isn't shown to the user and the sale hears
        // NoAnswer, not a failed command. The status value itself is ignored, because the reading
        // arrives through FHeard.
        bool answered = true;
        try {
            (void)Call("status poll",
                       [&] { return FDriver.PollStatus(FOptions.Channel, FOptions.Address); });
        } catch (const CliError& error) {
            if (error.Code() == ExitCode::Usage) {
                throw;
            }
            answered = false;
        }
        Feed();
        if (!answered) {
            Perform(FSale->On(sale::Event::Simple(sale::EventKind::NoAnswer), Now()));
        }
    }

    // The driver gives the counter as a double in hundredths of a litre and the sale takes whole
    // counts; an unknown total stays empty and doesn't turn into 0.
    static std::optional<int64_t> Counts(const std::optional<double>& total) {
        return total ? std::optional<int64_t>(std::llround(*total)) : std::nullopt;
    }

    void Started() {
        if (FStartShown) {
            return;
        }
        FStartShown = true;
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

    // Asks the sale to stop the delivery, for a reason trivex knows.
    void AskStop(const std::string& why, SaleEnd end) {
        // The first reason wins. The interrupt flag stays set while Follow keeps looping, and
        // without this guard each round would ask again and could replace the reason for the end.
        if (FStopAsked) {
            return;
        }
        FStopAsked = true;
        FEnd = end;
        FOutput.Note("trivex: " + why + ": stopping " + Where());
        // No stop is sent directly: the sale answers with its own actions, and SendStop among them
        // reaches the driver through Command.
        Perform(FSale->On(sale::Event::Simple(sale::EventKind::StopAsked), Now()));
    }

    [[nodiscard]] bool Following() const {
        const auto state = FSale->Status();
        return state != sale::State::Finished && !sale::IsOver(state);
    }

    // Each round polls once, feeds what was heard, lets time pass for the sale and then redraws. A
    // stop that was asked for doesn't leave the loop; polling goes on until the sale itself
    // reports an end.
    void Follow() {
        FlowMeter flow(FOptions.ClockScale);
        int lastMilestone = -1;
        std::string shown;  // the last line a plain view printed
        while (Following()) {
            if (FInterrupted.load()) {
                // A signal number of 0 means none was recorded, and it reads as a plain interrupt.
                AskStop(InterruptSignal() == SIGINT || InterruptSignal() == 0
                            ? "interrupted"
                            : std::string("signal ") + strsignal(InterruptSignal()),
                        SaleEnd::Operator);
            }
            if (!ThroughOutage("following the delivery", [&] {
                    (void)Call("status poll", [&] {
                        return FDriver.PollStatus(FOptions.Channel, FOptions.Address);
                    });
                })) {
                // The line has been silent for the whole limit: a last stop attempt.
                FOutput.Live({}, false);
                FOutput.LiveDone();
                // The sale learns that the line is lost first. The stop after it bypasses Command,
                // because its outcome is decided on here: unanswered, the run fails; answered, the
                // line is back and following resumes.
                Perform(FSale->On(sale::Event::Simple(sale::EventKind::LineLost), Now()));
                bool stopped = true;
                try {
                    Call("stop",
                         [&] { FDriver.StopDispenser(FOptions.Channel, FOptions.Address, 0); });
                } catch (const CliError&) {
                    stopped = false;
                }
                if (!stopped) {
                    Fail(FSession.LineName(FOptions.Channel) + " " + Where() + ": no answer for " +
                         Seconds(FOptions.OutageLimit) + " during the delivery (" + FLastFailure +
                         "); a last stop was sent and not answered: the dispenser may still be "
                         "delivering. Stop it at the dispenser, then close the sale with "
                         "trivex close (--outage-limit sets how long deliver polls on)");
                }
                // A stop asked for earlier keeps its reason, so an interrupt followed by an outage
                // still ends as Operator.
                if (!FStopAsked) {
                    FStopAsked = true;
                    FEnd = SaleEnd::Outage;
                }
                // Clears the old start time so that a new failure gets the full outage limit
                // again.
                FOutageSince.reset();
                continue;
            }
            Feed();
            const auto now = Clock::now();
            // The tick follows the readings, so a figure that has just arrived counts before the
            // sale judges how much time has passed.
            Perform(FSale->On(sale::Event::Simple(sale::EventKind::Tick), SaleTime(now)));
            // Before and after the delivery itself there is no progress to show, but the polling
            // goes on.
            if (FSale->Status() != sale::State::Delivering) {
                continue;
            }
            const auto last = FSale->LastFigureAt();
            // Until a first figure exists there is nothing to measure from, and the stall limit
            // doesn't apply.
            if (last && SaleTime(now) - *last > FOptions.StallTimeout) {
                AskStop("the volume has not moved for " + Seconds(FOptions.StallTimeout),
                        SaleEnd::Stall);
            }
            // The sale counts in hundredths: 1234 is shown as 12.34. A figure not yet known is
            // shown as 0.
            const auto volume = static_cast<double>(FSale->Volume().value_or(0)) / 100.0;
            const auto money = static_cast<double>(FSale->Money().value_or(0)) / 100.0;
            flow.Add(now, volume);
            const double done = FOptions.Kind == PresetKind::Volume ? volume : money;
            // A preset of 0 passes ReadPreset, hence the guard against dividing by it.
            const double percent = FOptions.Preset > 0.0 ? done / FOptions.Preset * 100.0 : 0.0;
            // Milestones are steps of ten percent: 12.50 l of a 50.00 l preset is 25%, milestone
            // 2, and the next one comes at 30%. The start value of -1 makes the first figure a
            // milestone.
            const int milestone = static_cast<int>(std::floor(percent / 10.0));
            const bool plain = milestone != lastMilestone;
            lastMilestone = milestone;
            const std::string line = Progress(volume, money, percent, flow.LitresPerMinute());
            // A terminal is redrawn on each round; redirected text output gets a line at
            // milestones, as the JSON progress below does.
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
        // Nothing was delivered, so the closing progress line is left out.
        if (FSale->Status() == sale::State::Expired) {
            FOutput.LiveDone();
            FOutput.Text("  no delivery: the authorisation expired");
            return;
        }
        // Computed again because the readings that ended the delivery may have changed the figures
        // after the last redraw.
        const auto volume = static_cast<double>(FSale->Volume().value_or(0)) / 100.0;
        const auto money = static_cast<double>(FSale->Money().value_or(0)) / 100.0;
        const double done = FOptions.Kind == PresetKind::Volume ? volume : money;
        const std::string last =
            Progress(volume, money, FOptions.Preset > 0.0 ? done / FOptions.Preset * 100.0 : 0.0,
                     flow.LitresPerMinute());
        // Plain output skips the final line when it would repeat the last milestone word for word.
        FOutput.Live({last}, last != shown);
        FOutput.LiveDone();
        FOutput.Text("  delivery ended" + std::string(FStopAsked ? " (stopped)" : ""));
    }

    // The percentage is capped at 999.9, which just fills its five places and keeps the columns in
    // line during an overrun.
    [[nodiscard]] std::string Progress(double volume, double money, double percent,
                                       double flow) const {
        return Format("  nozzle %u  %8s l  %9s  %5.1f%% of %s  %6.1f l/min", FResult.Nozzle,
                      Fixed2(volume).c_str(), Fixed2(money).c_str(), std::min(percent, 999.9),
                      PresetText(FOptions.Kind, FOptions.Preset).c_str(), flow);
    }

    // Uses ThroughOutage, so the close is tried again until the outage limit has passed. It must
    // run while the listener is still attached, because Feed hands over what the close call
    // brought in.
    void Close() {
        double volume = 0.0;
        double money = 0.0;
        if (!ThroughOutage("closing the delivery", [&] {
                Call("closing the delivery", [&] {
                    FDriver.CloseDelivery(FOptions.Channel, FOptions.Address, volume, money);
                });
            })) {
            // The error carries the last known volume, since no receipt is printed when the run
            // fails here.
            const auto figure = FSale->Volume();
            Fail(FSession.LineName(FOptions.Channel) + " " + Where() + ": the delivery ended (" +
                 (figure ? Fixed2(static_cast<double>(*figure) / 100.0) + " l"
                         : std::string("volume unknown")) +
                 ") but could not be closed (" + FLastFailure +
                 "); close it with trivex close once the line answers");
        }
        Feed();
        // The driver's figure: this run started the delivery, so its tables hold it.
        FDriverFigure = std::llround(volume * 100.0);
        // The answer to this event can ask for more work, such as the totalizer reading after the
        // close, and Perform finishes it before Run goes on to Settle.
        Perform(FSale->On(sale::Event::Close(FDriverFigure), Now()));
    }

    // The receipt's figures, as the sale settled them.
    void Settle() {
        const sale::Record& record = FSale->Snapshot();
        const auto volume = FSale->Volume();
        const auto money = FSale->Money();
        // Without a volume the figures below become 0.00, so Known has to be tested before they
        // are shown.
        FResult.Known = volume.has_value();
        FResult.Volume = static_cast<double>(volume.value_or(0)) / 100.0;
        FResult.Money = static_cast<double>(money.value_or(0)) / 100.0;
        FResult.State = sale::StateName(record.Status);
        FResult.Source = sale::SourceName(record.Settled.From);
        FResult.Flags = sale::FlagNames(record.Flags);
        FResult.Note = record.Note;
        if (record.Seen.Reported) {
            FResult.ReportedFinal = static_cast<double>(*record.Seen.Reported) / 100.0;
        }
        // Set just when the driver and the sale differ: 1234 against 1250 stores 12.34, while
        // equal figures leave it empty.
        if (FDriverFigure && volume && *FDriverFigure != *volume) {
            FResult.DriverVolume = static_cast<double>(*FDriverFigure) / 100.0;
        }
        // Either source is enough: the sale's own flag or a stop asked for during this run.
        FResult.Stopped = (record.Flags & sale::kFlagStopped) != 0 || FStopAsked;
        FResult.Short = (record.Flags & sale::kFlagShort) != 0;
        // The order of the tests is the priority: an expiry outranks a stop asked for, and that
        // outranks the guess about a short delivery. If none applies, End keeps its initial value.
        if (record.Status == sale::State::Expired) {
            FResult.End = SaleEnd::Expired;
        } else if (FStopAsked) {
            FResult.End = FEnd;
        } else if (FResult.Short) {
            // A short delivery that nobody here stopped is put down to an init if one was sent
            // since the start, for example a count that went from 1 to 2, and to the customer
            // otherwise.
            const auto inits = FSession.Watch().Seen(FOptions.Channel, FOptions.Address).InitsSent;
            FResult.End = inits > FInitsBefore ? SaleEnd::Init : SaleEnd::Customer;
        }
    }

    // The nozzle's counter, hundredths of a litre; empty (with a note) when it cannot be read.
    std::optional<double> ReadTotal(const char* when) {
        // A nozzle without a counter is no failure, so this return gives no note.
        if (FResult.Nozzle < 1 || FResult.Nozzle > kCountedNozzles) {
            return std::nullopt;
        }
        std::string failure;
        // Failures are kept inside this method and the last one is quoted in the note; a missing
        // total doesn't end the sale.
        for (unsigned attempt = 0; attempt < kFailuresInARow; ++attempt) {
            double total = 0.0;
            double moneyTotal = 0.0;
            try {
                Call("totalizer reading", [&] {
                    FDriver.ReadTotals(FOptions.Channel, FOptions.Address, FResult.Nozzle, total,
                                       moneyTotal, 0, 0);
                });
                // The money total that comes with it is not used.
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
    // Held by reference like the hooks and the interrupt flag, so a change to the interrupt flag
    // is seen on the next round.
    const SaleOptions& FOptions;
    const SaleHooks& FHooks;
    const std::atomic<bool>& FInterrupted;
    TDZ47& FDriver;
    SaleResult FResult;
    std::optional<sale::Sale> FSale;
    std::deque<sale::LineEvent> FHeard;  // readings traced during the last driver call
    // The last note shown, for comparison in Perform.
    std::string FNote;
    // Failures in a row while waiting for the nozzle; ThroughOutage works with time instead of
    // this count.
    unsigned FFailures = 0;
    uint64_t FInitsBefore = 0;
    bool FStartShown = false;
    bool FStopAsked = false;
    // Has a meaning only once FStopAsked is true, and Settle reads it under that condition.
    SaleEnd FEnd = SaleEnd::Preset;
    std::optional<sale::Hundredths> FDriverFigure;
    // Empty while the line answers. It lives here and not in ThroughOutage because Follow must be
    // able to restart the limit.
    std::optional<Clock::time_point> FOutageSince;
    std::string FLastFailure;
};

}  // namespace

// Money is shown without a unit: 12.34 gives "12.34 l" for a volume and "12.34" for an amount.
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
        case SaleEnd::Expired:
            return "expired";
    }
    // Reached by a value outside the enumeration, which the switch doesn't cover.
    return "preset";
}

// Answers false when a total is missing, meaning that nothing speaks against the volume.
// PrintReceipt tells that case apart and writes null for it in JSON.
bool VolumeDisagrees(const SaleResult& result) {
    if (!result.TotalBefore || !result.Total) {
        return false;
    }
    // Totals are in hundredths and the volume is in litres: a counter going from 100000 to 101234
    // moved by 1234, which agrees with 12.34 l. Rounding both sides avoids comparing inexact
    // doubles.
    return std::llround(*result.Total - *result.TotalBefore) != std::llround(result.Volume * 100.0);
}

namespace {

std::string FlagsJson(const std::vector<std::string>& flags) {
    std::string json = "[";
    for (const auto& flag : flags) {
        // A length above 1 means something already follows the bracket, so a comma is due. No
        // flags give "[]".
        json += (json.size() > 1 ? "," : "") + JsonQuote(flag);
    }
    return json + "]";
}

// What a person is to check, from the sale's flags that put its figure in doubt.
std::string DoubtText(const SaleResult& result) {
    // The keys have to match the names sale::FlagNames produces. A flag without an entry adds
    // nothing to the text.
    static const std::vector<std::pair<std::string, std::string>> kDoubts{
        {"disagree", "the dispenser's figures and its totalizer disagree"},
        {"counter_back", "the totalizer went back (its counter restarted): it says nothing"},
        {"counter_jump", "the totalizer moved by more than the preset allows: it says nothing"},
        {"no_figure", "no credible figure of the delivery: read it on the dispenser"},
        {"unconfirmed", "no final report and no totalizer confirm the volume"},
        {"outage", "the line or the dispenser was lost during the sale"},
        {"overran_preset", "the delivery ran past its preset"}};
    std::string text;
    // Going through the table and not through the flags fixes the order of the sentences, whatever
    // order the flags come in.
    for (const auto& [flag, words] : kDoubts) {
        if (std::find(result.Flags.begin(), result.Flags.end(), flag) != result.Flags.end()) {
            text += (text.empty() ? "" : "; ") + words;
        }
    }
    return text;
}

// An empty text means there is nothing to remark on, and PrintReceipt then leaves the line out.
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
        case SaleEnd::Expired:
            return "NO DELIVERY: the authorisation expired with nothing delivered; nothing is "
                   "billed";
    }
    return "";
}

}  // namespace

// Builds both forms from the same result, and Output::Result picks the one to write. Figures that
// are unknown appear as "unknown" in the text and as null in the JSON.
void PrintReceipt(Output& output, const SaleOptions& options, const SaleResult& result) {
    auto row = [](const char* label, const std::string& value, const char* unit) {
        // The space before the unit is dropped along with an empty unit, so a row has no trailing
        // blank.
        return Format("  %-12s %12s%s%s", label, value.c_str(), *unit != 0 ? " " : "", unit);
    };
    // Counters arrive in hundredths: 101234 is printed as 1012.34.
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
    text += row("volume", result.Known ? Fixed2(result.Volume) : "unknown", "l") + "\n";
    text += row("price", Fixed2(options.Price), "per litre") + "\n";
    text += row("amount", result.Known ? Fixed2(result.Money) : "unknown", "") + "\n";
    // The same range as in ReadTotal. Other nozzles get no totalizer rows at all, while a counter
    // that failed to answer is listed as unknown.
    const bool counted = result.Nozzle >= 1 && result.Nozzle <= kCountedNozzles;
    if (counted) {
        text += row("totalizer", counter(result.Total), result.Total ? "l" : "") + "\n";
        text += row("  before", counter(result.TotalBefore), result.TotalBefore ? "l" : "") + "\n";
    }
    if (const std::string end = EndText(result); !end.empty()) {
        text += "  " + end + "\n";
    }
    if (const std::string doubt = DoubtText(result); !doubt.empty()) {
        text += "  CHECK: " + doubt + "\n";
    }
    // Both totals are present inside this block, since VolumeDisagrees is false without them.
    if (VolumeDisagrees(result)) {
        text += "  CHECK: the totalizer moved by " +
                Fixed2((*result.Total - *result.TotalBefore) / 100.0) +
                " l, not by the volume above (the dispenser's final report may have been lost)\n";
    }
    if (result.DriverVolume) {
        text += "  volume from the dispenser's final report (the driver had " +
                Fixed2(*result.DriverVolume) + " l)\n";
    }
    // No newline at the end, because Result adds one.
    text += "  -----------------------------------";
    JsonObject json;
    // Here "short" is wider than the sale's flag: it is true for any end but Preset, so an expired
    // sale counts as short too.
    json.Add("type", "receipt")
        .Add("line", options.Channel)
        .Add("address", options.Address)
        .Add("nozzle", result.Nozzle)
        .Add("preset", options.Kind == PresetKind::Volume ? "volume" : "money")
        .AddFixed2("preset_value", options.Preset)
        .AddFixed2("price", options.Price)
        .Add("stopped", result.Stopped)
        .Add("short", result.Short || result.End != SaleEnd::Preset)
        .Add("ended", SaleEndName(result.End))
        .Add("state", result.State)
        .Add("source", result.Source)
        .AddRaw("flags", FlagsJson(result.Flags));
    if (result.Known) {
        json.AddFixed2("volume", result.Volume).AddFixed2("money", result.Money);
    } else {
        json.AddNull("volume").AddNull("money");
    }
    if (result.ReportedFinal) {
        json.AddFixed2("reported_final_volume", *result.ReportedFinal);
    } else {
        json.AddNull("reported_final_volume");
    }
    // Unlike the keys that turn to null, this one is missing altogether when the driver and the
    // sale agree.
    if (result.DriverVolume) {
        json.AddFixed2("driver_volume", *result.DriverVolume);
    }
    // These two keys keep the raw count in hundredths, for example 101234; totalizer_litres gives
    // the closing one in litres, 1012.34.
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
    // Null here means that no comparison was possible, which the bare result of VolumeDisagrees
    // can't express.
    if (result.Total && result.TotalBefore) {
        json.Add("volume_agrees", !VolumeDisagrees(result));
    } else {
        json.AddNull("volume_agrees");
    }
    output.Result(text, json);
}

void ReadPreset(const std::optional<std::string>& litres, const std::optional<std::string>& amount,
                const std::string& price, SaleOptions& sale) {
    // Equal means both given or neither, and one test refuses the two cases.
    if (litres.has_value() == amount.has_value()) {
        UsageError("deliver needs one preset: give --litres L or --amount M");
    }
    sale.Kind = litres ? PresetKind::Volume : PresetKind::Money;
    // Volume and money have separate upper limits, so the kind of preset also decides the range
    // named in an error message.
    sale.Preset = litres ? ParseHundredths(*litres, "--litres", protocol::kMaxVolumeHundredths)
                         : ParseHundredths(*amount, "--amount", protocol::kMaxMoneyHundredths);
    sale.Price = ParseHundredths(price, "--price", protocol::kMaxPriceHundredths);
}

}  // namespace trivex::cli
