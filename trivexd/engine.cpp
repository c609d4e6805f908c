/*
 * Turns the station's requests into work for one worker per configured line, with a journal, a
 * price table, an event hub and a driver shared between them. The constructor restores prices,
 * open sales and last totalizers from the journal and builds the workers; Start registers the
 * lines and their hooks before it starts the worker threads, and Stop ends the threads before it
 * takes the hooks away. A request is checked here and then passed to the worker of the channel it
 * names, while refusals are thrown as Problem. Price changes and sales are kept in the journal,
 * and the events it commits reach subscribers through the hub. The read-only answers are assembled
 * from what the workers, the journal and the price table report at that moment.
 */
#include "trivexd/engine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iostream>
#include <random>
#include <sstream>

#include "build_info.h"
#include "link/protocol.h"
#include "trivexd/figures.h"
#include "trivexd/log.h"
#include "trivexd/request_rules.h"

namespace trivex::station {
namespace {

// Starts from the configured prices and lets the journal's override them, in hundredths. With 5250
// configured for grade 1 and 5310 in the journal, the result is 5310; a grade found only in the
// journal is added.
std::map<int, int64_t> StartPrices(const Config& config, const Journal& journal) {
    std::map<int, int64_t> prices = config.Prices;
    for (const auto& [grade, price] : journal.Prices()) {
        // A skipped grade that the configuration does not price either starts with no price at
        // all, and Authorise then refuses it unless the request brings its own.
        if (price < 1) {
            // Set to 0.00 by an older version: free fuel is never sent again.
            std::cerr << "trivexd: grade " << grade << " had the price 0.00 in the journal; "
                      << "it keeps its configured price instead (set one with PUT "
                      << "/api/v1/prices/" << grade << ")\n";
            continue;
        }
        prices[grade] = price;  // set through the API: the station's last word
    }
    return prices;
}

void CheckKey(const std::string& key) {
    // Space (0x20) to tilde (0x7E) pass. Control characters, DEL and every byte of a multi-byte
    // UTF-8 character are refused.
    const bool printable = std::all_of(key.begin(), key.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    if (key.empty() || key.size() > 200 || !printable) {
        throw Problem(ErrorKind::BadField, "Bad idempotency key",
                      "the Idempotency-Key header is missing or malformed", "Idempotency-Key",
                      "1 to 200 printable ASCII characters");
    }
}

// What the key stands for: the dispenser (the request's path) and the request's fields (its
// body), so that the same key given with another request is told apart.
std::string Fingerprint(int line, int address, const AuthoriseRequest& request) {
    // Figures are compared in hundredths, so a preset written 10.5 and one written 10.50 count as
    // the same request. A field not given becomes "-", which keeps it apart from a given 0.
    auto figure = [](std::optional<double> value) {
        return value ? std::to_string(ToHundredths(*value)) : std::string("-");
    };
    return "dispensers/" + std::to_string(line) + "/" + std::to_string(address) +
           " nozzle=" + std::to_string(request.Nozzle) + " volume=" + figure(request.Volume) +
           " money=" + figure(request.Money) + " price=" + figure(request.Price);
}

// Serves both places where a key can clash: with a request still running and with a sale already
// in the journal.
Problem KeyReused(const std::string& key) {
    return {ErrorKind::KeyReused, "Idempotency key reused",
            "the Idempotency-Key " + key +
                " was given before with another request (another dispenser or other figures); "
                "give each new authorisation a new key, and repeat a request only unchanged"};
}

// Authorise throws this only before it has asked the worker for anything, which is what lets the
// text promise that nothing was authorised.
Problem JournalUnavailable(const Journal& journal, JournalCause cause, const std::string& detail) {
    return {ErrorKind::Unavailable, "Journal unavailable",
            "the journal " + journal.File().string() + " cannot take sales (" + CauseName(cause) +
                "): " + detail + "; nothing was authorised; sales resume once it can"};
}

// A tag of this run, so that the list's entity tags of two runs never meet.
std::string RunTag() {
    // Two 32-bit draws fill 64 bits, which take at most 16 hexadecimal digits, so the buffer is
    // always large enough. to_chars writes no terminator, hence the string is built from the
    // written range.
    std::random_device random;
    const uint64_t value = (uint64_t{random()} << 32U) ^ uint64_t { random() };
    std::array<char, 16> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value, 16);
    return {text.data(), written.ptr};
}

}  // namespace

// C++ runs these initialisers in the order the members are declared in the class, and several lean
// on earlier ones: the journal needs FConfig, the prices and the hub need the journal, the driver
// needs FPort, and FPort needs FSerial. The parameter is moved from at once, so everything after
// it has to read FConfig.
Engine::Engine(Config config, std::shared_ptr<loader::DriverLibrary> library,
               JournalOptions journal)
    : FConfig(std::move(config)),
      FLibrary(std::move(library)),
      FJournal(FConfig.Database, std::move(journal)),
      FPrices(StartPrices(FConfig, FJournal)),
      FHub(FJournal, FJournal.LastEventId()),
      FPort(FSerial),
      FDriver(FLibrary->MakeDriver(FPort)),
      FDocumentEpoch(RunTag()) {
    // Events go out in the order the journal committed them, from every writer.
    FJournal.OnCommit([this](const std::vector<Event>& events) { FHub.Publish(events); });
    FJournal.KeepEventsFor(FConfig.KeepEvents);
    FJournal.RetryEvery(std::chrono::milliseconds(500));
    FHub.SetObserver([this](const Event& event) { FEventLog.Seen(event); });
    // FDispensersVersion is the change counter that DispensersDocument compares, shared with the
    // workers through this context. PriceApplied is handed over as a callback so that a worker can
    // report a price taken by a dispenser.
    FContext = std::make_unique<EngineContext>(
        EngineContext{FConfig, FJournal, FHub, *FDriver, FPort, FSerial, FPrices,
                      [this](int grade) { PriceApplied(grade); }, FDispensersVersion});
    // Read once and given to every worker at construction, so sales left open by an earlier run
    // are handed over before any line's thread starts.
    const auto open = FJournal.OpenSales();
    const auto totalizers = FJournal.LastTotalizers();
    for (const auto& line : FConfig.Lines) {
        FWorkers.push_back(std::make_unique<LineWorker>(*FContext, line, open, totalizers));
    }
}

// The workers' threads use the driver, so they must have ended before it is released. The driver
// came from the library and goes back through its own Release, not through delete.
Engine::~Engine() {
    Stop();
    if (FDriver != nullptr) {
        TDZ47::Release(FDriver);
    }
}

void Engine::Start() {
    for (const auto& line : FConfig.Lines) {
        serial::LineOptions options;
        options.Device = line.Device;
        options.Echo = line.Echo;
        options.ResponseTimeout = line.ResponseTimeout;
        options.InterByteTimeout = line.InterByteTimeout;
        options.WriteTimeout = line.WriteTimeout;
        options.Retries = line.Retries;
        // Without an rs485 table the option stays unset, which is not the same as an empty table:
        // that one asks for the mode with RtsOnSend true and no delays.
        if (line.Rs485) {
            options.Rs485 = serial::Rs485Settings{.RtsOnSend = line.Rs485->RtsOnSend,
                                                  .DelayBeforeMs = line.Rs485->DelayBeforeMs,
                                                  .DelayAfterMs = line.Rs485->DelayAfterMs};
        }
        try {
            // The port's error is raised again with the channel and the device in front, so that
            // the failing line can be told from the others.
            FSerial.AddLine(static_cast<uint32_t>(line.Channel), options);
        } catch (const serial::EPortError& e) {
            throw StartError("line " + std::to_string(line.Channel) + " (" + line.Device +
                             "): " + e.what());
        }
    }
    // Every worker sees the frames of its own channel, on its own thread.
    std::array<LineWorker*, protocol::kHighestChannel + 1> byChannel{};
    // The channel number is the index, so the configuration has to keep it from 0 to
    // kHighestChannel; the array is one longer than that number to fit the highest. Channels
    // without a worker stay null.
    for (const auto& worker : FWorkers) {
        byChannel[static_cast<std::size_t>(worker->Channel())] = worker.get();
    }
    // The table is captured by value because the hook outlives this call. Its raw pointers hold as
    // long as FWorkers keeps its workers, and Stop clears the hook before they are destroyed.
    FSerial.SetTraceHook([byChannel](const serial::TraceEvent& event) {
        // Both tests are needed: a channel past the table would read outside it, and a channel
        // without a worker would be called through a null pointer.
        if (event.Channel < byChannel.size() && byChannel[event.Channel] != nullptr) {
            byChannel[event.Channel]->OnTrace(event);
        }
    });
    FPort.SetStopAhead([byChannel](uint32_t channel) {
        return channel < byChannel.size() && byChannel[channel] != nullptr
                   ? byChannel[channel]->StopToSendAhead()
                   : 0U;
    });
    FPort.SetOnSkippedInit([](uint32_t channel, unsigned address) {
        log::Notice("line " + std::to_string(channel) + ": init of dispenser " +
                    std::to_string(address) +
                    " not sent: it has an open sale, which the init would end");
    });
    // Set before the first worker starts, so that if a busy line ends the start halfway, Stop
    // still clears the hooks and flushes the journal.
    FStarted = true;
    for (const auto& worker : FWorkers) {
        // Only a busy line aborts the start. Any other opening error passes, so one dead device
        // does not keep the remaining lines from working.
        const auto opened = worker->Start();
        if (opened.Busy) {
            throw StartError("line " + std::to_string(worker->Channel()) + ": " + opened.Error);
        }
    }
    // Started last, when no StartError can follow, so a failed start leaves no health thread
    // behind.
    FHealthThread = std::thread([this] { ReportHealth(); });
}

// The line counters move with every exchange; clients see them live, at most every
// kHealthEvery per line and only when they moved, with the time they were read.
void Engine::ReportHealth() {
    // The entries begin as JSON null, which equals no health object, so the first round publishes
    // every line once and later rounds only the lines that changed.
    std::vector<nlohmann::json> last(FWorkers.size());
    std::unique_lock lock(FHealthMutex);
    // wait_for returns the predicate's value: false after a quiet interval, which runs a round,
    // and true once Stop has set the flag, which ends the loop.
    while (!FHealthWake.wait_for(lock, kHealthEvery, [this] { return FHealthStop; })) {
        // Released while the lines are read, so Stop can set its flag during a round. The next
        // wait tests the flag before it sleeps, so that stop is not missed.
        lock.unlock();
        for (std::size_t i = 0; i < FWorkers.size(); ++i) {
            nlohmann::json line = FWorkers[i]->LineJson();
            if (line["health"] != last[i]) {
                last[i] = line["health"];
                FHub.PublishLive(Event{
                    std::nullopt,
                    "health",
                    {{"channel", line["channel"]}, {"health", line["health"]}, {"at", NowText()}}});
            }
        }
        lock.lock();
    }
}

// May run twice, from the owner and again from the destructor: the thread is joined only while
// joinable, and the flush and the report run only while FStarted is set. The health thread goes
// first because it reads the workers.
void Engine::Stop() {
    if (FHealthThread.joinable()) {
        {
            // Setting the flag under the mutex keeps it from changing between the thread's test
            // and its sleep. Otherwise the notification could be lost and the join would wait out
            // the rest of the interval.
            const std::lock_guard lock(FHealthMutex);
            FHealthStop = true;
        }
        FHealthWake.notify_all();
        FHealthThread.join();
    }
    for (const auto& worker : FWorkers) {
        worker->Stop();
    }
    if (FStarted) {
        FSerial.SetTraceHook({});
        FPort.SetStopAhead({});
        FStarted = false;
        // A journal error is logged and goes no further, since Stop also runs from the destructor,
        // where an escaping exception would end the process.
        try {
            // What the workers left for the group commit is committed (and published) now,
            // while the hub and the event log are still there.
            (void)FJournal.FlushEvents();
            for (const auto& sale : FJournal.OpenSales()) {
                log::Warning("sale " + std::to_string(sale.Id) + " on line " +
                             std::to_string(sale.Line) + " dispenser " +
                             std::to_string(sale.Address) + " is left open at shutdown (" +
                             SaleJson(sale, FConfig.TotalizerUnit).value("status", "") +
                             "); the service takes it up again when it starts");
            }
        } catch (const JournalError& e) {
            log::Error(std::string("the open sales could not be read at shutdown: ") + e.what());
        }
    }
}

// LastBeat has to count steady_clock ticks, as the limit here does. With `within` at 10 seconds, a
// single worker whose last beat is 12 seconds old makes the answer false; with no workers it is
// true.
bool Engine::Alive(std::chrono::steady_clock::duration within) const {
    const auto oldest = (std::chrono::steady_clock::now() - within).time_since_epoch().count();
    return std::all_of(FWorkers.begin(), FWorkers.end(),
                       [oldest](const auto& worker) { return worker->LastBeat() >= oldest; });
}

// Throws for an unknown channel instead of returning nothing, so callers can use the reference
// without a check.
LineWorker& Engine::Worker(int line) const {
    for (const auto& worker : FWorkers) {
        if (worker->Channel() == line) {
            return *worker;
        }
    }
    throw Problem(ErrorKind::NotFound, "No such dispenser",
                  "there is no line " + std::to_string(line) + " in the configuration");
}

nlohmann::json Engine::Dispensers() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& worker : FWorkers) {
        worker->AppendDispensers(list);
    }
    return {{"dispensers", std::move(list)}};
}

