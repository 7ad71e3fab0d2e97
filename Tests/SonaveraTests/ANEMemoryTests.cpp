/*
 * Checks the aligned multi-array helpers: the stride and size rules of ANEMemoryUtils, bounds
 * checks on zero-copy views, and copies between padded and dense layouts. It also covers the
 * ANEMemoryOptimizer's pooled buffers, MLArrayCache's per-key limits and prewarming, and feature
 * providers that pass one array on under a new name. The fill and float16 conversion helpers are
 * checked last. Each test builds its own optimizer, cache or arrays, so no state carries from one
 * test to the next.
 */
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/DiarizerError.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using host::ml::FeatureValue;
using F32 = MultiArrayDataType;

// Each case fixes the expected strides and byte size of an aligned array. With two or more
// dimensions, the outer strides use the last dimension padded up to a multiple of 16 elements.
// {2,7} gets strides {16,1} and 2*16*4 = 128 bytes, and {1,10,4} gets {160,16,1} and 160*4 = 640
// bytes. 160000 is already a multiple of 16, so {1,3,160000} stays dense at 1920000 bytes. Storage
// rounds up to 64 bytes, so {5} float32, {3} float16 and the empty shape each take 64.
TEST(ANEMemoryTest, OptimalStridesAndAllocationSizes) {
    struct Case {
        Shape shape;
        Shape strides;
        MultiArrayDataType type;
        std::size_t bytes;
    };
    const Case cases[] = {
        {{1, 3, 160000}, {480000, 160000, 1}, F32::float32, 1920000},
        {{2, 7}, {16, 1}, F32::float32, 128},
        {{1, 10, 4}, {160, 16, 1}, F32::float32, 640},
        {{5}, {1}, F32::float32, 64},
        {{3}, {1}, F32::float16, 64},
        {{}, {}, F32::float32, 64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
        auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        EXPECT_EQ(array->strides(), c.strides);
        EXPECT_EQ(array->storageBytes(), c.bytes);
        // The data pointer must sit on a 64-byte boundary in every case.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
        EXPECT_TRUE(std::all_of(bytes, bytes + c.bytes, [](unsigned char b) { return b == 0; }));  // padding too
    }
}

// Four 256-float views tile a 1024-float source. Each view's data pointer is the source pointer
// plus its offset, so a value written through the source shows in the view, as the 7 at index 512
// does.
TEST(ANEMemoryTest, ViewsStayInsideTheirSource) {
    ANEMemoryOptimizer optimizer;
    const int k = 4;
    auto source = optimizer.createAlignedArray({256 * k}, F32::float32);
    source->data<float>()[256 * 2] = 7;
    for (int i = 0; i < k; ++i) {
        auto view = optimizer.createZeroCopyView(source, {256}, 256 * i);
        EXPECT_EQ(view->data<float>(), source->data<float>() + 256 * i);
    }
    EXPECT_EQ(optimizer.createZeroCopyView(source, {256}, 512)->number(0), 7);
    // An offset of 1024 starts at the end of the source and is rejected with DiarizerError.
    EXPECT_THROW(optimizer.createZeroCopyView(source, {256}, 256 * k), DiarizerError);
    // Fits by element count, but its padded rows (stride 16) would read past the storage.
    auto small = optimizer.createAlignedArray({40}, F32::float32);
    // With its padded strides a {4,10} view needs 3*16 + 10 = 58 elements, more than the 40 in the
    // small source.
    EXPECT_THROW(optimizer.createZeroCopyView(small, {4, 10}, 0), DiarizerError);

    // ANEMemoryUtils takes the offset before the shape and throws its own ANEMemoryError. Offset
    // 1000 plus 24 elements ends exactly at 1024, one more element runs past the end, and a
    // negative offset also fails.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 1000, {24}));
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 1000, {25}), ANEMemoryUtils::ANEMemoryError);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, -1, {2}), ANEMemoryUtils::ANEMemoryError);
}

