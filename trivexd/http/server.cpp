#include "trivexd/http/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "trivexd/http/api.h"
#include "trivexd/http/events.h"
#include "trivexd/http/problem.h"
#include "trivexd/http/worker_pool.h"

namespace trivex::station::http {

namespace {

// How often an event-stream thread looks whether the server is stopping.
constexpr std::chrono::milliseconds kStopCheck{250};
// Requests one kept-alive connection may carry before the server closes it.
constexpr std::size_t kKeepAliveRequests = 1000;

// httplib's task queue on a WorkerPool: threads started as connections need them and reused
// last-idle-first.
class PoolQueue final : public httplib::TaskQueue {
public:
    explicit PoolQueue(std::size_t threads) : pool_(threads) {}
    void enqueue(std::function<void()> job) override { pool_.Enqueue(std::move(job)); }
    void shutdown() override { pool_.Shutdown(); }

private:
    WorkerPool pool_;
};

Request Convert(const httplib::Request& from) {
    Request to;
    to.Method = from.method;
    to.Path = from.path;
    for (const auto& [name, value] : from.params) {
        to.Query.emplace_back(name, value);
    }
    for (const auto& [name, value] : from.headers) {
        to.Headers.emplace_back(name, value);
    }
    to.Body = from.body;
    return to;
}

// The answer's headers and body into httplib's; the content type goes with the body. A shared
// body is sent from the shared text itself, and with its length known httplib sends it as it
// is (it compresses only bodies it holds and chunked streams): the dispensers' list costs no
// copy and no compression per request.
void Fill(const Response& from, httplib::Response& to) {
    to.status = from.Status;
    std::string type = "application/octet-stream";
    to.headers.clear();
    for (const auto& [name, value] : from.Headers) {
        if (name == "Content-Type") {
            type = value;
        } else {
            to.set_header(name, value);
        }
    }
    if (from.SharedBody && !from.SharedBody->empty()) {
        std::shared_ptr<const std::string> text = from.SharedBody;
        const std::size_t size = text->size();
        to.set_content_provider(size, type,
                                [text = std::move(text)](std::size_t offset, std::size_t length,
                                                         httplib::DataSink& sink) {
                                    return sink.write(text->data() + offset, length);
                                });
    } else if (from.Status == 304) {
        to.body.clear();  // no body and no type: the client's copy stands
    } else {
        to.set_content(from.Body, type);
    }
}

}  // namespace

struct Server::Impl {
    Impl(Station& station, ServerOptions serverOptions)
        : options(std::move(serverOptions)), api(station, options) {}

    void Serve(const httplib::Request& request, httplib::Response& response) {
        Response answer = api.Handle(Convert(request));
        Fill(answer, response);
        if (answer.Events) {
            Stream(std::move(answer), response);
        }
    }

    // The stream's thread stays in the provider until the client goes away or the server
    // stops: one pool thread per client.
    void Stream(Response answer, httplib::Response& response) {
        api.Metrics().EventClientStarted();
        std::shared_ptr<Subscription> events = std::move(answer.Events);
        std::string first = std::move(answer.Body);
        response.body.clear();  // httplib sends a body instead of the provider when there is one
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, events, first](std::size_t /*offset*/, httplib::DataSink& sink) {
                if (!sink.write(first.data(), first.size())) {
                    return false;
                }
                const auto slice = std::min(kStopCheck, options.KeepAlive);
                auto lastSent = std::chrono::steady_clock::now();
                while (!stopping.load()) {
                    std::optional<Event> event;
                    try {
                        event = events->Next(slice);
                    } catch (const std::exception&) {
                        return false;  // the client reconnects and resumes from its last id
                    }
                    const auto now = std::chrono::steady_clock::now();
                    if (event) {
                        const std::string text = FormatEvent(*event);
                        if (!sink.write(text.data(), text.size())) {
                            return false;
                        }
                        lastSent = now;
                    } else if (now - lastSent >= options.KeepAlive) {
                        if (!sink.write(kKeepAlive.data(), kKeepAlive.size())) {
                            return false;
                        }
                        lastSent = now;
                    }
                }
                sink.done();
                return true;
            },
            [this](bool /*success*/) { api.Metrics().EventClientEnded(); });
    }

    ServerOptions options;
    Api api;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> listening{false};
    int listener = -1;  // the listening socket, once created
    uint16_t port = 0;
};

