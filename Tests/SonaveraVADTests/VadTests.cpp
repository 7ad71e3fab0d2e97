/*
 * Tests the voice-activity detector against scripted model backends whose outputs reveal what the
 * detector fed them. `ScriptedDetector` writes a bundle into a temporary folder, loads it into a
 * `VadManager`, and records every model input in `seen`, so a test can check context, padding and
 * state hand-over value by value. The other tests drive the configuration types, the segment
 * conversions and the error texts directly. Failure cases check the error case, its message and
 * its logged line together.
 */
#include "VadTestModels.hpp"

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/VAD/VadManager.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

// Edge values for the validation and conversion tests, where the code must saturate or refuse
// rather than compute with them.
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Member order matters: `directory` and `seen` are built before `backend`, whose observer writes
// into `seen`. Destruction runs in reverse, so the detector goes before the backend it uses.
struct ScriptedDetector {
    explicit ScriptedDetector(test::VadBundleOptions options = {}, VadConfig config = {})
        : backend(test::makeVadBackend("vad-scripted", options, [this](const std::vector<float>& audio) {
              seen.push_back(audio);
          })) {
        // Uses the same backend name and options as the backend made above, so the loaded model
        // runs that scripted backend with matching output names and state lengths.
        test::writeVadBundle(directory / "vad.mlmodelc", "vad-scripted", options);
        detector = std::make_unique<VadManager>(config, host::ml::Model::load(directory / "vad.mlmodelc"));
    }
    kestovy::test::TempDirectory directory;
    std::vector<std::vector<float>> seen;
    std::unique_ptr<kestovy::test::ScriptedModelBackend> backend;
    std::unique_ptr<VadManager> detector;
};

std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.001f * static_cast<float>(i % 977) + 0.0001f;
    return samples;
}

TEST(VadTypes, ThresholdPairsFollowTheNegativeThresholdOrTheBase) {
    struct Case {
        std::optional<float> negative;
        float base;
        float speech;
        float release;
    };
    for (const Case& c : {Case{std::nullopt, 0.85f, 0.85f, 0.70f}, Case{std::nullopt, 0.1f, 0.1f, 0.01f},
                          Case{0.4f, 0.85f, 0.55f, 0.4f}, Case{0.4f, 0.2f, 0.55f, 0.4f}, Case{0.95f, 0.85f, 1.0f, 0.95f}}) {
        VadSegmentationConfig config;
        config.negativeThreshold = c.negative;
        EXPECT_FLOAT_EQ(config.effectiveSpeechThreshold(c.base), c.speech);
        EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(c.base), c.release);
    }
}

TEST(VadTypes, SegmentationSettingsOutOfRangeAreRefused) {
    const auto make = [](double minSpeech, double minSilence, double maxSpeech, double padding, float split,
                         std::optional<float> negative, float offset, double minAtMax) {
        return VadSegmentationConfig(minSpeech, minSilence, maxSpeech, padding, split, negative, offset, minAtMax, true);
    };
    // A typical configuration; an infinite maximum speech duration is accepted.
    EXPECT_NO_THROW(make(0.15, 0.75, infinity, 0.1, 0.3f, std::nullopt, 0.15f, 0.098));
    // Zero is accepted at every lower bound except the maximum speech duration, which must be
    // positive: 0.001 passes here, 0 is refused below.
    EXPECT_NO_THROW(make(0, 0, 0.001, 0, 0, 0.0f, 0, 0));
    struct Refused {
        const char* field;
        double minSpeech, minSilence, maxSpeech, padding;
        float split;
        std::optional<float> negative;
        float offset;
        double minAtMax;
    };
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    // Each case breaks exactly one field, and the error text must name that field. A maximum
    // speech duration may be infinite, but an infinite minimum silence, a NaN, a split above 1 or
    // a negative offset is refused.
    for (const Refused& r : {
             Refused{"maxSpeechDuration", 0.15, 0.75, 0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098},
             Refused{"maxSpeechDuration", 0.15, 0.75, nan, 0.1, 0.3f, std::nullopt, 0.15f, 0.098},
             Refused{"minSpeechDuration", -0.1, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098},
             Refused{"minSilenceDuration", 0.15, infinity, 14, 0.1, 0.3f, std::nullopt, 0.15f, 0.098},
             Refused{"speechPadding", 0.15, 0.75, 14, nan, 0.3f, std::nullopt, 0.15f, 0.098},
             Refused{"silenceThresholdForSplit", 0.15, 0.75, 14, 0.1, 1.5f, std::nullopt, 0.15f, 0.098},
             Refused{"negativeThreshold", 0.15, 0.75, 14, 0.1, 0.3f, fnan, 0.15f, 0.098},
             Refused{"negativeThresholdOffset", 0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, -0.1f, 0.098},
             Refused{"minSilenceAtMaxSpeech", 0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, -infinity},
         }) {
        // Only `std::invalid_argument` is caught, so any other exception escapes and fails the
        // test.
        try {
            make(r.minSpeech, r.minSilence, r.maxSpeech, r.padding, r.split, r.negative, r.offset, r.minAtMax);
            ADD_FAILURE() << r.field << " accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find(r.field), std::string::npos) << error.what();
        }
    }
}