std::string Engine::DispensersText() const { return *DispensersDocument().Text; }

// Keeps the built list and hands the same text to every caller until the change counter moves. If
// the counter reads 7 and a change makes it 8 during the build, the text is stored as 7, and the
// next request sees 8 and builds anew.
Station::SharedText Engine::DispensersDocument() const {
    // The count first: a change that lands while the list is built counts past it, so the
    // next request builds again.
    const uint64_t version = FDispensersVersion.load(std::memory_order_acquire);
    const std::lock_guard lock(FDocumentMutex);
    if (!FDocument || version != FDocumentVersion) {
        std::unique_ptr<std::string> text;
        {
            // The spare buffer has a lock of its own because answers give it back from whichever
            // thread drops them last. It is null on the first build, or while the earlier texts
            // are still held.
            const std::lock_guard spare(FDocumentSpare->Lock);
            text = std::move(FDocumentSpare->Text);
        }
        if (!text) {
            text = std::make_unique<std::string>();
        }
        // Sized from the last document plus 4096 bytes, so a list that grew a little is appended
        // without reallocating. A reused buffer keeps the capacity it already had.
        text->reserve(FDocument ? FDocument->size() + 4096 : 4096);
        *text = R"({"dispensers":[)";
        for (const auto& worker : FWorkers) {
            worker->AppendDispensersText(*text);
        }
        *text += "]}";
        // Given back by the last answer that holds it (or by this lock's holder, below).
        const std::shared_ptr<std::string> shared(text.release(),
                                                  [spare = FDocumentSpare](std::string* done) {
                                                      // Taking ownership first means the string is freed
                                                      // when a spare is already there, so at most one is
                                                      // kept. The deleter holds the spare slot by shared
                                                      // pointer and not the engine, so an answer may
                                                      // outlive the engine.
                                                      std::unique_ptr<std::string> back(done);
                                                      const std::lock_guard held(spare->Lock);
                                                      if (!spare->Text) {
                                                          spare->Text = std::move(back);
                                                      }
                                                  });
        // Replacing the old document may drop its last holder, which runs the deleter right here.
        // That deleter takes the spare's lock, so the lock must not be held at this point.
        FDocument = shared;
        FDocumentVersion = version;
    }
    // The quotes belong to the entity tag's syntax. Version 7 of a run tagged 1f3a gives "1f3a-7".
    return {FDocument, '"' + FDocumentEpoch + '-' + std::to_string(FDocumentVersion) + '"'};
}