Server::Server(Station& station, ServerOptions options)
    : impl_(std::make_unique<Impl>(station, std::move(options))) {
    Impl& impl = *impl_;
    const auto serve = [&impl](const httplib::Request& request, httplib::Response& response) {
        impl.Serve(request, response);
    };
    const std::string any = ".*";
    impl.server.Get(any, serve);
    impl.server.Post(any, serve);
    impl.server.Put(any, serve);
    impl.server.Patch(any, serve);
    impl.server.Delete(any, serve);
    impl.server.Options(any, serve);
    // A request with neither Content-Length nor Transfer-Encoding has no body (RFC 9112,
    // 6.3), as `curl -X POST` sends it; httplib would wait for one until the connection ends
    // and then answer 400 by itself. Such a request is answered here, before httplib reads.
    impl.server.set_pre_routing_handler(
        [&impl](const httplib::Request& request, httplib::Response& response) {
            const bool takesBody = request.method == "POST" || request.method == "PUT" ||
                                   request.method == "PATCH" || request.method == "DELETE";
            if (!takesBody || request.has_header("Content-Length") ||
                request.has_header("Transfer-Encoding")) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            impl.Serve(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
    // Answers httplib gives by itself (a body over the limit, a request it cannot parse) get a
    // problem body like every other error; the Api's own answers already have one.
    impl.server.set_error_handler(httplib::Server::HandlerWithResponse(
        [&impl](const httplib::Request& request, httplib::Response& response) {
            if (!response.body.empty() || response.is_chunked_content_provider_) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            Fill(impl.api.Refused(response.status, request.method, request.path), response);
            return httplib::Server::HandlerResponse::Handled;
        }));
    impl.server.set_exception_handler([&impl](const httplib::Request& request,
                                              httplib::Response& response,
                                              const std::exception_ptr& /*error*/) {
        Fill(impl.api.Refused(500, request.method, request.path), response);
    });
    // httplib's default sets SO_REUSEPORT, which would let a second process bind the same port
    // and take over some of the connections (and their tokens): address reuse only.
    impl.server.set_socket_options([&impl](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        impl.listener = sock;
    });
    impl.server.set_payload_max_length(impl.options.BodyLimit);
    impl.server.set_keep_alive_timeout(2);
    // httplib closes a kept-alive connection after 5 requests by default, so a client polling
    // the list paid a new connection every fifth request.
    impl.server.set_keep_alive_max_count(kKeepAliveRequests);
    const std::size_t threads = std::max<std::size_t>(impl.options.Threads, 2);
    impl.server.new_task_queue = [threads] { return new PoolQueue(threads); };
}

Server::~Server() { Stop(); }

void Server::Start() {
    Impl& impl = *impl_;
    if (impl.thread.joinable()) {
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
    int bound = -1;
    if (impl.options.Port == 0) {
        bound = impl.server.bind_to_any_port(impl.options.Host);
    } else if (impl.server.bind_to_port(impl.options.Host, impl.options.Port)) {
        bound = impl.options.Port;
    }
    if (bound <= 0) {
        throw std::runtime_error("cannot listen on " + where +
                                 ": the port is in use or the address is not one of this "
                                 "machine's; choose another with --listen HOST:PORT");
    }
    impl.port = static_cast<uint16_t>(bound);
    // httplib listens with a backlog of 5: a hundred event clients reconnecting at once (after a
    // restart, say) would wait for SYN retransmissions. Linux takes a new backlog from a second
    // listen() on the same socket.
    if (impl.listener >= 0) {
        ::listen(impl.listener, SOMAXCONN);
    }
    impl.stopping = false;
    impl.listening = true;
    impl.thread = std::thread([&impl] {
        impl.server.listen_after_bind();
        impl.listening = false;
    });
    // httplib's stop() does nothing before its accept loop runs: wait for the loop so that a
    // Stop() right after Start() is not lost.
    while (!impl.server.is_running() && impl.listening.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Server::Stop() {
    Impl& impl = *impl_;
    impl.stopping = true;
    if (impl.thread.joinable()) {
        impl.server.stop();
        impl.thread.join();
    }
}

uint16_t Server::Port() const { return impl_->port; }

}  // namespace trivex::station::http
