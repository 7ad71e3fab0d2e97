/*
 * Checks host::AudioResampler, which converts planar float audio between rates and channel counts.
 * convert returns how many frames it wrote, maxOutputFrames sizes the output buffers, and a call
 * with no input flushes what the resampler still holds back.
 */
#include "Host/Media/AudioResampler.hpp"
#include "Host/Media/MediaError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

TEST(AudioResamplerTest, ConvertsRateAndKeepsTheLengthAcrossCallsAndFlush) {
    host::AudioResampler resampler(48000, 1, 16000, 2);
    std::vector<float> input(4800);
    std::vector<float> left, right;
    std::int64_t total = 0;
    for (int block = 0; block < 10; ++block) {
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * std::sin(0.01f * static_cast<float>(block * 4800 + static_cast<int>(i)));
        std::vector<const float*> in{input.data()};
        // Buffers are sized per block by maxOutputFrames, since the frames returned by each call
        // vary with what is held back.
        const auto room = static_cast<std::size_t>(resampler.maxOutputFrames(4800));
        left.assign(room, 0);
        right.assign(room, 0);
        std::vector<float*> out{left.data(), right.data()};
        std::int64_t n = resampler.convert(in, 4800, out);
        total += n;
        // Mono is copied to both outputs, so left and right match sample for sample.
        for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(left[static_cast<std::size_t>(i)], right[static_cast<std::size_t>(i)]);
    }
    left.assign(static_cast<std::size_t>(resampler.maxOutputFrames(0)) + 1, 0);
    right.assign(left.size(), 0);
    std::vector<float*> out{left.data(), right.data()};
    // Flush: ten blocks of 4800 frames make one second at 48 kHz, so the total including the tail
    // must be 16000 within one frame.
    total += resampler.convert({}, 0, out);
    EXPECT_NEAR(total, 16000, 1);
}

TEST(AudioResamplerTest, CopiesMonoToEveryChannelAtFullLevel) {
    host::AudioResampler resampler(48000, 1, 48000, 2);
    std::vector<float> input{0.5f, -0.25f, 1.0f, 0.0f};
    std::vector<const float*> in{input.data()};
    std::vector<float> left(resampler.maxOutputFrames(4) + 4), right(left.size());
    std::vector<float*> out{left.data(), right.data()};
    std::int64_t n = resampler.convert(in, 4, out);
    // The flushed frames go right after the n already written.
    n += resampler.convert({}, 0, std::vector<float*>{left.data() + n, right.data() + n});
    ASSERT_EQ(n, 4);
    left.resize(4);
    right.resize(4);
    // At equal rates each output channel must carry the mono input unscaled.
    EXPECT_EQ(left, input);
    EXPECT_EQ(right, input);
}

TEST(AudioResamplerTest, RefusesNonsense) {
    // A zero source rate, zero channels and a NaN target rate each throw MediaError at
    // construction.
    EXPECT_THROW(host::AudioResampler(0, 1, 16000, 1), host::MediaError);
    EXPECT_THROW(host::AudioResampler(48000, 0, 16000, 1), host::MediaError);
    EXPECT_THROW(host::AudioResampler(48000, 1, std::nan(""), 1), host::MediaError);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
