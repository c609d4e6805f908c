/*
 * Runs the benchmarked service as a child process. WriteStationConfig writes a configuration whose
 * journal and token paths lie in a given folder, Service starts the program on such a file, and
 * WaitForPort must return before a client can know the port, since the configuration leaves its
 * choice to the system. When a TempDir supplies the folder, declare it before the Service:
 * destruction then runs in reverse, and the child has ended before its files are removed.
 */
#include "bench/support/station_process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace trivex::bench {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
    // mkdtemp replaces the six X in place, so afterwards pattern holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder under " +
                                 fs::temp_directory_path().string());
    }
    FPath = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form is used because a destructor must not throw; a folder that cannot be
    // removed is left behind.
    fs::remove_all(FPath, ignored);
}

Service::Service(const fs::path& config, const std::vector<std::string>& extra, bool console) {
    std::array<int, 2> output{};
    std::array<int, 2> input{-1, -1};
    if (::pipe(output.data()) != 0 || (console && ::pipe(input.data()) != 0)) {
        throw std::runtime_error("cannot create the pipes to trivexd");
    }
    // TRIVEX_BENCH_TRIVEXD: another build of the service, for figures before and after.
    const char* other = std::getenv("TRIVEX_BENCH_TRIVEXD");
    // An empty variable counts as unset.
    const std::string program = other != nullptr && *other != '\0' ? other : TRIVEXD_PROGRAM;
    std::vector<std::string> args{program, "--config", config.string(), "--library",
                                  TRIVEX_LIBRARY};
    args.insert(args.end(), extra.begin(), extra.end());
    // execv wants writable pointers and a null entry at the end. They point into the strings of
    // args, which must not change from here on.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // All allocation is done before the fork, so the child makes only plain system calls until
    // execv replaces it.
    FPid = ::fork();
    if (FPid < 0) {
        throw std::runtime_error("cannot start trivexd (fork failed)");
    }
    // If execv fails, _exit ends the child without running the parent's destructors or flushing
    // its copied stdio buffers; WaitForPort then sees the output end.
    if (FPid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        if (console) {
            ::dup2(input[0], STDIN_FILENO);
            ::close(input[1]);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    // The parent has just closed its own write end; otherwise read would not report end of file
    // when the child dies.
    FOutput = output[0];
    if (console) {
        ::close(input[0]);
        // Held open until the destructor, because closing it would give the child end of file on
        // its standard input.
        FInput = input[1];
    }
}

Service::~Service() {
    ::kill(FPid, SIGTERM);
    // waitpid blocks until the child has gone, with no time limit, and leaves no zombie.
    int status = 0;
    ::waitpid(FPid, &status, 0);
    ::close(FOutput);
    if (FInput >= 0) {
        ::close(FInput);
    }
}

int Service::WaitForPort() {
    constexpr std::string_view kServing = "serving http://127.0.0.1:";
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{FOutput, POLLIN, 0};
        // A timeout or an interrupted poll only goes round again, so the deadline is checked about
        // once a second.
        if (::poll(&fd, 1, 1000) <= 0) {
            continue;
        }
        std::array<char, 512> buffer{};
        const ssize_t got = ::read(FOutput, buffer.data(), buffer.size());
        if (got <= 0) {
            throw std::runtime_error("trivexd ended before serving: " + text);
        }
        // The output is gathered because the address may be split across two reads.
        text.append(buffer.data(), static_cast<std::size_t>(got));
        const auto at = text.find(kServing);
        // The '/' after the port proves that all its digits have arrived: "80" could still become
        // "8080/". stoi stops at the '/'.
        if (at != std::string::npos && text.find('/', at + kServing.size()) != std::string::npos) {
            return std::stoi(text.substr(at + kServing.size()));
        }
    }
    throw std::runtime_error("trivexd did not say where it serves within 120 s");
}

std::string ReadToken(const fs::path& file) {
    std::ifstream in(file);
    std::string token;
    std::getline(in, token);
    // A missing or unreadable file also leaves the token empty and ends here.
    if (token.empty()) {
        throw std::runtime_error("no token in " + file.string());
    }
    return token;
}

void WriteStationConfig(const std::filesystem::path& file, const std::filesystem::path& folder,
                        int lines, int dispensers) {
    std::ofstream out(file);
    out << "listen = \"127.0.0.1:0\"\n"
        << "database = \"" << (folder / "journal.db").string() << "\"\n"
        << "token_file = \"" << (folder / "token").string() << "\"\n"
        << "totalizer_unit = 0.01\n\n[prices]\n1 = 56.90\n2 = 52.50\n3 = 64.20\n";
    // TOML attaches a [[line.dispenser]] to the latest [[line]], so each line's dispensers must
    // follow it directly. With 2 lines and 3 dispensers, channels 1 and 2 each get addresses 1 to
    // 3.
    for (int line = 1; line <= lines; ++line) {
        out << "\n[[line]]\nchannel = " << line << "\ndevice = \"/dev/null\"\n";
        for (int address = 1; address <= dispensers; ++address) {
            out << "[[line.dispenser]]\naddress = " << address
                << "\nnozzles = [\"A-98\", \"A-95\", \"DT\"]\n";
        }
    }
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace trivex::bench