// Copying between a padded {2,20} array (row stride 32) and dense {2,20} storage (row stride 20)
// moves whole rows to their strided places. Dense value 21 lands at padded index 32, indices 20 to
// 31 stay as zero padding, and copying back restores the dense values exactly.
TEST(ANEMemoryTest, StrideAwareCopyMovesRowsBetweenLayouts) {
    auto padded = ANEMemoryUtils::createAlignedArray({2, 20}, F32::float32, true);  // strides 32, 1
    std::vector<float> dense(40);
    std::iota(dense.begin(), dense.end(), 1.0f);
    // The wrapped array uses the vector's own memory; 40 floats at 4 bytes each give the byte
    // size.
    auto denseArray = MultiArray::wrap(dense.data(), dense.size() * 4, {2, 20}, F32::float32, {20, 1});
    ANEMemoryUtils::strideAwareCopy(*denseArray, *padded);
    EXPECT_EQ(padded->data<float>()[0], 1);
    EXPECT_EQ(padded->data<float>()[19], 20);
    EXPECT_EQ(padded->data<float>()[20], 0);  // padding
    EXPECT_EQ(padded->data<float>()[32], 21);
    std::vector<float> back(40);
    auto backArray = MultiArray::wrap(back.data(), back.size() * 4, {2, 20}, F32::float32, {20, 1});
    ANEMemoryUtils::strideAwareCopy(*padded, *backArray);
    EXPECT_EQ(back, dense);
    auto other = ANEMemoryUtils::createAlignedArray({20, 2}, F32::float32, true);
    // Shapes {2,20} and {20,2} hold the same count but differ, and the copy rejects them with
    // std::invalid_argument.
    EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(*padded, *other), std::invalid_argument);
}

// optimizedCopy writes the source floats from the given element offset and leaves earlier elements
// alone. With pad true the elements after the copied run are zeroed; with pad false they keep
// their old value.
TEST(ANEMemoryTest, OptimizedCopyPadsAndClips) {
    ANEMemoryOptimizer optimizer;
    auto dest = optimizer.createAlignedArray({10}, F32::float32);
    const std::vector<float> three{1, 2, 3};
    for (bool pad : {true, false}) {
        // Refilling with 9 each round lets the pad and no-pad rounds start from the same state.
        std::fill_n(dest->data<float>(), 10, 9.0f);
        optimizer.optimizedCopy(three, *dest, 2, pad);
        const float* d = dest->data<float>();
        EXPECT_EQ(d[1], 9);
        // Offset 2 puts the three values at indices 2 to 4, so index 4 holds 3.
        EXPECT_EQ(d[4], 3);
        EXPECT_EQ(d[9], pad ? 0 : 9);
    }
    std::vector<float> twenty(20);
    std::iota(twenty.begin(), twenty.end(), 100.0f);
    optimizer.optimizedCopy(twenty, *dest, 4, true);
    // Only 6 of the 20 values fit from offset 4, so the copy clips and index 9 gets 100 + 5 = 105.
    EXPECT_EQ(dest->data<float>()[9], 105);
    optimizer.optimizedCopy(twenty, *dest, 11, true);  // outside the array: nothing happens
    auto doubles = optimizer.createAlignedArray({4}, F32::float64);
    optimizer.optimizedCopy(three, *doubles, 0, true);
    // The float64 array still reads 0 at index 0 rather than 1, so the float data is not written
    // into it.
    EXPECT_EQ(doubles->number(0), 0);
}

// The pool keeps one array per key. The same key and shape return the same pointer with its
// contents untouched, and a new shape replaces the entry. Asking for the old shape again then
// makes yet another array, not the first one.
TEST(ANEMemoryTest, PoolReturnsTheIdenticalArrayUntilTheShapeChanges) {
    ANEMemoryOptimizer optimizer;
    auto a = optimizer.getPooledBuffer("k", {2, 3}, F32::float32);
    a->setNumber(0, 5);
    auto b = optimizer.getPooledBuffer("k", {2, 3}, F32::float32);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->number(0), 5);  // neither copied nor cleared
    auto c = optimizer.getPooledBuffer("k", {3, 3}, F32::float32);
    EXPECT_NE(c, a);
    EXPECT_EQ(optimizer.getPooledBuffer("k", {3, 3}, F32::float32), c);
    EXPECT_NE(optimizer.getPooledBuffer("k", {2, 3}, F32::float32), a);
    // After clearing, even the original key and shape yield a new array.
    optimizer.clearBufferPool();
    EXPECT_NE(optimizer.getPooledBuffer("k", {2, 3}, F32::float32), a);
}

