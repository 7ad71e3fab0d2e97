/*
 * Checks how AsrManager's behaviour depends on the model version, using scripted preprocessor,
 * encoder, decoder and joint networks that never emit a token. QuietModels writes four model
 * bundles into a temporary folder and loads them into one AsrModels set. The backend name written
 * into each bundle matches one of its ScriptedModelBackend members, and that member answers the
 * model's predictions. The first test transcribes under v2 and tdtJa with a language hint,
 * checking the empty result and the logged reason the hint is ignored, then shows a CTC-only
 * version is refused only after the encoder has run. The second test checks the error that names
 * an unsuppliable encoder input, and which versions count as available without an encoder.
 */
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/ScriptedModelBackend.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
namespace KESTOVY_UNITY_ID {

using host::ml::BackendPrediction;
using host::ml::MultiArray;
using host::ml::MultiArrayDataType;
using kestovy::test::FeatureLayout;
using sonavera::AsrManager;
using sonavera::AsrModels;
using sonavera::AsrModelVersion;

// Scripted networks that hear nothing: blank everywhere.
class QuietModels {
public:
    // `encoderInput` names the encoder's second declared input; "audio_length" is one the manager
    // can supply, while any other name leaves a required input nobody fills.
    explicit QuietModels(const std::string& encoderInput) {
        const auto dir = folder.path();
        kestovy::test::writeModelBundle(dir / "Pre.mlmodelc", "quiet-pre",
                                        {{"audio_signal", {1, 240000}}, {"audio_length", {1}, "int32"}}, {{"mel", {1, 4}}});
        // The encoder emits 1024-wide frames, the width v2 and v3 expect, and 188 of them per run.
        kestovy::test::writeModelBundle(dir / "Enc.mlmodelc", "quiet-enc", {{"mel", {1, 4}}, {encoderInput, {1}, "int32"}},
                                        {{"encoder", {1, 1024, 188}}, {"encoder_length", {1}, "int32"}});
        kestovy::test::writeModelBundle(dir / "Dec.mlmodelc", "quiet-dec",
                                        {{"targets", {1, 1}, "int32"}, {"target_length", {1}, "int32"},
                                         {"h_in", {2, 1, 640}}, {"c_in", {2, 1, 640}}},
                                        {{"decoder", {1, 640, 1}}, {"h_out", {2, 1, 640}}, {"c_out", {2, 1, 640}}});
        kestovy::test::writeModelBundle(dir / "Joint.mlmodelc", "quiet-joint",
                                        {{"encoder_step", {1, 1024, 1}}, {"decoder_step", {1, 640, 1}}},
                                        {{"token_id", {1, 1, 1}, "int32"}, {"token_prob", {1, 1, 1}}, {"duration", {1, 1, 1}, "int32"}});
        // Loading must come after the bundles are written, since each load reads the description
        // just written.
        set.preprocessor = host::ml::Model::load(dir / "Pre.mlmodelc");
        set.encoder = host::ml::Model::load(dir / "Enc.mlmodelc");
        set.decoder = host::ml::Model::load(dir / "Dec.mlmodelc");
        set.joint = host::ml::Model::load(dir / "Joint.mlmodelc");
    }