nlohmann::json Engine::Dispenser(int line, int address) const {
    auto found = Worker(line).Dispenser(address);
    if (!found) {
        throw Problem(ErrorKind::NotFound, "No such dispenser",
                      "line " + std::to_string(line) + " has no dispenser at address " +
                          std::to_string(address) + " in the configuration");
    }
    return *found;
}

// The order of the steps matters. The key is reserved first, then a sale already made with it is
// looked up, and only then are the journal's state, the nozzle, the preset and the price checked,
// so an honest repeat gets its sale even if a price has changed or a journal fault has been
// reported since.
Authorised Engine::Authorise(int line, int address, const AuthoriseRequest& request) {
    CheckKey(request.IdempotencyKey);
    AuthoriseRequest keyed = request;
    keyed.Fingerprint = Fingerprint(line, address, request);
    {
        const std::lock_guard lock(FKeysMutex);
        // Two requests with one key arriving together would both find no sale in the journal and
        // both authorise. This map lets only the first through: the second is refused as reused if
        // its figures differ, otherwise as still in progress.
        const auto running = FKeysRunning.find(keyed.IdempotencyKey);
        if (running != FKeysRunning.end()) {
            if (running->second != keyed.Fingerprint) {
                throw KeyReused(keyed.IdempotencyKey);
            }
            throw Problem(ErrorKind::WrongState, "Request in progress",
                          "an authorisation with the Idempotency-Key " + keyed.IdempotencyKey +
                              " is still running; repeat the request once it has answered");
        }
        FKeysRunning.emplace(keyed.IdempotencyKey, keyed.Fingerprint);
    }
    // The key is free again however this call ends.
    const std::unique_ptr<Engine, std::function<void(Engine*)>> running(
        this, [&key = keyed.IdempotencyKey](Engine* self) {
            // This guard is created only after the key was entered, so a request refused above
            // does not free the key of the one still running. It refers to the key inside `keyed`,
            // which is declared earlier and therefore outlives it.
            const std::lock_guard lock(self->FKeysMutex);
            self->FKeysRunning.erase(key);
        });
    std::optional<SaleRecord> existing;
    try {
        // Looked up after the key is reserved. The other way round, a sale finished between the
        // lookup and the reservation would be missed and authorised a second time.
        existing = FJournal.SaleByKey(keyed.IdempotencyKey);
    } catch (const JournalError& error) {
        throw JournalUnavailable(FJournal, error.Cause, error.what());
    }
    if (existing) {
        // A sale of a version that kept no fingerprint answers as before.
        if (!existing->Fingerprint.empty() && existing->Fingerprint != keyed.Fingerprint) {
            throw KeyReused(keyed.IdempotencyKey);
        }
        // The repeat is answered with the sale as the journal has it now, which may be further
        // along than in the first answer.
        return Authorised{SaleJson(*existing, FConfig.TotalizerUnit), false};
    }
    if (const auto trouble = FJournal.Trouble()) {
        throw JournalUnavailable(FJournal, trouble->Cause,
                                 trouble->Detail + " (since " + trouble->Since + ")");
    }
    auto& worker = Worker(line);
    const auto view = worker.Dispenser(address);
    if (!view) {
        (void)Dispenser(line, address);  // raises NotFound
    }
    // The nozzle number doubles as the grade in the price lookup below. A dispenser with two
    // nozzles accepts 1 and 2.
    const auto nozzles = (*view)["nozzles"].size();
    if (request.Nozzle < 1 || static_cast<std::size_t>(request.Nozzle) > nozzles) {
        throw Problem(ErrorKind::BadField, "Invalid request",
                      "dispenser " + std::to_string(address) + " on line " + std::to_string(line) +
                          " has no nozzle " + std::to_string(request.Nozzle),
                      "nozzle", NozzleAccepted(static_cast<int>(nozzles)));
    }
    // The two are equal when both presets are given or neither is, and exactly one is required.
    if (request.Volume.has_value() == request.Money.has_value()) {
        throw Problem(
            ErrorKind::BadField, "Invalid request",
            request.Volume ? "give volume or money, not both" : "give a volume or a money preset",
            request.Volume ? "money" : "volume", PresetAccepted());
    }
    (void)CheckFigure(request.Volume ? kVolumeRule : kMoneyRule,
                      request.Volume ? *request.Volume : *request.Money);
    // A price in the request applies to this sale alone and leaves the grade's price as it was.
    // Either way the worker gets hundredths, 5250 for 52.50.
    int64_t price = 0;
    if (request.Price) {
        price = CheckFigure(kSalePriceRule, *request.Price);
    } else if (auto grade = FPrices.Get(request.Nozzle)) {
        price = *grade;
    } else {
        throw Problem(ErrorKind::WrongState, "No price",
                      "grade " + std::to_string(request.Nozzle) +
                          " has no price; set the grade's price first, or give a price with "
                          "the authorisation");
    }
    // The key stays reserved until this call returns, so the same key sent meanwhile is told to
    // wait.
    return worker.Authorise(address, keyed, price);
}

