// trivex sniff: a passive listener on a line another controller drives. It opens the device
// read-only in effect (it never writes a byte and never opens the channel through the
// driver), finds the frames in what it hears, decodes them as the trace does, pairs each
// answer with its request, and on Ctrl-C summarises per address.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "cli/command_table.h"
#include "cli/numbers.h"
#include "cli/text.h"
#include "link/frame.h"
#include "sale/line_reader.h"
#include "serial/serial_line.h"
#include "serial/trace_format.h"

namespace trivex::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The numbers stay as text here so that RunSniff can parse them with their option names and
// ranges. A frame count of 0 means no limit.
struct SniffArgs {
    LineArgs Lines;
    std::string AnswerMs = "150";
    std::string Frames = "0";
};

// Per address: what was heard.
struct Heard {
    // The counters overlap: a frame that fails its check raises BadFrames and also Requests,
    // Answers or Foreign, whichever role it took. Adding them up does not give the number of
    // frames heard.
    uint64_t Requests = 0;
    uint64_t Answers = 0;
    uint64_t Unanswered = 0;
    uint64_t BadFrames = 0;
    uint64_t Foreign = 0;                   // frames it sent during another address's turn
    uint64_t LateAcks = 0;                  // repeats of a command taken for a poll's answer
    std::map<std::string, uint64_t> Codes;  // answer code (hex) -> count
    std::optional<std::string> LastVolume;
    std::vector<std::string> FinalVolumes;  // "delivery done" figures, in order
};

// Turns the 0 that stands for "no such address" into an empty optional, so callers can't mistake
// it for a real address.
std::optional<uint8_t> AddressOf(uint8_t character) {
    const int address = protocol::AddressOfCharacter(character);
    if (address == 0) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(address);
}

// Takes the figure from the decoded text instead of decoding the frame again. It relies on the
// figure being the last thing in the text after "volume ", which is 7 characters long: "volume
// 1.23" gives "1.23". Text without that word gives an empty string.
std::string VolumeOf(const std::string& meaning) {
    const auto at = meaning.rfind("volume ");
    return at == std::string::npos ? std::string() : meaning.substr(at + 7);
}

// Turns a stream of bytes into paired requests and answers. Feed collects bytes and Extract cuts
// them into frames; Idle uses silence to flush a fragment or give up on an answer. Both end in
// Emit, which holds the pairing rule: FPending is the one request still waiting, and whether it is
// set decides the role of the next frame. Summary is meant for the end, since it closes the
// pending request.
class Sniffer {
public:
    Sniffer(Output& output, uint32_t channel, std::chrono::milliseconds answerWindow)
        : FOutput(output), FChannel(channel), FAnswerWindow(answerWindow) {}

    // Bytes heard at 'now'.
    void Feed(const uint8_t* bytes, std::size_t count, SteadyClock::time_point now) {
        // One read may bring part of a frame or several frames, so bytes gather here until Extract
        // finds a full length.
        FBuffer.insert(FBuffer.end(), bytes, bytes + count);
        FLastByte = now;
        Extract(now);
    }
    // Nothing heard until 'now': a pending request's answer window may have passed, and a
    // piece of a frame followed by silence is a fragment.
    void Idle(SteadyClock::time_point now) {
        // Extract has already dropped leading noise, so what is left here begins with a start byte
        // and is shorter than a frame. It goes out before the answer window is checked, so a
        // broken answer is still weighed against its request.
        if (!FBuffer.empty() && now - FLastByte > kFragmentGap) {
            Emit(std::vector<uint8_t>(FBuffer.begin(), FBuffer.end()), now);
            FBuffer.clear();
        }
        if (FPending && now - FPending->Time > FAnswerWindow) {
            Unanswered();
        }
    }
    [[nodiscard]] uint64_t Frames() const noexcept { return FFrames; }
    // The caller sleeps until this moment and then calls Idle. It is the earliest of one second
    // from now, the end of the answer window and the end of the fragment gap. With a request 30 ms
    // old, a window of 150 ms and an empty buffer, it lies 120 ms ahead.
    [[nodiscard]] SteadyClock::time_point NextDeadline() const {
        auto deadline = SteadyClock::now() + std::chrono::seconds(1);
        if (FPending) {
            deadline = std::min(deadline, FPending->Time + FAnswerWindow);
        }
        if (!FBuffer.empty()) {
            deadline = std::min(deadline, FLastByte + kFragmentGap);
        }
        return deadline;
    }

