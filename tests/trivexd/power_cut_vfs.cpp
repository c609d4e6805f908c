/*
 * Stands between SQLite and its default VFS, passes every file operation on to the real one, and
 * simulates a power cut by undoing writes that were not synced. Open wraps each real file. Write
 * and Truncate save what they are about to destroy, and Sync drops those records. Write, Truncate
 * and Sync first ask PowerGone, which counts the event and, at the armed one, reverts the recorded
 * files and makes this and later changes fail until Arm is called again. All of it shares one
 * process-wide state under a mutex. Connections must be opened after the PowerCutVfs is
 * constructed.
 */
#include "power_cut_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

namespace trivex::station::testing {
struct PowerCutFile;

// One instance serves the whole process, since SQLite's callbacks are plain functions. Mutex
// guards the counters, the file list and each file's undo records; Real is set once by the
// constructor and read without it.
struct PowerCutState {
    std::mutex Mutex;
    sqlite3_vfs* Real = nullptr;
    // Counted from 1, since Events is raised before the comparison. Empty means the power never
    // goes and events are only counted.
    std::optional<uint64_t> At;
    CutKind Kind = CutKind::Lost;
    std::mt19937_64 Random{std::random_device{}()};  // each run seeds it again (Arm)
    uint64_t Events = 0;
    // Stays set until the next Arm; while it is set, Events no longer grows.
    bool Cut = false;
    std::vector<PowerCutFile*> Files;  // open files whose writes are recorded
};

// What an unsynced write changed: the bytes it overwrote and the size the file had.
struct PowerCutUndo {
    int64_t Offset = 0;
    std::vector<char> Before;  // the old bytes of [Offset, Offset + size of the write) in the file
    std::vector<char> After;   // what was written
    // Needed because Before is short or empty when a write runs past the end: the bytes it added
    // are removed by cutting the file back to this size.
    int64_t SizeBefore = 0;
};

// SQLite allocates this as raw memory of szOsFile bytes, so no constructor or destructor runs by
// itself: Open builds the vector in place and Close destroys it.
struct PowerCutFile {
    sqlite3_file Base;  // first: SQLite sees a File as a sqlite3_file
    // Owned: a separate block from sqlite3_malloc, because the real VFS's file size is known only
    // at run time. Close frees it.
    sqlite3_file* Real;
    bool Recorded;
    std::vector<PowerCutUndo> Unsynced;
};

namespace {
using State = PowerCutState;
using File = PowerCutFile;

// The unit in which a torn write reaches the disk.
constexpr int64_t kSector = 512;

State& Shared() {
    static State state;
    return state;
}

sqlite3_file* RealOf(sqlite3_file* file) { return reinterpret_cast<File*>(file)->Real; }

int64_t SizeOf(sqlite3_file* real) {
    sqlite3_int64 size = 0;
    real->pMethods->xFileSize(real, &size);
    return size;
}

// Puts the file back as it was before its unsynced writes, newest first; a torn write keeps
// a prefix of its sectors.
void Revert(State& state, File& file) {
    // Works on the real file directly. Going through Write or Truncate would lock the mutex
    // already held and count new events.
    sqlite3_file* real = file.Real;
    // Writes may overlap, and each record holds the bytes as they were just before its own write,
    // so only the reverse order leads back to the last synced content.
    for (std::size_t i = file.Unsynced.size(); i-- > 0;) {  // newest first
        const PowerCutUndo& undo = file.Unsynced[i];
        int64_t kept = 0;
        if (state.Kind == CutKind::Torn) {
            // A 4096-byte write has 8 sectors, so the remainder by 9 keeps 0 to 8 of them; 3 gives
            // kept = 1536. A 24-byte write counts as 1 sector, and the minimum limits kept to 24.
            // A truncate has an empty After, so kept is 0 and it is undone whole.
            const auto sectors = static_cast<int64_t>((undo.After.size() + kSector - 1) / kSector);
            kept = std::min<int64_t>(static_cast<int64_t>(state.Random() % (sectors + 1)) * kSector,
                                     static_cast<int64_t>(undo.After.size()));
        }
        // Only the old bytes behind the kept prefix go back. With kept = 1536 and 4096 old bytes,
        // 2560 are rewritten at Offset + 1536.
        if (kept < static_cast<int64_t>(undo.Before.size())) {
            real->pMethods->xWrite(real, undo.Before.data() + kept,
                                   static_cast<int>(undo.Before.size()) - static_cast<int>(kept),
                                   undo.Offset + kept);
        }
        // A kept prefix may itself have lengthened the file. For an 8192-byte file with a write at
        // 8192 and 1536 bytes kept, the end is 9728, not 8192.
        const int64_t end = std::max(undo.SizeBefore, undo.Offset + kept);
        if (SizeOf(real) > end) {
            real->pMethods->xTruncate(real, end);
        }
    }
    file.Unsynced.clear();
}

// Counts a write or a sync; true when the power is gone (it may go at this one).
bool PowerGone(State& state) {
    // The caller holds the mutex. This test comes before the count, so retries after the cut are
    // refused without being counted.
    if (state.Cut) {
        return true;
    }
    ++state.Events;
    if (state.At && state.Events >= *state.At) {
        state.Cut = true;
        // The cut hits all recorded open files at once, whichever one the event was for. The event
        // itself is neither carried out nor recorded, so tearing applies to earlier unsynced
        // writes.
        for (File* file : state.Files) {
            Revert(state, *file);
        }
        return true;
    }
    return false;
}

int Close(sqlite3_file* file) {
    auto* self = reinterpret_cast<File*>(file);
    {
        auto& state = Shared();
        const std::lock_guard lock(state.Mutex);
        // Leaves the list before the memory goes, or a later cut would revert through a dangling
        // pointer. Files that were not recorded are simply not found.
        std::erase(state.Files, self);
    }
    const int result = self->Real->pMethods->xClose(self->Real);
    sqlite3_free(self->Real);
    self->Unsynced.~vector();
    return result;
}

// Still works after a cut, and then returns the reverted content.
int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    return RealOf(file)->pMethods->xRead(RealOf(file), data, amount, offset);
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    auto* self = reinterpret_cast<File*>(file);
    if (!self->Recorded) {
        return self->Real->pMethods->xWrite(self->Real, data, amount, offset);
    }
    auto& state = Shared();
    const std::lock_guard lock(state.Mutex);
    // Must come before the undo record is made: a refused write changes nothing, so there is
    // nothing to undo.
    if (PowerGone(state)) {
        return SQLITE_IOERR_WRITE;
    }
    PowerCutUndo undo;
    undo.Offset = offset;
    undo.SizeBefore = SizeOf(self->Real);
    // How much of the range exists already. In a 10000-byte file, 4096 bytes at 8192 overwrite
    // 1808; a write starting at or beyond the end overwrites 0.
    const int64_t present = std::clamp<int64_t>(undo.SizeBefore - offset, 0, amount);
    undo.Before.resize(static_cast<std::size_t>(present));
    if (present > 0) {
        self->Real->pMethods->xRead(self->Real, undo.Before.data(), static_cast<int>(present),
                                    offset);
    }
    const auto* bytes = static_cast<const char*>(data);
    undo.After.assign(bytes, bytes + amount);
    self->Unsynced.push_back(std::move(undo));
    return self->Real->pMethods->xWrite(self->Real, data, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    auto* self = reinterpret_cast<File*>(file);
    if (!self->Recorded) {
        return self->Real->pMethods->xTruncate(self->Real, size);
    }
    auto& state = Shared();
    const std::lock_guard lock(state.Mutex);
    if (PowerGone(state)) {
        return SQLITE_IOERR_TRUNCATE;
    }
    // Undone as a write of the cut-off bytes at the new end.
    PowerCutUndo undo;
    // Shrinking from 12288 to 8192 saves 4096 bytes at offset 8192; writing them back restores
    // both content and length.
    undo.Offset = size;
    undo.SizeBefore = SizeOf(self->Real);
    if (undo.SizeBefore > size) {
        undo.Before.resize(static_cast<std::size_t>(undo.SizeBefore - size));
        self->Real->pMethods->xRead(self->Real, undo.Before.data(),
                                    static_cast<int>(undo.Before.size()), size);
        self->Unsynced.push_back(std::move(undo));
    }
    return self->Real->pMethods->xTruncate(self->Real, size);
}

int Sync(sqlite3_file* file, int /*flags*/) {
    auto* self = reinterpret_cast<File*>(file);
    if (!self->Recorded) {
        // Files that are not recorded take no part in the cut, so their syncs are neither counted
        // nor passed on.
        return SQLITE_OK;
    }
    auto& state = Shared();
    const std::lock_guard lock(state.Mutex);
    if (PowerGone(state)) {
        return SQLITE_IOERR_FSYNC;
    }
    // No real sync is made: the process lives on, so forgetting the undo records is enough to make
    // the writes survive a cut.
    self->Unsynced.clear();  // on the disk now
    return SQLITE_OK;
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return RealOf(file)->pMethods->xFileSize(RealOf(file), size);
}
// Locks are the real file's, so connections exclude each other as usual; a cut does not release
// them.
int Lock(sqlite3_file* file, int level) {
    return RealOf(file)->pMethods->xLock(RealOf(file), level);
}
int Unlock(sqlite3_file* file, int level) {
    return RealOf(file)->pMethods->xUnlock(RealOf(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
    return RealOf(file)->pMethods->xCheckReservedLock(RealOf(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
    return RealOf(file)->pMethods->xFileControl(RealOf(file), op, arg);
}
int SectorSize(sqlite3_file* file) { return RealOf(file)->pMethods->xSectorSize(RealOf(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
    return RealOf(file)->pMethods->xDeviceCharacteristics(RealOf(file));
}
// The WAL index is shared memory and bypasses Write, so a cut does not revert it. The power cut
// test removes the -shm file before it reopens the journal.
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return RealOf(file)->pMethods->xShmMap(RealOf(file), region, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return RealOf(file)->pMethods->xShmLock(RealOf(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { RealOf(file)->pMethods->xShmBarrier(RealOf(file)); }
int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    return RealOf(file)->pMethods->xShmUnmap(RealOf(file), deleteFlag);
}

// Version 2 includes the shared memory methods that WAL mode needs. The last two entries, xFetch
// and xUnfetch, belong to version 3 and stay null.
const sqlite3_io_methods kMethods = {2,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     nullptr,
                                     nullptr};

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto& state = Shared();
    auto* self = reinterpret_cast<File*>(file);
    // SQLite calls xClose after a failed open when pMethods is set. Null until everything is built
    // keeps Close away from a half-made file.
    self->Base.pMethods = nullptr;
    auto* real = static_cast<sqlite3_file*>(sqlite3_malloc(state.Real->szOsFile));
    if (real == nullptr) {
        return SQLITE_NOMEM;
    }
    std::memset(real, 0, static_cast<std::size_t>(state.Real->szOsFile));
    const int result = state.Real->xOpen(state.Real, name, real, flags, outFlags);
    if (result != SQLITE_OK) {
        // The same rule seen from the caller's side: a real open that failed but set its methods
        // must still be closed before its block is freed.
        if (real->pMethods != nullptr) {
            real->pMethods->xClose(real);
        }
        sqlite3_free(real);
        return result;
    }
    (void)vfs;
    new (&self->Unsynced) std::vector<PowerCutUndo>();
    self->Real = real;
    // The database and its write-ahead log are what the cut acts on. Other files, such as rollback
    // journals and temporary files, pass straight through.
    self->Recorded = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
    self->Base.pMethods = &kMethods;
    const std::lock_guard lock(state.Mutex);
    if (self->Recorded) {
        state.Files.push_back(self);
    }
    return SQLITE_OK;
}

int Delete(sqlite3_vfs* /*vfs*/, const char* name, int syncDir) {
    auto& state = Shared();
    {
        const std::lock_guard lock(state.Mutex);
        // A dead machine deletes nothing. Deletes are not counted as events, so none can be the
        // cut point.
        if (state.Cut) {
            return SQLITE_IOERR_DELETE;
        }
    }
    return state.Real->xDelete(state.Real, name, syncDir);
}
int Access(sqlite3_vfs* /*vfs*/, const char* name, int flags, int* out) {
    return Shared().Real->xAccess(Shared().Real, name, flags, out);
}
int FullPathname(sqlite3_vfs* /*vfs*/, const char* name, int size, char* out) {
    return Shared().Real->xFullPathname(Shared().Real, name, size, out);
}
int Randomness(sqlite3_vfs* /*vfs*/, int size, char* out) {
    return Shared().Real->xRandomness(Shared().Real, size, out);
}
int Sleep(sqlite3_vfs* /*vfs*/, int microseconds) {
    return Shared().Real->xSleep(Shared().Real, microseconds);
}
int CurrentTime(sqlite3_vfs* /*vfs*/, double* out) {
    return Shared().Real->xCurrentTime(Shared().Real, out);
}
int LastError(sqlite3_vfs* /*vfs*/, int size, char* out) {
    return Shared().Real->xGetLastError(Shared().Real, size, out);
}
int CurrentTimeInt64(sqlite3_vfs* /*vfs*/, sqlite3_int64* out) {
    return Shared().Real->xCurrentTimeInt64(Shared().Real, out);
}

// Static, because SQLite keeps the pointer for as long as the VFS is registered.
sqlite3_vfs gVfs{};

}  // namespace

PowerCutVfs::PowerCutVfs() : FState(&Shared()) {
    auto& state = *FState;
    // Looked up before gVfs is registered as the default; afterwards the search would return gVfs
    // and each call would forward to itself. For the same reason, only one PowerCutVfs may exist
    // at a time.
    state.Real = sqlite3_vfs_find(nullptr);
    if (state.Real == nullptr) {
        throw std::runtime_error("SQLite has no default VFS");
    }
    gVfs.iVersion = 2;
    gVfs.szOsFile = static_cast<int>(sizeof(File));
    gVfs.mxPathname = state.Real->mxPathname;
    gVfs.zName = "power-cut";
    gVfs.xOpen = Open;
    gVfs.xDelete = Delete;
    gVfs.xAccess = Access;
    gVfs.xFullPathname = FullPathname;
    gVfs.xRandomness = Randomness;
    gVfs.xSleep = Sleep;
    gVfs.xCurrentTime = CurrentTime;
    gVfs.xGetLastError = LastError;
    gVfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 1 makes it the default, so code that opens a database without naming a VFS, as OneText
    // does, goes through it.
    sqlite3_vfs_register(&gVfs, 1);
}

PowerCutVfs::~PowerCutVfs() {
    sqlite3_vfs_unregister(&gVfs);
    // Registering the real VFS again with 1 makes it the default as before.
    sqlite3_vfs_register(FState->Real, 1);
}

// Also brings the power back after a cut. The same seed and the same sequence of events give the
// same tears. Open files and their unsynced records are kept.
void PowerCutVfs::Arm(std::optional<uint64_t> at, CutKind kind, uint64_t seed) {
    auto& state = *FState;
    const std::lock_guard lock(state.Mutex);
    state.At = at;
    state.Kind = kind;
    state.Random.seed(seed);
    state.Events = 0;
    state.Cut = false;
}

uint64_t PowerCutVfs::Events() const noexcept {
    auto& state = *FState;
    const std::lock_guard lock(state.Mutex);
    return state.Events;
}

bool PowerCutVfs::Cut() const noexcept {
    auto& state = *FState;
    const std::lock_guard lock(state.Mutex);
    return state.Cut;
}

}  // namespace trivex::station::testing
