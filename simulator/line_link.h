// The stable path of a simulated pseudo-terminal line (private to the simulator): a symbolic
// link to the current /dev/pts/N, by default "line" in a private temporary directory. It is
// replaced atomically when the line comes back on another terminal and withdrawn while the
// line is down, so that nobody opens a terminal number the system may hand out again.
// Not thread-safe.
#pragma once

#include <string>

namespace trivex::sim {

class LineLink {
public:
    LineLink() = default;
    // Removes the private directory, if one was made (the link must be withdrawn first).
    ~LineLink();
    LineLink(const LineLink&) = delete;
    LineLink& operator=(const LineLink&) = delete;
    LineLink(LineLink&&) = delete;
    LineLink& operator=(LineLink&&) = delete;

    // Chooses the link's path once: `path` when given (refused with EEXIST when something
    // other than a symbolic link is there), else "line" in a new private directory under
    // TMPDIR (or /tmp). Returns 0 or the errno of the step that failed (Step() names it).
    int Choose(const std::string& path);
    [[nodiscard]] bool Chosen() const noexcept { return !FPath.empty(); }
    // True when the error of Choose was the private directory's.
    [[nodiscard]] bool DirectoryFailed() const noexcept { return FDirectoryFailed; }

    // Points the link at the terminal, replacing what it pointed at; 0 or errno.
    int Publish(const std::string& terminal);
    void Withdraw() const noexcept;

    [[nodiscard]] const std::string& Path() const noexcept { return FPath; }
    [[nodiscard]] const std::string& Step() const noexcept { return FStep; }

private:
    std::string FDirectory;  // the private directory, when we made one
    std::string FPath;
    std::string FStep;
    bool FDirectoryFailed = false;
};

}  // namespace trivex::sim
