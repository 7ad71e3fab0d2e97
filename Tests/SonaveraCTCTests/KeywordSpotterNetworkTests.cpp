// Keyword spotting through real TorchScript networks (this suite alone loads libtorch).
#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Support/TempDirectory.hpp"

#include "CtcTestNetworks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

using sonavera::test::feature;

// Forwards to the shared bundle writer, which writes a bundle whose network is the given
// TorchScript source and whose declared features are the given inputs and outputs.
void writeBundle(const fs::path& bundle, const std::string& source, json inputs, json outputs) {
    sonavera::test::writeTorchBundle(bundle, source, std::move(inputs), std::move(outputs));
}

const char* melSource = sonavera::test::ctcMelSource;
const char* encoderSource = sonavera::test::ctcEncoderSource;

// Rounds each of the 188 mel levels times 10 to k. It keeps k only when it is 1 or 2 and otherwise
// uses class 3, the blank. It gives that class logit 10, softmaxes over the four classes and
// transposes to the rank-4 [1, 4, 1, 188] layout.
const char* softmaxEncoderSource = R"(
def forward(self, melspectrogram_features, mel_length, input_1):
    k = torch.round(melspectrogram_features.reshape(188) * 10.0).long()
    best = torch.where((k >= 1) & (k <= 2), k, torch.full_like(k, 3))
    logits = (best.reshape(188, 1) == torch.arange(4).reshape(1, 4)).float() * 10.0
    return torch.softmax(logits, 1).t().reshape(1, 4, 1, 188)
)";

// Frame f covers samples f·240000/188 up to (f + 1)·240000/188. Frame 40, for example, fills
// samples 51063 to 52339 with 0.1 × token, and every other sample stays 0.
std::vector<float> spelled(std::size_t samples, const std::vector<std::pair<int, int>>& frameTokens) {
    std::vector<float> audio(samples, 0.0f);
    for (const auto& [frame, token] : frameTokens) {
        const auto begin = static_cast<std::size_t>(static_cast<double>(frame) * 240000 / 188);
        const auto end = static_cast<std::size_t>(static_cast<double>(frame + 1) * 240000 / 188);
        for (std::size_t i = begin; i < end && i < samples; ++i) audio[i] = 0.1f * static_cast<float>(token);
    }
    return audio;
}

// The mel bundle's audio input takes the given shape and type. softmaxed picks both the encoder
// source and its output name and layout. The spotter is built with blank index 3.
sonavera::CtcKeywordSpotter makeSpotter(const kestovy::test::TempDirectory& folder, std::vector<std::int64_t> audioShape,
                                        const std::string& audioType, bool softmaxed) {
    writeBundle(folder / "MelSpectrogram.mlmodelc", melSource,
                json::array({feature("audio", audioShape, audioType), feature("audio_length", {1}, "int32")}),
                json::array({feature("melspectrogram_features", {1, 1, 188}), feature("mel_length", {1}, "int32")}));
    writeBundle(folder / "AudioEncoder.mlmodelc", softmaxed ? softmaxEncoderSource : encoderSource,
                json::array({feature("melspectrogram_features", {1, 1, 188}), feature("mel_length", {1}, "int32"),
                             feature("input_1", {1, 1, 1, 1}, "float16")}),
                json::array({softmaxed ? feature("ctc_head_output", {1, 4, 1, 188})
                                       : feature("ctc_head_raw_output", {1, 188, 4})}));
    sonavera::CtcModels models;
    models.melSpectrogram = host::ml::Model::load(folder / "MelSpectrogram.mlmodelc");
    models.encoder = host::ml::Model::load(folder / "AudioEncoder.mlmodelc");
    return sonavera::CtcKeywordSpotter(std::move(models), 3);
}