TEST(VadTypes, SegmentSampleConversionsTruncateAndSaturate) {
    // 1.0 to 2.5 s is 1.5 s, and 1.5 × 16000 gives 24000 samples.
    EXPECT_EQ((VadSegment{1.0, 2.5}.sampleCount(16000)), 24000);
    // 0.00006 × 16000 = 0.96, which truncates to sample 0.
    EXPECT_EQ((VadSegment{0.00006, 1}.startSample(16000)), 0);
    // Infinite times saturate to the largest `int64_t`, and NaN maps to 0.
    EXPECT_EQ((VadSegment{0, infinity}.endSample(16000)), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ((VadSegment{nan, 1}.startSample(16000)), 0);
    EXPECT_EQ((VadSegment{-infinity, infinity}.sampleCount(16000)), std::numeric_limits<std::int64_t>::max());
}

TEST(VadTypes, ErrorTextsAndInitialStates) {
    EXPECT_STREQ(VadError::modelProcessingFailed("No VAD output").what(), "Model processing failed: No VAD output");
    EXPECT_STREQ(VadError(VadError::Case::notInitialized).what(), "VAD system not initialized");
    EXPECT_STREQ(VadError(VadError::Case::modelLoadingFailed).what(), "Failed to load VAD model");
    // The initial model state is 128 zeros for the hidden and cell states and 64 zeros of context.
    const auto stream = VadStreamState::initial();
    EXPECT_EQ(stream.modelState, (VadState{std::vector<float>(128), std::vector<float>(128), std::vector<float>(64)}));
    EXPECT_FALSE(stream.triggered);
    EXPECT_FALSE(stream.tempEndSample);
    EXPECT_EQ(stream.processedSamples, 0);
}

// Audio is cut into 4096-sample chunks, and each model input is 64 context values plus the chunk,
// 4,160 in all. 1000 samples give one padded chunk, 4097 give two with one real sample in the
// second, and 8192 fill two exactly.
TEST(VadManager, ChunksAreFittedBehindTheContextAndTheStateCarriesOver) {
    struct Case {
        std::size_t samples;
        std::size_t chunks;
    };
    for (const Case& c : {Case{1000, 1}, Case{4097, 2}, Case{8192, 2}}) {
        SCOPED_TRACE(c.samples);
        ScriptedDetector vad;
        const auto audio = ramp(c.samples);
        const auto results = vad.detector->processAudioSamples(audio);
        ASSERT_EQ(results.size(), c.chunks);
        ASSERT_EQ(vad.seen.size(), c.chunks);
        for (std::size_t k = 0; k < c.chunks; ++k) {
            const auto& input = vad.seen[k];
            const std::size_t first = k * 4096;
            // Real samples in chunk k: for 4097 samples, chunk 1 has 4097 − 4096 = 1.
            const std::size_t real = std::min<std::size_t>(4096, c.samples - first);
            for (std::size_t i = 0; i < 64; ++i) {
                // The context: zeros first, then the previous fitted chunk's tail.
                EXPECT_EQ(input[i], k == 0 ? 0.0f : vad.seen[k - 1][4096 + i]) << k << ' ' << i;
            }
            for (std::size_t i = 0; i < 4096; ++i) {
                // Past the real samples, padding repeats the last real sample rather than adding
                // zeros.
                const float expected = i < real ? audio[first + i] : audio[first + real - 1];
                ASSERT_EQ(input[64 + i], expected) << k << ' ' << i;
            }
            // The returned context is the last 64 values of the input, which become the next
            // chunk's first 64.
            EXPECT_EQ(results[k].outputState.context, std::vector<float>(input.end() - 64, input.end()));
            // The scripted hidden state counts chunks, so the state was handed over.
            EXPECT_EQ(results[k].outputState.hiddenState[5], static_cast<float>(k + 1));
            // Input index 64 is the chunk's first sample, which the scripted model returns as its
            // probability.
            EXPECT_EQ(results[k].probability, audio[first]);
        }
    }
}

// A 5000-sample chunk is cut to 4096, so the marked sample 4095 lands on the last input value, 64
// + 4095. The given state is short: one hidden value, no cell and two context values.
TEST(VadManager, ALongChunkIsCutAndAShortStateIsZeroFilled) {
    ScriptedDetector vad;
    auto chunk = ramp(5000);
    chunk[4095] = 7;
    const auto result = vad.detector->processChunk(chunk, VadState{{2.0f}, {}, {3.0f, 4.0f}});
    const auto& input = vad.seen.at(0);
    EXPECT_EQ(input[64 + 4095], 7.0f);
    EXPECT_EQ(input[0], 3.0f);
    EXPECT_EQ(input[1], 4.0f);
    // Context is zero-filled to 64 values after the two given ones.
    EXPECT_EQ(input[2], 0.0f);
    // The counting hidden state adds one per chunk, so the given 2 becomes 3 and the zero-filled
    // second value becomes 1.
    EXPECT_EQ(result.outputState.hiddenState[0], 3.0f);
    EXPECT_EQ(result.outputState.hiddenState[1], 1.0f);
    // The cell echoes the context the model saw.
    EXPECT_EQ(result.outputState.cellState[1], 4.0f);

    // No state is the initial state.
    const auto again = vad.detector->processChunk(chunk);
    // Without a state the context starts at zero and the hidden count starts from 0.
    EXPECT_EQ(vad.seen.at(1)[0], 0.0f);
    EXPECT_EQ(again.outputState.hiddenState[0], 1.0f);
}

TEST(VadManager, VoiceActivityIsAtOrAboveTheDefaultThreshold) {
    ScriptedDetector vad({}, VadConfig{0.5f, false, host::ml::ComputeUnits::cpuOnly});
    // A probability equal to the threshold counts as voice.
    EXPECT_TRUE(vad.detector->processChunk(std::vector<float>(4096, 0.5f)).isVoiceActive);
    EXPECT_FALSE(vad.detector->processChunk(std::vector<float>(4096, 0.49f)).isVoiceActive);
    EXPECT_EQ(vad.detector->currentConfig().defaultThreshold, 0.5f);
}

// Three NaN chunks yield three results, none marked as voice, but only one warning about the NaN
// probability.
TEST(VadManager, ANonFiniteProbabilityIsWarnedOfOnce) {
    ScriptedDetector vad;
    AppLogger::Capture capture;
    std::vector<float> audio(4096 * 3, std::numeric_limits<float>::quiet_NaN());
    const auto results = vad.detector->processAudioSamples(audio);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0].isVoiceActive);
    const auto warnings = capture.messages("VadManager");
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line) { return line.find("probability of NaN") != std::string::npos; }),
              1);
}

