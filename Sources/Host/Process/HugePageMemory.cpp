/*
 * Reserves anonymous memory whose start is aligned to a huge page, then trims off the unaligned
 * head and the surplus tail. The unmap call rounds the size the same way, so callers pass the
 * original byte count.
 */
#include "Host/Process/HugePageMemory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <new>

namespace host {

namespace {

std::size_t roundedUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

void* mapHugePageMemory(std::size_t bytes, bool askHugePages) {
    // The cap keeps `length + hugePageBytes` below the size_t limit in the mmap call.
    if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() - 2 * hugePageBytes) throw std::bad_alloc();
    const std::size_t length = roundedUp(bytes, hugePageBytes);
    // One huge page more, so the memory can start on a boundary; the rest is given back.
    void* mapped = ::mmap(nullptr, length + hugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    // Example: a base 4 KiB past a boundary gives start - base = 2 MiB - 4 KiB. That head is
    // unmapped, and so are the 4 KiB past `start + length`.
    const std::uintptr_t start = roundedUp(base, hugePageBytes);
    if (start > base) ::munmap(mapped, start - base);
    if (start - base < hugePageBytes) {
        ::munmap(reinterpret_cast<void*>(start + length), hugePageBytes - (start - base));
    }
    auto* memory = reinterpret_cast<void*>(start);
    if (askHugePages) (void)::madvise(memory, length, MADV_HUGEPAGE);
    return memory;
}

void unmapHugePageMemory(void* memory, std::size_t bytes) noexcept {
    // Rounds `bytes` exactly as the mapping did, so the same `bytes` covers the whole region.
    if (memory != nullptr) ::munmap(memory, roundedUp(bytes, hugePageBytes));
}

}  // namespace host
