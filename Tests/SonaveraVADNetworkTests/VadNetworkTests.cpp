#include "SonaveraVADTests/VadTestModels.hpp"

#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/VAD/VadManager.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

// The chunk's speech probability is a sigmoid of its log energy; hidden and cell carry a
// smoothed log energy from chunk to chunk.
const char* vadNetwork = R"(
def forward(self, audio_input, hidden_state, cell_state):
    samples = audio_input[:, 64:]
    energy = torch.log10(torch.mean(samples * samples, dim=1, keepdim=True) + 1e-10)
    smoothed = 0.5 * hidden_state + 0.5 * energy
    return torch.sigmoid(4.0 * (energy + 3.0)), smoothed, cell_state * 0.0 + smoothed
)";

std::shared_ptr<host::ml::Model> loadNetwork(const std::filesystem::path& bundle) {
    host::ml::setInferenceThreadCount(1);
    test::VadBundleOptions options;
    options.network = "model.pt";
    test::writeVadBundle(bundle, "torchscript", options);
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", vadNetwork);
    return host::ml::Model::load(bundle);
}

// A spoken phrase at 16 kHz with the silence around it trimmed by sox.
std::vector<float> phrase(const kestovy::test::TempDirectory& directory, const std::string& text, int index) {
    const auto raw = directory / ("raw" + std::to_string(index) + ".wav");
    const auto trimmed = directory / ("phrase" + std::to_string(index) + ".wav");
    const std::string command = "espeak-ng -w '" + raw.string() + "' '" + text + "' && sox '" + raw.string() +
                                "' -r 16000 -c 1 '" + trimmed.string() +
                                "' silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed");
    return AudioConverter(16000.0).resampleAudioFile(trimmed);
}

TEST(VadNetwork, StateTravelsThroughTheNetwork) {
    kestovy::test::TempDirectory directory;
    VadManager detector({}, loadNetwork(directory / "vad.mlmodelc"));
    const auto results = detector.processAudioSamples(std::vector<float>(8192, 0.1f));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_GT(results[0].probability, 0.95f);  // log10(0.01) = -2
    EXPECT_NEAR(results[0].outputState.hiddenState[0], -1.0f, 1e-4);
    EXPECT_NEAR(results[1].outputState.cellState[127], -1.5f, 1e-4);
}

TEST(VadNetwork, SpeechWithPausesIsSegmentedWhereSoxFindsIt) {
    kestovy::test::TempDirectory directory;
    VadManager detector({}, loadNetwork(directory / "vad.mlmodelc"));
    const std::vector<std::string> texts{"Good morning everyone, let us look at the budget.",
                                         "The second quarter went better than planned.",
                                         "Thank you, that is all for today."};
    const std::vector<double> pauses{1.0, 2.0, 3.0};  // before each phrase
    std::vector<float> audio;
    std::vector<std::pair<double, double>> spoken;
    // Phrases start on chunk boundaries, so the error is the padding and the chunk in
    // which the speech fades, not where a chunk happens to begin.
    const auto toChunk = [&audio] { audio.resize((audio.size() + 4095) / 4096 * 4096, 0.0f); };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        audio.resize(audio.size() + static_cast<std::size_t>(pauses[i] * 16000), 0.0f);
        toChunk();
        const auto words = phrase(directory, texts[i], static_cast<int>(i));
        ASSERT_GT(words.size(), 16000u);
        spoken.emplace_back(static_cast<double>(audio.size()) / 16000,
                            static_cast<double>(audio.size() + words.size()) / 16000);
        audio.insert(audio.end(), words.begin(), words.end());
    }
    audio.resize(audio.size() + 32000, 0.0f);

    const auto segments = detector.segmentSpeech(audio);
    ASSERT_EQ(segments.size(), spoken.size());
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        EXPECT_NEAR(segments[i].startTime, spoken[i].first, 0.3) << i;
        EXPECT_NEAR(segments[i].endTime, spoken[i].second, 0.3) << i;
    }

    // Streaming gives the same bounds for the runs that end inside the audio.
    auto state = detector.makeStreamState();
    std::vector<std::int64_t> events;
    for (std::size_t at = 0; at < audio.size(); at += 4096) {
        const auto result = detector.processStreamingChunk(
            std::span(audio).subspan(at, std::min<std::size_t>(4096, audio.size() - at)), state);
        state = result.state;
        if (result.event) events.push_back(result.event->sampleIndex);
    }
    ASSERT_EQ(events.size(), 2 * spoken.size());
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        // Bounds come back from seconds and may truncate one sample short.
        EXPECT_NEAR(static_cast<double>(events[2 * i]), segments[i].startTime * 16000, 1.0) << i;
        EXPECT_NEAR(static_cast<double>(events[2 * i + 1]), segments[i].endTime * 16000, 1.0) << i;
    }
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
