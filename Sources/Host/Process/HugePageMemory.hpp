#pragma once

#include <cstddef>

namespace host {

// The transparent huge page of x86-64 and arm64 with 4 KiB pages.
inline constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

// Fresh anonymous memory of `bytes`, rounded up to whole huge pages and starting on a
// huge-page boundary, so that the kernel can back it with huge pages: one page fault
// for each huge page instead of one for each 4 KiB, and faults are costly on some
// virtual machines. With `askHugePages` they are asked for (advice only: where they are
// off, or for memory that will not be filled, ordinary pages serve). Throws
// std::bad_alloc. Given back by unmapHugePageMemory with the same `bytes`.
void* mapHugePageMemory(std::size_t bytes, bool askHugePages = true);
void unmapHugePageMemory(void* memory, std::size_t bytes) noexcept;

}  // namespace host
