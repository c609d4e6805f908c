// trivexd, the station service: owns every configured line for the life of the station,
// keeps the sale journal and serves the station API.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "build_info.h"
#include "central/forwarder.h"
#include "loader/library.h"
#include "trivexd/config.h"
#include "trivexd/engine.h"
#include "trivexd/http/server.h"
#include "trivexd/log.h"
#include "trivexd/simulation.h"

namespace {

constexpr int kMallocArenas = 4;
constexpr int kMallocMmapThreshold = 128 * 1024;

std::array<int, 2> gStopPipe{-1, -1};  // the signal handler's self-pipe

void OnSignal(int /*signal*/) {
    const char byte = 1;
    const auto written = ::write(gStopPipe[1], &byte, 1);
    (void)written;  // a full pipe already holds a wake-up
}

struct Arguments {
    std::optional<std::string> Config;
    std::optional<std::string> CheckConfig;
    bool Simulate = false;
    std::optional<std::string> Listen;
    std::optional<std::string> Database;
    std::optional<std::string> TokenFile;
    std::optional<std::string> Library;
    std::optional<std::string> WebRoot;
    double TimeScale = 1.0;
    bool LoseSpoiledReports = false;
    bool NewJournal = false;
    bool ConvertJournal = false;
};

int CheckConfig(const std::string& file) {
    try {
        const auto config = trivex::station::LoadConfig(file);
        if (config.Central) {
            (void)trivex::central::ParseCentralConfig(*config.Central, config.CentralFile);
        }
        std::size_t dispensers = 0;
        for (const auto& line : config.Lines) {
            dispensers += line.Dispensers.size();
        }
        std::cout << file << ": the configuration is valid (" << config.Lines.size() << " lines, "
                  << dispensers << " dispensers)\n";
        return 0;
    } catch (const trivex::station::ConfigError& error) {
        for (const auto& text : error.Errors) {
            std::cerr << text << "\n";
        }
        std::cerr << "trivexd: " << error.Errors.size() << " error(s) in " << file
                  << "; nothing was started\n";
        return 1;
    } catch (const trivex::central::ConfigError& error) {
        std::cerr << error.what() << "\ntrivexd: 1 error(s) in " << file
                  << "; nothing was started\n";
        return 1;
    }
}

// The sender of finished sales to the back office, when the config has [central]. For the
// crash tests, TRIVEXD_TEST_KILL_AFTER_CENTRAL_COMMIT=1 kills the service (SIGKILL) right
// after the back office committed a batch and before its outbox rows are removed.
std::unique_ptr<trivex::central::Forwarder> MakeForwarder(
    const std::optional<trivex::central::CentralConfig>& central,
    const std::filesystem::path& journal) {
    if (!central) {
        return nullptr;
    }
    trivex::central::ForwarderOptions options;
    options.Config = *central;
    options.Journal = journal;
    options.Log = [](bool problem, const std::string& line) {
        if (problem) {
            trivex::log::Warning(line);
        } else {
            trivex::log::Notice(line);
        }
    };
    const char* kill =
        std::getenv("TRIVEXD_TEST_KILL_AFTER_CENTRAL_COMMIT");  // NOLINT(concurrency-mt-unsafe)
    if (kill != nullptr && std::string(kill) == "1") {
        options.AfterCommit = [] { (void)std::raise(SIGKILL); };
    }
    return std::make_unique<trivex::central::Forwarder>(std::move(options));
}

// The systemd watchdog: when the unit has WatchdogSec, WATCHDOG=1 goes out at half that
// period as long as every line's worker goes round its loop; a worker stuck in the driver or
// the port stops the pings and systemd restarts the service.
class Watchdog {
public:
    Watchdog() {
        uint64_t usec = 0;
        if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
            FPeriod = std::chrono::microseconds(usec);
        }
    }
    // How long the loop may sleep before the next ping: -1 (forever) without a watchdog.
    [[nodiscard]] int Timeout() const {
        if (FPeriod.count() == 0) {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            FNext - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    void Tick(const trivex::station::Engine& engine) {
        if (FPeriod.count() == 0 || std::chrono::steady_clock::now() < FNext) {
            return;
        }
        FNext = std::chrono::steady_clock::now() + FPeriod / 2;
        if (engine.Alive(FPeriod / 2)) {
            (void)::sd_notify(0, "WATCHDOG=1");
        } else if (!FWarned) {
            FWarned = true;
            trivex::log::Error(
                "a line's worker has not gone round its loop for half the watchdog period; "
                "the watchdog is no longer fed and systemd restarts the service");
        }
    }

private:
    std::chrono::microseconds FPeriod{0};
    std::chrono::steady_clock::time_point FNext = std::chrono::steady_clock::now();
    bool FWarned = false;
};

// Waits for a signal, or in a simulation reads the console commands on standard input;
// feeds the watchdog meanwhile.
void Serve(const trivex::station::Engine& engine, trivex::station::Simulation* simulation) {
    bool input = simulation != nullptr;
    std::string pending;
    Watchdog watchdog;
    while (true) {
        watchdog.Tick(engine);
        std::array<pollfd, 2> fds{pollfd{gStopPipe[0], POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
        const int ready = ::poll(fds.data(), input ? 2 : 1, watchdog.Timeout());
        if (ready <= 0) {
            continue;  // EINTR, or time to feed the watchdog
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return;
        }
        if (!input || (fds[1].revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        std::array<char, 4096> buffer{};
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got <= 0) {
            input = false;  // input ended: serve on until a signal
            continue;
        }
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            bool quit = false;
            const std::string reply = simulation->Run(line, quit);
            if (!reply.empty()) {
                std::cout << reply << std::endl;
            }
            if (quit) {
                return;
            }
        }
    }
}

// The dashboard's files when no --web-root is given: web/ beside the program, or the
// installed share/trivex/web; none (no page served) when neither has an index.html.
std::filesystem::path WebRoot() {
    const std::string program = trivex::loader::ProgramPath();
    if (program.empty()) {
        return {};
    }
    const auto folder = std::filesystem::path(program).parent_path();
    for (const auto& candidate : {folder / "web", folder / ".." / "share" / "trivex" / "web"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate / "index.html", error)) {
            return candidate.lexically_normal();
        }
    }
    return {};
}

std::string Hostname(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The configured limits over the server's defaults.
void ApplyHttpConfig(const trivex::station::HttpConfig& http,
                     trivex::station::http::ServerOptions& options) {
    options.MaxConnections = http.MaxConnections.value_or(options.MaxConnections);
    options.ReservedConnections = http.ReservedConnections.value_or(options.ReservedConnections);
    options.HeaderTimeout = http.HeaderTimeout.value_or(options.HeaderTimeout);
    options.IdleTimeout = http.IdleTimeout.value_or(options.IdleTimeout);
    options.BodyTimeout = http.BodyTimeout.value_or(options.BodyTimeout);
    options.MaxHeaders = http.MaxHeaders.value_or(options.MaxHeaders);
    options.MaxHeaderBytes = http.MaxHeaderBytes.value_or(options.MaxHeaderBytes);
    options.ServerNames = http.ServerNames;
}

// Every connection is a descriptor: the soft limit (often 1,024) raised to the hard one, so
// that the connection limit, the lines and the journal fit.
void RaiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::cerr << "trivexd: cannot raise the open-files limit to " << limit.rlim_max << " ("
                      << std::strerror(errno) << "); connections past "
                      << "the current limit will be refused\n";
        }
    }
}

int Run(const Arguments& arguments) {
    using namespace trivex::station;
    namespace http = trivex::station::http;
    Config config;
    if (arguments.Config) {
        config = LoadConfig(*arguments.Config);
    } else if (arguments.Simulate) {
        config = ParseConfig(ExampleConfig(), "<built-in example>");
    } else {
        std::cerr << "trivexd: give --config FILE (the station's lines and dispensers), or "
                     "--simulate to try a simulated station\n";
        return 2;
    }
    if (arguments.Listen && !ParseListen(*arguments.Listen, config.ListenHost, config.ListenPort)) {
        std::cerr << "trivexd: --listen " << *arguments.Listen
                  << ": give HOST:PORT, e.g. 127.0.0.1:8470\n";
        return 2;
    }
    if (arguments.Database) {
        config.Database = *arguments.Database;
    }
    if (arguments.TokenFile) {
        config.TokenFile = *arguments.TokenFile;
    }
    // [central] is checked whole before anything starts.
    std::optional<trivex::central::CentralConfig> central;
    if (config.Central) {
        central = trivex::central::ParseCentralConfig(*config.Central, config.CentralFile);
    }
    const std::filesystem::path journal = config.Database;
    // One service per journal, before anything else starts.
    auto journalLock = std::make_shared<trivex::station::JournalLock>(journal);
    std::unique_ptr<Simulation> simulation;
    if (arguments.Simulate) {
        simulation =
            std::make_unique<Simulation>(config, arguments.TimeScale, arguments.LoseSpoiledReports);
    }
    // The token first: a service that cannot check its clients starts nothing.
    http::ServerOptions options;
    options.Host = config.ListenHost;
    options.Port = config.ListenPort;
    options.Token = http::LoadOrCreateToken(config.TokenFile);
    options.WebRoot = arguments.WebRoot ? std::filesystem::path(*arguments.WebRoot) : WebRoot();
    options.Currency = config.Currency;
    ApplyHttpConfig(config.Http, options);
    const std::filesystem::path tokenFile = config.TokenFile;
    auto library = trivex::loader::DriverLibrary::Load(arguments.Library);
    trivex::station::JournalOptions journalOptions{journalLock, arguments.NewJournal};
    if (arguments.ConvertJournal) {
        journalOptions.ConvertAtOpenBytes = std::numeric_limits<int64_t>::max();
    }
    Engine engine(std::move(config), library, std::move(journalOptions));
    engine.Start();
    // After the journal is open, stopped before it closes (declared after the engine).
    const auto forwarder = MakeForwarder(central, journal);
    if (forwarder) {
        forwarder->Start();
        options.ExtraMetrics = [&forwarder] { return forwarder->Metrics(); };
        options.ExtraHealth = [&forwarder] { return forwarder->Health(); };
    }
    RaiseOpenFilesLimit();
    http::Server server(engine, options);
    server.Start();
    std::cout << "trivexd: serving http://" << Hostname(options.Host) << ":" << server.Port()
              << "/ (token in " << tokenFile.string() << ")" << std::endl;
    // Every line is open or being retried, the API listens: the service is ready.
    trivex::log::Notice("trivexd " + std::string(trivex::build::kVersion) + " (commit " +
                        std::string(trivex::build::kCommit) +
                        ") started: " + std::to_string(engine.Settings().Lines.size()) +
                        " line(s), API on http://" + Hostname(options.Host) + ":" +
                        std::to_string(server.Port()) + "/");
    (void)::sd_notify(0, "READY=1");
    Serve(engine, simulation.get());
    (void)::sd_notify(0, "STOPPING=1");
    trivex::log::Notice("trivexd stopping");
    server.Stop();
    if (forwarder) {
        forwarder->Stop();
    }
    engine.Stop();
    trivex::log::Notice("trivexd " + std::string(trivex::build::kVersion) + " stopped");
    return 0;
}

int Main(int argc, char** argv) {
    CLI::App app{
        "trivexd: the station service. Owns the dispenser lines, keeps the sale journal "
        "and serves the station API.",
        "trivexd"};
    Arguments arguments;
    app.add_option("--config", arguments.Config, "the station's TOML configuration file");
    app.add_option("--check-config", arguments.CheckConfig,
                   "validate a configuration file whole and exit (0 valid, 1 with every error)");
    app.add_flag("--simulate", arguments.Simulate,
                 "a simulated dispenser line behind every configured line (the built-in example "
                 "station without --config); simulator commands on standard input: \"1 lift 1 2\"");
    app.add_option("--listen", arguments.Listen, "HOST:PORT to serve on (port 0: any free port)");
    app.add_option("--database", arguments.Database, "the journal's SQLite file");
    app.add_option("--token-file", arguments.TokenFile, "the API token's file");
    app.add_flag("--new-journal", arguments.NewJournal,
                 "begin a new journal where one was kept and is now missing or empty (its sale "
                 "ids start at 1 again)");
    app.add_flag("--convert-journal", arguments.ConvertJournal,
                 "rebuild a journal made before incremental vacuum as the service starts, "
                 "whatever its size, so that it shrinks as its old events are pruned (it takes "
                 "a while and needs twice its size free on its disk)");
    app.add_option("--library", arguments.Library, "path of libTrivex.so.1");
    app.add_option("--web-root", arguments.WebRoot,
                   "folder of the dashboard's files (default: the installed ones)");
    app.add_option("--sim-time-scale", arguments.TimeScale,
                   "with --simulate: deliveries flow this many times faster")
        ->check(CLI::Range(0.01, 1000.0));
    app.add_flag("--sim-lose-spoiled-reports", arguments.LoseSpoiledReports,
                 "with --simulate: a one-shot report spoiled on the wire is lost, as on a real "
                 "line (by default the simulated dispenser gives it again)");
    app.set_version_flag("--version", trivex::build::VersionLine("trivexd"),
                         "print the version and the commit it was built from, and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version: their text, status 0; every usage error: status 2.
        return app.exit(error) == static_cast<int>(CLI::ExitCodes::Success) ? 0 : 2;
    }
    if (arguments.CheckConfig) {
        return CheckConfig(*arguments.CheckConfig);
    }
    if (::pipe2(gStopPipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "trivexd: cannot make the signal pipe: " << std::strerror(errno) << "\n";
        return 1;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    try {
        return Run(arguments);
    } catch (const trivex::station::ConfigError& error) {
        for (const auto& text : error.Errors) {
            std::cerr << text << "\n";
        }
        std::cerr << "trivexd: fix the configuration; nothing was started\n";
        return 1;
    } catch (const trivex::central::ConfigError& error) {
        std::cerr << error.what() << "\ntrivexd: fix the configuration; nothing was started\n";
        return 1;
    } catch (const std::exception& error) {
        trivex::log::Error(error.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A few malloc arenas for the whole process, before any thread starts: by default every
    // thread (a worker per line, the HTTP pool, each event client) may get an arena of its
    // own, and each keeps the pages of the large answers it once built. A station of 32
    // lines then stood at 2.5 times the resident memory after a burst of requests.
    // MALLOC_ARENA_MAX in the environment still takes precedence when set.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
        (void)::mallopt(M_ARENA_MAX, kMallocArenas);
    }
    // Blocks from 128 KiB on get pages of their own, given back when freed. By default the
    // threshold rises to the size of every such block freed, after which each dispensers'
    // list (400 kB with 32 x 32) was built inside an arena and left its pages there.
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
        (void)::mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
    }
    try {
        return Main(argc, argv);
    } catch (...) {
        return 1;  // Main reports what failed; nothing may escape past it
    }
}
