// The sale on its dispenser: the commands that authorise, start, stop and close it, its
// start and expiry while it waits, and the watch over its preset.
#include <algorithm>
#include <cmath>
#include <iostream>

#include "trivexd/line_worker_detail.h"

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
    RunUrgent();
    sale.TotalizerBefore = ReadTotalizer(slot, nozzle);
    RunUrgent();
    sale.AuthorisedAt = NowText();
    sale.IdempotencyKey = request.IdempotencyKey;
    sale.Fingerprint = request.Fingerprint;
    ChangeSale(
        slot, [&](SaleRecord& made) { made = sale; }, {}, false);
    slot.Hold.Reset();
    slot.DriverFresh = false;
    slot.StartTried = false;
    slot.Recovered = false;
    slot.ExpiryStopped = false;
    slot.ExpiresAt = SteadyClock::now() + FContext.Settings.AuthorisationTimeout;
    RunUrgent();
    if (calling && (slot.Sale->Flags & kFlagStopped) == 0) {
        (void)StartSale(slot, true);
    }
    // Stopped before it started: nothing went out, and the sale ends at what the dispenser
    // holds (nothing), from the totalizer.
    done.set_value(Authorised{SaleJson(*slot.Sale, unit), true});
}

std::string LineWorker::StartSale(Slot& slot, bool throws) {
    slot.StartTried = true;
    // Armed by a confirmation whose start never came: it answers "authorised", not "lifted".
    const bool armed = slot.State == DispenserState::Authorised;
    const SaleRecord sale = *slot.Sale;
    const auto channel = static_cast<uint32_t>(FLine.Channel);
    const auto address = static_cast<uint32_t>(slot.Address);
    const int nozzle = sale.Nozzle;
    auto refuse = [&](const std::string& title, const std::string& why) {
        std::cerr << "trivexd: sale " << sale.Id << " on " << Where(slot) << ": " << why << "\n";
        if (throws) {
            throw Problem(ErrorKind::Unavailable, title, why);
        }
        return why;
    };
    slot.OverrunStop.reset();
    // The start goes out only to a dispenser that holds the preset: one that missed it, or
    // lost it to a reset, would deliver without a limit. The preset goes again until the
    // dispenser holds it, and the start until the dispenser shows it took it, a few times
    // at most (neither does harm twice: a held preset is replaced by itself, a start to a
    // delivering dispenser changes nothing).
    struct Sequence {
        LineWorker& Worker;
        Slot& Of;
        Sequence(LineWorker& worker, Slot& of) : Worker(worker), Of(of) {}
        Sequence(const Sequence&) = delete;
        Sequence& operator=(const Sequence&) = delete;
        Sequence(Sequence&&) = delete;
        Sequence& operator=(Sequence&&) = delete;
        ~Sequence() {
            Worker.FWatch = {};
            Of.Starting = false;
        }
    } sequence{*this, slot};
    slot.Starting = true;
    auto stopped = [&] {
        RunUrgent();
        return slot.Sale && (slot.Sale->Flags & kFlagStopped) != 0;
    };
    const double value = static_cast<double>(sale.PresetValue) / 100.0;
    std::string notHeld;
    int tries = 0;
    do {
        ++tries;
        notHeld.clear();
        FAnswers.clear();
        Watch(address);
        try {
            if (sale.MoneyPreset) {
                FContext.Driver.PresetMoney(channel, address, static_cast<uint32_t>(nozzle), 0,
                                            value);
            } else {
                FContext.Driver.PresetVolume(channel, address, static_cast<uint32_t>(nozzle), 0,
                                             value);
            }
        } catch (const trivex::Exception& e) {
            notHeld = "the preset went unconfirmed: " + Text(e);
        }
        Absorb();
        if (stopped()) {
            return {};
        }
        if (notHeld.empty()) {
            notHeld = PresetNotHeld(slot, sale.MoneyPreset ? 2 : 1, armed);
            if (stopped()) {
                return {};
            }
        }
        if (!notHeld.empty()) {
            std::cerr << "trivexd: sale " << sale.Id << ": " << Where(slot)
                      << " does not hold the preset (" << notHeld << ")"
                      << (tries < kPresetTries ? "; sending it again" : "") << "\n";
        }
    } while (!notHeld.empty() && tries < kPresetTries);
    if (!notHeld.empty()) {
        return refuse("Preset not held",
                      "sale " + std::to_string(sale.Id) + " is journaled but " + Where(slot) +
                          " did not hold its preset after " + std::to_string(tries) + " sends (" +
                          notHeld +
                          "), so it was not started; it starts when the customer hangs the "
                          "nozzle up and lifts it again, or expires billing nothing; check the "
                          "dispenser and the line");
    }
    for (int starts = 1;; ++starts) {
        FAnswers.clear();
        Watch(address);
        std::string failure;
        try {
            FContext.Driver.StartDispenser(channel, address, nozzle, 0);
            slot.DriverFresh = true;
        } catch (const trivex::Exception& e) {
            failure = Text(e);
        }
        Absorb();
        // Only a dispenser seen waiting gets the start again: the start confirms the nozzle
        // first, which would end a delivery the first start began, and begin one without
        // the preset.
        bool again = false;
        const std::string notTaken = StartNotTaken(slot, failure, again);
        if (notTaken.empty()) {
            break;
        }
        again = again && starts < kPresetTries;
        std::cerr << "trivexd: sale " << sale.Id << ": " << Where(slot)
                  << " did not take the start (" << notTaken << ")"
                  << (again ? "; sending it again" : "") << "\n";
        if (!again) {
            return refuse("Start not confirmed",
                          "sale " + std::to_string(sale.Id) + " is journaled but " + Where(slot) +
                              " did not confirm the start after " + std::to_string(starts) +
                              " sends (" + notTaken +
                              "); the service follows the dispenser, starts the sale again "
                              "while the dispenser holds it, and settles it; see sale " +
                              std::to_string(sale.Id));
        }
        if (stopped()) {
            return {};
        }
    }
    return {};
}

