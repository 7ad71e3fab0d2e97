/*
 * Tests MultiArray storage and element access. `make` gives a zeroed, 64-byte-aligned, dense
 * row-major array whose strides are derived from the shape. `wrap` views caller storage only when
 * every element the shape and strides can reach lies inside the given bytes; it calls the release
 * callback once the view is destroyed, and not at all if the view is refused. Element access by
 * flat index goes through the strides. Stored values are converted to the element type, with
 * float16 rounding, integer truncation and saturation at each integer type's bounds.
 */
#include "Host/ML/MLError.hpp"
#include "Host/ML/MultiArray.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace host::ml;

TEST(MultiArrayTest, MakeGivesAlignedZeroedDenseStorage) {
    struct Case {
        Shape shape;
        Shape strides;
        std::int64_t count;
    };
    // Strides are row-major, so {2, 3, 4} gives {12, 4, 1} and a count of 24. A zero extent still
    // yields strides as if it were 1, so {1, 0, 3} gives {3, 3, 1} but a count of 0. The empty
    // shape is a scalar with count 1.
    const Case cases[] = {
        {{2, 3, 4}, {12, 4, 1}, 24},
        {{5}, {1}, 5},
        {{1, 0, 3}, {3, 3, 1}, 0},
        {{}, {}, 1},
    };
    for (const Case& c : cases) {
        auto array = MultiArray::make(c.shape, MultiArrayDataType::float32);
        EXPECT_EQ(array->strides(), c.strides) << shapeText(c.shape);
        EXPECT_EQ(array->count(), c.count);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_TRUE(array->isContiguous());
        for (std::int64_t i = 0; i < array->count(); ++i) EXPECT_EQ(array->number(i), 0.0);
    }
    // A negative extent is refused at creation rather than giving a negative count.
    EXPECT_THROW(MultiArray::make({2, -1}, MultiArrayDataType::float32), MLError);
}

TEST(MultiArrayTest, WrapChecksTheSpannedExtentAgainstItsStorage) {
    std::vector<float> storage(40);
    struct Case {
        Shape shape;
        Shape strides;
        std::size_t bytes;
        bool fits;
    };
    // With strides {32, 1} the last element sits at 1 × 32 + 19 = 51, so 52 float32 values (208
    // bytes) are needed: 208 fits and 207 is refused. A zero-count view needs no bytes at all.
    const Case cases[] = {
        {{2, 20}, {20, 1}, 160, true},
        {{2, 20}, {32, 1}, 160, false},  // padded rows reach element 52
        {{2, 20}, {32, 1}, 4 * 52, true},
        {{2, 20}, {32, 1}, 4 * 52 - 1, false},
        {{3}, {1, 1}, 160, false},       // strides of another rank
        {{3}, {-1}, 160, false},
        {{0, 5}, {5, 1}, 0, true},       // nothing to reach
    };
    for (const Case& c : cases) {
        bool released = false;
        auto make = [&] {
            return MultiArray::wrap(storage.data(), c.bytes, c.shape, MultiArrayDataType::float32, c.strides,
                                    [&] { released = true; });
        };
        if (c.fits) {
            // Dropping the only handle destroys the view, so the release callback must already
            // have run by the next line.
            make().reset();
            EXPECT_TRUE(released) << shapeText(c.shape) << shapeText(c.strides);
        } else {
            EXPECT_THROW(make(), MLError) << shapeText(c.shape) << shapeText(c.strides);
            EXPECT_FALSE(released);  // the caller keeps its storage when the view is refused
        }
    }
}

TEST(MultiArrayTest, ElementAccessFollowsStridesAndTypes) {
    std::vector<float> storage(64, -1);
    // The row stride of 16 puts flat index 3 at storage[16] and index 5 at storage[18]. Storage 3
    // to 15 is padding that setNumber must skip.
    auto view = MultiArray::wrap(storage.data(), storage.size() * 4, {2, 3}, MultiArrayDataType::float32, {16, 1});
    for (int i = 0; i < 6; ++i) view->setNumber(i, i + 1);
    EXPECT_EQ(storage[0], 1);
    EXPECT_EQ(storage[2], 3);
    EXPECT_EQ(storage[3], -1);  // padding untouched
    EXPECT_EQ(storage[16], 4);
    EXPECT_EQ(view->number(5), 6);
    EXPECT_FALSE(view->isContiguous());
    EXPECT_THROW(view->number(6), std::out_of_range);

    auto half = MultiArray::make({2}, MultiArrayDataType::float16);
    half->setNumber(0, 0.333);
    EXPECT_NEAR(half->number(0), 0.333, 1e-3);
    auto ints = MultiArray::make({3}, MultiArrayDataType::int32);
    // 1e12 clamps to the int32 maximum, and -7.9 truncates toward zero to -7.
    ints->setNumber(0, 1e12);
    ints->setNumber(1, -7.9);
    EXPECT_EQ(ints->number(0), 2147483647.0);  // saturated, not undefined
    EXPECT_EQ(ints->number(1), -7.0);
    // Pins the enum's numeric value so that code storing or exchanging the raw number keeps
    // matching.
    EXPECT_EQ(static_cast<int>(MultiArrayDataType::float32), 65568);

    // Integer types saturate at their own bounds.
    struct Case {
        MultiArrayDataType type;
        const char* name;
        std::size_t size;
        double in, out;
    };
    // 9223372036854774784 is 2^63 − 1024, the largest double below 2^63, so int64 saturation lands
    // on a double that can be represented. -2^32 passes unchanged, which shows int64 is not
    // clamped at 32-bit bounds.
    const Case cases[] = {
        {MultiArrayDataType::int64, "int64", 8, 1e30, 9223372036854774784.0},
        {MultiArrayDataType::int64, "int64", 8, -4294967296.0, -4294967296.0},
        {MultiArrayDataType::int8, "int8", 1, 300, 127},
        {MultiArrayDataType::int8, "int8", 1, -300, -128},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(elementSize(c.type), c.size);
        EXPECT_EQ(dataTypeFromName(c.name), c.type);
        EXPECT_FALSE(isFloatingPoint(c.type));
        auto array = MultiArray::make({1}, c.type);
        array->setNumber(0, c.in);
        EXPECT_EQ(array->number(0), c.out) << c.name << " " << c.in;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