    void Summary() {
        // A request still open when listening ends is counted as unanswered, even if its window
        // had not run out yet.
        if (FPending) {
            Unanswered();
        }
        // The map is ordered, so addresses come out ascending. Entry 0 gathers frames whose
        // address could not be read and that were not charged to a waiting request.
        for (const auto& [address, heard] : FHeard) {
            std::string codes;
            std::string json = "{";
            for (const auto& [code, times] : heard.Codes) {
                codes += (codes.empty() ? "" : ", ") + code + " x" + std::to_string(times);
                // The string starts as "{", so a size above 1 means an entry is already there and
                // a comma is due. The list of final volumes below uses the same test.
                json +=
                    (json.size() > 1 ? "," : "") + JsonQuote(code) + ":" + std::to_string(times);
            }
            json += "}";
            std::string finals = "[";
            std::string finalText;
            for (const auto& volume : heard.FinalVolumes) {
                finals += (finals.size() > 1 ? "," : "") + JsonQuote(volume);
                finalText += (finalText.empty() ? "" : ", ") + volume;
            }
            finals += "]";
            JsonObject object;
            object.Add("type", "sniff_summary")
                .Add("line", FChannel)
                .Add("address", unsigned{address})
                .Add("requests", heard.Requests)
                .Add("answers", heard.Answers)
                .Add("unanswered", heard.Unanswered)
                .Add("bad_frames", heard.BadFrames)
                .Add("foreign_frames", heard.Foreign)
                .Add("late_acks", heard.LateAcks)
                .AddRaw("codes", json)
                .AddRaw("final_volumes", finals);
            if (heard.LastVolume) {
                object.Add("last_volume", *heard.LastVolume);
            } else {
                object.AddNull("last_volume");
            }
            FOutput.Result("address " + std::to_string(address) + ": " +
                               std::to_string(heard.Requests) + " requests, " +
                               std::to_string(heard.Answers) + " answers, " +
                               std::to_string(heard.Unanswered) + " unanswered, " +
                               std::to_string(heard.BadFrames) + " bad frames, " +
                               std::to_string(heard.Foreign) +
                               " frames in another address's turn; answer codes " +
                               (codes.empty() ? "none" : codes) + "; last volume " +
                               heard.LastVolume.value_or("none") + "; deliveries done " +
                               (finalText.empty() ? "none" : finalText),
                           object);
        }
        // Noise counts only the bytes Extract skipped while looking for a start byte. Fragments
        // and frames that fail their check are in the frame count instead.
        FOutput.Result("line " + std::to_string(FChannel) + ": " + std::to_string(FFrames) +
                           " frames, " + std::to_string(FNoise) + " bytes outside frames",
                       JsonObject()
                           .Add("type", "sniff_line")
                           .Add("line", FChannel)
                           .Add("frames", FFrames)
                           .Add("noise_bytes", FNoise));
    }

private:
    // At 2400 baud with 10 bits to a character, one byte takes about 4.2 ms, so this gap is some
    // 24 byte times. A frame sent without pauses does not reach it between two bytes.
    static constexpr std::chrono::milliseconds kFragmentGap{100};

    // Address is empty when a request passed its check but its address character stands for no
    // address. Meaning is kept because the later answer and "no answer" lines quote it.
    struct Request {
        SteadyClock::time_point Time;
        std::optional<uint8_t> Address;
        std::string Meaning;
    };

