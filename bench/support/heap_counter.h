// Counts the program's heap use. The benchmark programs replace the global allocation
// functions (heap_counter.cpp); every operator new and delete of the process, the driver's
// included, goes through them and is counted here.
#pragma once

#include <cstdint>

namespace trivex::bench {

struct HeapSnapshot {
    uint64_t Allocations = 0;  // operator new calls that returned memory
    uint64_t Releases = 0;     // operator delete calls with a non-null pointer
    int64_t BytesInUse = 0;    // usable bytes of the blocks not yet released
    int64_t PeakBytes = 0;     // highest BytesInUse since start or the last ResetHeapPeak
};

[[nodiscard]] HeapSnapshot Heap() noexcept;
// Allocations made by the calling thread since it started.
[[nodiscard]] uint64_t ThreadAllocations() noexcept;
// Starts a new high-water mark at the bytes in use now.
void ResetHeapPeak() noexcept;

// The process's resident set and its high-water mark (VmRSS, VmHWM), in bytes; 0 when
// /proc/self/status cannot be read.
struct ResidentMemory {
    uint64_t Current = 0;
    uint64_t Peak = 0;
};
[[nodiscard]] ResidentMemory Resident();
// Starts a new resident high-water mark at the current resident set (Linux clear_refs);
// false when the system refuses.
bool ResetResidentPeak();

}  // namespace trivex::bench