TEST(VadManager, EmptyAudioNeedsNoModelButAChunkDoes) {
    // A null model: the detector reports itself unavailable.
    VadManager detector({}, std::shared_ptr<host::ml::Model>{});
    EXPECT_FALSE(detector.isAvailable());
    // Empty audio returns no results without touching the model.
    EXPECT_TRUE(detector.process(std::span<const float>{}).empty());
    try {
        detector.processChunk(std::vector<float>(10));
        FAIL();
    } catch (const VadError& error) {
        EXPECT_EQ(error.errorCase(), VadError::Case::notInitialized);
    }
}

// The output names only contain the expected ones, with different case: "VAD_Output_Probs"
// contains "vad_output" and "New_Cell_State_0" contains "new_cell_state". A value of 0.75 is exact
// in float16, so the conversion is checked exactly.
TEST(VadManager, OutputsAreFoundByNameOrCaseInsensitiveContainment) {
    test::VadBundleOptions options;
    options.probabilityName = "VAD_Output_Probs";
    options.hiddenName = "new_hidden_state";
    options.cellName = "New_Cell_State_0";
    options.dataType = "float16";  // converted on reading
    ScriptedDetector vad(options);
    const auto result = vad.detector->processChunk(std::vector<float>(4096, 0.75f));
    EXPECT_FLOAT_EQ(result.probability, 0.75f);
    // The cell echoes the initial zero context.
    EXPECT_EQ(result.outputState.cellState[0], 0.0f);
    // Index 127 shows the full 128-value hidden state was read and counted once.
    EXPECT_EQ(result.outputState.hiddenState[127], 1.0f);
}

