/*
 * Exercises ScratchArray<double> at each listed size. Each array must report its size, read back
 * as zeros and accept a write to every index. A move-constructed or move-assigned array must then
 * hold the same data pointer, which shows the storage was handed over rather than copied.
 */
#include "Sonavera/Diarizer/Offline/Utils/ScratchArray.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

// Heap-backed and mapped sizes alike start zeroed, take writes end to end and move.
TEST(ScratchArray, ZeroFilledWritableAndMovable) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{300000},
                                    std::size_t{(3u << 20) / 8 + 5}}) {
        ScratchArray<double> a(count);
        ASSERT_EQ(a.size(), count);
        for (const double x : a) ASSERT_EQ(x, 0.0) << count;
        for (std::size_t i = 0; i < count; ++i) a[i] = double(i);
        const double* data = a.data();
        ScratchArray<double> b(std::move(a));
        EXPECT_EQ(b.data(), data);
        EXPECT_EQ(b.size(), count);
        // The moved-from array reports size zero.
        EXPECT_EQ(a.size(), 0u);
        if (count > 0) {
            EXPECT_EQ(b[count - 1], double(count - 1));
        }
        ScratchArray<double> c(7);
        c = std::move(b);
        EXPECT_EQ(c.data(), data);
    }
    // SIZE_MAX / 4 elements of eight bytes need more bytes than size_t can hold, so construction
    // must throw std::bad_alloc.
    EXPECT_THROW(ScratchArray<std::uint64_t>(SIZE_MAX / 4), std::bad_alloc);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
