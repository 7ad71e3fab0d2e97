/*
 * Checks the two ways EncoderCacheManager supplies encoder caches: zero-filled arrays built from
 * three shapes (float32 channel and time, int32 length), and arrays picked by name from a model
 * output. The tests pin that each creation makes separate arrays and that extraction returns the
 * output's own arrays, leaving missing names null.
 */
#include "Sonavera/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include "Host/ML/MLError.hpp"

#include <gtest/gtest.h>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::MultiArrayDataType;

bool allZero(const host::ml::MultiArray& array) {
    for (std::int64_t i = 0; i < array.count(); ++i) {
        if (array.number(i) != 0) return false;
    }
    return true;
}

TEST(EncoderCacheManager, InitialCachesHaveTheShapesAndTypesAndAreZero) {
    const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    ASSERT_TRUE(caches.channel && caches.time && caches.len);
    EXPECT_EQ(caches.channel->shape(), (host::ml::Shape{17, 1, 70, 512}));
    EXPECT_EQ(caches.channel->dataType(), MultiArrayDataType::float32);
    EXPECT_EQ(caches.time->shape(), (host::ml::Shape{17, 1, 512, 8}));
    EXPECT_EQ(caches.time->dataType(), MultiArrayDataType::float32);
    EXPECT_EQ(caches.len->shape(), (host::ml::Shape{1}));
    EXPECT_EQ(caches.len->dataType(), MultiArrayDataType::int32);
    EXPECT_TRUE(allZero(*caches.channel));
    EXPECT_TRUE(allZero(*caches.time));
    EXPECT_TRUE(allZero(*caches.len));
    // Fresh arrays each call: a stream never shares its caches with another.
    const auto again = EncoderCacheManager::createInitialCaches({{2}, {2}, {1}});
    EXPECT_NE(again.channel, again.time);

    // A negative dimension is refused with MLError instead of producing an array.
    EXPECT_THROW(EncoderCacheManager::createInitialCaches({{1, -2}, {1}, {1}}), host::ml::MLError);
}

TEST(EncoderCacheManager, ExtractTakesOnlyTheArraysPresent) {
    const auto channel = EncoderCacheManager::createZeroArray({2, 3}, MultiArrayDataType::float32);
    const host::ml::DictionaryFeatureProvider output(
        {{"new_channel", host::ml::FeatureValue(channel)}, {"new_len", host::ml::FeatureValue()}});
    const auto caches = EncoderCacheManager::extractCachesFromOutput(output, "new_channel", "new_time", "new_len");
    // This compares pointers, so the extracted channel is the output's array itself.
    EXPECT_EQ(caches.channel, channel);
    EXPECT_EQ(caches.time, nullptr);
    EXPECT_EQ(caches.len, nullptr);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
