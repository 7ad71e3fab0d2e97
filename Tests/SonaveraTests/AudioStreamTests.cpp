/*
 * Tests a sample buffer that collects written audio and hands out fixed-length, overlapping
 * windows, either by polling or through a bound callback. Every stream here comes from `stream()`:
 * a 2 s window, a 0.5 s skip and a start time of 10 s at 16 kHz. That gives window, skip and
 * overlap sizes of 32,000, 8,000 and 24,000 samples and a default capacity of 40,000. The cases
 * cover the three startup strategies, timestamped writes that pad or overwrite, overflow under
 * both chunking strategies, and consumers that unbind or throw.
 */
#include "Sonavera/Shared/AudioStream.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Samples numbered from `first`, so a chunk shows exactly which samples it holds.
std::vector<float> ramp(std::size_t n, float first = 1) {
    std::vector<float> x(n);
    std::iota(x.begin(), x.end(), first);
    return x;
}

// The arguments are window length, skip and start time in seconds, then chunking, startup, sample
// rate and an optional capacity in seconds. With no capacity the buffer holds window plus skip,
// here 40,000 samples.
AudioStream stream(Startup startup, Chunking chunking = Chunking::useFixedSkip, std::optional<double> capacity = std::nullopt) {
    return AudioStream(2.0, 0.5, 10.0, chunking, startup, 16000, capacity);
}

TEST(AudioStreamTest, SizesAndConstructionErrors) {
    auto s = stream(Startup::waitForFullChunk);
    EXPECT_EQ(s.chunkSize(), 32000);
    EXPECT_EQ(s.skipSize(), 8000);
    EXPECT_EQ(s.overlapSize(), 24000);
    EXPECT_EQ(s.capacity(), 40000);
    EXPECT_DOUBLE_EQ(s.chunkOverlap(), 1.5);
    // With no skip the window advances by its whole length, so 1 s at 16 kHz gives a skip of
    // 16,000.
    EXPECT_EQ(AudioStream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000).skipSize(), 16000);
    struct Case {
        double duration;
        std::optional<double> skip, capacity;
        AudioStreamError::Case error;
    };
    // Each of these throws its own error case: a skip longer than the window, a skip of zero, a
    // zero window, and a capacity below the window (0.9 s against 1 s).
    const Case cases[] = {
        {1.0, 1.5, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {1.0, 0.0, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {0.0, std::nullopt, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
        {1.0, 0.5, 0.9, AudioStreamError::Case::bufferTooSmall},
    };
    for (const Case& c : cases) {
        try {
            AudioStream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, c.capacity);
            ADD_FAILURE();
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.errorCase(), c.error);
        }
    }
}

TEST(AudioStreamTest, StartupStrategies) {
    auto silent = stream(Startup::startSilent);
    // These 7,999 samples are one short of a skip, so nothing is ready yet.
    silent.write(ramp(7999));
    EXPECT_FALSE(silent.hasNewChunk());
    silent.write(ramp(1, 8000));
    auto first = silent.readChunkIfAvailable();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->chunk.size(), 32000u);
    // The first 24,000 samples are the silence this strategy places before the stream, and the
    // 8,000 written samples fill the end.
    EXPECT_EQ(first->chunk[23999], 0);
    EXPECT_EQ(first->chunk[24000], 1);
    EXPECT_EQ(first->chunk.back(), 8000);  // ends at the newest sample
    // The window ends at 10 + 8,000/16,000 = 10.5 s, so it starts 2 s earlier at 8.5 s, before the
    // stream's own start.
    EXPECT_DOUBLE_EQ(first->chunkStartTime, 8.5);

    auto ramping = stream(Startup::rampUpChunkSize);
    std::vector<std::pair<std::size_t, double>> seen;
    ramping.bind([&](const std::vector<float>& chunk, double start) { seen.emplace_back(chunk.size(), start); });
    for (int i = 0; i < 5; ++i) ramping.write(ramp(8000));
    // Each 8,000-sample write gives a growing window starting at 10 s until it reaches 32,000.
    // After that the full window slides by one skip, 0.5 s.
    const std::vector<std::pair<std::size_t, double>> expected{
        {8000, 10.0}, {16000, 10.0}, {24000, 10.0}, {32000, 10.0}, {32000, 10.5}};
    EXPECT_EQ(seen, expected);

    auto waiting = stream(Startup::waitForFullChunk);
    waiting.write(ramp(31999));
    EXPECT_FALSE(waiting.readChunkIfAvailable());
    waiting.write(ramp(1));
    EXPECT_TRUE(waiting.readChunkIfAvailable());
    // A window is handed out once; the next one needs another skip's worth of samples.
    EXPECT_FALSE(waiting.readChunkIfAvailable());
}