    static bool IsStart(uint8_t byte) {
        return byte == link::kStartCommand || byte == link::kStartInit;
    }

    // Cuts whole frames off the front of the buffer and leaves an incomplete one for the next Feed
    // or for Idle. Length alone ends a frame here; Emit checks the content. A frame that fails its
    // check is therefore consumed whole, without searching inside it for another start byte.
    void Extract(SteadyClock::time_point now) {
        while (!FBuffer.empty()) {
            if (!IsStart(FBuffer.front())) {
                FBuffer.erase(FBuffer.begin());
                ++FNoise;
                continue;
            }
            if (FBuffer.size() < link::kFrameLength) {
                return;
            }
            Emit(std::vector<uint8_t>(FBuffer.begin(), FBuffer.begin() + link::kFrameLength), now);
            FBuffer.erase(FBuffer.begin(), FBuffer.begin() + link::kFrameLength);
        }
    }

    // A frame (or a fragment): a request when none is waiting for its answer, else the answer.
    void Emit(const std::vector<uint8_t>& bytes, SteadyClock::time_point now) {
        // Fragments count too, so --frames and the line's total include them.
        ++FFrames;
        const std::span<const uint8_t> span(bytes.data(), bytes.size());
        // A fragment may be a single byte, so bytes[1] is read only for a whole frame. A fragment
        // has no address and is never good.
        const bool whole = bytes.size() == link::kFrameLength;
        const bool good = whole && link::CheckFrame(bytes.data(), bytes.size()).Good();
        const auto address = whole ? AddressOf(bytes[1]) : std::nullopt;
        // Feed can bring a frame before Idle has noticed that the window passed, so the check is
        // repeated here. With a window of 150 ms, a frame 200 ms after a request first reports
        // that request as unanswered and is then read as a new request.
        if (FPending && now - FPending->Time > FAnswerWindow) {
            Unanswered();
        }
        // The role must be settled after the expiry check and before decoding, because
        // DescribeFrame reads the bytes according to the role.
        const bool answer = FPending.has_value();
        const std::string meaning = serial::DescribeFrame(
            span, answer ? serial::FrameRole::Answer : serial::FrameRole::Request);
        const auto since = std::chrono::duration<double>(now - FOrigin).count();
        JsonObject json;
        json.Add("type", "frame")
            .Add("line", FChannel)
            .AddRaw("time", Format("%.3f", since))
            .Add("role", answer ? "answer" : "request")
            .Add("bytes", serial::FormatHex(span))
            .Add("meaning", meaning)
            .Add("good", good);
        if (address) {
            json.Add("address", unsigned{*address});
        } else {
            json.AddNull("address");
        }
        std::string text = Format("+%.3f ch %u %s ", since, FChannel, answer ? "<" : ">") +
                           serial::FormatHex(span) + "  " + meaning;
        const auto key = address.value_or(0);
        const auto at = std::chrono::duration_cast<sale::Time>(now - FOrigin);
        // The frame read against the request it follows: another address's frame is nobody's
        // answer here, and a command's repeat is no figure.
        const auto reading =
            FReader.Read(answer ? sale::Passage::Received : sale::Passage::Sent, span, at);
        const bool foreign = reading && reading->Kind == sale::Reading::Foreign;
        // Decides whose figures the frame counts towards. While address 3 is being waited for, a
        // garbled frame with no readable address is charged to 3, but one read as foreign from
        // address 5 is charged to 5. A request goes under its own address, or 0 when it has none.
        // The reference stays valid because map entries do not move.
        Heard& heard = FHeard[answer && FPending->Address && !foreign ? *FPending->Address : key];
        if (!good) {
            ++heard.BadFrames;
        }
        if (answer) {
            // Both times are those of the read that completed the frame, so the figure covers the
            // pause before the answer plus the time the answer took to arrive.
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - FPending->Time);
            text += "  (answers " + FPending->Meaning + ", " + std::to_string(ms.count()) + " ms";
            if (reading && !sale::IsPollAnswer(reading->Kind)) {
                text += std::string("; ") + sale::ReadingName(reading->Kind);
            }
            text += ")";
            json.Add("answers", FPending->Meaning).Add("answer_ms", int64_t{ms.count()});
            json.Add("reading", reading ? sale::ReadingName(reading->Kind) : "");
            if (foreign) {
                ++heard.Foreign;
            } else {
                ++heard.Answers;
            }
            if (reading && reading->Kind == sale::Reading::LateAck) {
                ++heard.LateAcks;
            }
            // Only an answer to a poll carries a code and figures worth keeping. Acknowledgements
            // and foreign frames stay out of Codes and leave the last volume alone.
            if (reading && sale::IsPollAnswer(reading->Kind)) {
                ++heard.Codes[Format("0x%02X", unsigned{bytes[2]})];
                if (reading->Kind == sale::Reading::Volume ||
                    reading->Kind == sale::Reading::Final) {
                    const std::string volume = VolumeOf(meaning);
                    heard.LastVolume = volume;
                    // A final figure goes into the list as well as into LastVolume, so a later
                    // running volume replaces the last one but not the finished deliveries.
                    if (reading->Kind == sale::Reading::Final) {
                        heard.FinalVolumes.push_back(volume);
                    }
                }
            }
            // A frame of another address leaves the request waiting for its own answer.
            if (!foreign) {
                FPending.reset();
            }
        } else {
            ++heard.Requests;
            // A dispenser answers only a request that passes its check: after a bad one (an
            // echo probe, noise), the next frame is a request again.
            if (good) {
                FPending = Request{now, address, meaning};
            } else {
                text += "  (no answer expected)";
            }
        }
        FOutput.Result(text, json);
    }

    // FPending must be set. It is cleared last, because the address and the text are taken from it
    // first.
    void Unanswered() {
        ++FHeard[FPending->Address.value_or(0)].Unanswered;
        FOutput.Result("  no answer to " + FPending->Meaning,
                       JsonObject()
                           .Add("type", "no_answer")
                           .Add("line", FChannel)
                           .Add("request", FPending->Meaning));
        FPending.reset();
    }

    Output& FOutput;
    uint32_t FChannel;
    std::chrono::milliseconds FAnswerWindow;
    SteadyClock::time_point FOrigin = SteadyClock::now();
    // Initialised from FOrigin, so it has to stay declared after it: members are initialised in
    // order of declaration.
    SteadyClock::time_point FLastByte = FOrigin;
    std::vector<uint8_t> FBuffer;
    std::optional<Request> FPending;
    sale::LineReader FReader;
    std::map<uint8_t, Heard> FHeard;
    uint64_t FFrames = 0;
    uint64_t FNoise = 0;
};