    // Declared before the backends and `set`, so it is destroyed after them and the bundle files
    // outlive the loaded models.
    kestovy::test::TempDirectory folder;
    kestovy::test::ScriptedModelBackend pre{"quiet-pre", [](BackendPrediction& p) {
                                                p.outputs[0] = MultiArray::make({1, 4}, MultiArrayDataType::float32);
                                            }};
    // Counts runs so the CTC test can prove the front end ran before the refusal; it reports all
    // 188 frames as valid.
    kestovy::test::ScriptedModelBackend enc{"quiet-enc", [this](BackendPrediction& p) {
                                                ++encoderRuns;
                                                p.outputs[0] = MultiArray::make({1, 1024, 188}, MultiArrayDataType::float32);
                                                p.outputs[1] = MultiArray::make({1}, MultiArrayDataType::int32);
                                                p.outputs[1]->setNumber(0, 188);
                                            }};
    kestovy::test::ScriptedModelBackend dec{"quiet-dec", [](BackendPrediction& p) {
                                                p.outputs[0] = MultiArray::make({1, 640, 1}, MultiArrayDataType::float32);
                                            }};
    // Always answers `blank` with duration 1, so decoding steps one frame at a time and never
    // emits a token, provided `blank` equals the loaded version's blank id.
    kestovy::test::ScriptedModelBackend joint{"quiet-joint", [this](BackendPrediction& p) {
                                                  p.outputs[0]->setNumber(0, static_cast<double>(blank));
                                                  p.outputs[2]->setNumber(0, 1);
                                              }};
    AsrModels set;
    int encoderRuns = 0;
    // Starts at 8192, v3's blank id; the first test overrides it for each version.
    int blank = 8192;
};

TEST(AsrManagerVersionsTest, VersionsDecideDecoderAndHint) {
    QuietModels quiet("audio_length");
    // Installed before any manager exists, so every log line from the transcriptions is recorded.
    sonavera::AppLogger::Capture capture;
    struct Case {
        AsrModelVersion version;
        int blank;
        std::string debugLine;
    } cases[] = {
        {AsrModelVersion::v2, 1024,
         "Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is v2."},
        {AsrModelVersion::tdtJa, 3072,
         "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic only; Japanese "
         "output is always kept."},
    };
    for (const auto& c : cases) {
        quiet.set.version = c.version;
        // If the joint answered with another version's blank id, the manager would take it as a
        // real token and the text would not be empty.
        quiet.blank = c.blank;
        AsrManager manager(sonavera::ASRConfig::defaultConfig(), quiet.set);
        sonavera::TdtDecoderState state(2);
        // The French hint is what makes both versions log why they ignore it.
        const auto result = manager.transcribe(std::vector<float>(16000, 0.0f), state, sonavera::Language::french);
        EXPECT_EQ(result.text, "");
        EXPECT_FLOAT_EQ(result.confidence, 0.1f);
        EXPECT_TRUE(result.tokenTimings && result.tokenTimings->empty());
        // Captured lines accumulate across iterations, so the expected line is searched for, not
        // taken from the end.
        const auto lines = capture.messages("ASR");
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.debugLine), lines.end());
    }

    quiet.set.version = AsrModelVersion::ctcZhCn;
    AsrManager ctc(sonavera::ASRConfig::defaultConfig(), quiet.set);
    sonavera::TdtDecoderState state(2);
    // Exactly one encoder run is expected, which proves the CTC-only refusal comes after
    // preprocessing and encoding.
    const int before = quiet.encoderRuns;
    try {
        ctc.transcribe(std::vector<float>(16000, 0.0f), state);
        FAIL();
    } catch (const sonavera::ASRError& error) {
        EXPECT_EQ(error.message(), "CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager instead.");
    }
    EXPECT_EQ(quiet.encoderRuns, before + 1) << "the front end ran first";
}

TEST(AsrManagerVersionsTest, MissingEncoderInputIsNamed) {
    // The encoder declares a "speaker" input that is neither a preprocessor output nor a fallback
    // input.
    QuietModels quiet("speaker");
    quiet.set.version = AsrModelVersion::v3;
    AsrManager manager(sonavera::ASRConfig::defaultConfig(), quiet.set);
    sonavera::TdtDecoderState state(2);
    try {
        manager.transcribe(std::vector<float>(16000, 0.0f), state);
        FAIL();
    } catch (const sonavera::ASRError& error) {
        EXPECT_EQ(error.message(), "Missing required encoder input: speaker. Available inputs: mel, fallback inputs: "
                                   "audio_length, audio_signal");
    }
    // A v3 set without its encoder is not available; 110M without one is.
    quiet.set.encoder.reset();
    // Without an encoder, a v3 set is unavailable; the fused 110M set below is available, and its
    // decoder has one layer against the default two.
    EXPECT_FALSE(AsrManager(sonavera::ASRConfig::defaultConfig(), quiet.set).isAvailable());
    quiet.set.version = AsrModelVersion::tdtCtc110m;
    AsrManager fused(sonavera::ASRConfig::defaultConfig(), quiet.set);
    EXPECT_TRUE(fused.isAvailable());
    EXPECT_EQ(fused.decoderLayerCount(), 1);
    EXPECT_EQ(AsrManager().decoderLayerCount(), 2);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
