/*
 * Chooses where a text block comes from by its size: below 128 KiB from operator new, and at or
 * above it from a huge-page mapping.
 */
#include "KestovyCLICore/KestovyCLIText.hpp"

#include "Host/Process/HugePageMemory.hpp"

namespace kestovy::cli {

void* allocateKestovyCLITextBlock(std::size_t bytes) {
    if (bytes < kestovyCLILargeTextBlock) return ::operator new(bytes);
    return host::mapHugePageMemory(bytes);
}

void releaseKestovyCLITextBlock(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes < kestovyCLILargeTextBlock) return ::operator delete(block, bytes);
    host::unmapHugePageMemory(block, bytes);
}

}  // namespace kestovy::cli
