#include "trivexd/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "trivexd/http/api.h"
#include "trivexd/http/events.h"
#include "trivexd/http/problem.h"
#include "trivexd/http/token.h"
#include "trivexd/http/worker_pool.h"

namespace trivex::station::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
// Each connection's handlers run one at a time on its strand; the types name the strand so
// that nothing goes through a type-erased executor.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

// The most event text a stream's client may leave unread before it is dropped (it reconnects
// and resumes from its last id).
constexpr std::size_t kMaxUnsent = std::size_t{1} << 20;
// Events one pass over a stream takes before it lets other work run.
constexpr int kEventsPerPass = 256;
// Pieces of stream text one write gathers (as many as one sendmsg takes from Asio).
constexpr std::size_t kPiecesPerWrite = 64;
// How often a stream whose subscription cannot call back is asked for events.
constexpr std::chrono::milliseconds kStreamPoll{100};
// After a refusal the connection reads and drops what the client still sends, for at most
// this long, so that its answer is not lost to a reset.
constexpr std::chrono::milliseconds kLinger{1'000};
// How long accept() pauses when the process has no descriptor left.
constexpr std::chrono::milliseconds kAcceptPause{100};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// %XX decoded (a malformed escape is kept as it is); '+' is a space in a query only.
std::string Decode(std::string_view text, bool query) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
            HexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
            i += 2;
        } else if (c == '+' && query) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The request target into the path and the query's parameters.
void SplitTarget(std::string_view target, Request& request) {
    // The absolute form (a proxy's): the path is what follows the authority.
    if (target.starts_with("http://") || target.starts_with("https://")) {
        const std::size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    const std::size_t question = target.find('?');
    request.Path = Decode(target.substr(0, question), false);
    if (question == std::string_view::npos) {
        return;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) {
            continue;
        }
        const std::size_t equals = item.find('=');
        request.Query.emplace_back(Decode(item.substr(0, equals), true),
                                   equals == std::string_view::npos
                                       ? std::string()
                                       : Decode(item.substr(equals + 1), true));
    }
}

// The host of a Host header's value, without its port, in lower case, without a final dot;
// an IPv6 literal keeps its brackets off.
std::string HostName(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        return close == std::string_view::npos ? std::string()
                                               : LowerCase(value.substr(1, close - 1));
    }
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos) {
        value = value.substr(0, colon);
    }
    if (value.ends_with('.')) {
        value.remove_suffix(1);
    }
    return LowerCase(value);
}

bool IsAddressLiteral(const std::string& host) {
    error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

const char* Reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 304:
            return "Not Modified";
        case 415:
            return "Unsupported Media Type";
        default:
            return StatusTitle(status);
    }
}

// Why a request was refused before its handler saw it.
struct Refusal {
    int Status = 0;
    std::string Detail;
};

}  // namespace

class Connection;

struct Server::Impl {
    Impl(Station& station, ServerOptions serverOptions);

    // Starts one more accept; ioThreads of them wait at once, so that a burst of new
    // connections is taken by every I/O thread.
    void Accept();
    // On the new connection's strand: counted, and its first bytes read, here.
    void Accepted(Socket socket);
    // Drops the connection from the lists (once, when it closes).
    void Forget(Connection& connection);
    // The connection presented the token: it no longer counts as one without it.
    void Trusted(Connection& connection);
    // A connection picked to make room turned out busy: back among those without the token,
    // as the oldest.
    void Untrusted(Connection& connection);
    [[nodiscard]] bool HostAllowed(const std::string& host) const;

    ServerOptions options;
    Api api;
    WorkerPool pool;
    std::size_t ioThreads;
    std::size_t streamThreads;
    // Declared after the pool and the Api: the handlers they still hold at destruction hold
    // connections, whose streams reach both. The streams' context (their sockets once they
    // stream) goes after the requests' one, whose handlers may still hold a stream.
    std::unique_ptr<asio::io_context> streamIo;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> streamWork;
    std::vector<std::thread> streamRunners;
    std::unique_ptr<asio::io_context> io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::mutex acceptMutex;  // guards the acceptor: accepts are started from several threads
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::vector<std::string> allowedHosts;  // lower case
    bool anyAddressLiteral = false;         // listening on every address: any literal is ours
    std::atomic<bool> stopping{false};
    uint16_t port = 0;

    std::mutex mutex;  // guards the lists below
    std::list<std::weak_ptr<Connection>> all;
    std::list<std::weak_ptr<Connection>> anonymous;  // oldest first
};

class Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl& server, Socket socket)
        : server_(server),
          socket_(std::in_place, std::move(socket)),
          timer_(std::in_place, socket_->get_executor()),
          strand_(socket_->get_executor()) {}
    ~Connection() {
        if (events_) {
            server_.api.Metrics().EventClientEnded();
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&&) = delete;
    Connection& operator=(Connection&&) = delete;

    // Where Server::Impl keeps it.
    std::list<std::weak_ptr<Connection>>::iterator AllEntry;
    std::optional<std::list<std::weak_ptr<Connection>>::iterator> AnonymousEntry;

    // True from a whole request until its answer is all with the kernel (a last answer: until
    // the connection closes), and while its stream runs: never shed then.
    [[nodiscard]] bool Busy() const { return busy_.load(); }
    // The strand its handlers run on (that of the stream threads once it streams events).
    [[nodiscard]] Strand Executor() const {
        const std::lock_guard lock(strandMutex_);
        return strand_;
    }

    // On its strand, as it is accepted. What the client sent with its connection (a request,
    // most often) is read at once, without a turn through the reactor.
    void Start() {
        Await(Clock::now() + server_.options.IdleTimeout);
        Readable({});
    }

    // From any thread: closes it on its own strand.
    void CloseSoon() {
        OnStrand([self = shared_from_this()] { self->Close(); });
    }
    // From any thread: closes it unless it became busy or trusted meanwhile (then it stays
    // among the connections without the token, the oldest of them).
    void ShedSoon() {
        OnStrand([self = shared_from_this()] {
            if (self->trusted_) {
                return;
            }
            if (self->busy_.load()) {
                self->server_.Untrusted(*self);
            } else {
                self->Close();
            }
        });
    }

private:
    class Parser final : public beast::http::basic_parser<true> {
    public:
        explicit Parser(Connection& owner) : owner_(owner) {
            header_limit(static_cast<std::uint32_t>(
                std::min<std::size_t>(owner.server_.options.MaxHeaderBytes, UINT32_MAX)));
            body_limit(boost::none);  // checked against the declared length, in OnHeader
        }
        Request Message;
        int Version = 11;
        std::size_t Fields = 0;
        bool TooManyFields = false;
        bool TooLarge = false;

    private:
        void on_request_impl(beast::http::verb /*verb*/, beast::string_view method,
                             beast::string_view target, int version, error_code& /*ec*/) override {
            Message.Method = std::string(method);
            SplitTarget(std::string_view(target.data(), target.size()), Message);
            Version = version;
        }
        void on_response_impl(int /*code*/, beast::string_view /*reason*/, int /*version*/,
                              error_code& ec) override {
            ec = beast::http::error::bad_method;
        }
        void on_field_impl(beast::http::field /*field*/, beast::string_view name,
                           beast::string_view value, error_code& ec) override {
            if (++Fields > owner_.server_.options.MaxHeaders) {
                TooManyFields = true;
                ec = beast::http::error::header_limit;
                return;
            }
            Message.Headers.emplace_back(std::string(name), std::string(value));
        }
        void on_header_impl(error_code& ec) override { owner_.OnHeader(*this, ec); }
        void on_body_init_impl(boost::optional<std::uint64_t> const& length,
                               error_code& /*ec*/) override {
            if (length) {
                Message.Body.reserve(static_cast<std::size_t>(*length));
            }
        }
        std::size_t on_body_impl(beast::string_view body, error_code& /*ec*/) override {
            Message.Body.append(body.data(), body.size());
            return body.size();
        }
        void on_chunk_header_impl(std::uint64_t size, beast::string_view /*extensions*/,
                                  error_code& ec) override {
            if (size > owner_.server_.options.BodyLimit -
                           std::min(Message.Body.size(), owner_.server_.options.BodyLimit)) {
                TooLarge = true;
                ec = beast::http::error::body_limit;
            }
        }
        std::size_t on_chunk_body_impl(std::uint64_t /*remain*/, beast::string_view body,
                                       error_code& /*ec*/) override {
            Message.Body.append(body.data(), body.size());
            return body.size();
        }
        void on_finish_impl(error_code& /*ec*/) override {}

        Connection& owner_;
    };

    enum class Phase { Idle, Header, Body, Answering, Streaming, Closing, Closed };

    // Runs `work` on the connection's strand, from any thread: a handler that finds the
    // connection moved to the stream threads meanwhile follows it there.
    template <typename Work>
    void OnStrand(Work work) {
        const Strand strand = Executor();
        asio::post(strand, [self = shared_from_this(), strand, work = std::move(work)]() mutable {
            if (self->Executor() == strand) {
                work();
            } else {
                self->OnStrand(std::move(work));
            }
        });
    }

    // On the strand, before a stream starts: the socket and its timer go to the stream
    // threads, so that the streams' writes never queue ahead of a request. False (and
    // closed) if the socket could not be moved.
    bool MoveToStreams() {
        error_code error;
        const auto protocol = socket_->local_endpoint(error).protocol();
        const int fd = error ? -1 : socket_->release(error);
        if (error) {
            Close();
            return false;
        }
        timer_->cancel();
        const Strand strand = asio::make_strand(*server_.streamIo);
        Socket moved(strand);
        moved.assign(protocol, fd, error);
        if (error) {
            ::close(fd);
            Close();
            return false;
        }
        socket_.emplace(std::move(moved));
        timer_.emplace(strand);
        deadline_ = {};
        const std::lock_guard lock(strandMutex_);
        strand_ = strand;
        return true;
    }

    // The deadline of whatever the connection waits for now.
    void Await(Clock::time_point deadline) {
        if (deadline == deadline_) {
            return;
        }
        deadline_ = deadline;
        timer_->expires_at(deadline);
        // A wait that ended as the connection moved to the stream threads is over: its
        // handler runs on the strand it left.
        timer_->async_wait([self = shared_from_this(), deadline,
                            strand = timer_->get_executor()](const error_code& error) {
            if (!error && self->Executor() == strand && self->deadline_ == deadline) {
                self->Expired();
            }
        });
    }
    void NoDeadline() {
        deadline_ = Clock::time_point::max();
        timer_->cancel();
    }

    void Expired() {
        if (phase_ == Phase::Streaming) {
            Tick();
            return;
        }
        Close();  // idle too long, a header or a body too slow, or the linger is over
    }

    void Read() {
        if (reading_ || phase_ == Phase::Closed) {
            return;
        }
        reading_ = true;
        socket_->async_wait(Socket::wait_read,
                            [self = shared_from_this()](const error_code& error) {
                                self->reading_ = false;
                                self->Readable(error);
                            });
    }

    // The bytes waiting, read into one buffer shared by the thread's connections: an idle
    // connection keeps no buffer of its own.
    void Readable(const error_code& error) {
        if (phase_ == Phase::Closed) {
            return;
        }
        if (error) {
            Close();
            return;
        }
        thread_local std::array<char, std::size_t{16} * 1024> buffer{};
        error_code readError;
        const std::size_t got = socket_->read_some(asio::buffer(buffer), readError);
        if (readError == asio::error::would_block || readError == asio::error::try_again) {
            Read();
            return;
        }
        if (readError || got == 0) {
            Close();  // the client went away (or half-closed: it will send no more requests)
            return;
        }
        if (phase_ == Phase::Streaming || phase_ == Phase::Closing) {
            Read();  // a stream's client has nothing to say; a refused one is being drained
            return;
        }
        input_.append(buffer.data(), got);
        Process();
    }

    // Parses what has arrived; reads more, refuses, or hands a whole request on.
    void Process() {
        while (phase_ == Phase::Idle || phase_ == Phase::Header || phase_ == Phase::Body) {
            if (input_.empty()) {
                Read();
                return;
            }
            if (phase_ == Phase::Idle) {
                phase_ = Phase::Header;
                parser_.emplace(*this);
                Await(Clock::now() + server_.options.HeaderTimeout);
            }
            if (phase_ == Phase::Header && HeaderLinesOver()) {
                Refuse({431, TooManyFieldsDetail()});
                return;
            }
            error_code error;
            const std::size_t used = parser_->put(asio::buffer(input_), error);
            input_.erase(0, used);
            if (refusal_) {
                Refusal refusal = std::move(*refusal_);
                refusal_.reset();
                Refuse(refusal);
                return;
            }
            if (error == beast::http::error::need_more) {
                Read();
                return;
            }
            if (error) {
                Refuse(ParseRefusal(error));
                return;
            }
            if (parser_->is_done()) {
                Dispatch();
                return;
            }
            if (parser_->is_header_done() && phase_ == Phase::Header) {
                phase_ = Phase::Body;
                Await(Clock::now() + server_.options.BodyTimeout);
                if (continueWanted_) {
                    continueWanted_ = false;
                    Continue();
                    return;
                }
            }
        }
    }

    // More lines than the header may hold have come, the header not yet whole: refused now
    // rather than when it ends.
    [[nodiscard]] bool HeaderLinesOver() const {
        const std::size_t end = input_.find("\r\n\r\n");
        const std::string_view header =
            std::string_view(input_).substr(0, end == std::string::npos ? input_.size() : end);
        const auto lines = static_cast<std::size_t>(std::count(header.begin(), header.end(), '\n'));
        return lines > server_.options.MaxHeaders + 1;
    }

    [[nodiscard]] std::string TooManyFieldsDetail() const {
        const auto& o = server_.options;
        return "the request's header is over " + std::to_string(o.MaxHeaders) + " fields or " +
               std::to_string(o.MaxHeaderBytes) + " bytes; send fewer or shorter headers";
    }

    Refusal ParseRefusal(const error_code& error) const {
        namespace e = beast::http;
        if (error == e::error::header_limit) {
            return {431, TooManyFieldsDetail()};
        }
        if (error == e::error::body_limit || (parser_ && parser_->TooLarge)) {
            return {413, ""};
        }
        if (error == e::error::multiple_content_length || error == e::error::bad_content_length ||
            error == e::error::bad_transfer_encoding) {
            return {400,
                    "the request's length is ambiguous (Content-Length given twice with different "
                    "values, malformed, or beside Transfer-Encoding); send one Content-Length or "
                    "a chunked body"};
        }
        return {400, "the request could not be read as HTTP/1.1 (" + error.message() +
                         "); check the request line and headers"};
    }

    // The header is whole: where it is sent, its token and its declared length are checked
    // before a byte of the body is read.
    void OnHeader(Parser& parser, error_code& ec) {
        const Request& message = parser.Message;
        const auto hosts = AllHeaders(message.Headers, "Host");
        if (hosts.size() > 1 || (hosts.empty() && parser.Version >= 11)) {
            refusal_ = Refusal{400, "the request needs exactly one Host header"};
        } else if (!hosts.empty() && !server_.HostAllowed(HostName(hosts.front()))) {
            refusal_ = Refusal{421, "this service does not answer for the host '" +
                                        HostName(hosts.front()) +
                                        "'; use its listen address or a name in its server_names"};
        }
        const bool declaresBody = parser.chunked() || parser.content_length().value_or(0) > 0;
        if (!refusal_ && NeedsToken(message.Path)) {
            const auto authorization = FindHeader(message.Headers, "Authorization");
            const bool valid = authorization &&
                               CountHeader(message.Headers, "Authorization") == 1 &&
                               BearerMatches(*authorization, server_.options.Token);
            if (valid) {
                if (!trusted_) {
                    trusted_ = true;
                    server_.Trusted(*this);
                }
            } else if (declaresBody) {
                // Refused without reading the body: the Api says why, as for any other 401.
                Request bare = message;
                unauthorised_ = server_.api.Handle(bare);
            } else {
                unauthorised_ = std::nullopt;
                answerHere_ = true;  // the Api's 401 needs nothing of the station
            }
        }
        if (!refusal_ && !unauthorised_ && parser.content_length() &&
            *parser.content_length() > server_.options.BodyLimit) {
            refusal_ = Refusal{413, ""};
        }
        if (refusal_ || unauthorised_) {
            ec = beast::http::error::bad_field;  // ends the parse: Process() answers
            if (unauthorised_) {
                refusal_ = Refusal{401, ""};
            }
            return;
        }
        const auto expect = FindHeader(message.Headers, "Expect");
        continueWanted_ = declaresBody && expect && LowerCase(*expect) == "100-continue";
    }

    void Continue() {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(*socket_, asio::buffer(kContinue),
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                              if (error) {
                                  self->Close();
                              } else {
                                  self->Process();
                              }
                          });
    }

    void Refuse(const Refusal& refusal) {
        const std::string method = parser_ ? parser_->Message.Method : std::string();
        const std::string path = parser_ ? parser_->Message.Path : std::string();
        Response answer;
        if (refusal.Status == 401 && unauthorised_) {
            answer = std::move(*unauthorised_);
            unauthorised_.reset();
        } else if (refusal.Detail.empty()) {
            answer = server_.api.Refused(refusal.Status, method, path);
        } else {
            answer = server_.api.Refused(refusal.Status, method, path, refusal.Detail);
        }
        phase_ = Phase::Answering;
        busy_ = true;
        NoDeadline();
        Send(std::move(answer), false, false);
    }

    // A whole request: answered on the pool, the cashier's first.
    void Dispatch() {
        Request request = std::move(parser_->Message);
        keepAlive_ = parser_->keep_alive();
        version_ = parser_->Version;
        parser_.reset();
        head_ = request.Method == "HEAD";
        if (head_) {
            request.Method = "GET";  // the same answer without its body
        }
        phase_ = Phase::Answering;
        busy_ = true;
        NoDeadline();
        if (answerHere_ || (trusted_ && Api::AnswersAtOnce(request))) {
            // The Api's 401, or the cashier's read of what the station holds in memory:
            // answered here, without waking a pool thread and then this one again.
            answerHere_ = false;
            Answer(server_.api.Handle(request));
            return;
        }
        const Priority priority = trusted_ ? Priority::Cashier : Priority::Anonymous;
        server_.pool.Enqueue(
            [self = shared_from_this(), request = std::move(request)]() mutable {
                Response response = self->server_.api.Handle(request);
                asio::post(self->Executor(), [self, response = std::move(response)]() mutable {
                    self->Answer(std::move(response));
                });
            },
            priority);
    }

    void Answer(Response response) {
        if (phase_ == Phase::Closed) {
            return;
        }
        if (response.Events && !head_) {
            if (server_.stopping.load()) {
                Close();  // no stream starts once the server stops
            } else if (MoveToStreams()) {
                asio::post(Executor(),
                           [self = shared_from_this(), response = std::move(response)]() mutable {
                               self->StartStream(std::move(response));
                           });
            }
            return;
        }
        response.Events.reset();
        Send(std::move(response), keepAlive_ && !server_.stopping.load(), head_);
    }

    // The status line and headers, with the framing this server decides.
    std::string Head(const Response& response, std::size_t length, bool keepAlive,
                     bool chunked) const {
        std::string head =
            "HTTP/1.1 " + std::to_string(response.Status) + " " + Reason(response.Status) + "\r\n";
        for (const auto& [name, value] : response.Headers) {
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
        if (chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (response.Status != 304 && response.Status != 204) {
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        if (!keepAlive) {
            head += "Connection: close\r\n";
        } else if (version_ < 11) {
            head += "Connection: keep-alive\r\n";
        }
        head += "\r\n";
        return head;
    }

    // The whole answer in one write: head and body gathered into one send, made here. An
    // answer the kernel takes whole (nearly every one) is over when the send returns: the
    // connection stops counting as busy before it, since its client may read the answer and
    // go on at once, long before a completion handler would run on a loaded machine.
    void Send(Response response, bool keepAlive, bool head) {
        if (response.Status == 304 || response.Status == 204) {
            response.Body.clear();
            response.SharedBody.reset();
        }
        const std::size_t length = response.Content().size();
        if (response.Status != 304 && response.Status != 204 &&
            !FindHeader(response.Headers, "Content-Type") && length > 0) {
            response.Headers.emplace_back("Content-Type", "application/octet-stream");
        }
        out_ = Head(response, length, keepAlive, false);
        if (!head) {
            if (response.SharedBody) {
                shared_ = std::move(response.SharedBody);
            } else {
                out_ += response.Body;
            }
        }
        std::array<asio::const_buffer, 2> buffers{
            asio::buffer(out_), shared_ ? asio::buffer(*shared_) : asio::const_buffer()};
        const std::size_t total = asio::buffer_size(buffers);
        if (keepAlive) {
            busy_ = false;  // a last answer keeps it busy until it closes
        }
        error_code error;
        std::size_t written = socket_->write_some(buffers, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            error = {};
            written = 0;
        }
        if (error || written == total) {
            if (input_.empty()) {
                Sent(error, keepAlive);
            } else {
                // A request sent behind this one is taken in a handler of its own, so that a
                // pipelined series does not nest one call per request.
                asio::post(socket_->get_executor(), [self = shared_from_this(), error, keepAlive] {
                    self->Sent(error, keepAlive);
                });
            }
            return;
        }
        busy_ = true;  // the rest waits for the client to read: still being answered
        for (auto& buffer : buffers) {
            const std::size_t taken = std::min(written, buffer.size());
            buffer += taken;
            written -= taken;
        }
        asio::async_write(
            *socket_, buffers,
            [self = shared_from_this(), keepAlive](const error_code& failed, std::size_t) {
                self->Sent(failed, keepAlive);
            });
    }

    void Sent(const error_code& error, bool keepAlive) {
        out_.clear();
        out_.shrink_to_fit();
        shared_.reset();
        if (error || phase_ == Phase::Closed) {
            Close();
            return;
        }
        if (!keepAlive) {
            Linger();
            return;
        }
        phase_ = Phase::Idle;
        busy_ = false;
        head_ = false;
        Await(Clock::now() + server_.options.IdleTimeout);
        Process();
    }

    // Sends no more, and drops what the client still sends for a while, so that the answer
    // reaches it before the close.
    void Linger() {
        phase_ = Phase::Closing;
        input_.clear();
        error_code ignored;
        socket_->shutdown(Socket::shutdown_send, ignored);
        Await(Clock::now() + kLinger);
        Read();
    }

    void StartStream(Response response) {
        phase_ = Phase::Streaming;
        events_ = std::move(response.Events);
        server_.api.Metrics().EventClientStarted();
        std::string head = Head(response, 0, true, true);
        head += Chunked(response.Body);
        Queue(std::move(head));
        Flush();
        lastSent_ = Clock::now();
        // The station calls back under its own locks: only a weak reference goes through
        // there (the last strong one would end the subscription inside its own call), and
        // one pass is posted for however many events come before it runs.
        const std::weak_ptr<Connection> weak = weak_from_this();
        callsBack_ = events_->OnReady([weak, strand = socket_->get_executor()] {
            const auto self = weak.lock();
            if (self && !self->drainPosted_.exchange(true)) {
                asio::post(strand, [weak] {
                    if (auto connection = weak.lock()) {
                        connection->drainPosted_ = false;
                        connection->Drain();
                    }
                });
            }
        });
        Await(Clock::now() + TickPeriod());
        Read();  // notices the client going away
    }

    [[nodiscard]] std::chrono::milliseconds TickPeriod() const {
        return callsBack_ ? server_.options.KeepAlive
                          : std::min(kStreamPoll, server_.options.KeepAlive);
    }

    void Tick() {
        if (!callsBack_) {
            Drain();
        }
        const auto now = Clock::now();
        if (now - lastSent_ >= server_.options.KeepAlive) {
            Queue(Chunked(kKeepAlive));
            Flush();
        }
        deadline_ = {};
        Await(now + TickPeriod());
    }

    // On the strand: the events waiting, written. Live events are taken from memory at
    // once, each one's text made once for every stream; a replay after a reconnection reads
    // the journal, at most kEventsPerPass events a pass, and then lets the other connections
    // run.
    void Drain() {
        if (phase_ != Phase::Streaming) {
            return;
        }
        int taken = 0;
        try {
            while (taken < kEventsPerPass && phase_ == Phase::Streaming) {
                auto event = events_->NextPublished(std::chrono::milliseconds(0));
                if (!event) {
                    break;
                }
                const std::string& text = event->Text(&EventChunk);
                Push(Piece{std::move(event), text});
                ++taken;
            }
        } catch (const std::exception&) {
            Close();  // the client reconnects and resumes from its last id
            return;
        }
        Flush();
        if (taken == kEventsPerPass) {
            asio::post(socket_->get_executor(), [self = shared_from_this()] { self->Drain(); });
        }
    }

    // Stream text waiting to be written, and what keeps its bytes alive.
    struct Piece {
        std::shared_ptr<const void> Owner;
        std::string_view Bytes;
    };

    // On the strand: text of this stream's own (its head, a keep-alive), to be written.
    void Queue(std::string text) {
        auto owned = std::make_shared<const std::string>(std::move(text));
        const std::string_view bytes(*owned);
        Push(Piece{std::move(owned), bytes});
    }

    void Push(Piece piece) {
        if (phase_ == Phase::Closed) {
            return;
        }
        unsentBytes_ += piece.Bytes.size();
        unsent_.push_back(std::move(piece));
        if (unsentBytes_ > kMaxUnsent) {
            Close();  // the client does not read: it resumes from its last id
        }
    }

    // On the strand: what waits goes out, gathered into one write at a time.
    void Flush() {
        if (writing_ || unsent_.empty() || phase_ == Phase::Closed) {
            return;
        }
        writing_ = true;
        sending_.clear();
        buffers_.clear();
        while (!unsent_.empty() && sending_.size() < kPiecesPerWrite) {
            Piece& piece = unsent_.front();
            buffers_.emplace_back(piece.Bytes.data(), piece.Bytes.size());
            unsentBytes_ -= piece.Bytes.size();
            sending_.push_back(std::move(piece));
            unsent_.pop_front();
        }
        lastSent_ = Clock::now();
        asio::async_write(*socket_, buffers_,
                          [self = shared_from_this()](const error_code& error, std::size_t) {
                              self->writing_ = false;
                              self->sending_.clear();
                              self->buffers_.clear();
                              if (error) {
                                  self->Close();
                              } else {
                                  self->Flush();
                              }
                          });
    }

    void Close() {
        if (phase_ == Phase::Closed) {
            return;
        }
        phase_ = Phase::Closed;
        error_code ignored;
        timer_->cancel();
        socket_->shutdown(Socket::shutdown_both, ignored);
        socket_->close(ignored);
        input_.clear();
        unsent_.clear();  // what is being written stays until its write ends
        unsentBytes_ = 0;
        server_.Forget(*this);
    }

    Server::Impl& server_;
    std::optional<Socket> socket_;
    std::optional<Timer> timer_;
    mutable std::mutex strandMutex_;  // guards strand_, read from other threads
    Strand strand_;
    Clock::time_point deadline_{};
    Phase phase_ = Phase::Idle;
    std::string input_;  // received, not yet parsed
    std::optional<Parser> parser_;
    std::optional<Refusal> refusal_;
    std::optional<Response> unauthorised_;  // a 401 decided at the header, a body declared
    bool answerHere_ = false;  // a 401 without a body: answered on the strand, kept alive
    bool continueWanted_ = false;
    bool reading_ = false;
    bool keepAlive_ = true;
    bool head_ = false;
    int version_ = 11;
    bool trusted_ = false;  // presented the token
    std::atomic<bool> busy_{false};
    std::string out_;  // being written
    std::shared_ptr<const std::string> shared_;
    // The event stream.
    std::shared_ptr<Subscription> events_;
    bool callsBack_ = false;
    std::atomic<bool> drainPosted_{false};
    std::deque<Piece> unsent_;
    std::size_t unsentBytes_ = 0;
    std::vector<Piece> sending_;  // being written, from buffers_
    std::vector<asio::const_buffer> buffers_;
    bool writing_ = false;
    Clock::time_point lastSent_{};
};

namespace {

// The processors this process may run on (its affinity: a cpuset, taskset, systemd's
// CPUAffinity=), not all the machine's: more I/O threads than those only take turns on them.
std::size_t UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

Server::Impl::Impl(Station& station, ServerOptions serverOptions)
    : options(std::move(serverOptions)),
      api(station, options),
      pool([&] {
          const std::size_t cores = UsableProcessors();
          return options.Threads > 0 ? options.Threads : std::clamp<std::size_t>(4 * cores, 16, 64);
      }()),
      ioThreads(options.IoThreads > 0 ? options.IoThreads
                                      : std::clamp<std::size_t>(UsableProcessors(), 1, 4)),
      streamThreads(std::clamp<std::size_t>(UsableProcessors() / 4, 1, 2)) {}

bool Server::Impl::HostAllowed(const std::string& host) const {
    if (host.empty()) {
        return false;
    }
    if (std::find(allowedHosts.begin(), allowedHosts.end(), host) != allowedHosts.end()) {
        return true;
    }
    return anyAddressLiteral && IsAddressLiteral(host);
}

void Server::Impl::Accept() {
    // The accept's handler runs on the strand of the connection it brings, which is thus
    // served on the thread that took it, with no hop to another one.
    const Strand strand = asio::make_strand(*io);
    const std::lock_guard lock(acceptMutex);
    if (stopping.load() || !acceptor->is_open()) {
        return;
    }
    acceptor->async_accept(
        strand, asio::bind_executor(strand, [this](const error_code& error, Socket socket) {
            if (stopping.load()) {
                return;
            }
            if (error) {
                // Out of descriptors (or a connection reset before it was taken): wait a little
                // rather than spin, then go on.
                auto pause = std::make_shared<asio::steady_timer>(*io, kAcceptPause);
                pause->async_wait([this, pause](const error_code& /*waited*/) { Accept(); });
                return;
            }
            Accept();
            Accepted(std::move(socket));
        }));
}

void Server::Impl::Accepted(Socket socket) {
    error_code ignored;
    std::shared_ptr<Connection> shed;
    std::shared_ptr<Connection> connection;
    {
        const std::lock_guard lock(mutex);
        if (stopping.load() || all.size() >= options.MaxConnections) {
            socket.close(ignored);  // refused: nothing read from it
            return;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        connection = std::make_shared<Connection>(*this, std::move(socket));
        // The reserve stays free for whoever comes next (the cashier among them): when this
        // one takes a slot of it, the oldest connection without the token and not being
        // answered gives its slot up.
        const std::size_t free = options.MaxConnections - all.size() - 1;
        if (free < options.ReservedConnections) {
            for (auto it = anonymous.begin(); it != anonymous.end(); ++it) {
                auto candidate = it->lock();
                if (candidate && !candidate->Busy()) {
                    shed = std::move(candidate);
                    shed->AnonymousEntry.reset();
                    anonymous.erase(it);
                    break;
                }
            }
        }
        connection->AllEntry = all.insert(all.end(), connection);
        connection->AnonymousEntry = anonymous.insert(anonymous.end(), connection);
    }
    if (shed) {
        shed->ShedSoon();
    }
    connection->Start();
}

void Server::Impl::Forget(Connection& connection) {
    const std::lock_guard lock(mutex);
    if (connection.AnonymousEntry) {
        anonymous.erase(*connection.AnonymousEntry);
        connection.AnonymousEntry.reset();
    }
    all.erase(connection.AllEntry);
    connection.AllEntry = all.end();
}

void Server::Impl::Trusted(Connection& connection) {
    const std::lock_guard lock(mutex);
    if (connection.AnonymousEntry) {
        anonymous.erase(*connection.AnonymousEntry);
        connection.AnonymousEntry.reset();
    }
}

void Server::Impl::Untrusted(Connection& connection) {
    const std::lock_guard lock(mutex);
    if (!connection.AnonymousEntry && connection.AllEntry != all.end()) {
        connection.AnonymousEntry =
            anonymous.insert(anonymous.begin(), connection.weak_from_this());
    }
}

Server::Server(Station& station, ServerOptions options)
    : impl_(std::make_unique<Impl>(station, std::move(options))) {}

Server::~Server() {
    try {
        Stop();
    } catch (const std::exception& error) {
        // Nothing is left to do for it at the end: the process is going.
        std::cerr << "trivexd: the HTTP server did not stop cleanly: " << error.what() << '\n';
    }
}

void Server::Start() {
    Impl& impl = *impl_;
    if (impl.io) {
        throw std::runtime_error("the HTTP server is already serving");
    }
    if (impl.options.Token.empty()) {
        throw std::runtime_error("the HTTP server has no token; every API route needs one");
    }
    // A client that goes away must not end the service: its failed write ends its stream.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        current.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &current, nullptr);
    }
    const std::string where = impl.options.Host + ":" + std::to_string(impl.options.Port);
    impl.io = std::make_unique<asio::io_context>(static_cast<int>(impl.ioThreads));
    impl.streamIo = std::make_unique<asio::io_context>(static_cast<int>(impl.streamThreads));
    impl.acceptor.emplace(*impl.io);
    try {
        tcp::resolver resolver(*impl.io);
        const auto found =
            resolver.resolve(impl.options.Host, std::to_string(impl.options.Port),
                             tcp::resolver::passive | tcp::resolver::numeric_service);
        if (found.empty()) {
            throw std::runtime_error("no address");
        }
        const tcp::endpoint endpoint = *found.begin();
        impl.acceptor->open(endpoint.protocol());
        // Address reuse only: SO_REUSEPORT would let a second process bind the same port and
        // take over some of the connections (and their tokens).
        impl.acceptor->set_option(tcp::acceptor::reuse_address(true));
        impl.acceptor->bind(endpoint);
        impl.acceptor->listen(SOMAXCONN);
        impl.port = impl.acceptor->local_endpoint().port();
        const auto address = endpoint.address();
        impl.anyAddressLiteral = address.is_unspecified();
        impl.allowedHosts = {"localhost", LowerCase(impl.options.Host), address.to_string()};
    } catch (const std::exception&) {
        impl.acceptor.reset();
        impl.io.reset();
        impl.streamIo.reset();
        throw std::runtime_error("cannot listen on " + where +
                                 ": the port is in use or the address is not one of this "
                                 "machine's; choose another with --listen HOST:PORT");
    }
    for (const auto& name : impl.options.ServerNames) {
        impl.allowedHosts.push_back(HostName(name));
    }
    impl.stopping = false;
    impl.work.emplace(impl.io->get_executor());
    impl.streamWork.emplace(impl.streamIo->get_executor());
    for (std::size_t i = 0; i < impl.streamThreads; ++i) {
        impl.streamRunners.emplace_back([&impl] { impl.streamIo->run(); });
    }
    for (std::size_t i = 0; i < impl.ioThreads; ++i) {
        impl.Accept();
    }
    for (std::size_t i = 0; i < impl.ioThreads; ++i) {
        impl.threads.emplace_back([&impl] { impl.io->run(); });
    }
}

void Server::Stop() {
    Impl& impl = *impl_;
    if (!impl.io || impl.stopping.exchange(true)) {
        return;
    }
    {
        const std::lock_guard lock(impl.acceptMutex);
        error_code ignored;
        impl.acceptor->close(ignored);
    }
    std::vector<std::shared_ptr<Connection>> open;
    {
        const std::lock_guard lock(impl.mutex);
        for (const auto& weak : impl.all) {
            if (auto connection = weak.lock()) {
                open.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : open) {
        connection->CloseSoon();
    }
    open.clear();
    // Requests being answered finish (their answers find their connections closed); then the
    // strands run dry and the threads return.
    impl.pool.Shutdown();
    impl.work.reset();
    for (auto& thread : impl.threads) {
        thread.join();
    }
    impl.threads.clear();
    impl.streamWork.reset();
    for (auto& thread : impl.streamRunners) {
        thread.join();
    }
    impl.streamRunners.clear();
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace trivex::station::http
