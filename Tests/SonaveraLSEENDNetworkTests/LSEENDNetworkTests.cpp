/*
 * Builds a tiny LSEEND network from TorchScript source and checks that it gives the same
 * diarization whether a recording is streamed in tenths of a second or processed whole. The
 * source's upper-case keys are replaced with the small test metadata's sizes before the network is
 * written into a model bundle and loaded. The recording has silences, a low 250 Hz tone, a high
 * 3000 Hz tone and the low tone again. It must give identical finalized predictions on both paths,
 * with the low tone labelled speaker 0 and the high one speaker 1.
 */
#include "SonaveraStreamingDiarizerTests/LSEENDTestModels.hpp"

#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "Sonavera/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

// The scripted network's rule in TorchScript: speaker 0 follows how far the lower mel
// bands stand above the upper ones, speaker 1 the reverse, both delayed DELAY frames
// through cnn_window; dec_scale counts chunks; the other states pass through.
const char* networkSource = R"(
def forward(self, features, valid_mask, enc_kv, enc_scale, enc_conv_cache, cnn_window, dec_kv, dec_scale):
    frames = features[0, CTX:CTX + CHUNK * SUB:SUB, :]
    low = frames[:, 0:HALF].mean(dim=1)
    high = frames[:, HALF:MELS].mean(dim=1)
    quiet = frames.mean(dim=1) < -1.0
    difference = torch.where(quiet, torch.zeros_like(low), low - high)
    levels = torch.stack([difference, -difference], dim=1)
    pending = cnn_window[0, 0:2, 0:DELAY].t()
    joined = torch.cat([pending, levels], dim=0)
    shown = joined[0:CHUNK]
    later = joined[CHUNK:CHUNK + DELAY]
    others = torch.full([CHUNK, SPEAKERS - 2], -10.0)
    probs = torch.sigmoid(6.0 * (torch.cat([shown, others], dim=1) - 0.3))
    window = cnn_window.clone()
    window[0, 0:2, 0:DELAY] = later.t()
    return probs.unsqueeze(0), enc_kv, enc_scale, enc_conv_cache, window, dec_kv, dec_scale + 1.0
)";

// Replaces every occurrence of key with the decimal value; searching again from the start is
// harmless because the inserted digits can never contain an upper-case key.
std::string replaced(std::string text, const std::string& key, std::int64_t value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, key.size(), std::to_string(value));
    }
    return text;
}

// Writes a test bundle for the metadata, fills the network source's placeholders (for example HALF
// becomes nMels / 2), places the result as model.pt and loads it on the CPU only; inference is set
// to one thread before loading.
std::shared_ptr<LSEENDModel> loadNetwork(const std::filesystem::path& bundle, const LSEENDMetadata& m) {
    host::ml::setInferenceThreadCount(1);
    test::writeLSEENDBundle(bundle, "torchscript", m);
    std::string source = networkSource;
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::int64_t>>{
             {"CHUNK", m.chunkSize}, {"CTX", m.contextSize}, {"SUB", m.subsampling}, {"HALF", m.nMels / 2},
             {"MELS", m.nMels}, {"DELAY", m.convDelay}, {"SPEAKERS", m.maxSpeakers}}) {
        source = replaced(source, key, value);
    }
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
    return std::make_shared<LSEENDModel>(bundle, host::ml::ComputeUnits::cpuOnly);
}

// Sine at amplitude 0.5 sampled at 8000 Hz, so count / 8000 gives seconds: 16000 samples last 2 s.
std::vector<float> tone(double hz, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000.0));
    }
    return samples;
}

TEST(LSEENDNetwork, TwoTimbresStreamedInTenthsEqualTheWholeRecording) {
    kestovy::test::TempDirectory directory;
    const auto model = loadNetwork(directory / "m.mlmodelc", test::smallLSEENDMetadata());
    // The recording starts with 1 s of silence, then adds 2 s of low tone, 1 s of silence, 2 s of
    // high tone and 1.5 s of low tone: low at 1–3 s, high at 4–6 s, low again at 6–7.5 s.
    std::vector<float> audio(8000);
    for (const auto& part : {tone(250, 16000), std::vector<float>(8000), tone(3000, 16000), tone(250, 12000)}) {
        audio.insert(audio.end(), part.begin(), part.end());
    }
    LSEENDDiarizer whole(model);
    whole.processComplete(audio, std::nullopt, std::nullopt, true, {});
    LSEENDDiarizer streamed(model);
    // Feeds 800 samples (0.1 s) at a time; min() shortens the last slice so the subspan never runs
    // past the end.
    for (std::size_t at = 0; at < audio.size(); at += 800) {
        streamed.process(std::span(audio).subspan(at, std::min<std::size_t>(800, audio.size() - at)), std::nullopt);
    }
    streamed.finalizeSession();
    // Streaming must reproduce the whole-recording predictions exactly, so chunk boundaries must
    // not change any frame's value.
    EXPECT_EQ(streamed.timeline()->finalizedPredictions(), whole.timeline()->finalizedPredictions());

    // The low voice speaks first and last, the high one in between.
    const auto speakers = whole.timeline()->speakers();
    ASSERT_TRUE(speakers.contains(0));
    ASSERT_TRUE(speakers.contains(1));
    const auto low = speakers.at(0)->finalizedSegments();
    const auto high = speakers.at(1)->finalizedSegments();
    ASSERT_EQ(low.size(), 2u);
    ASSERT_FALSE(high.empty());
    // Expected times follow from the layout above: 8000 samples of leading silence put the first
    // low turn at 1.0–3.0 s, and the 1 s gap puts its return at 6.0 s.
    EXPECT_NEAR(low[0].startTime(), 1.0, 0.3);
    EXPECT_NEAR(low[0].endTime(), 3.0, 0.3);
    EXPECT_NEAR(low[1].startTime(), 6.0, 0.3);
    EXPECT_NEAR(low[1].endTime(), 7.5, 0.3);
    // The abrupt cut of a tone may flicker for a frame; the voice itself is one turn.
    const auto longest = *std::max_element(high.begin(), high.end(), [](const auto& a, const auto& b) {
        return a.length() < b.length();
    });
    EXPECT_NEAR(longest.startTime(), 4.0, 0.3);
    EXPECT_NEAR(longest.endTime(), 6.0, 0.3);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