void LineWorker::TendAuthorisations() {
    const auto now = SteadyClock::now();
    for (auto& each : FSlots) {
        Slot& slot = *each;
        if (!slot.Sale || slot.Sale->Status != SaleStatus::Authorised ||
            !slot.Sale->DeliveringAt.empty() || slot.State == DispenserState::Offline) {
            continue;
        }
        if (now >= slot.ExpiresAt) {
            if (Expire(slot)) {
                return;  // one exchange-heavy step between two polls
            }
            continue;
        }
        if ((slot.Sale->Flags & kFlagStopped) != 0) {
            continue;
        }
        // Ready for its start: the customer holds the sale's nozzle (a recovered sale: a
        // nozzle not named since the restart, which is the one lifted before it), or the
        // dispenser holds the authorisation, armed by a confirmation whose start never came.
        const bool lifted = slot.State == DispenserState::Calling &&
                            (slot.Identified == static_cast<unsigned>(slot.Sale->Nozzle) ||
                             (slot.Identified == 0 && slot.Recovered));
        const bool armed = slot.State == DispenserState::Authorised && slot.Recovered;
        if (slot.StartTried || (!lifted && !armed)) {
            continue;
        }
        slot.Recovered = false;
        (void)StartSale(slot, false);
        return;
    }
}

