/*
 * Builds a throwaway PostgreSQL cluster and drives it with initdb and pg_ctl. Each tool call goes
 * through RunPostgresTool to RunProgram, which forks, execs and waits; a non-zero exit becomes an
 * exception that carries the end of the logs. FRoot holds what the server's user must own,
 * FScratch what the test owns. Stop and Start may alternate on the same data, and FRunning tells
 * the destructor whether there is still a server to stop.
 */
#include "pg_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef TRIVEX_PG_BIN
#define TRIVEX_PG_BIN "/usr/lib/postgresql/15/bin"
#endif

namespace trivex::central::testing {

namespace {

// The pattern must end in XXXXXX: mkdtemp replaces those letters in place, hence the writable
// string, and creates the folder with mode 0700. An unset or empty TMPDIR means /tmp.
std::filesystem::path MakeTempDir(const char* pattern) {
    const char* base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    std::string path =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + pattern;
    if (::mkdtemp(path.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder " + path);
    }
    return path;
}

// Two characters per byte, high half first: 0xA7 becomes "a7", and 16 bytes make a password of 32
// characters.
std::string RandomHex(std::size_t bytes) {
    std::random_device device;
    std::string text;
    static constexpr std::string_view kHex = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto byte = static_cast<unsigned>(device()) & 0xFFU;
        text += kHex[byte >> 4U];
        text += kHex[byte & 0x0FU];
    }
    return text;
}

// The final chmod is needed because open() applies the umask to the mode and ignores the mode for
// a file that already exists. A short write counts as a failure.
void WriteFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) takes the mode as a vararg
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot write " + path.string());
    }
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace

// The program is started with execv, which does not search PATH, so the first argument has to be a
// path. Output is appended, so a caller that wants only this run's text must remove the file
// first.
int RunProgram(const std::vector<std::string>& arguments, const std::filesystem::path& outputFile) {
    // Built before the fork, so that the child allocates no memory between fork and exec. The
    // strings stay owned by arguments, and execv needs the closing null pointer.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(
            const_cast<char*>(argument.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("cannot fork to run " + arguments.front());
    }
    // In the child, stdin becomes /dev/null so that a program asking for input meets end of file
    // instead of hanging. If execv returns it has failed, and _exit leaves with 127 without
    // running the parent's exit handlers or flushing its buffers a second time.
    if (pid == 0) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) takes the mode as a vararg
        const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::close(fd);
        }
        const int null =
            ::open("/dev/null", O_RDONLY);  // NOLINT(cppcoreguidelines-pro-type-vararg)
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::close(null);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal handled by the test process can interrupt the wait; only other errors are real
    // ones.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot wait for " + arguments.front());
        }
    }
    // Death by a signal is reported the way a shell does it: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

