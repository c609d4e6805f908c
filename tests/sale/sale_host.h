// A host around one Sale for the tests: performs the actions the sale asks for, as a line
// worker would, with the dispenser's side scripted, and keeps what it did.
#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "sale/sale.h"

namespace trivex::sale::testing {

// With the defaults the presets are acknowledged, both counter readings come back empty and each
// check of a preset finds the nozzle lifted.
struct HostScript {
    bool AckPresets = true;              // the dispenser repeats every preset frame
    std::optional<int64_t> TotalBefore;  // what the counter reads before / after
    std::optional<int64_t> TotalAfter;
    // What the dispenser answers the status polls that check a preset, in turn (then Lifted:
    // the nozzle up and waiting).
    std::vector<Reading> AfterPreset = {};
};

// Holds the sale by reference, so the sale must outlive the host.
class ScriptedHost {
public:
    ScriptedHost(Sale& sale, HostScript script) : FSale(sale), FScript(std::move(script)) {}

    // Actions returned by an event join the end of the queue, behind those already waiting. Those
    // caused through Line or Ack run in a nested call instead, and finish before the outer queue
    // goes on.
    void Perform(Actions actions) {
        std::deque<ActionKind> queue(actions.begin(), actions.end());
        while (!queue.empty()) {
            const ActionKind action = queue.front();
            queue.pop_front();
            // Noted before it is carried out, so an action stands ahead of the ones it causes.
            Performed.push_back(action);
            Actions next;
            switch (action) {
                case ActionKind::ReadTotalBefore:
                    next = FSale.On(Event::Total(FScript.TotalBefore), Now);
                    break;
                case ActionKind::ReadTotalAfter:
                    next = FSale.On(Event::Total(FScript.TotalAfter), Now);
                    break;
                case ActionKind::SendPreset:
                    // The acknowledgements reach the sale before the SentCommand event. A money
                    // preset is two frames and gets two, a volume preset one. Without AckPresets
                    // the sale hears just that the command was sent.
                    if (FScript.AckPresets) {
                        const bool money = FSale.TermsOf().Kind == PresetKind::Money;
                        Ack(money ? Request::MoneyPreset : Request::VolumePreset);
                        if (money) {
                            Ack(Request::MoneyWhole);
                        }
                    }
                    next = FSale.On(Event::SentCommand(action, false), Now);
                    break;
                case ActionKind::CheckPreset: {
                    // With AfterPreset holding just NozzleId, the first check gets NozzleId and
                    // later ones get Lifted.
                    const Reading answer = FChecks < FScript.AfterPreset.size()
                                               ? FScript.AfterPreset[FChecks]
                                               : Reading::Lifted;
                    // Must come before Line, which may perform another CheckPreset inside its
                    // call; that one would otherwise get the same answer again.
                    ++FChecks;
                    Line(answer, 0, answer == Reading::NozzleId ? FSale.TermsOf().Nozzle : 0);
                    break;
                }
                case ActionKind::SendStart:
                case ActionKind::SendStop:
                    next = FSale.On(Event::SentCommand(action, true), Now);
                    break;
                // Nothing to do and no event to return; a test sees it in Performed.
                case ActionKind::Record:
                    break;
            }
            queue.insert(queue.end(), next.begin(), next.end());
        }
    }

    // Plays one answer to a poll and performs what the sale asks in return. Address 0 stands for
    // the sale's own dispenser; another value plays a frame from a different one.
    void Line(Reading kind, int64_t volume = 0, unsigned nozzle = 0, unsigned address = 0) {
        LineEvent event;
        event.Kind = kind;
        event.Address = address != 0 ? address : FSale.TermsOf().Address;
        event.Answers = Request::Poll;
        event.Volume = volume;
        event.Nozzle = nozzle;
        event.At = Now;
        Perform(FSale.On(Event::Of(event), Now));
    }

    [[nodiscard]] std::size_t Count(ActionKind action) const {
        std::size_t count = 0;
        for (const auto each : Performed) {
            count += each == action ? 1U : 0U;
        }
        return count;
    }

    // The host never moves the clock; a test that needs time to pass changes Now between calls.
    Time Now{1'000'000};
    std::vector<ActionKind> Performed;

private:
    // Differs from Line in naming the command that was repeated, which is how the sale can tell
    // the two money frames apart.
    void Ack(Request request) {
        LineEvent event;
        event.Kind = Reading::Acknowledged;
        event.Address = FSale.TermsOf().Address;
        event.Answers = request;
        event.At = Now;
        Perform(FSale.On(Event::Of(event), Now));
    }

    Sale& FSale;
    // Runs over the host's whole life and is not reset by a new preset, so a second preset
    // continues in the script where the first stopped.
    std::size_t FChecks = 0;
    HostScript FScript;
};

}  // namespace trivex::sale::testing
