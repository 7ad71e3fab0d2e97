/*
 * Tests windowed decoding of codebook frames into audio by the Magpie nanocodec. It uses a test
 * codec bundle whose audio, per the expected values, is (codebook 0 code) × 1000 + window column
 * for each frame. The decoder walks the frames in windows of tIn columns that start every stride
 * frames. Each window is preceded by tIn − stride frames of context, and each frame's samples are
 * kept from its own column. Row shape checks happen before any prediction.
 */
#include "MagpieTestRepository.hpp"

#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieNanocodec.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

using namespace sonavera;
using Rows = std::vector<std::vector<std::int32_t>>;

// Samples per frame, which is passed both to the bundle writer and to the codec.
constexpr int spf = 1024;

// Codebook 0 holds 10 + frame index; the others hold noise the codec ignores.
Rows framesOf(int count, int codebooks = 8) {
    // One row per codebook, each holding one code per frame.
    Rows rows(static_cast<std::size_t>(codebooks));
    for (int f = 0; f < count; ++f) {
        rows[0].push_back(10 + f);
        for (std::size_t c = 1; c < rows.size(); ++c) rows[c].push_back(static_cast<std::int32_t>(c));
    }
    return rows;
}

MagpieNanocodec codecWith(const kestovy::test::TempDirectory& dir, int window, int audioFrames = -1) {
    // Each window and audio-frame combination gets its own bundle directory. Its name is also the
    // key under which the predictions are counted.
    const auto bundle = dir.path() / ("codec" + std::to_string(window) + "_" + std::to_string(audioFrames));
    magpie_test::writeCodecBundle(bundle, 8, window, spf, audioFrames);
    return MagpieNanocodec(host::ml::Model::load(bundle), 8, spf);
}

TEST(MagpieNanocodec, WindowsKeepEachFrameFromTheColumnAfterTheirContext) {
    kestovy::test::TempDirectory dir;
    const struct {
        int window;
        int stride;
        int frames;
    } cases[] = {{64, 48, 100}, {256, 256, 300}, {10, 1, 12}, {64, 48, 1}};
    // With 64 frames a window decodes 16 frames of context, the first window's being frame 0
    // repeated: frame f shows the column f - start + 16 of the window starting at or before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        const auto codec = codecWith(dir, c.window);
        EXPECT_EQ(codec.tIn(), c.window);
        EXPECT_EQ(codec.stride(), c.stride);
        const int overlap = c.window - c.stride;
        magpie_test::resetPredictionCounts();
        const auto out = codec.decode(framesOf(c.frames));
        ASSERT_EQ(out.size(), static_cast<std::size_t>(c.frames * spf));
        // A ceiling division: 100 frames at stride 48 need 3 windows.
        const int windows = (c.frames + c.stride - 1) / c.stride;  // starts 0, stride, 2 stride, ...
        EXPECT_EQ(magpie_test::predictionCount("codec" + std::to_string(c.window) + "_-1"), windows);
        for (int f = 0; f < c.frames; ++f) {
            // Example: frame 50 at stride 48 has start 48 and column 50 − 48 + 16 = 18, giving 60
            // × 1000 + 18 = 60018.
            const int start = f / c.stride * c.stride;
            for (int k = 0; k < spf; ++k) {
                const float value = out[static_cast<std::size_t>(f * spf + k)];
                ASSERT_EQ(value, (10 + f) * 1000 + (f - start + overlap)) << "frame " << f;
            }
        }
    }
}

TEST(MagpieNanocodec, ShortAudioLeavesSilenceAndBadRowsAreRefusedBeforeTheModel) {
    kestovy::test::TempDirectory dir;
    // Audio for 20 of 64 columns: only columns 16...19 of each window reach the output.
    const auto shortCodec = codecWith(dir, 64, 20);
    const auto out = shortCodec.decode(framesOf(60));
    // Frame 3 is column 19 of the first window, the last column with audio, so it reads 13019.
    // Frame 4 is column 20, which is past the audio and stays 0. Frame 48 starts the second window
    // at column 16.
    EXPECT_EQ(out[3 * spf], 13 * 1000 + 19);
    EXPECT_EQ(out[4 * spf], 0.0F);
    EXPECT_EQ(out[48 * spf], 58 * 1000 + 16);

    const auto codec = codecWith(dir, 64);
    magpie_test::resetPredictionCounts();
    // Zero frames decode to empty audio without an error.
    EXPECT_TRUE(codec.decode(framesOf(0)).empty());
    Rows unequal = framesOf(5);
    unequal[3].pop_back();
    const struct {
        Rows rows;
        std::string text;
    } cases[] = {
        {framesOf(5, 7), "Magpie nanocodec inference failed: expected 8 codebook rows, got 7"},
        {Rows{}, "Magpie nanocodec inference failed: expected 8 codebook rows, got 0"},
        {unequal, "Magpie nanocodec inference failed: codebook rows differ in length"},
    };
    for (const auto& c : cases) {
        try {
            (void)codec.decode(c.rows);
            ADD_FAILURE() << c.text;
        } catch (const MagpieError& error) {
            EXPECT_EQ(error.what(), c.text);
        }
    }
    // None of the bad inputs reached the model.
    EXPECT_EQ(magpie_test::predictionCount("codec64_-1"), 0);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
