// The replaced global allocation functions, counting every block they hand out.
#include "bench/support/heap_counter.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>

namespace trivex::bench {
namespace {

// Constant-initialized, so they are ready for allocations made by other files' static constructors
// before main. Relaxed order is enough, because each counter is a tally of its own and no other
// data is published through it.
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gReleases{0};
std::atomic<int64_t> gBytesInUse{0};
std::atomic<int64_t> gPeakBytes{0};
thread_local uint64_t tAllocations = 0;

// Lifts the peak to inUse unless it is already as high. A failed exchange reloads peak: with peak
// 100 and inUse 150, if another thread stores 200 first, the exchange fails, peak becomes 200 and
// the loop ends without lowering it.
void RaisePeak(int64_t inUse) noexcept {
    int64_t peak = gPeakBytes.load(std::memory_order_relaxed);
    while (inUse > peak &&
           !gPeakBytes.compare_exchange_weak(peak, inUse, std::memory_order_relaxed)) {
    }
}

// Records a fresh block and passes it through; a null pointer is not counted. The size is what the
// allocator says is usable, which may exceed the request, and Release subtracts the same measure,
// so the two balance.
void* Counted(void* block) noexcept {
    if (block != nullptr) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
        ++tAllocations;
        const auto size = static_cast<int64_t>(malloc_usable_size(block));
        // fetch_add returns the total before this block, so size is added again to get the total
        // that includes it.
        RaisePeak(gBytesInUse.fetch_add(size, std::memory_order_relaxed) + size);
    }
    return block;
}

void Release(void* block) noexcept {
    if (block != nullptr) {
        gReleases.fetch_add(1, std::memory_order_relaxed);
        // The size must be read before free, after which the block may no longer be inspected.
        gBytesInUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)),
                              std::memory_order_relaxed);
        std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
    }
}

void* Plain(std::size_t size) noexcept {
    // malloc(0) may return null, which OrThrow would take for exhausted memory, so an empty
    // request asks for one byte.
    return Counted(std::malloc(size == 0 ? 1 : size));  // NOLINT(cppcoreguidelines-no-malloc)
}

void* Aligned(std::size_t size, std::align_val_t alignment) noexcept {
    void* block = nullptr;
    // posix_memalign accepts only powers of two that are multiples of the pointer size. On a
    // 64-bit system an alignment of 4 becomes 8, and 64 stays 64.
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (posix_memalign(&block, align, size == 0 ? 1 : size) != 0) {
        return nullptr;
    }
    return Counted(block);
}

// Separates the throwing forms of operator new from the nothrow ones, which hand the null pointer
// to their caller.
void* OrThrow(void* block) {
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

// Finds a field by its label and turns its kB figure into bytes, or gives 0 when the label is
// absent. For the line below the digits build 1, 12, 123, 1234, the k ends the loop, and the
// result is 1234 * 1024 = 1263616.
uint64_t StatusField(std::string_view text, std::string_view name) {
    const std::size_t at = text.find(name);
    if (at == std::string_view::npos) {
        return 0;
    }
    // "VmHWM:\t    1234 kB"
    uint64_t kilobytes = 0;
    for (std::size_t i = at + name.size(); i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            kilobytes = kilobytes * 10U + static_cast<uint64_t>(c - '0');
        } else if (c != ' ' && c != '\t') {
            break;
        }
    }
    return kilobytes * 1024U;
}

// Writes the whole text to a file of /proc/self; false when it cannot.
bool WriteProcFile(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The text goes out in a single write; a short count is reported as failure and the rest is
    // not retried.
    const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    return written == static_cast<ssize_t>(text.size());
}

}  // namespace

HeapSnapshot Heap() noexcept {
    // The four loads are separate, so while other threads allocate the values may come from
    // slightly different moments.
    return HeapSnapshot{
        gAllocations.load(std::memory_order_relaxed), gReleases.load(std::memory_order_relaxed),
        gBytesInUse.load(std::memory_order_relaxed), gPeakBytes.load(std::memory_order_relaxed)};
}

// Needs no atomic, since a thread only touches its own copy.
uint64_t ThreadAllocations() noexcept { return tAllocations; }

void ResetHeapPeak() noexcept {
    // The load and the store are two steps, so the new mark is exact only while no other thread
    // allocates.
    gPeakBytes.store(gBytesInUse.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

ResidentMemory Resident() {
    // Read without the heap, so that reading it changes nothing counted.
    std::array<char, 8192> buffer{};
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::size_t length = 0;
    // One read may return only part of the text, so reading goes on until end of file, an error or
    // a full buffer.
    while (length < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + length, buffer.size() - length);
        if (got <= 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    const std::string_view text(buffer.data(), length);
    return ResidentMemory{StatusField(text, "VmRSS:"), StatusField(text, "VmHWM:")};
}

// Writing 5 to clear_refs resets the peak resident set size to the current one.
bool ResetResidentPeak() { return WriteProcFile("/proc/self/clear_refs", "5"); }

}  // namespace trivex::bench

// NOLINTBEGIN(misc-new-delete-overloads,cert-dcl54-cpp,hicpp-new-delete-operators)
void* operator new(std::size_t size) { return trivex::bench::OrThrow(trivex::bench::Plain(size)); }
// Array and single forms share one path, so the counts do not tell them apart.
void* operator new[](std::size_t size) {
    return trivex::bench::OrThrow(trivex::bench::Plain(size));
}
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    return trivex::bench::Plain(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    return trivex::bench::Plain(size);
}
// The compiler picks the align_val_t forms for types aligned more strictly than the default new
// guarantees.
void* operator new(std::size_t size, std::align_val_t alignment) {
    return trivex::bench::OrThrow(trivex::bench::Aligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return trivex::bench::OrThrow(trivex::bench::Aligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t& /*tag*/) noexcept {
    return trivex::bench::Aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& /*tag*/) noexcept {
    return trivex::bench::Aligned(size, alignment);
}

// All the delete forms can end in Release, because free takes blocks from both malloc and
// posix_memalign. The size and alignment arguments are therefore ignored, and the byte count comes
// from the allocator.
void operator delete(void* block) noexcept { trivex::bench::Release(block); }
void operator delete[](void* block) noexcept { trivex::bench::Release(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { trivex::bench::Release(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept {
    trivex::bench::Release(block);
}
// A nothrow delete is called by the language itself when a constructor throws after the matching
// nothrow new, so that block is counted as released too.
void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept {
    trivex::bench::Release(block);
}
void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept {
    trivex::bench::Release(block);
}
void operator delete(void* block, std::align_val_t /*alignment*/) noexcept {
    trivex::bench::Release(block);
}
void operator delete[](void* block, std::align_val_t /*alignment*/) noexcept {
    trivex::bench::Release(block);
}
void operator delete(void* block, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
    trivex::bench::Release(block);
}
void operator delete[](void* block, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
    trivex::bench::Release(block);
}
void operator delete(void* block, std::align_val_t /*alignment*/,
                     const std::nothrow_t& /*tag*/) noexcept {
    trivex::bench::Release(block);
}
void operator delete[](void* block, std::align_val_t /*alignment*/,
                       const std::nothrow_t& /*tag*/) noexcept {
    trivex::bench::Release(block);
}
// NOLINTEND(misc-new-delete-overloads,cert-dcl54-cpp,hicpp-new-delete-operators)