// Each case spoils one output: no cell output, a probability named "speech" that matches nothing,
// and states of 64 values, which are reported as a missing hidden state.
TEST(VadManager, MissingOrShortOutputsFailTheChunk) {
    struct Case {
        test::VadBundleOptions options;
        const char* message;
    };
    test::VadBundleOptions noCell;
    noCell.cellName = "";
    test::VadBundleOptions noProbability;
    noProbability.probabilityName = "speech";
    test::VadBundleOptions shortStates;
    shortStates.stateLength = 64;
    for (const Case& c : {Case{noCell, "No new cell state output"}, Case{noProbability, "No VAD output"},
                          Case{shortStates, "No new hidden state output"}}) {
        ScriptedDetector vad(c.options);
        AppLogger::Capture capture;
        try {
            vad.detector->processChunk(std::vector<float>(4096, 0.5f));
            ADD_FAILURE() << c.message;
        } catch (const VadError& error) {
            EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
            // `message()` holds the bare text; `what()` and the last logged line add the prefix.
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(std::string(error.what()), std::string("Model processing failed: ") + c.message);
        }
        const auto lines = capture.messages("VadManager");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("Model processing failed: ") + c.message);
        // The detector stays usable: a failed call leaves nothing behind.
        EXPECT_THROW(vad.detector->processChunk(std::vector<float>(4096, 0.5f)), VadError);
    }
}

TEST(VadManager, APredictionFailureIsWrapped) {
    // A backend that throws on every prediction, registered under the name that the bundle below
    // uses.
    kestovy::test::ScriptedModelBackend backend("vad-throwing", [](host::ml::BackendPrediction&) {
        throw std::runtime_error("network exploded");
    });
    kestovy::test::TempDirectory directory;
    test::writeVadBundle(directory / "vad.mlmodelc", "vad-throwing");
    VadManager detector({}, host::ml::Model::load(directory / "vad.mlmodelc"));
    try {
        detector.processAudioSamples(std::vector<float>(9000, 0.1f));
        FAIL();
    } catch (const VadError& error) {
        EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
        EXPECT_NE(std::string(error.what()).find("network exploded"), std::string::npos) << error.what();
        // `rfind` at position 0 checks that the text starts with the prefix and keeps the
        // backend's message after it.
        EXPECT_EQ(std::string(error.what()).rfind("Model processing failed: ", 0), 0u);
    }
    EXPECT_EQ(backend.predictions(), 1);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