nlohmann::json Engine::Stop(int line, int address) { return Worker(line).StopDispenser(address); }

nlohmann::json Engine::Close(int line, int address) { return Worker(line).Close(address); }

// SetPrice calls this with FPriceMutex held, so taking that mutex here could deadlock. The pending
// list names what each worker still has waiting for this grade.
nlohmann::json Engine::PriceJson(int grade) const {
    nlohmann::json pending = nlohmann::json::array();
    for (const auto& worker : FWorkers) {
        worker->AppendPending(grade, pending);
    }
    return {{"grade", grade}, {"price", Hundredths(FPrices.Get(grade))}, {"pending", pending}};
}

nlohmann::json Engine::Prices() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [grade, price] : FPrices.All()) {
        list.push_back(PriceJson(grade));
    }
    return {{"prices", std::move(list)}};
}

nlohmann::json Engine::SetPrice(int grade, double price) {
    if (grade < protocol::kLowestGrade || grade > protocol::kHighestPricedGrade) {
        throw Problem(ErrorKind::NotFound, "No such grade",
                      "there is no grade " + std::to_string(grade) + "; grades are 1 to " +
                          std::to_string(protocol::kHighestPricedGrade));
    }
    // 0.00 is refused: a dispenser at that price gives fuel away.
    const int64_t hundredths = CheckFigure(kGradePriceRule, price);
    // Held from reading the old price to publishing the new one. Two changes running together
    // could otherwise put back an outdated price, or leave the table and the journal with
    // different ones.
    const std::lock_guard lock(FPriceMutex);
    const auto before = FPrices.Get(grade);
    // The table changes before the write because PriceJson, called inside it, reads the table for
    // the event. With 5250 before and 5310 asked, a failed write puts 5250 back.
    FPrices.Set(grade, hundredths);
    nlohmann::json answer;
    std::vector<Event> events;
    try {
        // The price and its event go into one write, so the journal does not get one without the
        // other.
        events = FJournal.Write([&](JournalWriter& w) {
            w.SetPrice(grade, hundredths);
            answer = PriceJson(grade);
            w.AppendEvent("price", answer);
        });
    } catch (const JournalError& error) {
        if (before) {
            FPrices.Set(grade, *before);
        }
        throw Problem(ErrorKind::Unavailable, "Journal unavailable",
                      "the journal " + FJournal.File().string() + " cannot take the price (" +
                          CauseName(error.Cause) + "): " + error.what() +
                          "; the price is unchanged");
    } catch (...) {
        if (before) {
            FPrices.Set(grade, *before);
        }
        throw;
    }
    // The workers are told only once the journal has the price, so a refused write triggers no
    // change at the dispensers.
    for (const auto& worker : FWorkers) {
        worker->PricesChanged();
    }
    // Built again because the first answer was made before the workers knew of the change, and
    // their pending lists may have moved since.
    answer = PriceJson(grade);
    FHub.Publish(std::move(events));
    return answer;
}

