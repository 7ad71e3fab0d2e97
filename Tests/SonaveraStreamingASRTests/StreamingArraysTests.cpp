/*
 * Checks two StreamingArrays helpers. `argmax` must return the first of tied maxima, pass over
 * NaN, read strided float32 and float16 arrays, and throw ASRError on an empty or integer array.
 * `column` must pull one frame out of a frame-major source through its strides. `requireFrames`
 * must refuse a rank-2 array.
 */
#include "Sonavera/ASR/Parakeet/Streaming/StreamingArrays.hpp"

#include "Sonavera/Shared/ASRError.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::MultiArray;
using host::ml::MultiArrayDataType;

TEST(StreamingArrays, ArgmaxTakesTheFirstOfEqualMaximaSkipsNaNAndReadsThroughStrides) {
    std::vector<float> scratch;
    auto scores = MultiArray::make({1, 1, 6}, MultiArrayDataType::float32);
    // The maximum 3.0 occurs at indices 1 and 3 with NaN between them, so an expected result of 1
    // shows that ties go to the lower index and that NaN never wins.
    const float values[] = {0.5f, 3.0f, std::nanf(""), 3.0f, -1.0f, 2.0f};
    for (int i = 0; i < 6; ++i) scores->setNumber(i, values[i]);
    EXPECT_EQ(StreamingArrays::argmax(*scores, scratch, "logits"), 1);

    // A strided view: every second element of 8 floats, whose maximum sits at view index 3.
    alignas(64) float storage[8] = {0, 9, 1, 9, 2, 9, 7, 9};
    // With shape {1, 4} and strides {8, 2}, view index i reads storage[2i], giving 0, 1, 2 and 7.
    // The maximum is therefore at index 3, and the 9s at the odd positions are never read.
    const auto view = MultiArray::wrap(storage, sizeof(storage), {1, 4}, MultiArrayDataType::float32, {8, 2});
    EXPECT_EQ(StreamingArrays::argmax(*view, scratch, "logits"), 3);

    // Only element 2 is set, so the result 2 exercises the half-precision read path.
    auto halves = MultiArray::make({3}, MultiArrayDataType::float16);
    halves->setNumber(2, 1.0);
    EXPECT_EQ(StreamingArrays::argmax(*halves, scratch, "logits"), 2);

    // An array with no elements has no maximum, so it throws.
    EXPECT_THROW(StreamingArrays::argmax(*MultiArray::make({0}, MultiArrayDataType::float32), scratch, "logits"),
                 ASRError);
    // An integer array is refused rather than read as scores.
    EXPECT_THROW(StreamingArrays::argmax(*MultiArray::make({3}, MultiArrayDataType::int32), scratch, "logits"),
                 ASRError);
}

TEST(StreamingArrays, ColumnsAreReadThroughTheSourceStrides) {
    // [1, 3, 2] stored frame-major (strides 6, 1, 3): element (0, c, t) at c + 3t.
    alignas(64) float storage[6] = {10, 11, 12, 20, 21, 22};
    // Column t = 1 reads storage[1 + 3c] for c = 0, 1, 2, that is 20, 21 and 22. The column shape
    // keeps one frame.
    const auto source = MultiArray::wrap(storage, sizeof(storage), {1, 3, 2}, MultiArrayDataType::float32, {6, 1, 3});
    const auto column = StreamingArrays::column(*source, 1);
    EXPECT_EQ(column->shape(), (host::ml::Shape{1, 3, 1}));
    EXPECT_EQ(column->number(0), 20);
    EXPECT_EQ(column->number(2), 22);
    // A rank-2 array has no frame axis, so requireFrames throws.
    EXPECT_THROW(StreamingArrays::requireFrames(*MultiArray::make({3, 2}, MultiArrayDataType::float32), "x"), ASRError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
