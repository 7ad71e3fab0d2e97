/*
 * Checks KestovyCLITextAllocator and KestovyCLIText. Blocks of every size must be fully writable.
 * Blocks of kestovyCLILargeTextBlock bytes or more must start on a huge page boundary and must be
 * unmapped as soon as they are deallocated. A text grown byte by byte past three huge pages must
 * keep its bytes and its aligned block through erase, resize and move.
 */
#include "KestovyCLICore/KestovyCLIText.hpp"
#include "Host/Process/HugePageMemory.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kestovy::cli {
namespace {
namespace KESTOVY_UNITY_ID {

// True only when the address is an exact multiple of host::hugePageBytes.
bool onHugePageBoundary(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) % host::hugePageBytes == 0;
}

// msync fails with ENOMEM where nothing is mapped.
bool mapped(const void* block, std::size_t bytes) {
    // Success, or any errno other than ENOMEM, counts as still mapped, so only an unmapped range
    // gives false.
    return ::msync(const_cast<void*>(block), bytes, MS_ASYNC) == 0 || errno != ENOMEM;
}

TEST(KestovyCLIText, BlocksHoldTheirBytesAndLargeOnesAreMappedOnHugePagesUntilReleased) {
    KestovyCLITextAllocator<char> allocator;
    // The sizes sit on both sides of both thresholds: just below and at kestovyCLILargeTextBlock,
    // just below and at one huge page, and several pages with a three-byte tail.
    for (const std::size_t size : {std::size_t{1}, kestovyCLILargeTextBlock - 1, kestovyCLILargeTextBlock,
                                   host::hugePageBytes - 1, host::hugePageBytes,
                                   5 * host::hugePageBytes + 3}) {
        char* block = allocator.allocate(size);
        std::memset(block, 0x5A, size);  // all of it is writable
        EXPECT_EQ(block[0], 0x5A) << size;
        EXPECT_EQ(block[size - 1], 0x5A) << size;
        const bool large = size >= kestovyCLILargeTextBlock;
        if (large) {
            EXPECT_TRUE(onHugePageBoundary(block)) << size;
        }
        allocator.deallocate(block, size);
        if (large) {
            // The freed block is never read again; msync only asks whether its range is still in
            // the address map.
            EXPECT_FALSE(mapped(block, size)) << size;
        }
    }
}

// As a long reply is received and printed: grown through the large sizes, trimmed in
// place, handed on by moving.
TEST(KestovyCLIText, GrowingKeepsTheBytesAndMovingKeepsTheBlock) {
    const auto byteAt = [](std::size_t i) { return static_cast<char>('a' + i * 7 % 26); };
    KestovyCLIText text;
    const std::size_t total = 3 * host::hugePageBytes + 11;
    for (std::size_t i = 0; i < total; ++i) text.push_back(byteAt(i));
    ASSERT_EQ(text.size(), total);
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(text[i], byteAt(i)) << i;
    // Growing to three huge pages plus 11 bytes pushes the buffer past the large threshold, so its
    // final block comes from the huge-page path.
    EXPECT_TRUE(onHugePageBoundary(text.data()));

    const char* block = text.data();
    // Erasing the front and cutting the tail work in place, so the address captured above must
    // survive them and the move must hand over that same block.
    text.erase(0, kestovyCLILargeTextBlock);
    text.resize(text.size() - 5);
    const KestovyCLIText moved = std::move(text);
    EXPECT_EQ(moved.data(), block);
    ASSERT_EQ(moved.size(), total - kestovyCLILargeTextBlock - 5);
    // After kestovyCLILargeTextBlock bytes are erased from the front, index i of the remainder
    // holds original byte i + kestovyCLILargeTextBlock.
    for (std::size_t i = 0; i < moved.size(); i += 4093) ASSERT_EQ(moved[i], byteAt(i + kestovyCLILargeTextBlock)) << i;

    // A 100-byte copy falls below the large threshold, and shrink_to_fit must leave its contents
    // equal.
    KestovyCLIText small(moved.substr(0, 100));
    small.shrink_to_fit();
    EXPECT_EQ(small, moved.substr(0, 100));
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy::cli