int RunSniff(const Globals& /*globals*/, Output& output, const SniffArgs& args) {
    const LineSpec line = OneLine(args.Lines, "sniff");
    const std::chrono::milliseconds window(ParseWhole(args.AnswerMs, "--answer-ms", 1, 60000));
    const uint64_t frames = ParseWhole(args.Frames, "--frames", 0, 1'000'000'000);
    // The read end is polled next to the device, so that something written to the other end wakes
    // the loop at once. Neither end blocks, and the pipe is not drained because the loop stops on
    // Interrupted().
    std::array<int, 2> wake{-1, -1};
    if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        Fail(std::string("could not create a pipe: ") + std::strerror(errno));
    }
    CatchInterrupt();
    SetInterruptWakeFd(wake[1]);
    serial::SerialLine device;
    try {
        device = serial::SerialLine(line.Device);
        device.Configure(*serial::FormatForSettings(11), 2400);
    } catch (const serial::EPortError& error) {
        // The wake descriptor is withdrawn before the pipe is closed; otherwise an interrupt could
        // still use a number that is closed or already belongs to something else.
        SetInterruptWakeFd(-1);
        ::close(wake[0]);
        ::close(wake[1]);
        Fail("cannot listen on " + line.Device + ": " + error.what() +
             "; check --line and that you may open the device (the dialout group)");
    }
    output.Note("trivex: listening on line " + std::to_string(line.Channel) + " (" + line.Device +
                "), 2400 baud 8N1; nothing is sent. Ctrl-C ends with a summary");
    Sniffer sniffer(output, line.Channel, window);
    std::string failure;
    // The frame limit is tested between reads. A read that completes several frames prints them
    // all, even past the limit.
    while (!Interrupted().load() && (frames == 0 || sniffer.Frames() < frames)) {
        // Rounded up so that poll does not wake just short of the deadline: 0.4 ms left becomes 1
        // ms, not a busy loop with a timeout of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(sniffer.NextDeadline() -
                                                                       SteadyClock::now());
        std::array<pollfd, 2> fds{pollfd{device.Descriptor(), POLLIN, 0},
                                  pollfd{wake[0], POLLIN, 0}};
        // A deadline already past gives a negative number, which poll would take as "wait without
        // end". The clamp makes it 0.
        const int ready = ::poll(fds.data(), fds.size(),
                                 static_cast<int>(std::clamp<long long>(left.count(), 0, 1000)));
        // EINTR is no failure: the round goes on to Idle, and the loop condition then sees the
        // interrupt.
        if (ready < 0 && errno != EINTR) {
            failure = std::string("poll: ") + std::strerror(errno);
            break;
        }
        const auto now = SteadyClock::now();
        // Tests for any event, not just POLLIN, so that a hang-up or error also leads to the read,
        // which then tells what happened.
        if (ready > 0 && fds[0].revents != 0) {
            std::array<uint8_t, 256> bytes{};
            const ssize_t got = ::read(device.Descriptor(), bytes.data(), bytes.size());
            if (got > 0) {
                sniffer.Feed(bytes.data(), static_cast<std::size_t>(got), now);
                continue;
            }
            // A read of 0 bytes is the end of the device. EAGAIN and EINTR only mean there is
            // nothing to take now, so the round goes on to Idle.
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                failure = line.Device + " went away (" +
                          (got == 0 ? std::string("hang-up") : std::strerror(errno)) + ")";
                break;
            }
        }
        sniffer.Idle(now);
    }
    SetInterruptWakeFd(-1);
    ::close(wake[0]);
    ::close(wake[1]);
    // Printed before any failure is raised, so that what was heard is not lost when the device
    // goes away.
    sniffer.Summary();
    if (!failure.empty()) {
        Fail("listening stopped: " + failure);
    }
    return 0;
}

}  // namespace

void RegisterSniff(CommandTable& table) {
    // Shared with the handler below, because the options write into it and the handler reads it
    // after this function has returned.
    auto args = std::make_shared<SniffArgs>();
    auto command = table.Add(
        "sniff",
        "Listen to a line another controller drives: decode every request and answer, pair "
        "them, mark frames that fail their check, summarise per address on Ctrl-C",
        [args](const Globals& g, Output& o) { return RunSniff(g, o, *args); });
    command.Add("-l,--line", args->Lines.Lines, "Serial line N (1..32) on DEVICE")
        .TypeName("N=DEVICE");
    command.Add("--answer-ms", args->AnswerMs,
                "A frame within this long of a request is its answer (default 150: a host "
                "waits longer than that before it asks again)");
    command.Add("--frames", args->Frames, "Stop after this many frames (default 0: until Ctrl-C)");
    command.Footer("On the line: nothing; the device is only read.\n\n" +
                   CommandTable::CommonFooter());
}

}  // namespace trivex::cli
