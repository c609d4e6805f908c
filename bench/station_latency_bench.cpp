// Latency figures of trivexd, the station service, on wire-timed lines at 2400 baud:
//  - the stop: from the HTTP stop request to the stop frame's last bit on the line, against
//    one exchange in flight + the 50 ms pause + the stop frame;
//  - the event: from a dispenser's answer (its last byte handed to the line) to the event at
//    an event-stream client, against 5 ms;
//  - 100 event-stream clients: the lines' poll rate with them against the rate without.
//
// The service runs as its own process (trivexd --config, as a station runs it). Its lines are
// pseudo-terminals that this program taps: each tap relays bytes between the service's
// terminal and a simulated line (sim::Simulator with wire timing, in this process) and notes
// when every byte passed, so that both ends of each figure are read on the same clock
// (CLOCK_MONOTONIC, shared by the processes) where the dispensers' side sees the line.
//
//   trivex_bench_station_latency [--cycles N] [--lines N] [--stop-clients N]
//     (stop/authorise cycles per line, default 25; lines of 2 dispensers, 1 to 32, default 4;
//     with --stop-clients, only the stops, timed while that many event-stream clients read
//     every event: make bench runs --lines 32 --stop-clients 100)
//   trivex_bench_station_latency --attack [--idle N] [--slow N] [--streams N] [--cycles N]
// With --attack, the stops and the cashier's GET /api/v1/dispensers/1/1 (each on a connection
// of its own) are timed while 5,000 idle, 1,000 slow-header and 1,000 event-stream clients
// hold connections to the service (bench/support/attackers.h).
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers): posix_openpt and ptsname_r
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/attackers.h"
#include "bench/support/report.h"
#include "bench/support/station_process.h"
#include "link/protocol.h"
#include "simulator/simulator.h"
#include "simulator/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trivex::bench::CountArgument;
using trivex::bench::Emit;
using trivex::bench::Fixed;
using trivex::bench::ReadToken;
using trivex::bench::Row;
using trivex::bench::Service;
using trivex::bench::TempDir;
using trivex::bench::Verdict;

int gLines = 4;        // --lines N, 1 to 32
int gStopClients = 0;  // --stop-clients N: event clients connected while the stops run
constexpr unsigned kBaud = 2400;
constexpr auto kTurnaround = 5ms;
constexpr double kPauseMs = 50.0;
constexpr std::size_t kFrame = trivex::protocol::kFrameLength;
constexpr int kEventClients = 100;
constexpr auto kRateWindow = 20s;
constexpr auto kProbeHold = 150ms;  // the echo probe's wait: 8 characters + 50 ms, and more
constexpr auto kWait = 30s;         // for anything the service or a dispenser should do soon

constexpr double kStopTarget = 1.05;
constexpr double kEventTargetMs = 5.0;
constexpr double kRateTarget = 0.99;
trivex::bench::Attackers::Counts gAttack{5000, 1000, 1000};  // --idle, --slow, --streams
constexpr int kAttackSlots = 8192;
constexpr double kGetTargetMs = 5.0;
constexpr auto kGetEvery = 20ms;

