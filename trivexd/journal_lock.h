// One service per journal: an exclusive flock(2) on a lock file beside the journal
// (<journal>.lock, mode 0600), taken before anything else and held for the life of the
// process. The file names its holder (so that a refusal can say who has the journal) and
// the identity of the journal kept there (so that a journal gone missing is noticed).
#pragma once

#include <filesystem>
#include <string>

namespace trivex::station {

class JournalLock {
public:
    // Takes the lock; raises JournalError naming the holder when another process has it,
    // or when the lock file cannot be made.
    explicit JournalLock(const std::filesystem::path& journal);
    ~JournalLock();
    JournalLock(const JournalLock&) = delete;
    JournalLock& operator=(const JournalLock&) = delete;
    JournalLock(JournalLock&&) = delete;
    JournalLock& operator=(JournalLock&&) = delete;

    // The identity of the journal the file named before this process took it; empty when it
    // named none (a new place).
    [[nodiscard]] const std::string& KnownJournal() const noexcept { return FKnownJournal; }
    // Records the journal's identity and this process as the holder.
    void Record(const std::string& journalId);
    [[nodiscard]] const std::filesystem::path& File() const noexcept { return FFile; }

private:
    std::filesystem::path FFile;
    int FFd = -1;
    std::string FKnownJournal;
};

}  // namespace trivex::station
