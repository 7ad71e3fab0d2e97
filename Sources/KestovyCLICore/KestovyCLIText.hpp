#pragma once

// Text the client receives from the application and prints: a string whose blocks of
// kestovyCLILargeTextBlock bytes and more are mapped on their own, on a huge-page
// boundary, and asked for transparent huge pages; smaller blocks come from operator new.
//
// The client's one large block is a long reply (a list of 10,000 recordings is
// 1.7 MB), received and then printed from the same memory. In fresh 4 KiB pages each
// first touch is a page fault, which costs tens of microseconds on some virtual
// machines, so the faults alone took longer than everything else the command does; a
// huge page is one fault. Where huge pages are off, the block gets ordinary ones.

#include <cstddef>
#include <limits>
#include <new>
#include <string>

namespace kestovy::cli {

inline constexpr std::size_t kestovyCLILargeTextBlock = std::size_t{128} << 10;
inline constexpr std::size_t kestovyCLIHugePageBytes = std::size_t{2} << 20;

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
