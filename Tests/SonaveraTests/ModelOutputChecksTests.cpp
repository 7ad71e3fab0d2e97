// The shared scan for NaN and infinities in network outputs: every float type, in place,
// through any strides, counting from the first in logical order.
#include "Sonavera/Shared/ModelOutputChecks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using sonavera::nonFiniteValues;

TEST(ModelOutputChecks, FindsNaNAndInfinitiesOfEveryFloatType) {
    const double inf = std::numeric_limits<double>::infinity();
    auto f32 = MultiArray::make({2, 4}, MultiArrayDataType::float32);
    f32->data<float>()[3] = -std::numeric_limits<float>::infinity();
    f32->data<float>()[6] = std::nanf("");
    auto f64 = MultiArray::make({5}, MultiArrayDataType::float64);
    f64->data<double>()[4] = inf;
    // Half floats by their bits: the largest finite value passes, the all-ones exponent
    // is an infinity (no mantissa) or a NaN (any mantissa).
    auto f16 = MultiArray::make({5}, MultiArrayDataType::float16);
    const std::uint16_t bits[] = {0x7BFF, 0xFC00, 0x3C00, 0x7E01, 0x7C00};
    std::copy(std::begin(bits), std::end(bits), f16->data<std::uint16_t>());
    auto i32 = MultiArray::make({3}, MultiArrayDataType::int32);
    i32->data<std::int32_t>()[0] = -1;
    // [3, 2] over a [2, 3] block, read column by column: logical index 1 is storage 3.
    std::vector<float> block{0, 1, 2, std::nanf(""), 4, std::numeric_limits<float>::infinity()};
    auto transposed = MultiArray::wrap(block.data(), block.size() * sizeof(float), {3, 2}, MultiArrayDataType::float32,
                                       {1, 3});

    struct Case {
        const char* name;
        std::shared_ptr<MultiArray> array;
        std::int64_t count, first;
        double value;
    };
    for (const Case& c : {Case{"float32", f32, 2, 3, -inf}, Case{"float64", f64, 1, 4, inf},
                          Case{"float16", f16, 3, 1, -inf}, Case{"int32", i32, 0, -1, 0},
                          Case{"strided", transposed, 2, 1, std::nan("")}}) {
        const auto found = nonFiniteValues(*c.array);
        EXPECT_EQ(found.count, c.count) << c.name;
        EXPECT_EQ(found.firstIndex, c.first) << c.name;
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(found.firstValue)) << c.name;
        } else {
            EXPECT_EQ(found.firstValue, c.value) << c.name;
        }
    }
    const std::vector<float> finite{0.0f, -1e30f, std::numeric_limits<float>::max(),
                                    std::numeric_limits<float>::denorm_min()};
    EXPECT_EQ(nonFiniteValues(finite).count, 0);
    EXPECT_EQ(nonFiniteValues(std::vector<float>{1.0f, std::numeric_limits<float>::infinity()}).firstIndex, 1);
    // Long runs are scanned in blocks: a hit in a later block and one in the tail.
    std::vector<float> run(100, 0.5f);
    run[70] = std::nanf("");
    run[97] = -std::numeric_limits<float>::infinity();
    const auto found = nonFiniteValues(run);
    EXPECT_EQ(found.count, 2);
    EXPECT_EQ(found.firstIndex, 70);
    run[70] = 0;
    EXPECT_EQ(nonFiniteValues(run).firstIndex, 97);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
