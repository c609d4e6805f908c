// The simulator's end of the line: the master of a pseudo-terminal it creates (holding the
// slave open itself, in raw mode), or a tty device opened by path. Not thread-safe.
#pragma once

#include <string>

namespace trivex::sim {

class Line {
public:
    Line() = default;
    ~Line() { Close(); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    Line(Line&&) = delete;
    Line& operator=(Line&&) = delete;

    // Both return 0 or the errno of the call that failed (Step() names it).
    int OpenPseudoTerminal(unsigned baud);
    int OpenDevice(const std::string& path, unsigned baud);
    void Close() noexcept;

    [[nodiscard]] bool Open() const noexcept { return FFd >= 0; }
    [[nodiscard]] int Fd() const noexcept { return FFd; }
    // The terminal the other end opens (/dev/pts/N, or the device path).
    [[nodiscard]] const std::string& TerminalPath() const noexcept { return FTerminal; }
    [[nodiscard]] const char* Step() const noexcept { return FStep; }

private:
    int Fail(const char* step) noexcept;

    int FFd = -1;
    int FHolder = -1;  // our own descriptor of the pty slave
    std::string FTerminal;
    const char* FStep = "";
};

// Raw mode (8N1, no echo, no line discipline) at the given speed (pseudo-terminals ignore
// it). Returns 0 or errno.
int MakeRaw(int fd, unsigned baud) noexcept;

}  // namespace trivex::sim