TEST(CtcKeywordSpotterNetworks, SpotsTermsThroughMelAndEncoderNetworks) {
    struct Case {
        std::vector<std::int64_t> audioShape;
        std::string audioType;
        bool softmaxed;
    };
    const std::vector<Case> cases = {
        {{1, 240000}, "float32", false}, {{240000}, "float16", false}, {{1, 240000}, "float16", true}};
    sonavera::CustomVocabularyContext vocabulary;
    // The fifth constructor argument supplies CTC token ids 1 and 2, the tokens spelled on frames
    // 40 and 41, so the detection spans [40, 42).
    vocabulary.terms = {sonavera::CustomVocabularyTerm("ab", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{1, 2})};
    for (const auto& c : cases) {
        kestovy::test::TempDirectory folder;
        const auto spotter = makeSpotter(folder, c.audioShape, c.audioType, c.softmaxed);
        const auto result = spotter.spotKeywordsWithLogProbs(spelled(240000, {{40, 1}, {41, 2}}), vocabulary, -1.0f);
        ASSERT_EQ(result.detections.size(), 1u) << c.audioType;
        EXPECT_EQ(result.detections[0].startFrame, 40);
        EXPECT_EQ(result.detections[0].endFrame, 42);

        // 8000 samples are 1/30 of the 240000-sample window, about 6.3 frames, and the pass
        // reports 7. One sample past the window forces a second chunk and gives 189 frames.
        const auto shortPass = spotter.computeLogProbs(spelled(8000, {}));
        EXPECT_EQ(shortPass.totalFrames, 7);
        const auto longPass = spotter.computeLogProbs(spelled(240001, {}));
        EXPECT_EQ(longPass.totalFrames, 189);
    }
}

// NaN logits give NaN log-probabilities, which no keyword score compares: a head giving
// NaN or infinity fails the pass, naming the encoder's bundle.
TEST(CtcKeywordSpotterNetworks, NonFiniteLogitsFailNamingTheEncoder) {
    struct Case {
        const char* edit;
        std::string error;  // after "<bundle> gives "
    };
    // The head has 188 × 4 = 752 values. logits[5, 2] is flat index 5·4 + 2 = 22. logits[7:9] sets
    // rows 7 and 8 entirely, which is 8 values starting at 7·4 = 28.
    const std::vector<Case> cases = {
        {"logits[5, 2] = float('nan')", "nan in ctc_head_raw_output (1 of 752 values are NaN or infinite, the first at index 22)"},
        {"logits[7:9] = float('-inf')", "-inf in ctc_head_raw_output (8 of 752 values are NaN or infinite, the first at index 28)"},
    };
    for (const Case& c : cases) {
        kestovy::test::TempDirectory folder;
        // makeSpotter is called for the bundles it writes. The edit line is inserted just before
        // the return, so it changes the logits the network outputs. The encoder's model.pt is then
        // overwritten and both models are reloaded, so the spotter built next runs the edited
        // network.
        const auto spotter = makeSpotter(folder, {1, 240000}, "float32", false);
        std::string source = encoderSource;
        const std::string last = "    return logits.reshape(1, 188, 4)";
        source.insert(source.find(last), std::string("    ") + c.edit + "\n");
        host::ml::writeTorchScriptNetwork(folder / "AudioEncoder.mlmodelc" / "model.pt", source);
        sonavera::CtcModels models;
        models.melSpectrogram = host::ml::Model::load(folder / "MelSpectrogram.mlmodelc");
        models.encoder = host::ml::Model::load(folder / "AudioEncoder.mlmodelc");
        const sonavera::CtcKeywordSpotter broken(std::move(models), 3);
        try {
            // The non-finite head must raise ASRError from computeLogProbs. Its message names the
            // encoder bundle's path, the first bad value and the count of bad values.
            const auto result = broken.computeLogProbs(spelled(240000, {{40, 1}}));
            ADD_FAILURE() << c.edit << ": " << result.totalFrames << " frames";
        } catch (const sonavera::ASRError& error) {
            EXPECT_EQ(std::string(error.what()), "ASR processing failed: CTC encoder " +
                                                     (folder / "AudioEncoder.mlmodelc").string() + " gives " + c.error +
                                                     "; expected finite numbers");
        }
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
