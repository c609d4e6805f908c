// The sale on its dispenser: the commands that authorise, stop and close it, and the host
// side of its rules (sale/sale.h): the worker performs the actions a sale asks for, feeds back
// what came of them, and journals every change in one place (RecordSale).
#include <algorithm>
#include <cmath>

#include "trivexd/line_worker_detail.h"
#include "trivexd/log.h"

namespace trivex::station {

void LineWorker::DoAuthorise(Slot& slot, const AuthoriseRequest& request, int64_t price,
                             std::promise<Authorised>& done) {
    const double unit = FContext.Settings.TotalizerUnit;
    if (auto existing = FContext.Records.SaleByKey(request.IdempotencyKey)) {
        done.set_value(Authorised{SaleJson(*existing, unit), false});
        return;
    }
    if (slot.State == DispenserState::Offline) {
        throw Offline(Where(slot), slot.Since, slot.OfflineReason);
    }
    if (slot.Sale) {
        throw Problem(ErrorKind::WrongState, "Dispenser busy",
                      Where(slot) + " has sale " + std::to_string(slot.Sale->Id) + ", " +
                          StatusName(slot.Sale->Status) + "; close it first");
    }
    // Calling: the sale starts now. Idle (prepay): it is held until the customer lifts its
    // nozzle, and starts then.
    const bool calling = slot.State == DispenserState::Calling;
    if (!calling && slot.State != DispenserState::Idle) {
        throw Problem(ErrorKind::WrongState, "Dispenser not ready",
                      Where(slot) + " is " + StateName(slot.State) +
                          "; a sale is authorised on an idle dispenser or one whose customer "
                          "has lifted nozzle " +
                          std::to_string(request.Nozzle));
    }
    if (calling && slot.Identified == 0) {
        throw Problem(ErrorKind::WrongState, "Nozzle not identified",
                      Where(slot) +
                          " has a nozzle lifted that it has not named; ask the customer to hang it "
                          "up and lift it again");
    }
    if (calling && slot.Identified != static_cast<unsigned>(request.Nozzle)) {
        throw Problem(ErrorKind::WrongState, "Other nozzle lifted",
                      Where(slot) + " has nozzle " + std::to_string(slot.Identified) +
                          " lifted, not nozzle " + std::to_string(request.Nozzle));
    }
    const auto channel = static_cast<uint32_t>(FLine.Channel);
    const auto address = static_cast<uint32_t>(slot.Address);
    const int nozzle = request.Nozzle;
    const int grade = nozzle;
    // The dispenser bills at its own price of the grade: make sure it holds the sale's.
    if (slot.KnownPrice[static_cast<std::size_t>(grade)] != price) {
        FAnswers.clear();
        try {
            FContext.Driver.SetPrice(channel, address, static_cast<uint32_t>(grade), 0, 0,
                                     static_cast<double>(price) / 100.0);
        } catch (const trivex::Exception& e) {
            Absorb();
            {
                const std::lock_guard lock(FViewMutex);
                slot.KnownPrice[static_cast<std::size_t>(grade)].reset();
            }
            throw Problem(ErrorKind::Unavailable, "Price not set",
                          Where(slot) + " did not take the price (" + Text(e) +
                              "); nothing was authorised; try again");
        }
        Absorb();
        const std::lock_guard lock(FViewMutex);
        slot.KnownPrice[static_cast<std::size_t>(grade)] = price;
    }
    SaleRecord sale;
    sale.Line = FLine.Channel;
    sale.Address = slot.Address;
    sale.Nozzle = nozzle;
    sale.Grade = grade;
    sale.Product = slot.Setup->Products[static_cast<std::size_t>(nozzle - 1)];
    sale.Price = price;
    sale.MoneyPreset = request.Money.has_value();
    sale.PresetValue = ToHundredths(request.Money ? *request.Money : *request.Volume);
    sale.Status = SaleStatus::Authorised;
    sale.IdempotencyKey = request.IdempotencyKey;
    sale.Fingerprint = request.Fingerprint;
    RunUrgent();
    const sale::Time now = SaleNow();
    sale.AuthorisedAt = TimeText(WallClock::time_point(now));
    slot.Draft = sale;
    slot.DriverFresh = false;
    slot.ToDo.clear();
    slot.LastJournaled.reset();
    slot.Machine.emplace(TermsOf(sale), PolicyOf(FContext.Settings));
    try {
        // Its first change inserts it, committed before anything goes to the dispenser.
        Take(slot, slot.Machine->Begin(calling, now));
    } catch (...) {
        if (!slot.Sale) {
            slot.Machine.reset();
            slot.ToDo.clear();
        }
        throw;
    }
    // Calling: the counter, the preset, its check and the start go out now; a stop queued
    // meanwhile goes between two of them, and no start follows it.
    Perform(slot);
    const SaleRecord& made = *slot.LastJournaled;
    if (made.Status == SaleStatus::Expired && (made.Flags & kFlagStopped) == 0) {
        // The dispenser never held the preset: the sale ended at once, billing nothing, so
        // that nothing stays authorised that would start unseen at the next lift.
        throw Problem(ErrorKind::Unavailable, "Preset not held",
                      "sale " + std::to_string(made.Id) + " on " + Where(slot) +
                          " ended expired, billing nothing: " + slot.LastNote +
                          "; check the dispenser and the line, then authorise again");
    }
    done.set_value(Authorised{SaleJson(made, unit), true});
}

void LineWorker::Feed(Slot& slot, const sale::Event& event) {
    if (slot.Machine) {
        Take(slot, slot.Machine->On(event, SaleNow()));
    }
}

void LineWorker::Take(Slot& slot, const sale::Actions& actions) {
    bool changed = false;
    for (const sale::ActionKind action : actions) {
        if (action == sale::ActionKind::Record) {
            changed = true;
        } else {
            slot.ToDo.push_back(action);
        }
    }
    if (changed) {
        RecordSale(slot);
    }
}

void LineWorker::RecordSale(Slot& slot) {
    const sale::Sale& machine = *slot.Machine;
    const SaleRecord made = Journaled(slot.Sale.value_or(slot.Draft), machine, NowText());
    const bool over = sale::IsOver(machine.Status());
    // A new sale, and a sale's end while a client waits for it, are acknowledged only once
    // committed; the rest may wait in memory while the journal cannot take it.
    const bool mayHold = made.Id != 0 && !(over && FAnswering);
    ChangeSale(
        slot, [&](SaleRecord& changed) { changed = made; },
        [&](JournalWriter& w, const SaleRecord& changed) {
            slot.LastJournaled = changed;
            if (changed.Status == SaleStatus::Closed && FContext.Settings.Central) {
                w.QueueOutbox(changed.Id,
                              SaleJson(changed, FContext.Settings.TotalizerUnit).dump());
            }
        },
        mayHold);
    const std::string& note = machine.Snapshot().Note;
    if (!note.empty() && note != slot.LastNote) {
        log::Info("sale " + std::to_string(slot.LastJournaled->Id) + " on " + Where(slot) + ": " +
                  note);
    }
    slot.LastNote = note;
    if (over) {
        slot.Machine.reset();
        slot.DriverFresh = false;
    }
}

void LineWorker::Perform(Slot& slot) {
    while (!slot.ToDo.empty()) {
        RunUrgent();
        if (slot.ToDo.empty()) {
            return;
        }
        const sale::ActionKind action = slot.ToDo.front();
        slot.ToDo.pop_front();
        // A stop always goes (the sale may have ended as it asked for it); another command
        // only while the sale still waits for it.
        if (action == sale::ActionKind::SendStop ||
            (slot.Machine && slot.Machine->Pending() == action)) {
            PerformOne(slot, action);
        }
    }
}

void LineWorker::PerformDue() {
    for (auto& slot : FSlots) {
        Perform(*slot);
    }
}

void LineWorker::PerformOne(Slot& slot, sale::ActionKind action) {
    const auto channel = static_cast<uint32_t>(FLine.Channel);
    const auto address = static_cast<uint32_t>(slot.Address);
    const sale::Terms terms = TermsOf(slot.Sale.value_or(slot.Draft));
    const auto nozzle = static_cast<uint32_t>(terms.Nozzle);
    auto warn = [&](const std::string& what, const trivex::Exception& e) {
        log::Warning("sale " + std::to_string(slot.Sale ? slot.Sale->Id : 0) + " on " +
                     Where(slot) + ": " + what + " failed (" + Text(e) + ")");
    };
    switch (action) {
        case sale::ActionKind::ReadTotalBefore:
        case sale::ActionKind::ReadTotalAfter: {
            const auto counts = ReadTotalizer(slot, static_cast<int>(nozzle));
            Feed(slot, sale::Event::Total(counts));
            return;
        }
        case sale::ActionKind::SendPreset: {
            FAnswers.clear();
            Watch(address);
            const bool money = terms.Kind == sale::PresetKind::Money;
            const double value = static_cast<double>(terms.Preset) / 100.0;
            bool failed = false;
            try {
                if (money) {
                    FContext.Driver.PresetMoney(channel, address, nozzle, 0, value);
                } else {
                    FContext.Driver.PresetVolume(channel, address, nozzle, 0, value);
                }
            } catch (const trivex::Exception& e) {
                warn("the preset", e);
                failed = true;
            }
            // Held only when the dispenser repeated each frame back and was not initialised
            // since (the watch goes on through the preset's check).
            const bool acked =
                !failed && !FWatch.Initialised && FWatch.Echoed(RequestKind::Preset, money ? 2 : 1);
            Absorb();
            Feed(slot, failed ? sale::Event::FailedCommand(action)
                              : sale::Event::SentCommand(action, acked));
            return;
        }
        case sale::ActionKind::CheckPreset: {
            FAnswers.clear();
            FWatch.PollTries = 0;
            bool answered = true;
            try {
                FContext.Driver.PollStatus(channel, address);
            } catch (const trivex::Exception&) {
                answered = false;
            }
            const bool own = std::any_of(FAnswers.begin(), FAnswers.end(), [&](const auto& each) {
                return each.first == address && each.second.Kind != sale::Reading::OtherCode;
            });
            const bool initialised = FWatch.Initialised;
            // A reset names the nozzle once: a poll that needed a retry may have lost it.
            const bool retried = FWatch.PollTries > 1;
            FWatch = {};
            if (initialised) {
                Feed(slot, sale::Event::Simple(sale::EventKind::InitSent));
            } else if (!answered || !own || retried) {
                Feed(slot, sale::Event::Simple(sale::EventKind::NoAnswer));
            }
            Absorb();  // the answer, the check's unless one of the above ended it
            return;
        }
        case sale::ActionKind::SendStart: {
            FAnswers.clear();
            Watch(address);
            bool failed = false;
            try {
                FContext.Driver.StartDispenser(channel, address, static_cast<int>(nozzle), 0);
                slot.DriverFresh = true;
            } catch (const trivex::Exception& e) {
                warn("the start", e);
                failed = true;
            }
            const bool acked = !failed && FWatch.Echoed(RequestKind::Start, 1);
            FWatch = {};
            Feed(slot, failed ? sale::Event::FailedCommand(action)
                              : sale::Event::SentCommand(action, acked));
            Absorb();
            return;
        }
        case sale::ActionKind::SendStop: {
            FAnswers.clear();
            try {
                FContext.Driver.StopDispenser(channel, address, 0);
                slot.StopFailure.clear();
                ++slot.StopsSent;
                Feed(slot, sale::Event::SentCommand(action, true));
            } catch (const trivex::Exception& e) {
                warn("the stop", e);
                slot.StopFailure = Text(e);
                Feed(slot, sale::Event::FailedCommand(action));
            }
            Absorb();
            return;
        }
        case sale::ActionKind::Record:
            RecordSale(slot);
            return;
    }
}

void LineWorker::TendSales() {
    for (auto& each : FSlots) {
        Slot& slot = *each;
        if (!slot.Machine) {
            continue;
        }
        if (slot.RestoreDue) {
            slot.RestoreDue = false;
            RecordSale(slot);  // restored after the restart (flagged so)
        }
        if (slot.State == DispenserState::Offline) {
            continue;  // asked again when it answers
        }
        Feed(slot, sale::Event::Simple(sale::EventKind::Tick));
        if (!slot.ToDo.empty()) {
            Perform(slot);
            return;  // one exchange-heavy step between two polls
        }
    }
}

bool LineWorker::CommandWatch::Echoed(RequestKind kind, std::size_t count) const {
    std::size_t seen = 0;
    for (const auto& sent : Sent) {
        if (sent.Kind == kind) {
            if (!sent.Echoed) {
                return false;
            }
            ++seen;
        }
    }
    return seen == count;
}

void LineWorker::Watch(unsigned address) {
    FWatch = {};
    FWatch.Address = address;
}

bool LineWorker::WouldStop(const Slot& slot) {
    const bool saleRuns = slot.Sale && (slot.Sale->Status == SaleStatus::Authorised ||
                                        slot.Sale->Status == SaleStatus::Delivering);
    return slot.State != DispenserState::Offline &&
           (saleRuns || slot.State == DispenserState::Authorised ||
            slot.State == DispenserState::Delivering);
}

void LineWorker::DoStop(Slot& slot, std::promise<nlohmann::json>& done) {
    if (slot.State == DispenserState::Offline) {
        throw Offline(Where(slot), slot.Since, slot.OfflineReason);
    }
    if (!WouldStop(slot)) {
        throw Problem(ErrorKind::WrongState, "Nothing to stop",
                      Where(slot) + " is " + StateName(slot.State) +
                          "; only an authorised or "
                          "delivering dispenser stops");
    }
    const unsigned sent = slot.StopsSent;
    slot.StopFailure.clear();
    // The sale decides what the stop means to it (one never started ends at once) and asks
    // for the frame, which goes first of what it does.
    Feed(slot, sale::Event::Simple(sale::EventKind::StopAsked));
    Perform(slot);
    if (slot.StopsSent == sent && slot.StopFailure.empty()) {
        // No sale, or one that needed no stop: the frame goes all the same (a stop sent ahead
        // of a poll waits for this transfer).
        FAnswers.clear();
        try {
            FContext.Driver.StopDispenser(static_cast<uint32_t>(FLine.Channel),
                                          static_cast<uint32_t>(slot.Address), 0);
        } catch (const trivex::Exception& e) {
            slot.StopFailure = Text(e);
        }
        Absorb();
    }
    if (!slot.StopFailure.empty()) {
        throw Problem(ErrorKind::Unavailable, "Stop not confirmed",
                      Where(slot) + " did not confirm the stop (" + slot.StopFailure +
                          "); try again at once, or use the dispenser's own stop button");
    }
    const std::lock_guard lock(FViewMutex);
    done.set_value(slot.View());
}

void LineWorker::DoClose(Slot& slot, std::promise<nlohmann::json>& done) {
    const double unit = FContext.Settings.TotalizerUnit;
    if (!slot.Sale || !slot.Machine) {
        throw Problem(ErrorKind::WrongState, "No sale to close", Where(slot) + " has no open sale");
    }
    if (slot.Sale->Status != SaleStatus::Finished) {
        throw Problem(ErrorKind::WrongState, "Sale not finished",
                      "sale " + std::to_string(slot.Sale->Id) + " on " + Where(slot) + " is " +
                          StatusName(slot.Sale->Status) +
                          "; it closes once the dispenser has finished (stop it to end it now)");
    }
    if (slot.State == DispenserState::Offline) {
        throw Offline(Where(slot), slot.Since, slot.OfflineReason);
    }
    const auto channel = static_cast<uint32_t>(FLine.Channel);
    const auto address = static_cast<uint32_t>(slot.Address);
    double volume = 0.0;
    double money = 0.0;
    FAnswers.clear();
    if (slot.State == DispenserState::Finished) {
        // The confirmation ends the delivery on the dispenser; one it did not hear (the port
        // took another's answer for its own) leaves it finished, refusing the next start.
        for (int tries = 1;; ++tries) {
            Watch(address);
            try {
                FContext.Driver.CloseDelivery(channel, address, volume, money);
            } catch (const trivex::Exception& e) {
                FWatch = {};
                Absorb();
                throw Problem(ErrorKind::Unavailable, "Close not confirmed",
                              Where(slot) + " did not confirm the delivery (" + Text(e) +
                                  "); the sale stays finished; try the close again");
            }
            const bool echoed = FWatch.Echoed(RequestKind::Confirm, 1);
            FWatch = {};
            if (echoed) {
                break;
            }
            if (tries == kCloseTries) {
                Absorb();
                throw Problem(ErrorKind::Unavailable, "Close not confirmed",
                              Where(slot) +
                                  " did not repeat the confirmation of the delivery; the sale "
                                  "stays finished; try the close again");
            }
        }
    } else {
        volume = FContext.Driver.GetDelivery(channel, address, money);
    }
    Absorb();
    RunUrgent();
    if (!slot.Machine) {
        throw Problem(ErrorKind::WrongState, "No sale to close", Where(slot) + " has no open sale");
    }
    // The driver's figure counts only for a delivery this process started.
    const std::optional<int64_t> closeFigure =
        slot.DriverFresh ? std::optional<int64_t>(ToHundredths(volume)) : std::nullopt;
    // The sale reads the counter and settles; its end is journaled (with the outbox) before
    // the answer. Not journaled, it stays finished, to be closed again.
    const sale::Sale before = *slot.Machine;
    FAnswering = true;
    try {
        Feed(slot, sale::Event::Close(closeFigure));
        Perform(slot);
    } catch (...) {
        FAnswering = false;
        if (slot.Sale) {
            slot.Machine = before;
            slot.ToDo.clear();
        }
        throw;
    }
    FAnswering = false;
    if (slot.Sale) {
        throw Problem(ErrorKind::Unavailable, "Close not completed",
                      "sale " + std::to_string(slot.Sale->Id) + " on " + Where(slot) +
                          " stays finished (" + slot.LastNote + "); try the close again");
    }
    done.set_value(SaleJson(*slot.LastJournaled, unit));
}

}  // namespace trivex::station
