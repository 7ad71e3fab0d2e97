/*
 * Replaces the global non-aligned operator new and delete so that requests of at least
 * largeBlockMinimum bytes get their own anonymous mapping, started on a huge-page boundary and
 * advised to use huge pages, while smaller requests go to malloc. Each mapping is recorded in a
 * fixed table of largeBlockSlots entries guarded by a mutex, and a counter mirrors how many
 * entries are in use. Delete looks the pointer up in that table: a match is unmapped, and anything
 * else is passed to free. When mmap fails or the table is full, the request falls back to malloc.
 */
#include "kestovy/LargeBlockAllocation.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace kestovy::cli {

namespace {

// A slot with a null block is free; base and length are exactly what munmap needs.
struct Mapping {
    void* block = nullptr;  // what operator new returned: the first huge-page boundary
    void* base = nullptr;
    std::size_t length = 0;
};

// Constant-initialised: operator new runs before any static constructor.
std::mutex mappingsLock;
std::array<Mapping, largeBlockSlots> mappings{};
std::atomic<std::size_t> mappedCount{0};

// Example: 5 MiB rounded to a 2 MiB unit gives 6 MiB.
std::size_t roundedUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

void* mapLargeBlock(std::size_t size) {
    // This bound keeps both the rounding and the added page from overflowing size_t.
    if (size > SIZE_MAX - 2 * hugePageBytes) return nullptr;
    const std::size_t used = roundedUp(size, hugePageBytes);
    // One huge page more, so the block can start on a huge-page boundary.
    const std::size_t length = used + hugePageBytes;
    // mmap only guarantees page alignment, but the extra huge page means the aligned start lies
    // less than one huge page past base, so start plus used stays inside the mapping.
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const auto start = roundedUp(reinterpret_cast<std::uintptr_t>(base), hugePageBytes);
    void* block = reinterpret_cast<void*>(start);
    // Advice only: without huge pages the block has ordinary ones.
    (void)::madvise(block, used, MADV_HUGEPAGE);
    std::lock_guard guard(mappingsLock);
    // The first free slot is taken. If none is free, the fresh mapping is dropped and nullptr
    // sends the caller to malloc.
    for (Mapping& mapping : mappings) {
        if (mapping.block == nullptr) {
            mapping = {block, base, length};
            mappedCount.fetch_add(1, std::memory_order_relaxed);
            return block;
        }
    }
    ::munmap(base, length);
    return nullptr;
}

bool unmapLargeBlock(void* block) noexcept {
    // With no mappings recorded, this returns without taking the lock, so ordinary blocks go
    // straight to free.
    if (mappedCount.load(std::memory_order_relaxed) == 0) return false;
    Mapping found;
    {
        std::lock_guard guard(mappingsLock);
        for (Mapping& mapping : mappings) {
            if (mapping.block == block) {
                found = mapping;
                mapping = {};
                mappedCount.fetch_sub(1, std::memory_order_relaxed);
                break;
            }
        }
    }
    // The unmapping happens after the lock is released.
    if (found.block == nullptr) return false;
    ::munmap(found.base, found.length);
    return true;
}

// Follows the operator new contract: on failure the new handler is called and the request retried,
// and bad_alloc is thrown when no handler is installed. A size of zero asks malloc for one byte so
// a non-null pointer comes back.
void* allocate(std::size_t size) {
    while (true) {
        if (size >= largeBlockMinimum) {
            if (void* block = mapLargeBlock(size)) return block;
        }
        if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

// A pointer that is not found in the table is taken to have come from malloc.
void release(void* block) noexcept {
    if (block != nullptr && !unmapLargeBlock(block)) std::free(block);
}

}  // namespace

std::size_t mappedLargeBlockCount() noexcept { return mappedCount.load(std::memory_order_relaxed); }

}  // namespace kestovy::cli

// Every replaceable form without extra alignment, so that no other definition (a
// sanitizer's) pairs with these; the aligned forms keep to their own allocator.
void* operator new(std::size_t size) { return kestovy::cli::allocate(size); }
void* operator new[](std::size_t size) { return kestovy::cli::allocate(size); }
// Both bad_alloc and anything a new handler throws become nullptr.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return kestovy::cli::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { kestovy::cli::release(block); }
void operator delete[](void* block) noexcept { kestovy::cli::release(block); }
// The size argument is ignored, because the table lookup alone decides how the block is released.
void operator delete(void* block, std::size_t) noexcept { kestovy::cli::release(block); }
void operator delete[](void* block, std::size_t) noexcept { kestovy::cli::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { kestovy::cli::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { kestovy::cli::release(block); }
