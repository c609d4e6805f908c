/*
 * Keeps one process at a time on a journal through a lock file that doubles as a small text record
 * of "name=value" lines. The constructor opens the file, tries the lock without waiting, and then
 * reads the text: the holder's name for the refusal when the lock is taken, the journal's identity
 * when it is won. Record later rewrites both lines through the same descriptor, which stays open
 * until the destructor because the lock lives with it.
 */
#include "trivexd/journal_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "trivexd/figures.h"
#include "trivexd/journal.h"

namespace trivex::station {
namespace {

// Reads from offset 0 by position, so the descriptor's own offset does not matter. A read error
// ends the text like the end of the file does.
std::string ReadAll(int fd) {
    std::string text;
    std::array<char, 512> buffer{};
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// The value of "name=value" on a line of the text, or empty.
std::string Field(const std::string& text, const std::string& name) {
    const std::string prefix = name + "=";
    std::size_t at = 0;
    while (at < text.size()) {
        // For "holder" in "journal=ab\nholder=x", the first line ends at 10, the next starts at
        // 11, and its value is the one character at 18.
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (text.compare(at, prefix.size(), prefix) == 0) {
            return text.substr(at + prefix.size(), end - at - prefix.size());
        }
        at = end + 1;
    }
    return {};
}

std::string HostName() {
    std::array<char, 256> name{};
    // The last byte stays zero, so a name cut short is still terminated.
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return "this host";
    }
    return name.data();
}

int OpenLockFile(const std::filesystem::path& file) {
    // Close-on-exec matters to the lock: a descriptor inherited by a started program would keep it
    // held after this process ends.
    int fd = ::open(  // NOLINT(cppcoreguidelines-pro-type-vararg): open(2) takes the mode so
        file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        // A read-only journal is still locked (flock needs no write access): it opens in
        // trouble, for its sales to be read.
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // NOLINT
    }
    return fd;
}

}  // namespace

JournalLock::JournalLock(const std::filesystem::path& journal)
    : FFile(journal.string() + ".lock"), FFd(OpenLockFile(FFile)) {
    if (FFd < 0) {
        throw JournalError("cannot make the journal's lock file " + FFile.string() + ": " +
                           std::strerror(errno) +
                           "; check that the journal's folder exists and the service may write "
                           "there");
    }
    (void)::fchmod(FFd, 0600);  // whatever the umask, and for a file an older version made
    if (::flock(FFd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before the read and the close can overwrite errno. The descriptor is closed here
        // since a constructor that throws gets no destructor call.
        const int error = errno;
        const std::string holder = Field(ReadAll(FFd), "holder");
        ::close(FFd);
        FFd = -1;
        if (error == EWOULDBLOCK) {
            throw JournalError("the journal " + journal.string() + " is in use by " +
                               (holder.empty() ? std::string("another process") : holder) +
                               " (it holds " + FFile.string() +
                               "); one service per journal: stop the other one, or give this one "
                               "its own journal with --database");
        }
        throw JournalError("cannot lock the journal's lock file " + FFile.string() + ": " +
                           std::strerror(error));
    }
    FKnownJournal = Field(ReadAll(FFd), "journal");
}

JournalLock::~JournalLock() {
    if (FFd >= 0) {
        ::close(FFd);  // releases the lock; the file stays, naming the journal
    }
}

void JournalLock::Record(const std::string& journalId) {
    const std::string text = "journal=" + journalId + "\nholder=trivexd (pid " +
                             std::to_string(::getpid()) + " on " + HostName() + ", since " +
                             NowText() + ")\n";
    // Emptied first, so that a shorter text leaves no tail of a longer one; a partial write counts
    // as a failure.
    if (::ftruncate(FFd, 0) != 0 ||
        ::pwrite(FFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ::fsync(FFd) != 0) {
        throw JournalError("cannot write the journal's lock file " + FFile.string() + ": " +
                           std::strerror(errno) + "; check that the disk is not full");
    }
    FKnownJournal = journalId;
}

}  // namespace trivex::station