PgServer::PgServer(bool durable) : FPassword(RandomHex(16)) {
    // Shared by the servers of this process. With pid 4321 the first port is 20000 + 321 * 20 + 0
    // = 26420 and the next 26421; the highest possible is 59999, still a valid port number.
    static std::atomic<int> next{0};
    FRoot = MakeTempDir("trivex-pg-XXXXXX");
    FScratch = MakeTempDir("trivex-central-XXXXXX");
    // The port only names the socket file in FRoot, but the server also keys its shared
    // memory on it: distinct per process and per server, so that servers of tests running
    // at once never try the same key.
    FPort = 20000 + static_cast<int>(::getpid() % 2000) * 20 + (next++ % 20);
    // mkdtemp made FRoot for root alone, so initdb could not write there as postgres. FScratch
    // stays with the test: RunProgram opens tools.log in it before runuser changes the user.
    if (RunningAsRoot()) {
        const passwd* user = ::getpwnam("postgres");
        if (user == nullptr) {
            throw std::runtime_error("running as root, and no postgres user to run the server as");
        }
        if (::chown(FRoot.c_str(), user->pw_uid, user->pw_gid) != 0) {
            throw std::runtime_error("cannot hand " + FRoot.string() + " to the postgres user");
        }
    }
    const std::filesystem::path initPassword = FRoot / "initdb.password";
    WriteFile(initPassword, FPassword + "\n", 0600);
    // Written by root after FRoot changed hands, and with mode 0600, so without its own chown
    // initdb could not read it.
    if (RunningAsRoot()) {
        const passwd* user = ::getpwnam("postgres");
        (void)::chown(initPassword.c_str(), user->pw_uid, user->pw_gid);
    }
    FPasswordFile = FScratch / "central.password";
    WriteFile(FPasswordFile, FPassword + "\n", 0600);

    // The C locale makes text sort by byte value, whatever locale the machine uses. The flag
    // --no-sync concerns only the files initdb writes, not later commits.
    RunPostgresTool({std::string(TRIVEX_PG_BIN) + "/initdb", "-D", (FRoot / "data").string(), "-U",
                     "trivex", "--pwfile=" + initPassword.string(), "-A", "scram-sha-256",
                     "--no-sync", "-E", "UTF8", "--locale=C"});
    std::filesystem::remove(initPassword);
    // Appended because PostgreSQL takes the last value given for a setting, so these lines win
    // over initdb's. The file must be closed, and thereby flushed, before Start() has the server
    // read it.
    std::ofstream conf(FRoot / "data" / "postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = '" << FRoot.string() << "'\n"
         << "port = " << FPort << "\n"
         << (durable ? "" : "fsync = off\n") << "max_connections = 200\n";
    conf.close();
    Start();
}

// An immediate stop skips the closing checkpoint, which would be wasted on data about to be
// deleted. Exceptions are caught because one leaving a destructor ends the program.
PgServer::~PgServer() {
    try {
        if (FRunning) {
            RunPostgresTool({std::string(TRIVEX_PG_BIN) + "/pg_ctl", "-D",
                             (FRoot / "data").string(), "-w", "-t", "120", "-m", "immediate",
                             "stop"});
        }
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): removing the folder anyway
    }
    std::error_code error;
    std::filesystem::remove_all(FRoot, error);
    std::filesystem::remove_all(FScratch, error);
}

// The -w flag makes pg_ctl wait until the server is ready, here up to 300 s, so a caller can
// connect as soon as this returns.
void PgServer::Start() {
    RunPostgresTool({std::string(TRIVEX_PG_BIN) + "/pg_ctl", "-D", (FRoot / "data").string(), "-l",
                     (FRoot / "server.log").string(), "-w", "-t", "300", "start"});
    FRunning = true;
}

void PgServer::Stop() {
    RunPostgresTool({std::string(TRIVEX_PG_BIN) + "/pg_ctl", "-D", (FRoot / "data").string(), "-w",
                     "-t", "300", "-m", "fast", "stop"});
    // Reached only after a successful stop; if pg_ctl fails, the exception leaves the flag set and
    // the destructor tries again.
    FRunning = false;
}

// A host that begins with a slash is taken by libpq as the folder of the unix socket, and the port
// then selects the socket file in it. Both stay the same over Stop() and Start(), so the string
// remains valid.
std::string PgServer::Conninfo() const {
    return "host=" + FRoot.string() + " port=" + std::to_string(FPort) +
           " dbname=postgres user=trivex";
}

void PgServer::RunPostgresTool(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command;
    if (RunningAsRoot()) {
        command = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::filesystem::path output = FScratch / "tools.log";
    const int status = RunProgram(command, output);
    // The message names arguments.front(), the PostgreSQL tool, and not runuser, which comes first
    // in the command when running as root.
    if (status != 0) {
        throw std::runtime_error(arguments.front() + " failed (exit " + std::to_string(status) +
                                 "):\n" + LogTail());
    }
}

// At most the last 20 lines of each log, each line led by its file's name; with 50 lines it starts
// at index 30. A file that does not exist yet, as server.log during initdb, adds nothing.
std::string PgServer::LogTail() const {
    std::ostringstream text;
    for (const auto& file : {FScratch / "tools.log", FRoot / "server.log"}) {
        std::ifstream in(file);
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        const std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
        for (std::size_t i = from; i < lines.size(); ++i) {
            text << file.filename().string() << ": " << lines[i] << '\n';
        }
    }
    return text.str();
}

}  // namespace trivex::central::testing