TEST(AudioStreamTest, TimestampsFillGapsAndRewriteOverlaps) {
    auto s = stream(Startup::waitForFullChunk);
    s.write(ramp(16000), 11.0);                       // contiguous: ends at 11 s
    s.write(ramp(8000, 100000), 11.6);                // 0.1 s late: 1,600 zeros first
    s.write(ramp(8000, 200000), 12.0);                // 0.1 s early: rewrites the last 1,600
    // A block of 8,000 samples lasts 0.5 s, so a contiguous second block would end at 11.5 s and
    // the third at 12.1 s. That gives the expected layout: first block at 0–15,999, zeros at
    // 16,000–17,599, and the second block from 17,600. The third block overwrites the second's
    // last 1,600 samples from 24,000 on and ends exactly at 31,999.
    const auto chunk = s.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.0);
    EXPECT_EQ(chunk->chunk[15999], 16000);
    EXPECT_EQ(chunk->chunk[16000], 0);
    EXPECT_EQ(chunk->chunk[17599], 0);
    EXPECT_EQ(chunk->chunk[17600], 100000);
    EXPECT_EQ(chunk->chunk[24000], 200000);           // 25,600 - 1,600
    EXPECT_EQ(chunk->chunk[31999], 207999);
}

TEST(AudioStreamTest, OverflowKeepsTheNewestSamples) {
    auto fixed = stream(Startup::waitForFullChunk);
    fixed.write(ramp(30000));
    fixed.write(ramp(20000, 30001));  // 50,000 > 40,000: the oldest 10,000 go
    auto chunk = fixed.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.front(), 10001);
    // Dropping 10,000 samples moves the window start 0.625 s past 10 s.
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.0 + 10000.0 / 16000);

    auto single = stream(Startup::waitForFullChunk);
    single.write(ramp(100000));
    chunk = single.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.front(), 60001);           // only the block's newest 40,000 stay
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.0 + 60000.0 / 16000);

    // With useMostRecent the reader jumps to the newest full window instead of the oldest pending
    // one.
    auto recent = stream(Startup::waitForFullChunk, Chunking::useMostRecent);
    // Six blocks of 16,000 carry samples 1 to 96,000, and the capacity keeps only the last 40,000
    // of them.
    for (int i = 0; i < 6; ++i) recent.write(ramp(16000, float(1 + 16000 * i)));
    chunk = recent.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.back(), 96000);            // the newest chunk
    // The front is 96,000 − 32,000 + 1 = 64,001.
    EXPECT_EQ(chunk->chunk.front(), 64001);
    EXPECT_FALSE(recent.readChunkIfAvailable());
    recent.write(ramp(7999, 96001));
    EXPECT_FALSE(recent.hasNewChunk());
    recent.write(ramp(1, 104000));
    chunk = recent.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // The next window is one skip later: 64,001 + 8,000 = 72,001.
    EXPECT_EQ(chunk->chunk.front(), 72001);
}

TEST(AudioStreamTest, ConsumersMayUnbindAndFail) {
    auto s = stream(Startup::rampUpChunkSize);
    int calls = 0;
    // The consumer unbinds itself inside its first call.
    s.bind([&](const std::vector<float>&, double) {
        ++calls;
        s.unbind();
    });
    // Under rampUpChunkSize, 32,000 samples make four windows ready (8,000 to 32,000 samples
    // long), but only the first reaches the callback.
    s.write(ramp(32000));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(s.hasNewChunk());  // the rest waits for polling

    s.bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer failed"); });
    // The consumer's exception comes out of write, and the window it was given stays pending.
    EXPECT_THROW(s.write(ramp(1)), std::runtime_error);
    EXPECT_TRUE(s.hasNewChunk());

    auto empty = stream(Startup::startSilent);
    // An empty write adds nothing, so withChunkIfAvailable returns an empty optional without
    // calling its closure.
    empty.write({});
    EXPECT_FALSE(empty.hasNewChunk());
    const auto size = empty.withChunkIfAvailable([](std::vector<float> chunk, double) { return chunk.size(); });
    EXPECT_FALSE(size);

    // Two non-interleaved channels at 16 kHz. 8,000 frames are one skip, which is enough for
    // startSilent's first window.
    AudioPCMBuffer stereo(AudioFormat{16000, 2, AudioFormat::CommonFormat::float32, false}, 8000);
    stereo.setFrameLength(8000);
    std::fill_n(stereo.floatChannelData(0), 8000, 0.5f);
    empty.write(stereo);
    const auto last = empty.withChunkIfAvailable([](std::vector<float> chunk, double) { return chunk.back(); });
    ASSERT_TRUE(last);
    // The expected 0.25 is channel 0's 0.5 averaged with a channel 1 that reads as zero, which
    // means stereo input is mixed down to mono.
    EXPECT_FLOAT_EQ(*last, 0.25f);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
