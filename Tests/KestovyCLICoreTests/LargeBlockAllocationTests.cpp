// The `kestovy` executable's operator new and delete, linked into this test program
// as into the executable, so every allocation of the program goes through them.

#include "kestovy/LargeBlockAllocation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestovy::cli {
namespace {

// This is the same alignment check as in the text tests, but it uses the hugePageBytes declared
// beside these operators.
bool onHugePageBoundary(const void* block) { return reinterpret_cast<std::uintptr_t>(block) % hugePageBytes == 0; }

TEST(KestovyCLILargeBlockAllocation, LargeBlocksAreMappedOnHugePageBoundariesAndUnmappedWhenFreed) {
    // Counts are taken relative to `before`, because every allocation of the program, gtest's
    // included, goes through the same operators.
    const std::size_t before = mappedLargeBlockCount();
    for (const std::size_t size : {largeBlockMinimum, hugePageBytes - 1, hugePageBytes, 5 * hugePageBytes + 3}) {
        char* block = static_cast<char*>(::operator new(size));
        // An allocation of largeBlockMinimum bytes or more adds exactly one mapping, and the sized
        // delete below removes it again.
        EXPECT_EQ(mappedLargeBlockCount(), before + 1) << size;
        EXPECT_TRUE(onHugePageBoundary(block)) << size;
        std::memset(block, 0x5A, size);  // all of it is writable
        EXPECT_EQ(block[size - 1], 0x5A);
        ::operator delete(block, size);
        EXPECT_EQ(mappedLargeBlockCount(), before) << size;
    }
    // One byte below the minimum must stay off the mapped path.
    void* small = ::operator new(largeBlockMinimum - 1);
    EXPECT_EQ(mappedLargeBlockCount(), before);
    ::operator delete(small);
}

// The ways the library and the client free blocks: a string growing through the
// minimum (sized deletes), arrays without a size, nothrow allocation.
TEST(KestovyCLILargeBlockAllocation, EveryWayOfFreeingGivesTheMappingBack) {
    const std::size_t before = mappedLargeBlockCount();
    {
        std::string text;
        for (std::size_t i = 0; i < 3 * largeBlockMinimum; ++i) text.push_back(static_cast<char>('a' + i % 26));
        // Growing to three times the minimum leaves a single mapping, so each older buffer must
        // already have been freed through sized delete.
        EXPECT_EQ(mappedLargeBlockCount(), before + 1);
        for (std::size_t i = 0; i < text.size(); i += 4093) ASSERT_EQ(text[i], static_cast<char>('a' + i % 26));
        text.erase(0, largeBlockMinimum);  // in place, as a reply is trimmed
        EXPECT_EQ(text.front(), static_cast<char>('a' + largeBlockMinimum % 26));
    }
    EXPECT_EQ(mappedLargeBlockCount(), before);
    {
        auto bytes = std::make_unique<char[]>(hugePageBytes);
        std::unique_ptr<char[]> nothrow(new (std::nothrow) char[largeBlockMinimum]);
        ASSERT_NE(nothrow, nullptr);
        // The array from make_unique is freed by an unsized array delete, and the nothrow array
        // new must also map. Both count until the scope ends.
        EXPECT_EQ(mappedLargeBlockCount(), before + 2);
    }
    EXPECT_EQ(mappedLargeBlockCount(), before);
}

TEST(KestovyCLILargeBlockAllocation, BlocksBeyondTheSlotsComeFromMallocAndAllAreFreed) {
    const std::size_t before = mappedLargeBlockCount();
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < largeBlockSlots + 8; ++i) {
        blocks.push_back(std::make_unique<char[]>(largeBlockMinimum));
        blocks.back()[largeBlockMinimum - 1] = 1;
    }
    // At most largeBlockSlots blocks are mapped at once, and the eight extra blocks come from
    // malloc. The count is compared to largeBlockSlots itself, so every slot ends up filled.
    EXPECT_EQ(mappedLargeBlockCount(), largeBlockSlots);
    blocks.clear();
    // Clearing frees mapped and malloc'd blocks through the same delete, and the count returns to
    // its starting value.
    EXPECT_EQ(mappedLargeBlockCount(), before);
}

TEST(KestovyCLILargeBlockAllocation, ThreadsAllocateAndFreeAtOnce) {
    const std::size_t before = mappedLargeBlockCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int round = 0; round < 200; ++round) {
                // In about one round in three per thread the size lands just above the minimum, so
                // large and small blocks interleave across the threads.
                const std::size_t size = (round + t) % 3 == 0 ? largeBlockMinimum + round : 64 + round;
                std::vector<char> block(size, static_cast<char>(t));
                // A corrupted block ends the whole process, because this check runs off the main
                // test thread.
                if (block.front() != static_cast<char>(t) || block.back() != static_cast<char>(t)) std::abort();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // After every thread has joined, each mapping made during the run must have been returned.
    EXPECT_EQ(mappedLargeBlockCount(), before);
}

}  // namespace
}  // namespace kestovy::cli
