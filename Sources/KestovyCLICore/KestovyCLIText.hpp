#pragma once

// Text the client receives from the application and prints: a string whose blocks of
// kestovyCLILargeTextBlock bytes and more are mapped on their own in huge pages
// (host::mapHugePageMemory); smaller blocks come from operator new.
//
// The client's one large block is a long reply (a list of a large library), received
// and then printed from the same memory. In fresh 4 KiB pages each first touch is a
// page fault, costly on some virtual machines, and their sum outweighed everything else
// the command does; a huge page is one fault. KestovyCLIEndToEndBenchmark's list of
// 10,000 sessions shows it: the client's page faults and its time beside the floor's.

#include <cstddef>
#include <limits>
#include <new>
#include <string>

namespace kestovy::cli {

inline constexpr std::size_t kestovyCLILargeTextBlock = std::size_t{128} << 10;

// A block of `bytes`, mapped when large; throws std::bad_alloc. Released with the same
// `bytes`, which tell how it was taken.
void* allocateKestovyCLITextBlock(std::size_t bytes);
void releaseKestovyCLITextBlock(void* block, std::size_t bytes) noexcept;

template <class T>
struct KestovyCLITextAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    using value_type = T;

    KestovyCLITextAllocator() noexcept = default;
    template <class U>
    KestovyCLITextAllocator(const KestovyCLITextAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateKestovyCLITextBlock(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { releaseKestovyCLITextBlock(block, count * sizeof(T)); }

    template <class U>
    friend bool operator==(const KestovyCLITextAllocator&, const KestovyCLITextAllocator<U>&) noexcept {
        return true;
    }
};

using KestovyCLIText = std::basic_string<char, std::char_traits<char>, KestovyCLITextAllocator<char>>;

}  // namespace kestovy::cli