bool LineWorker::Expire(Slot& slot) {
    if (!slot.ExpiryStopped) {
        // The dispenser is left without the authorisation: a start it still holds is cancelled.
        if (slot.State == DispenserState::Authorised) {
            FAnswers.clear();
            try {
                FContext.Driver.StopDispenser(static_cast<uint32_t>(FLine.Channel),
                                              static_cast<uint32_t>(slot.Address), 0);
            } catch (const trivex::Exception& e) {
                std::cerr << "trivexd: the stop of expired sale " << slot.Sale->Id << " on "
                          << Where(slot) << " failed (" << Text(e) << "); it is sent again\n";
                Absorb();
                return true;
            }
            slot.AnsweredSinceStop = false;
            slot.ExpiryStopped = true;
            Absorb();
            return true;
        }
        slot.ExpiryStopped = true;
        slot.AnsweredSinceStop = true;  // nothing was sent: what it last answered stands
    }
    if (!slot.AnsweredSinceStop) {
        return false;  // its next poll answer first
    }
    slot.ExpiryStopped = false;
    SaleRecord sale = *slot.Sale;
    sale.TotalizerAfter = ReadTotalizer(slot, sale.Nozzle);
    const SaleRecord settled = Settle(sale, std::nullopt, false, Rules());
    if (settled.Source != sale::SourceName(sale::Source::Nothing)) {
        // Fuel went through unseen: the sale is settled as any finished one.
        ChangeSale(slot, [&](SaleRecord& finished) {
            finished.TotalizerAfter = sale.TotalizerAfter;
            finished.Status = SaleStatus::Finished;
            finished.FinishedAt = NowText();
        });
        return true;
    }
    std::cerr << "trivexd: sale " << sale.Id << " on " << Where(slot)
              << " expired: no delivery followed its authorisation within "
              << FContext.Settings.AuthorisationTimeout.count() << " s\n";
    ChangeSale(slot, [&](SaleRecord& expired) {
        expired.TotalizerAfter = sale.TotalizerAfter;
        expired.Status = SaleStatus::Expired;
        expired.Volume = 0;
        expired.Money = 0;
        expired.Source = sale::SourceName(sale::Source::Nothing);
        expired.ClosedAt = NowText();
    });
    slot.DriverFresh = false;
    return true;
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

std::optional<sale::Reading> LineWorker::PollKind(Slot& slot, std::string& why) {
    FAnswers.clear();
    FWatch.PollTries = 0;
    try {
        FContext.Driver.PollStatus(static_cast<uint32_t>(FLine.Channel),
                                   static_cast<uint32_t>(slot.Address));
    } catch (const trivex::Exception& e) {
        Absorb();
        why = "it did not answer the status request: " + Text(e);
        return std::nullopt;
    }
    std::optional<sale::Reading> kind;
    for (const auto& [from, answer] : FAnswers) {
        if (static_cast<int>(from) == slot.Address) {
            kind = answer.Kind;
        }
    }
    Absorb();
    if (!kind) {
        why = "its answer to the status request was unreadable";
    }
    return kind;
}

std::string LineWorker::PresetNotHeld(Slot& slot, std::size_t frames, bool armed) {
    if (FWatch.Initialised) {
        return "it was initialised after the preset";
    }
    if (!FWatch.Echoed(RequestKind::Preset, frames)) {
        return "its answer to the preset did not repeat the preset";
    }
    // What the dispenser says now: a nozzle lifted, waiting for the start. A dispenser that
    // names its nozzle again was reset; one that is idle has its nozzle hung up.
    std::string why;
    const auto kind = PollKind(slot, why);
    if (FWatch.Initialised) {
        return "it was initialised after the preset";
    }
    if (!kind) {
        return why + " after the preset";
    }
    switch (*kind) {
        case sale::Reading::Lifted:
            // A reset names the nozzle once: an answer lost to the line may have carried it.
            return FWatch.PollTries > 1 ? "its status answer after the preset needed a retry, "
                                          "and a lost one may have reported a reset"
                                        : std::string();
        case sale::Reading::Authorised:
            return armed ? std::string()
                         : "it shows itself authorised after the preset, with no start sent";
        case sale::Reading::NozzleId:
            return "it named its nozzle again after the preset: it was reset";
        case sale::Reading::Idle:
            return "it reports idle after the preset: the nozzle was hung up, or it was reset";
        default:
            return "it no longer shows the nozzle lifted and waiting after the preset";
    }
}

std::string LineWorker::StartNotTaken(Slot& slot, const std::string& failure, bool& again) {
    again = false;
    if (failure.empty() && FWatch.Echoed(RequestKind::Start, 1)) {
        return {};
    }
    // The start went unanswered, or the answer the port took for its own was another's: the
    // dispenser may not have heard it. Its state tells, once a poll gets a status (the late
    // acknowledgement of a command, taken for the poll's answer, is none).
    std::string why;
    std::optional<sale::Reading> kind;
    for (int polls = 0; polls < kPresetTries && (!kind || *kind == sale::Reading::OtherCode);
         ++polls) {
        kind = PollKind(slot, why);
    }
    const std::string sent = failure.empty()
                                 ? std::string("its answer to the start did not repeat it")
                                 : "the start went unconfirmed (" + failure + ")";
    if (!kind) {
        return sent + ", and " + why;
    }
    switch (*kind) {
        case sale::Reading::Authorised:
        case sale::Reading::Volume:
        case sale::Reading::Final:
            return {};
        case sale::Reading::Lifted:
            // Waiting, with no delivery to confirm: the start's own nozzle confirmation
            // cannot end one, so the start may go again.
            again = true;
            return sent + ", and it still waits with the nozzle lifted";
        default:
            return sent + ", and it does not show a delivery";
    }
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
    FAnswers.clear();
    try {
        FContext.Driver.StopDispenser(static_cast<uint32_t>(FLine.Channel),
                                      static_cast<uint32_t>(slot.Address), 0);
    } catch (const trivex::Exception& e) {
        Absorb();
        throw Problem(ErrorKind::Unavailable, "Stop not confirmed",
                      Where(slot) + " did not confirm the stop (" + Text(e) +
                          "); try again at once, or use the dispenser's own stop button");
    }
    Absorb();
    if (slot.Sale && (slot.Sale->Flags & kFlagStopped) == 0) {
        ChangeSale(slot, [](SaleRecord& sale) { sale.Flags |= kFlagStopped; });
    }
    const std::lock_guard lock(FViewMutex);
    done.set_value(slot.View());
}

void LineWorker::DoClose(Slot& slot, std::promise<nlohmann::json>& done) {
    const double unit = FContext.Settings.TotalizerUnit;
    if (!slot.Sale) {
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
            if (tries == kPresetTries) {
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
    SaleRecord sale = *slot.Sale;
    sale.TotalizerAfter = ReadTotalizer(slot, sale.Nozzle);
    const std::optional<int64_t> closeFigure =
        slot.DriverFresh ? std::optional<int64_t>(ToHundredths(volume)) : std::nullopt;
    // The line was lost, or the service restarted, since the sale began: figures may be gone.
    const bool mayHaveMissed = (sale.Flags & kFlagOutage) != 0 || !slot.DriverFresh;
    sale = Settle(sale, closeFigure, mayHaveMissed, Rules());
    sale.Status = SaleStatus::Closed;
    sale.ClosedAt = NowText();
    ChangeSale(
        slot, [&](SaleRecord& closed) { closed = sale; },
        [&](JournalWriter& w, const SaleRecord& closed) {
            if (FContext.Settings.Central) {
                w.QueueOutbox(closed.Id, SaleJson(closed, unit).dump());
            }
        },
        false);
    slot.DriverFresh = false;
    done.set_value(SaleJson(sale, unit));
}

void LineWorker::WatchHold(Slot& slot, sale::Reading reading) {
    // An authorised sale no delivery followed waits for its nozzle or its expiry (see
    // TendAuthorisations), unless the operator stopped it; the start sequence reads its own
    // answers.
    const bool waits = slot.Sale && slot.Sale->Status == SaleStatus::Authorised &&
                       (slot.Sale->Flags & kFlagStopped) == 0;
    if (!slot.Sale || slot.Starting || waits ||
        (slot.Sale->Status != SaleStatus::Authorised &&
         slot.Sale->Status != SaleStatus::Delivering)) {
        if (sale::HoldWatch::ShowsHold(reading)) {
            slot.Hold.Reset();
        }
        return;
    }
    if (!slot.Hold.Ended(reading)) {
        return;
    }
    // The dispenser holds neither the authorisation nor a delivery figure: the sale ended
    // without a report (cancelled before the nozzle, or its figure is gone). The close takes
    // its volume from the totalizer.
    ChangeSale(slot, [](SaleRecord& sale) {
        sale.Status = SaleStatus::Finished;
        sale.FinishedAt = NowText();
    });
}

bool LineWorker::PastPreset(const SaleRecord& sale, int64_t volume) const {
    return station::PastPreset(sale, volume, Rules());
}

SettlementRules LineWorker::Rules() const {
    return {FContext.Settings.TotalizerUnit, FContext.Settings.PresetOvershoot};
}

void LineWorker::WatchPreset(Slot& slot, uint32_t volume, bool running) {
    if (!slot.Sale || slot.Sale->Status == SaleStatus::Closed || !PastPreset(*slot.Sale, volume)) {
        return;
    }
    if ((slot.Sale->Flags & kFlagOverran) == 0) {
        const SaleRecord& sale = *slot.Sale;
        std::cerr << "trivexd: sale " << sale.Id << " on " << Where(slot) << " ran past its "
                  << (sale.MoneyPreset ? "money" : "volume") << " preset of "
                  << Hundredths(sale.PresetValue).dump() << ": "
                  << Hundredths(int64_t{volume}).dump() << " l" << (running ? "; stopping it" : "")
                  << "\n";
        ChangeSale(slot, [](SaleRecord& overran) { overran.Flags |= kFlagOverran; });
    }
    const auto now = SteadyClock::now();
    // A running figure: the delivery may still flow, whatever the sale's state says.
    if (!running || (slot.OverrunStop && now - *slot.OverrunStop < kOverrunStopAgain)) {
        return;
    }
    try {
        FContext.Driver.StopDispenser(static_cast<uint32_t>(FLine.Channel),
                                      static_cast<uint32_t>(slot.Address), 0);
        slot.OverrunStop = now;
    } catch (const trivex::Exception& e) {
        // The next figure past the preset tries again.
        std::cerr << "trivexd: the stop of sale " << slot.Sale->Id << " on " << Where(slot)
                  << " past its preset failed (" << Text(e)
                  << "); it is sent again at the next figure\n";
    }
}

}  // namespace trivex::station
