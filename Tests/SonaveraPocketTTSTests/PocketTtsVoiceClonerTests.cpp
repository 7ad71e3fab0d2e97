/*
 * Tests the PocketTTS voice cloner against two scripted encoder bundles. SetUp writes these
 * bundles into a temporary folder and loads them as models before each test. Recordings are cloned
 * from memory or from wave files. The tests check how many encoder frames are kept, what audio the
 * encoder received, which log lines were written and how failures are wrapped. Voice data is also
 * saved as a headerless float file and loaded back, with size limits checked on both sides.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include "Host/ML/Model.hpp"
#include "PocketTtsEncoderFixture.hpp"
#include "PocketTtsFixtures.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Support/FloatWaveFile.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using namespace sonavera;
using namespace pockettts::test;

// Runs the action and, if it throws PocketTTSError, checks that its code is processingFailed and
// returns its message. When nothing is thrown it returns "no failure", so the caller's string
// comparison fails. Other exception types pass straight through.
std::string processingFailure(const std::function<void()>& action) {
    try {
        action();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.code(), PocketTTSError::Code::processingFailed);
        return error.what();
    }
    return "no failure";
}

class PocketTtsVoiceCloning : public testing::Test {
protected:
    void SetUp() override {
        strided.writeBundle(folder / "strided.mlmodelc");
        dense.writeBundle(folder / "dense.mlmodelc");
        stridedModel = host::ml::Model::load(folder / "strided.mlmodelc");
        denseModel = host::ml::Model::load(folder / "dense.mlmodelc");
    }
    // Every value lies between 0.25 and 0.349 and the pattern repeats every 100 samples. No value
    // is zero, so the zero padding the encoder receives can be told apart from the recording.
    static std::vector<float> ramp(std::size_t count) {
        std::vector<float> samples(count);
        for (std::size_t i = 0; i < count; ++i) samples[i] = 0.25f + static_cast<float>(i % 100) / 1000.0f;
        return samples;
    }
    // Frame-major layout: frame i fills values i*1024 to i*1024+1023 from the fixture's
    // conditioningValue, so 13 frames give 13312 values.
    static std::vector<float> expectedPrompt(std::int64_t frames) {
        std::vector<float> values;
        for (std::int64_t i = 0; i < frames; ++i) {
            for (std::int64_t j = 0; j < 1024; ++j) values.push_back(conditioningValue(i, j));
        }
        return values;
    }

    kestovy::test::TempDirectory folder;
    ScriptedEncoder strided{"pocket-encoder-strided", true};
    ScriptedEncoder dense{"pocket-encoder-dense", false};
    std::shared_ptr<host::ml::Model> stridedModel;
    std::shared_ptr<host::ml::Model> denseModel;
};

TEST_F(PocketTtsVoiceCloning, KeepsTheFramesTheRecordingCoversOfAPaddedOrCutInput) {
    // 23999 samples is 0.99996 s, which the message prints as 1.0s even though it is still below
    // the minimum.
    EXPECT_EQ(processingFailure([&] { PocketTtsVoiceCloner::cloneVoice(ramp(23999), *stridedModel); }),
              "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    struct Case {
        std::size_t samples;
        std::int64_t frames;
        std::string log;
    };
    // The expected counts match samples/1920 rounded up and capped at 125. For example, 24000
    // gives 12.5, so 13; 48000 gives 25; 360000 is cut to 240000 and keeps all 125.
    for (const Case& c : {Case{24000, 13, "Encoding 24000 samples (1.0s) padded/truncated to 240000"},
                          Case{48000, 25, "Encoding 48000 samples (2.0s) padded/truncated to 240000"},
                          Case{360000, 125, "Encoding 240000 samples (15.0s) padded/truncated to 240000"}}) {
        AppLogger::Capture capture;
        const auto recording = ramp(c.samples);
        const PocketTtsVoiceData voice = PocketTtsVoiceCloner::cloneVoice(recording, *stridedModel);
        EXPECT_EQ(voice.promptLength, c.frames) << c.samples;
        EXPECT_EQ(voice.audioPrompt, expectedPrompt(c.frames)) << c.samples;
        EXPECT_FALSE(voice.cacheSnapshot);
        const auto messages = capture.messages("PocketTtsVoiceCloner");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], c.log);
        EXPECT_EQ(messages[1], "Encoded to 125 frames, using " + std::to_string(c.frames));

        // The encoder is always fed 240000 samples. The first min(samples, 240000) are the
        // recording unchanged and the rest are zeros.
        const auto seen = strided.audioSeen();
        ASSERT_EQ(seen.size(), 240000u);
        const std::size_t used = std::min<std::size_t>(c.samples, 240000);
        EXPECT_TRUE(std::equal(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(used), recording.begin()));
        EXPECT_TRUE(std::all_of(seen.begin() + static_cast<std::ptrdiff_t>(used), seen.end(), [](float v) { return v == 0; }));
    }
}

TEST_F(PocketTtsVoiceCloning, StridedAndDenseOutputsGiveTheSameVoice) {
    // A full 240000-sample recording keeps all 125 frames, so the two encoders' outputs are
    // compared whole.
    const auto recording = ramp(240000);
    const auto fromStrided = PocketTtsVoiceCloner::cloneVoice(recording, *stridedModel);
    const auto fromDense = PocketTtsVoiceCloner::cloneVoice(recording, *denseModel);
    EXPECT_EQ(fromStrided, fromDense);
    EXPECT_EQ(fromDense.audioPrompt, expectedPrompt(125));

    // Asking for more than the array holds reads nothing rather than past its storage.
    std::vector<float> storage(8, 1.0f);
    // Eight floats (32 bytes) viewed as shape {1, 2, 4} with strides {8, 4, 1}, i.e. two frames of
    // four values each.
    const auto small = host::ml::MultiArray::wrap(storage.data(), 32, {1, 2, 4}, host::ml::MultiArrayDataType::float32,
                                                  {8, 4, 1});
    EXPECT_TRUE(PocketTtsVoiceCloner::extractConditioning(*small, 3, 4).empty());
    EXPECT_EQ(PocketTtsVoiceCloner::extractConditioning(*small, 2, 4), storage);
}

TEST_F(PocketTtsVoiceCloning, ClonesFromAudioFilesAndWrapsTheirFailures) {
    kestovy::test::writeFloatWave(folder / "two.wav", 24000, 2, 48000, [](std::int64_t, int) { return 0.1f; });
    // Gives 25 frames, the same count as the 48000-sample recording cloned from memory above.
    EXPECT_EQ(PocketTtsVoiceCloner::cloneVoice(folder / "two.wav", *denseModel).promptLength, 25);

    kestovy::test::writeFloatWave(folder / "empty.wav", 24000, 1, 0, [](std::int64_t, int) { return 0.0f; });
    const std::string empty = processingFailure([&] { PocketTtsVoiceCloner::cloneVoice(folder / "empty.wav", *denseModel); });
    // The reader's own processingFailed message is wrapped again by the loader, so the prefix
    // appears twice.
    EXPECT_EQ(empty, "Processing failed: Failed to load audio file: Processing failed: Audio file contains no samples");
    const std::string missing = processingFailure([&] { PocketTtsVoiceCloner::loadAudio(folder / "missing.wav"); });
    EXPECT_TRUE(missing.starts_with("Processing failed: Failed to load audio file: ")) << missing;
}

TEST_F(PocketTtsVoiceCloning, SavesAndLoadsHeaderlessVoiceFiles) {
    PocketTtsVoiceData voice = PocketTtsVoiceCloner::cloneVoice(ramp(48000), *denseModel);
    voice.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{{{1.0f}, 3}}, 1};
    PocketTtsVoiceCloner::saveVoice(voice, folder / "me.voice");
    // No header: 25 frames × 1024 floats × 4 bytes = 102400 bytes. The cache snapshot set above is
    // not written, so the loaded voice has none.
    EXPECT_EQ(fs::file_size(folder / "me.voice"), 25u * 4096);
    const PocketTtsVoiceData loaded = PocketTtsVoiceCloner::loadVoice(folder / "me.voice");
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(loaded.promptLength, 25);
    EXPECT_FALSE(loaded.cacheSnapshot);

    struct Case {
        std::size_t bytes;
        std::string failure;  // empty: loads one frame
    };
    // Sizes are counted in whole floats. 4097 bytes hold 1024 floats plus one spare byte and load
    // as one frame. 4092 bytes hold only 1023 and are refused. 126 × 4096 bytes is one frame over
    // the limit of 125.
    const std::vector<Case> cases = {
        {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {4092, "Processing failed: Invalid voice file size: 4092 bytes (not divisible by embedding dim 1024)"},
        {4097, ""},
        {126 * 4096, "Processing failed: Voice file too large: 126 frames (max 125)"},
    };
    for (const Case& c : cases) {
        writeBytes(folder / "sized.voice", std::string(c.bytes, '\0'));
        if (c.failure.empty()) {
            EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(folder / "sized.voice").promptLength, 1);
        } else {
            EXPECT_EQ(processingFailure([&] { PocketTtsVoiceCloner::loadVoice(folder / "sized.voice"); }), c.failure);
        }
    }

    // A prompt that is not 1 to 125 whole frames is refused and nothing is written.
    for (const std::size_t values : {std::size_t{0}, std::size_t{1000}, std::size_t{126 * 1024}}) {
        PocketTtsVoiceData bad{std::vector<float>(values, 1.0f), 1, std::nullopt};
        // The message is discarded, but the helper still checks that any thrown error carries
        // processingFailed.
        processingFailure([&] { PocketTtsVoiceCloner::saveVoice(bad, folder / "bad.voice"); });
        EXPECT_FALSE(fs::exists(folder / "bad.voice")) << values;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