double Ms(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The time `count` characters take on the line.
double CharactersMs(uint64_t count) { return Ms(trivex::sim::CharacterTimes(count, kBaud)); }

void MakeRaw(int fd) {
    termios settings{};
    if (::tcgetattr(fd, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(fd, TCSANOW, &settings);
    }
}

// A frame that crossed the tap: when its first and its last byte passed.
struct TappedFrame {
    Clock::time_point First;
    Clock::time_point Last;
    std::array<uint8_t, kFrame> Bytes{};
};

// A relay between a pseudo-terminal the service opens and a simulated line. Every frame is
// 8 bytes each way (no faults are injected), so each direction is cut into frames of 8.
class Tap {
public:
    explicit Tap(const std::string& line)
        : FMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        std::array<char, 128> name{};
        if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0 ||
            ::ptsname_r(FMaster, name.data(), name.size()) != 0) {
            throw std::runtime_error(std::string("cannot make the tap's pseudo-terminal: ") +
                                     std::strerror(errno));
        }
        FPath = name.data();
        // Held open here, so that the master never reads a hang-up between the service's
        // opens.
        FSlave = ::open(FPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        FLine = ::open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (FSlave < 0 || FLine < 0) {
            throw std::runtime_error("cannot open the tap's ends (" + FPath + ", " + line +
                                     "): " + std::strerror(errno));
        }
        MakeRaw(FSlave);
        MakeRaw(FLine);
        if (::pipe2(FWake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("cannot make the tap's wake-up pipe");
        }
        FThread = std::thread([this] { Relay(); });
    }
    ~Tap() {
        FStop = true;
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(FWake[1], &byte, 1);
        FThread.join();
        for (const int fd : {FMaster, FSlave, FLine, FWake[0], FWake[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;
    Tap(Tap&&) = delete;
    Tap& operator=(Tap&&) = delete;

    // The terminal the service opens.
    [[nodiscard]] const std::string& Path() const noexcept { return FPath; }

    // The first request after `after` that `wanted` accepts, waited for until `deadline`.
    template <typename Wanted>
    std::optional<TappedFrame> WaitRequest(Clock::time_point after, Wanted&& wanted,
                                           Clock::time_point deadline) {
        std::unique_lock lock(FMutex);
        std::size_t from = 0;
        std::optional<TappedFrame> found;
        FArrived.wait_until(lock, deadline, [&] {
            for (; from < FRequests.size(); ++from) {
                if (FRequests[from].First >= after && wanted(FRequests[from])) {
                    found = FRequests[from];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    [[nodiscard]] std::vector<TappedFrame> Requests() const {
        const std::lock_guard lock(FMutex);
        return FRequests;
    }
    [[nodiscard]] std::vector<TappedFrame> Answers() const {
        const std::lock_guard lock(FMutex);
        return FAnswers;
    }

private:
    struct Direction {
        int From = -1;
        int To = -1;
        std::vector<TappedFrame>* Frames = nullptr;
        TappedFrame Partial{};
        std::size_t Have = 0;
    };

    void Relay() {
        std::array<Direction, 2> directions{Direction{FMaster, FLine, &FRequests},
                                            Direction{FLine, FMaster, &FAnswers}};
        std::array<uint8_t, 256> buffer{};
        while (!FStop.load()) {
            std::array<pollfd, 3> fds{pollfd{FMaster, POLLIN, 0}, pollfd{FLine, POLLIN, 0},
                                      pollfd{FWake[0], POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), 100) <= 0) {
                continue;
            }
            for (std::size_t d = 0; d < directions.size(); ++d) {
                if ((fds[d].revents & POLLIN) == 0) {
                    if ((fds[d].revents & (POLLHUP | POLLERR)) != 0) {
                        std::this_thread::sleep_for(1ms);  // nobody at that end yet
                    }
                    continue;
                }
                const ssize_t got = ::read(directions[d].From, buffer.data(), buffer.size());
                if (got <= 0) {
                    continue;
                }
                const auto now = Clock::now();
                WriteAll(directions[d].To, buffer.data(), static_cast<std::size_t>(got));
                Note(directions[d],
                     std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(got)), now);
            }
        }
    }

    static void WriteAll(int fd, const uint8_t* bytes, std::size_t count) {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t written = ::write(fd, bytes + done, count - done);
            if (written > 0) {
                done += static_cast<std::size_t>(written);
            } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd out{fd, POLLOUT, 0};
                ::poll(&out, 1, 10);
            } else {
                return;
            }
        }
    }

    void Note(Direction& direction, std::span<const uint8_t> bytes, Clock::time_point now) {
        bool any = false;
        {
            const std::lock_guard lock(FMutex);
            for (const uint8_t byte : bytes) {
                if (direction.Have == 0) {
                    direction.Partial.First = now;
                }
                direction.Partial.Bytes.at(direction.Have++) = byte;
                if (direction.Have == kFrame) {
                    direction.Partial.Last = now;
                    direction.Frames->push_back(direction.Partial);
                    direction.Have = 0;
                    any = true;
                }
            }
        }
        if (any) {
            FArrived.notify_all();
        }
    }

    std::string FPath;
    int FMaster = -1;
    int FSlave = -1;
    int FLine = -1;
    std::array<int, 2> FWake{-1, -1};
    std::atomic<bool> FStop{false};
    mutable std::mutex FMutex;
    std::condition_variable FArrived;
    std::vector<TappedFrame> FRequests;
    std::vector<TappedFrame> FAnswers;
    std::thread FThread;
};

// d1 of a frame: the dispenser's address; d2: the command or the answer's code.
unsigned AddressOf(const TappedFrame& frame) {
    return static_cast<unsigned>(trivex::protocol::AddressOfCharacter(frame.Bytes[1]));
}
uint8_t CodeOf(const TappedFrame& frame) { return frame.Bytes[2]; }
std::string Hex(uint8_t code) {
    static constexpr std::array<char, 16> kDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    return {'0', 'x', kDigits[code >> 4U], kDigits[code & 0xFU]};
}

// One simulated line behind its tap.
struct Line {
    int Channel = 0;
    std::unique_ptr<trivex::sim::Simulator> Sim;
    std::unique_ptr<Tap> Wire;
};

std::vector<Line> MakeLines() {
    std::vector<Line> lines;
    for (int channel = 1; channel <= gLines; ++channel) {
        trivex::sim::Options options;
        options.Addresses = {1, 2};
        options.WireTiming = true;
        options.Baud = kBaud;
        options.Turnaround = kTurnaround;
        Line line;
        line.Channel = channel;
        line.Sim = std::make_unique<trivex::sim::Simulator>(options);
        if (const auto error = line.Sim->Start(); error != trivex::sim::Error::None) {
            throw std::runtime_error("simulator " + std::to_string(channel) + ": " +
                                     std::string(trivex::sim::ErrorMessage(error)) + " (" +
                                     line.Sim->LastSystemError() + ")");
        }
        line.Wire = std::make_unique<Tap>(line.Sim->DevicePath());
        lines.push_back(std::move(line));
    }
    return lines;
}

void WriteConfig(const fs::path& file, const fs::path& folder, const std::vector<Line>& lines,
                 bool attack) {
    std::ofstream out(file);
    out << "listen = \"127.0.0.1:0\"\n"
        << "database = \"" << (folder / "journal.db").string() << "\"\n"
        << "token_file = \"" << (folder / "token").string() << "\"\n"
        << "totalizer_unit = 0.01\n\n[prices]\n1 = 56.90\n2 = 52.50\n";
    if (attack) {
        out << "\n[http]\nmax_connections = " << kAttackSlots << "\n";  // every attacker held
    }
    for (const auto& line : lines) {
        out << "\n[[line]]\nchannel = " << line.Channel << "\ndevice = \"" << line.Wire->Path()
            << "\"\n";
        for (int address = 1; address <= 2; ++address) {
            out << "[[line.dispenser]]\naddress = " << address
                << "\nnozzles = [\"A-95\", \"DT\"]\n";
        }
    }
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

struct Api {
    int Port = 0;
    httplib::Headers Headers;

    // A POST that must succeed; the answer's body.
    [[nodiscard]] std::string Post(const std::string& path, const std::string& body,
                                   httplib::Headers extra = {}) const {
        httplib::Client client("127.0.0.1", Port);
        client.set_read_timeout(60s);
        httplib::Headers headers = Headers;
        headers.insert(extra.begin(), extra.end());
        const auto result = client.Post(path, headers, body, "application/json");
        if (!result || result->status >= 300) {
            throw std::runtime_error("POST " + path + " failed: " +
                                     (result ? std::to_string(result->status) + " " + result->body
                                             : httplib::to_string(result.error())));
        }
        return result->body;
    }
};

// An event received by a client, when its last byte arrived.
struct Received {
    Clock::time_point At;
    std::string Type;
    nlohmann::json Data;
};

// An event-stream client on a thread of its own. Keeps every event (Keep) or only counts
// them, and tells when the stream has opened.
class EventClient {
public:
    EventClient(const Api& api, bool keep, std::latch* opened) : FKeep(keep), FOpened(opened) {
        FClient = std::make_unique<httplib::Client>("127.0.0.1", api.Port);
        FClient->set_read_timeout(600s);
        // A client that keeps its events reads the journal's from the first: the states its
        // waits look for may have been reached before it connected (many lines open slowly).
        auto headers = api.Headers;
        if (keep) {
            headers.emplace("Last-Event-ID", "0");
        }
        FThread = std::thread([this, headers = std::move(headers)] {
            FClient->Get("/api/v1/events", headers, [this](const char* data, std::size_t length) {
                return Take(std::string_view(data, length));
            });
            const std::lock_guard lock(FMutex);
            FEnded = true;
            FChanged.notify_all();
        });
    }
    ~EventClient() {
        FStopping = true;
        FClient->stop();
        FThread.join();
    }
    EventClient(const EventClient&) = delete;
    EventClient& operator=(const EventClient&) = delete;
    EventClient(EventClient&&) = delete;
    EventClient& operator=(EventClient&&) = delete;

    // Waits until the dispenser's view says `state` (and, given one, names `nozzle` as the
    // one lifted); returns when its event arrived.
    Clock::time_point WaitState(int line, int address, const std::string& state,
                                std::optional<int> nozzle = std::nullopt) {
        std::unique_lock lock(FMutex);
        const auto key = std::make_pair(line, address);
        const bool seen = FChanged.wait_for(lock, kWait, [&] {
            const auto found = FStates.find(key);
            return FEnded || (found != FStates.end() && found->second.State == state &&
                              (!nozzle || found->second.Nozzle == nozzle));
        });
        if (!seen || FEnded) {
            throw std::runtime_error(
                "dispenser " + std::to_string(address) + " on line " + std::to_string(line) +
                " did not become " + state +
                (nozzle ? " with nozzle " + std::to_string(*nozzle) + " named" : "") +
                (FEnded ? " (the event stream ended)" : " within 30 s"));
        }
        return FStates[key].At;
    }

    [[nodiscard]] std::vector<Received> Events() const {
        const std::lock_guard lock(FMutex);
        return FEvents;
    }
    [[nodiscard]] uint64_t Count() const {
        const std::lock_guard lock(FMutex);
        return FCount;
    }

private:
    bool Take(std::string_view chunk) {
        const auto now = Clock::now();
        if (FStopping.load()) {
            return false;
        }
        if (FOpened != nullptr && !FCountedOpen) {
            FCountedOpen = true;
            FOpened->count_down();
        }
        FPending.append(chunk);
        std::size_t end = 0;
        while ((end = FPending.find("\n\n")) != std::string::npos) {
            const std::string block = FPending.substr(0, end);
            FPending.erase(0, end + 2);
            Parse(block, now);
        }
        return true;
    }

    void Parse(const std::string& block, Clock::time_point at) {
        std::string type;
        std::string data;
        std::size_t start = 0;
        while (start < block.size()) {
            std::size_t end = block.find('\n', start);
            if (end == std::string::npos) {
                end = block.size();
            }
            const std::string_view field(block.data() + start, end - start);
            if (field.rfind("event: ", 0) == 0) {
                type = field.substr(7);
            } else if (field.rfind("data: ", 0) == 0) {
                data = field.substr(6);
            }
            start = end + 1;
        }
        if (data.empty()) {
            return;  // a comment, the retry delay
        }
        const std::lock_guard lock(FMutex);
        ++FCount;
        if (!FKeep) {
            return;
        }
        Received event{at, type, nlohmann::json::parse(data, nullptr, false)};
        if (type == "dispenser" && event.Data.is_object()) {
            const int line = event.Data.value("line", 0);
            const int address = event.Data.value("address", 0);
            const auto nozzle = event.Data.find("nozzle");
            FStates[{line, address}] = {event.Data.value("state", ""),
                                        nozzle != event.Data.end() && nozzle->is_number_integer()
                                            ? std::optional<int>(nozzle->get<int>())
                                            : std::nullopt,
                                        at};
            FChanged.notify_all();
        }
        FEvents.push_back(std::move(event));
    }

    bool FKeep;
    std::latch* FOpened;
    bool FCountedOpen = false;
    std::atomic<bool> FStopping{false};
    std::unique_ptr<httplib::Client> FClient;
    std::string FPending;
    mutable std::mutex FMutex;
    std::condition_variable FChanged;
    struct Seen {
        std::string State;
        std::optional<int> Nozzle;  // the nozzle the view names, if any
        Clock::time_point At;
    };
    std::map<std::pair<int, int>, Seen> FStates;
    std::vector<Received> FEvents;
    uint64_t FCount = 0;
    bool FEnded = false;
    std::thread FThread;
};

// One sale on address 1 of a line, stopped at a random moment of the polling; the time from
// the stop request to the stop frame's end on the line.
struct StopSample {
    double Ms = 0;        // request sent to the stop frame's last bit on the line
    double AnswerMs = 0;  // request sent to the service's answer
    bool Probed = false;  // the port's echo probe held the line meanwhile
    // For the log: what the line carried around the stop, in ms from the request (negative:
    // before it); the last request before the stop frame and the answer that ended last.
    int Channel = 0;
    double LastRequestMs = 0;
    double LastRequestEndMs = 0;
    double LastAnswerEndMs = 0;
    int RequestsBetween = 0;  // requests that began after the stop was asked for
    std::string LastFrames;   // the last request's address and code
    std::string LastAnswer;   // the last answer's code
};

void SaleCycles(const Api& api, Line& line, EventClient& events, int cycles, uint64_t seed,
                std::vector<StopSample>& out, std::string& failure) {
    try {
        std::mt19937_64 random(seed);
        // Up to a poll cycle of this line (two dispensers, one active): a stop at any phase
        // of the exchanges.
        std::uniform_int_distribution<int> phase(0, 250);
        const std::string base = "/api/v1/dispensers/" + std::to_string(line.Channel) + "/1";
        for (int cycle = 0; cycle < cycles; ++cycle) {
            if (line.Sim->LiftNozzle(1, 1) != trivex::sim::Error::None) {
                throw std::runtime_error("cannot lift nozzle 1 of the simulated dispenser");
            }
            events.WaitState(line.Channel, 1, "calling", 1);  // authorised for the nozzle named
            const std::string key =
                "latency-" + std::to_string(line.Channel) + "-" + std::to_string(cycle);
            (void)api.Post(base + "/authorise", R"({"nozzle": 1, "volume": 200.00})",
                           {{"Idempotency-Key", key}});
            events.WaitState(line.Channel, 1, "delivering");
            std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
            const auto before = Clock::now();
            (void)api.Post(base + "/stop", "");
            const auto answered = Clock::now();
            const auto frame = line.Wire->WaitRequest(
                before,
                [](const TappedFrame& f) {
                    return AddressOf(f) == 1 && CodeOf(f) == trivex::protocol::kStop;
                },
                Clock::now() + kWait);
            if (!frame) {
                throw std::runtime_error("no stop frame reached line " +
                                         std::to_string(line.Channel));
            }
            // The port hands the frame to the terminal at once; on the line its last bit
            // arrives 8 characters after its first (as the simulator takes it).
            const double wire = Ms(frame->First - before) + CharactersMs(kFrame);
            // The port's echo probe (address character 0x30, which no dispenser has) holds
            // the line while it waits for an echo (84 ms after it was written).
            const auto requests = line.Wire->Requests();
            const bool probed = std::any_of(requests.begin(), requests.end(), [&](const auto& f) {
                return AddressOf(f) == 0 && f.First >= before - kProbeHold &&
                       f.First < frame->First;
            });
            StopSample sample;
            sample.Ms = wire;
            sample.AnswerMs = Ms(answered - before);
            sample.Probed = probed;
            sample.Channel = line.Channel;
            for (const auto& f : requests) {
                if (f.First < frame->First) {
                    sample.LastRequestMs = Ms(f.First - before);
                    sample.LastRequestEndMs = Ms(f.Last - before);
                    sample.RequestsBetween += f.First >= before ? 1 : 0;
                    sample.LastFrames = std::to_string(AddressOf(f)) + "/" + Hex(CodeOf(f));
                }
            }
            for (const auto& f : line.Wire->Answers()) {
                if (f.Last < frame->First) {
                    sample.LastAnswerEndMs = Ms(f.Last - before);
                    sample.LastAnswer = Hex(CodeOf(f));
                }
            }
            out.push_back(sample);
            events.WaitState(line.Channel, 1, "finished");
            (void)api.Post(base + "/close", "");
            if (line.Sim->HangUp(1) != trivex::sim::Error::None) {
                throw std::runtime_error("cannot hang up nozzle 1 of the simulated dispenser");
            }
            events.WaitState(line.Channel, 1, "idle");
        }
    } catch (const std::exception& error) {
        failure = "line " + std::to_string(line.Channel) + ": " + error.what();
    }
}

// A poll's answer seen at the tap.
struct PollAnswer {
    Clock::time_point Last;  // its last byte
    unsigned Address = 0;
    uint8_t Code = 0;
};

// The answers to status polls (not the acknowledgements of commands, which echo their data),
// in order.
std::vector<PollAnswer> PollAnswers(const Tap& tap) {
    const auto requests = tap.Requests();
    std::vector<PollAnswer> answers;
    std::size_t request = 0;
    for (const auto& answer : tap.Answers()) {
        while (request + 1 < requests.size() && requests[request + 1].First <= answer.First) {
            ++request;
        }
        if (request < requests.size() && requests[request].First <= answer.First &&
            CodeOf(requests[request]) == trivex::protocol::kPoll &&
            AddressOf(requests[request]) == AddressOf(answer)) {
            answers.push_back(PollAnswer{answer.Last, AddressOf(answer), CodeOf(answer)});
        }
    }
    return answers;
}

// The event latencies: each dispenser event that shows a state a poll's answer brought
// (calling: the first lifted or nozzle answer; delivering: the first volume answer; idle: the
// first idle answer after the nozzle was hung up), from that answer's last byte on the line
// to the event's arrival at the client. An answer that came before the dispenser's previous
// event arrived did not bring this one (a command's answer did), and is not counted.
struct EventLatency {
    std::string State;
    double Ms = 0;
};

std::vector<EventLatency> EventLatencies(const std::vector<Line>& lines,
                                         const std::vector<Received>& events) {
    std::vector<EventLatency> latencies;
    std::map<std::pair<int, int>, std::pair<std::string, Clock::time_point>> previous;
    std::map<int, std::vector<PollAnswer>> answers;
    for (const auto& line : lines) {
        answers[line.Channel] = PollAnswers(*line.Wire);
    }
    const std::map<std::string, bool (*)(uint8_t)> brings{
        {"calling",
         [](uint8_t code) {
             return code == trivex::protocol::ansLifted || code == trivex::protocol::ansNozzleId;
         }},
        {"delivering", [](uint8_t code) { return trivex::protocol::IsVolume(code); }},
        {"idle", [](uint8_t code) { return code == trivex::protocol::ansIdle; }},
    };
    for (const auto& event : events) {
        if (event.Type != "dispenser" || !event.Data.is_object()) {
            continue;
        }
        const int channel = event.Data.value("line", 0);
        const int address = event.Data.value("address", 0);
        const std::string state = event.Data.value("state", "");
        auto& [before, beforeAt] = previous[{channel, address}];
        const bool changed = state != before;
        const auto since = beforeAt;
        before = state;
        beforeAt = event.At;
        const auto wanted = brings.find(state);
        if (!changed || wanted == brings.end() || since == Clock::time_point{} ||
            !answers.contains(channel)) {
            continue;  // the first event of a dispenser shows what it was before anything
        }
        // The last answer from that dispenser before the event arrived that began the state.
        std::optional<Clock::time_point> cause;
        bool inState = false;
        for (const auto& answer : answers[channel]) {
            if (answer.Last > event.At) {
                break;
            }
            if (static_cast<int>(answer.Address) != address) {
                continue;
            }
            const bool in = wanted->second(answer.Code);
            if (in && !inState) {
                cause = answer.Last;
            }
            inState = in;
        }
        if (cause && *cause >= since) {
            latencies.push_back(EventLatency{state, Ms(event.At - *cause)});
        }
    }
    return latencies;
}

// Polls per second of each line over the window, from the requests the taps saw.
double PollRate(const std::vector<Line>& lines, Clock::time_point from, Clock::time_point to) {
    double total = 0.0;
    for (const auto& line : lines) {
        std::vector<Clock::time_point> polls;
        for (const auto& frame : line.Wire->Requests()) {
            if (frame.First >= from && frame.First < to &&
                CodeOf(frame) == trivex::protocol::kPoll) {
                polls.push_back(frame.First);
            }
        }
        if (polls.size() < 2) {
            throw std::runtime_error("line " + std::to_string(line.Channel) +
                                     " was hardly polled in the measuring window");
        }
        total += static_cast<double>(polls.size() - 1) /
                 std::chrono::duration<double>(polls.back() - polls.front()).count();
    }
    return total / static_cast<double>(lines.size());
}

void Figures(int cycles, bool attack) {
    TempDir folder("trivex-latency-bench");
    std::vector<Line> lines = MakeLines();
    const fs::path config = folder.Path() / "station.toml";
    WriteConfig(config, folder.Path(), lines, attack);
    Service service(config, {}, false);
    Api api{service.WaitForPort(), {}};
    const std::string token = ReadToken(folder.Path() / "token");
    api.Headers = {{"Authorization", "Bearer " + token}};
    std::string station = attack ? "station under attack (" + std::to_string(gAttack.Idle) +
                                       " idle, " + std::to_string(gAttack.Slow) + " slow-header, " +
                                       std::to_string(gAttack.Streams) +
                                       " event-stream clients connected)"
                                 : "station";
    if (gStopClients > 0) {
        station += " (" + std::to_string(gLines) + " lines polling, " +
                   std::to_string(gStopClients) + " event clients reading)";
    }
    std::unique_ptr<trivex::bench::Attackers> attackers;
    std::atomic<bool> sampling{attack};
    std::vector<double> getMs;
    uint64_t getFailed = 0;
    std::thread sampler;
    // 1 and 2: sales stopped at random moments on every line at once.
    std::vector<StopSample> stops;
    std::vector<EventLatency> eventLatencies;
    {
        EventClient events(api, true, nullptr);
        for (const auto& line : lines) {
            events.WaitState(line.Channel, 1, "idle");
        }
        // The attackers come once the lines are up (the client above has their states).
        if (attack) {
            attackers = std::make_unique<trivex::bench::Attackers>(api.Port, token, gAttack);
            if (!attackers->WaitStreaming()) {
                throw std::runtime_error("the attackers' event streams did not all open");
            }
        }
        // Event clients that read every event while the stops run.
        std::vector<std::unique_ptr<EventClient>> readers;
        if (gStopClients > 0) {
            std::latch opened(gStopClients);
            readers.reserve(static_cast<std::size_t>(gStopClients));
            for (int i = 0; i < gStopClients; ++i) {
                readers.push_back(std::make_unique<EventClient>(api, false, &opened));
            }
            opened.wait();
        }
        // The cashier's GET of one dispenser, on a connection of its own each time, while the
        // stops run.
        // Stopped and joined however the stops end (a failed cycle throws).
        struct Joined {
            std::atomic<bool>& Sampling;
            std::thread& Thread;
            Joined(std::atomic<bool>& sampling, std::thread& thread)
                : Sampling(sampling), Thread(thread) {}
            Joined(const Joined&) = delete;
            Joined& operator=(const Joined&) = delete;
            Joined(Joined&&) = delete;
            Joined& operator=(Joined&&) = delete;
            ~Joined() {
                Sampling = false;
                if (Thread.joinable()) {
                    Thread.join();
                }
            }
        } joined{sampling, sampler};
        if (attack) {
            sampler = std::thread([&] {
                while (sampling.load()) {
                    httplib::Client client("127.0.0.1", api.Port);
                    client.set_read_timeout(60s);
                    const auto before = Clock::now();
                    const auto result = client.Get("/api/v1/dispensers/1/1", api.Headers);
                    if (result && result->status == 200) {
                        getMs.push_back(Ms(Clock::now() - before));
                    } else {
                        ++getFailed;
                    }
                    std::this_thread::sleep_for(kGetEvery);
                }
            });
        }
        std::vector<std::vector<StopSample>> samples(lines.size());
        std::vector<std::string> failures(lines.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            threads.emplace_back(SaleCycles, std::cref(api), std::ref(lines[i]), std::ref(events),
                                 cycles, 1000 + i, std::ref(samples[i]), std::ref(failures[i]));
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!failures[i].empty()) {
                throw std::runtime_error(failures[i]);
            }
            stops.insert(stops.end(), samples[i].begin(), samples[i].end());
        }
        eventLatencies = EventLatencies(lines, events.Events());
    }
    // One exchange in flight (its request, the dispenser's turnaround, its answer), then the
    // stop's own pause and its frame.
    const double exchange = 2.0 * CharactersMs(kFrame) + Ms(kTurnaround);
    const double stopReference = exchange + kPauseMs + CharactersMs(kFrame);
    std::vector<double> stopMs;
    std::vector<double> answerMs;
    for (const auto& sample : stops) {
        stopMs.push_back(sample.Ms);
        answerMs.push_back(sample.AnswerMs);
    }
    const auto stop = trivex::bench::Summarise(stopMs);
    const auto answer = trivex::bench::Summarise(answerMs);
    // The slowest stops, for the log: where the line was when each was asked for.
    {
        std::vector<StopSample> slowest = stops;
        std::sort(slowest.begin(), slowest.end(),
                  [](const auto& a, const auto& b) { return a.Ms > b.Ms; });
        slowest.resize(std::min<std::size_t>(slowest.size(), 12));
        std::cout << "slowest stops (ms from the request: total, the last request before the "
                     "stop frame began/ended, the last answer ended, requests begun after the "
                     "request):\n";
        for (const auto& each : slowest) {
            std::cout << "  line " << each.Channel << ": " << Fixed(each.Ms, 2) << " ms; request "
                      << Fixed(each.LastRequestMs, 2) << ".." << Fixed(each.LastRequestEndMs, 2)
                      << " (" << each.LastFrames << "), answer end "
                      << Fixed(each.LastAnswerEndMs, 2) << " (" << each.LastAnswer << "), "
                      << each.RequestsBetween << " begun after"
                      << (each.Probed ? ", echo probe" : "") << "\n";
        }
        std::cout << std::flush;
    }
    sampling = false;
    if (sampler.joinable()) {
        sampler.join();
    }
    Emit(Row{
        station + ": stop, HTTP request to the stop frame on the line, 2400 baud, p99",
        Fixed(stop.P99, 2) + " ms",
        "median " + Fixed(stop.Median, 2) + ", " + Fixed(stop.Min, 2) + ".." + Fixed(stop.Max, 2) +
            " ms (" + std::to_string(stop.Count) + " stops on " + std::to_string(gLines) +
            " lines); answered: median " + Fixed(answer.Median, 2) + ", p99 " +
            Fixed(answer.P99, 2) + " ms",
        Fixed(stopReference, 2) + " ms (exchange " + Fixed(exchange, 2) + " + pause 50 + frame " +
            Fixed(CharactersMs(kFrame), 2) + ")",
        Fixed(stop.P99 / stopReference, 3), "<= " + Fixed(kStopTarget, 2),
        stop.P99 <= kStopTarget * stopReference && stop.Count > 0 ? Verdict::Ok : Verdict::Missed});
    std::vector<double> unprobed;
    for (const auto& sample : stops) {
        if (!sample.Probed) {
            unprobed.push_back(sample.Ms);
        }
    }
    const auto clear = trivex::bench::Summarise(unprobed);
    Emit(Row{station + ": stop, the same without the port's echo probe on the line meanwhile, p99",
             Fixed(clear.P99, 2) + " ms",
             std::to_string(stops.size() - unprobed.size()) + " of " +
                 std::to_string(stops.size()) + " stops waited for an echo probe; median " +
                 Fixed(clear.Median, 2) + ", max " + Fixed(clear.Max, 2) + " ms",
             Fixed(stopReference, 2) + " ms", Fixed(clear.P99 / stopReference, 3), "-",
             Verdict::Info});
    if (attack) {
        const auto get = trivex::bench::Summarise(getMs);
        Emit(Row{station + ": GET /api/v1/dispensers/1/1 on a new connection, p99",
                 Fixed(get.P99, 2) + " ms",
                 "median " + Fixed(get.Median, 2) + ", " + Fixed(get.Min, 2) + ".." +
                     Fixed(get.Max, 2) + " ms (" + std::to_string(get.Count) + " requests, " +
                     std::to_string(getFailed) + " failed); attackers reconnected " +
                     std::to_string(attackers->Reconnects()) + " times, streams received " +
                     std::to_string(attackers->StreamBytes() / 1024) + " KiB",
                 Fixed(kGetTargetMs, 0) + " ms", Fixed(get.P99 / kGetTargetMs, 3), "<= 1",
                 get.P99 <= kGetTargetMs && get.Count > 0 && getFailed == 0 ? Verdict::Ok
                                                                            : Verdict::Missed});
        return;  // the event and poll-rate figures are the quiet run's
    }
    if (gStopClients > 0) {
        return;  // likewise
    }
    std::vector<double> eventMs;
    std::map<std::string, std::vector<double>> byState;
    for (const auto& latency : eventLatencies) {
        eventMs.push_back(latency.Ms);
        byState[latency.State].push_back(latency.Ms);
    }
    const auto event = trivex::bench::Summarise(eventMs);
    std::string states;
    for (const auto& [state, ms] : byState) {
        const auto each = trivex::bench::Summarise(ms);
        states += "; " + state + " " + std::to_string(each.Count) + ", p50 " +
                  Fixed(each.Median, 2) + ", p99 " + Fixed(each.P99, 2) + " ms";
    }
    Emit(Row{
        "station: event, answer's last byte on the line to the event at a client, p99",
        Fixed(event.P99, 2) + " ms",
        "median " + Fixed(event.Median, 2) + ", " + Fixed(event.Min, 2) + ".." +
            Fixed(event.Max, 2) + " ms (" + std::to_string(event.Count) + " events" + states + ")",
        Fixed(kEventTargetMs, 0) + " ms", Fixed(event.P99 / kEventTargetMs, 3), "<= 1",
        event.P99 <= kEventTargetMs && byState.contains("idle") ? Verdict::Ok : Verdict::Missed});

    // 3: the poll rate while a delivery runs on every line (its progress events going out),
    // without event clients and with 100.
    {
        EventClient events(api, true, nullptr);
        for (const auto& line : lines) {
            if (line.Sim->LiftNozzle(1, 1) != trivex::sim::Error::None) {
                throw std::runtime_error("cannot lift nozzle 1 of the simulated dispenser");
            }
            events.WaitState(line.Channel, 1, "calling", 1);  // authorised for the nozzle named
            (void)api.Post("/api/v1/dispensers/" + std::to_string(line.Channel) + "/1/authorise",
                           R"({"nozzle": 1, "volume": 999.00})",
                           {{"Idempotency-Key", "rate-" + std::to_string(line.Channel)}});
            events.WaitState(line.Channel, 1, "delivering");
        }
    }
    const auto quietFrom = Clock::now();
    std::this_thread::sleep_for(kRateWindow);
    const auto quietTo = Clock::now();
    const double quiet = PollRate(lines, quietFrom, quietTo);
    double loaded = 0.0;
    uint64_t delivered = 0;
    {
        std::latch opened(kEventClients);
        std::vector<std::unique_ptr<EventClient>> clients;
        clients.reserve(kEventClients);
        for (int i = 0; i < kEventClients; ++i) {
            clients.push_back(std::make_unique<EventClient>(api, false, &opened));
        }
        opened.wait();
        const auto loadedFrom = Clock::now();
        std::this_thread::sleep_for(kRateWindow);
        const auto loadedTo = Clock::now();
        loaded = PollRate(lines, loadedFrom, loadedTo);
        for (const auto& client : clients) {
            delivered += client->Count();
        }
    }
    const double limit = 1000.0 / (exchange + kPauseMs);
    Emit(Row{
        "station: poll rate per line with 100 event clients (deliveries running)",
        Fixed(loaded, 3) + " /s",
        "without clients " + Fixed(quiet, 3) + " /s; " + std::to_string(delivered) +
            " events delivered to the clients in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRateWindow).count()) +
            " s; line limit " + Fixed(limit, 3) + " /s",
        Fixed(quiet, 3) + " /s (no clients)", Fixed(loaded / quiet, 4),
        ">= " + Fixed(kRateTarget, 2),
        loaded >= kRateTarget * quiet ? Verdict::Ok : Verdict::Missed});
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 25;
    bool attack = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--cycles" && i + 1 < argc) {
            cycles = CountArgument(argv[++i], cycles);
        } else if (arg == "--lines" && i + 1 < argc) {
            gLines = std::clamp(CountArgument(argv[++i], gLines), 1, 32);
        } else if (arg == "--stop-clients" && i + 1 < argc) {
            gStopClients = CountArgument(argv[++i], gStopClients);
        } else if (arg == "--attack") {
            attack = true;
        } else if (arg == "--idle" && i + 1 < argc) {
            gAttack.Idle = CountArgument(argv[++i], gAttack.Idle);
        } else if (arg == "--slow" && i + 1 < argc) {
            gAttack.Slow = CountArgument(argv[++i], gAttack.Slow);
        } else if (arg == "--streams" && i + 1 < argc) {
            gAttack.Streams = CountArgument(argv[++i], gAttack.Streams);
        } else {
            std::cerr << "usage: trivex_bench_station_latency [--lines N] [--stop-clients N] "
                         "[--attack [--idle N] [--slow N] [--streams N]] [--cycles N]\n";
            return 2;
        }
    }
    try {
        ::signal(SIGPIPE, SIG_IGN);
        Figures(cycles, attack);
    } catch (const std::exception& error) {
        std::cerr << "trivex_bench_station_latency: " << error.what() << "\n";
        return 2;
    }
    return trivex::bench::AnyMissed() ? 1 : 0;
}
