#include "KestovyCLICore/KestovyCLIText.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace kestovy::cli {

namespace {

std::size_t roundedUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

void* allocateKestovyCLITextBlock(std::size_t bytes) {
    if (bytes < kestovyCLILargeTextBlock) return ::operator new(bytes);
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kestovyCLIHugePageBytes) throw std::bad_alloc();
    const std::size_t length = roundedUp(bytes, kestovyCLIHugePageBytes);
    // One huge page more, so the block can start on a boundary; the rest is given back.
    void* mapped = ::mmap(nullptr, length + kestovyCLIHugePageBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto base = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = roundedUp(base, kestovyCLIHugePageBytes);
    if (start > base) ::munmap(mapped, start - base);
    if (start - base < kestovyCLIHugePageBytes) {
        ::munmap(reinterpret_cast<void*>(start + length), kestovyCLIHugePageBytes - (start - base));
    }
    auto* block = reinterpret_cast<void*>(start);
    // Advice only: without huge pages the block has ordinary ones.
    (void)::madvise(block, length, MADV_HUGEPAGE);
    return block;
}

void releaseKestovyCLITextBlock(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kestovyCLILargeTextBlock) return ::operator delete(block, bytes);
    ::munmap(block, roundedUp(bytes, kestovyCLIHugePageBytes));
}

}  // namespace kestovy::cli
