/*
 * Keeps one symbolic link pointing at the simulated line's current terminal. Choose must succeed
 * first, as it fixes the path that Publish and Withdraw work on. The destructor's rmdir removes
 * only an empty directory, so Withdraw has to come before it.
 */
#include "simulator/line_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace trivex::sim {
namespace {

std::string TempRoot() {
    const char* root = std::getenv("TMPDIR");
    return root != nullptr && *root != '\0' ? std::string(root) : std::string("/tmp");
}

}  // namespace

LineLink::~LineLink() {
    if (!FDirectory.empty()) {
        ::rmdir(FDirectory.c_str());
    }
}

int LineLink::Choose(const std::string& path) {
    FDirectoryFailed = false;
    if (!path.empty()) {
        struct stat existing {};
        // lstat looks at the link itself, so a dangling link from an earlier run is accepted.
        if (::lstat(path.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
            FStep = "publishing the link " + path;
            return EEXIST;
        }
        FPath = path;
        return 0;
    }
    std::string pattern = TempRoot() + "/trivex-sim-XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        FStep = "mkdtemp " + pattern;
        FDirectoryFailed = true;
        return errno;
    }
    FDirectory = pattern;
    FPath = pattern + "/line";
    return 0;
}

int LineLink::Publish(const std::string& terminal) {
    // rename swaps the finished link in, so an opener finds either the old target or the new one.
    const std::string temporary = FPath + ".new";
    ::unlink(temporary.c_str());
    if (::symlink(terminal.c_str(), temporary.c_str()) != 0 ||
        ::rename(temporary.c_str(), FPath.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        FStep = "publishing the link " + FPath;
        return error;
    }
    return 0;
}

void LineLink::Withdraw() const noexcept {
    if (!FPath.empty()) {
        ::unlink(FPath.c_str());
    }
}

}  // namespace trivex::sim