TEST(ANEMemoryTest, CacheKeepsItsLimitPerKeyAndHandsOutZeros) {
    MLArrayCache cache;
    auto returnMany = [&](const Shape& shape, int n) {
        for (int i = 0; i < n; ++i) {
            // Each array is set to 3 at index 0 before it is returned, so a zero on a later
            // getArray shows the cache clears arrays it hands out again.
            auto array = ANEMemoryUtils::createAlignedArray(shape, F32::float32, true);
            array->setNumber(0, 3);
            cache.returnArray(array);
        }
    };
    returnMany({1}, 100);
    EXPECT_EQ(cache.cachedCount({1}, F32::float32), 100u);
    returnMany({2}, 60);  // the first return counts one key (limit 100), later ones two (50)
    EXPECT_EQ(cache.cachedCount({2}, F32::float32), 50u);
    EXPECT_EQ(cache.cachedCount({1}, F32::float32), 100u);  // never evicted
    // Taking one array lowers the count for {2} from 50 to 49, and the array comes back zeroed
    // although it was returned holding 3.
    auto got = cache.getArray({2}, F32::float32);
    EXPECT_EQ(got->number(0), 0);
    EXPECT_EQ(cache.cachedCount({2}, F32::float32), 49u);

    struct Prewarm {
        std::size_t pairs;
        std::size_t each;
    };
    // How many arrays prewarming makes per shape depends on how many shapes are listed. One shape
    // gets 5 and thirty shapes get 3 each; with 101 shapes the {1} entry gets none.
    for (const Prewarm p : {Prewarm{1, 5}, Prewarm{30, 3}, Prewarm{101, 0}}) {
        MLArrayCache fresh;
        std::vector<std::pair<Shape, MultiArrayDataType>> shapes;
        for (std::size_t i = 0; i < p.pairs; ++i) shapes.push_back({{static_cast<std::int64_t>(i + 1)}, F32::int32});
        fresh.prewarm(shapes);
        EXPECT_EQ(fresh.cachedCount({1}, F32::int32), p.each) << p.pairs;
    }
    MLArrayCache empty;
    // An empty cache still makes an array of the requested shape instead of failing.
    EXPECT_EQ(empty.getArray({3}, F32::float32)->count(), 3);
}

// chain looks a feature up by name and returns a provider that exposes the same array under a new
// name, or nothing if the name is absent.
TEST(ANEMemoryTest, ProvidersChainAndPairWithoutCopying) {
    auto wave = ANEMemoryUtils::createAlignedArray({4}, F32::float32, true);
    ZeroCopyFeatureProvider out({{"embedding", FeatureValue(wave)}});
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(out, "missing", "x").has_value());
    auto chained = ZeroCopyFeatureProvider::chain(out, "embedding", "input");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), std::vector<std::string>{"input"});
    // Pointer equality shows the array is shared rather than copied.
    EXPECT_EQ(chained->featureValue("input")->multiArrayValue(), wave);
    auto extra = ANEMemoryUtils::createAlignedArray({1}, F32::float32, true);
    // The extra features also carry an "input" entry, but the chained array wins over it.
    auto diarizer = ZeroCopyDiarizerFeatureProvider::chain(out, "embedding", "input",
                                                           {{"input", FeatureValue(extra)}, {"mask", FeatureValue(extra)}});
    EXPECT_EQ(diarizer->featureValue("input")->multiArrayValue(), wave);

    std::vector<MultiArrayPtr> waves{wave, wave, wave}, masks{extra, extra};
    // Three waveforms and two masks give two providers, so the batch stops at the shorter list.
    // Each provider names its features "mask" and "waveform", in that order.
    const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1].featureNames(), (std::vector<std::string>{"mask", "waveform"}));
}

// reset fills every element with the value for float32 and int32 arrays; on a float16 array the
// zeros stay in place.
TEST(ANEMemoryTest, FillAndHalfConversion) {
    auto f = ANEMemoryUtils::createAlignedArray({3}, F32::float32, true);
    reset(*f, 1.5);
    EXPECT_EQ(f->number(2), 1.5);
    auto i = ANEMemoryUtils::createAlignedArray({3}, F32::int32, true);
    reset(*i, 7);
    EXPECT_EQ(i->number(1), 7);
    auto h = ANEMemoryUtils::createAlignedArray({3}, F32::float16, true);
    reset(*h, 2);
    EXPECT_EQ(h->number(0), 0);
    // Called only to show it runs on a float16 array without throwing.
    prefetchToNeuralEngine(*h);

    auto half = ANEMemoryUtils::convertToFloat16(*f);
    EXPECT_EQ(half->dataType(), F32::float16);
    // 1.5 is exactly representable in float16, so the converted value compares equal.
    EXPECT_EQ(half->number(1), 1.5);
    // Only floating-point input converts; an int32 array raises ANEMemoryError.
    EXPECT_THROW(ANEMemoryUtils::convertToFloat16(*i), ANEMemoryUtils::ANEMemoryError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