void Engine::PriceApplied(int grade) {
    // Called for each dispenser as it takes the price: the list of those still waiting is
    // built only once none is (with 1,024 dispensers it cost a million JSON objects).
    if (std::any_of(FWorkers.begin(), FWorkers.end(),
                    [grade](const auto& worker) { return worker->HasPending(grade); })) {
        return;
    }
    // With three dispensers waiting, the first two calls return above and the third records the
    // price event with nothing pending.
    nlohmann::json price = PriceJson(grade);
    try {
        FHub.Publish(FJournal.Write([&](JournalWriter& w) { w.AppendEvent("price", price); }));
    } catch (const JournalError& e) {
        // Only the event is lost here: the price itself was journaled by SetPrice, so the failure
        // is logged and the caller goes on.
        log::Error(e.what());
    }
}

// One sale more than asked is fetched to learn whether another page exists. With limit 2 and sales
// 11, 12 and 13, the list holds 11 and 12 and next is 12, to be given as `after`; with only 11 and
// 12, next is null. A limit of 0 becomes 1, and 500 is the most.
nlohmann::json Engine::Sales(std::optional<uint64_t> after, std::size_t limit) const {
    limit = std::clamp<std::size_t>(limit, 1, 500);
    auto sales = FJournal.SalesAfter(after.value_or(0), limit + 1);
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json next = nullptr;
    for (std::size_t i = 0; i < sales.size() && i < limit; ++i) {
        list.push_back(SaleJson(sales[i], FConfig.TotalizerUnit));
    }
    if (sales.size() > limit) {
        next = sales[limit - 1].Id;
    }
    return {{"sales", std::move(list)}, {"next", next}};
}

