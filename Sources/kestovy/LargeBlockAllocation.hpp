#pragma once

// The `kestovy` executable replaces the global operator new and delete (this file's
// .cpp is linked into the executable only): blocks of largeBlockMinimum bytes and more
// are mapped on their own and asked for transparent huge pages, every other block
// comes from malloc.
//
// The client's one large allocation is the reply it reads and prints from: a list of
// 10,000 recordings is 1.7 MB. In fresh 4 KiB pages each first touch is a page fault,
// which costs tens of microseconds on some virtual machines, so the faults alone took
// longer than everything else the command does; a huge page is one fault. Where huge
// pages are off the blocks simply get ordinary pages.
//
// Thread-safe. A large block costs an mmap and an madvise, and an munmap when freed;
// at most largeBlockSlots are mapped at once, further ones come from malloc.

#include <cstddef>

namespace kestovy::cli {

inline constexpr std::size_t largeBlockMinimum = std::size_t{128} << 10;
inline constexpr std::size_t largeBlockSlots = 32;
inline constexpr std::size_t hugePageBytes = std::size_t{2} << 20;

// How many large blocks are mapped now (for tests).
std::size_t mappedLargeBlockCount() noexcept;

}  // namespace kestovy::cli
