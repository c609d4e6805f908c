// What the station benchmarks share: a temporary folder, trivexd as a child process (the
// program and library this build made) and the token it writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace trivex::bench {

// A folder under the system's temporary folder, removed with what it holds.
class TempDir {
public:
    // name: the folder's prefix, e.g. "trivex-station-bench".
    explicit TempDir(const std::string& name);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return FPath; }

private:
    std::filesystem::path FPath;
};

// trivexd --config CONFIG --library LIB [extra...] as a child process, stopped with SIGTERM
// and waited for. Its standard output is read by WaitForPort; with `console`, its standard
// input is a pipe kept open (the simulator's console waits on it), else it is inherited.
class Service {
public:
    Service(const std::filesystem::path& config, const std::vector<std::string>& extra,
            bool console);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    Service(Service&&) = delete;
    Service& operator=(Service&&) = delete;

    // Reads the service's output until it says where it serves; returns the port.
    int WaitForPort();

    [[nodiscard]] pid_t Pid() const noexcept { return FPid; }

private:
    pid_t FPid = -1;
    int FOutput = -1;
    int FInput = -1;
};

// The first line of the token file the service wrote.
[[nodiscard]] std::string ReadToken(const std::filesystem::path& file);

// A service's configuration in `file`: any free loopback port, its journal and token in
// `folder`, `lines` lines on /dev/null (the service simulates them) of `dispensers` dispensers,
// each with three nozzles of three priced grades.
void WriteStationConfig(const std::filesystem::path& file, const std::filesystem::path& folder,
                        int lines, int dispensers);

}  // namespace trivex::bench