nlohmann::json Engine::Sale(uint64_t id) const {
    auto sale = FJournal.SaleById(id);
    if (!sale) {
        throw Problem(ErrorKind::NotFound, "No such sale",
                      "there is no sale " + std::to_string(id));
    }
    return SaleJson(*sale, FConfig.TotalizerUnit);
}

nlohmann::json Engine::Totalizers() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& worker : FWorkers) {
        worker->AppendTotalizers(list);
    }
    return {{"totalizers", std::move(list)}};
}

nlohmann::json Engine::Lines() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& worker : FWorkers) {
        list.push_back(worker->LineJson());
    }
    return {{"lines", std::move(list)}};
}

std::unique_ptr<Subscription> Engine::Subscribe(std::optional<uint64_t> lastEventId) {
    return FHub.Subscribe(lastEventId);
}

// Writes the Prometheus text format, which wants all samples of one metric together under its HELP
// and TYPE lines. That is why each metric loops over the workers again.
std::string Engine::Metrics() const {
    std::ostringstream out;
    out << "# HELP trivex_line_up Whether the line answers (1) or is down (0).\n"
           "# TYPE trivex_line_up gauge\n";
    for (const auto& worker : FWorkers) {
        out << "trivex_line_up{line=\"" << worker->Channel() << "\"} " << (worker->Up() ? 1 : 0)
            << "\n";
    }
    const char* counters[][2] = {{"exchanges", "Exchanges that reached an open line."},
                                 {"successes", "Exchanges answered."},
                                 {"retries", "Tries after a timeout or a refused answer."},
                                 {"timeouts", "Tries that got no answer."},
                                 {"rejected", "Answers the check refused."},
                                 {"io_errors", "Device failures."},
                                 {"reopenings", "Times the line came back."},
                                 {"noise_bytes", "Bytes ahead of answers that were no frame."},
                                 {"stale_bytes", "Bytes waiting before a request, dropped."},
                                 {"foreign", "Frames of another address, refused."}};
    // Each line is read once for all ten counters, so the figures of one answer belong to the same
    // reading.
    std::vector<nlohmann::json> lines;
    for (const auto& worker : FWorkers) {
        lines.push_back(worker->LineJson());
    }
    // Each name is also the key looked up in the line's health object. The lookup does not check
    // for a missing key, so a field renamed in LineJson must be renamed in this table too.
    for (const auto& [name, help] : counters) {
        out << "# HELP trivex_line_" << name << "_total " << help << "\n"
            << "# TYPE trivex_line_" << name << "_total counter\n";
        for (const auto& line : lines) {
            out << "trivex_line_" << name << "_total{line=\"" << line["channel"] << "\"} "
                << line["health"][name].get<uint64_t>() << "\n";
        }
    }
    out << "# HELP trivex_polls_total Status polls made.\n# TYPE trivex_polls_total counter\n";
    for (const auto& worker : FWorkers) {
        out << "trivex_polls_total{line=\"" << worker->Channel() << "\"} "
            << worker->Figures().Polls << "\n";
    }
    const auto journal = FJournal.Metrics();
    out << "# HELP trivex_journal_commit_seconds Time of each journal commit (one per "
           "transition).\n# TYPE trivex_journal_commit_seconds histogram\n";
    // The journal counts each bucket separately, while the format wants running totals: 5, 3 and 1
    // are written as 5, 8 and 9.
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kCommitBucketMs.size(); ++i) {
        cumulative += journal.Buckets[i];
        // Dividing by 1000.0 keeps the fraction when milliseconds become seconds, so a 5 ms bound
        // is written as 0.005.
        out << "trivex_journal_commit_seconds_bucket{le=\"" << kCommitBucketMs[i] / 1000.0 << "\"} "
            << cumulative << "\n";
    }
    // Buckets must have one entry more than kCommitBucketMs: the last holds the commits slower
    // than every bound and completes the +Inf total.
    cumulative += journal.Buckets.back();
    out << "trivex_journal_commit_seconds_bucket{le=\"+Inf\"} " << cumulative << "\n"
        << "trivex_journal_commit_seconds_sum " << journal.CommitSeconds << "\n"
        << "trivex_journal_commit_seconds_count " << journal.Commits << "\n"
        << "# HELP trivex_journal_failures_total Journal writes that failed.\n"
           "# TYPE trivex_journal_failures_total counter\n"
        << "trivex_journal_failures_total " << journal.Failures << "\n"
        << "# HELP trivex_journal_pruned_events_total Journaled events pruned past the "
           "retention.\n# TYPE trivex_journal_pruned_events_total counter\n"
        << "trivex_journal_pruned_events_total " << journal.PrunedEvents << "\n"
        << "# HELP trivex_journal_writable Whether the journal takes writes (1) or not (0).\n"
           "# TYPE trivex_journal_writable gauge\n"
        << "trivex_journal_writable " << (FJournal.Trouble() ? 0 : 1) << "\n"
        << "# HELP trivex_skipped_inits_total Channel inits not sent to a dispenser with an "
           "open sale.\n# TYPE trivex_skipped_inits_total counter\n"
        << "trivex_skipped_inits_total " << FPort.SkippedInits() << "\n"
        << "# HELP trivex_build_info The service's version and the commit it was built from.\n"
           "# TYPE trivex_build_info gauge\n"
        << "trivex_build_info{version=\"" << build::kVersion << "\",commit=\"" << build::kCommit
        << "\"} 1\n";
    std::vector<uint32_t> channels;
    for (const auto& worker : FWorkers) {
        channels.push_back(static_cast<uint32_t>(worker->Channel()));
    }
    out << FPort.ExchangeMetrics(channels) << FEventLog.Metrics();
    return out.str();
}

// One line down or any journal trouble makes the whole status "degraded". With two lines, one of
// them down, and a working journal, the answer is "degraded" while the journal's own status stays
// "ok".
nlohmann::json Engine::Health() const {
    nlohmann::json lines = nlohmann::json::array();
    bool allUp = true;
    for (const auto& worker : FWorkers) {
        const bool up = worker->Up();
        allUp = allUp && up;
        lines.push_back({{"channel", worker->Channel()}, {"up", up}});
    }
    nlohmann::json journal = {{"file", FJournal.File().string()}, {"id", FJournal.Id()}};
    // Read once, so the journal's details and the overall status below cannot contradict each
    // other.
    const auto trouble = FJournal.Trouble();
    if (trouble) {
        journal["status"] = "unavailable";
        journal["cause"] = CauseName(trouble->Cause);
        journal["detail"] = trouble->Detail;
        journal["since"] = trouble->Since;
        journal["held_writes"] = trouble->Held;
    } else {
        journal["status"] = "ok";
    }
    return {{"status", allUp && !trouble ? "ok" : "degraded"},
            {"lines", lines},
            {"journal", std::move(journal)}};
}

}  // namespace trivex::station
