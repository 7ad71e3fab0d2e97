#pragma once

// This benchmark binary replaces the global operator new (AllocationCounter.cpp) so
// every benchmark file can count heap allocations; do not replace it again elsewhere.

#include <cstdint>

namespace kestovy::bench {

// Heap allocations made through operator new since the program started, all threads.
std::uint64_t allocationCount() noexcept;

}  // namespace kestovy::bench
