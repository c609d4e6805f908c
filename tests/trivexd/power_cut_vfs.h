// A SQLite VFS for tests that plays a power cut: it wraps the system's VFS, counts every
// write and sync of the database and its WAL, and at the chosen count the power goes: that
// call and every later write or sync fails, and each write not yet synced is undone, or torn
// (a prefix of its 512-byte sectors kept), as the disk would have it after the cut. Syncs
// are not passed to the disk: durability is what this VFS says it is.
//
// One instance at a time, registered as the default VFS while it lives.
#pragma once

#include <cstdint>
#include <optional>

namespace trivex::station::testing {

struct PowerCutState;
enum class CutKind : uint8_t { Lost, Torn };

class PowerCutVfs {
public:
    PowerCutVfs();
    ~PowerCutVfs();
    PowerCutVfs(const PowerCutVfs&) = delete;
    PowerCutVfs& operator=(const PowerCutVfs&) = delete;
    PowerCutVfs(PowerCutVfs&&) = delete;
    PowerCutVfs& operator=(PowerCutVfs&&) = delete;

    // The power goes at the given write or sync (1: the first); none: it never goes. The
    // seed chooses how unsynced writes are torn. Resets the counts and the cut.
    void Arm(std::optional<uint64_t> at, CutKind kind, uint64_t seed);
    [[nodiscard]] uint64_t Events() const noexcept;  // writes and syncs so far
    [[nodiscard]] bool Cut() const noexcept;         // the power has gone

private:
    PowerCutState* FState;
};

}  // namespace trivex::station::testing
