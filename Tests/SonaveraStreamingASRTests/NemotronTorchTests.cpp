// The English Nemotron recogniser over real TorchScript networks that decode "spelled"
// audio: every 10 ms frame whose samples average level / 1000 names token `level`.
//   preprocessor: one mel frame per 160 samples (the level in every bin), plus a final
//                 marker frame of 999, as real front ends return one frame more;
//   encoder:      frames 0-8 carry the 9 mel frames in front of the chunk (an echo of the
//                 carried frames), frame 9 the chunk's first level, frame 10 the code
//                 100 + cache_len + cache_channel[0] + cache_time[0] (every cache + 1 per
//                 chunk, so the code shows whether the caches carried); level 950 makes
//                 an output of no frames;
//   decoder and joint, or the fused decoder_joint: a frame's code is emitted once (blank
//                 when just fed), 0 is blank, 1000 is emitted at every step and 777 fails (an
//                 index past the logits).

#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "TorchScriptBundles.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

using test::feature;
constexpr auto writeBundle = test::writeTorchBundle;

const char* preprocessorSource = R"(
def forward(self, audio, audio_length):
    frames = audio.shape[1] // 160
    levels = torch.round(audio[:, 0:frames * 160].reshape(1, frames, 160).mean(2) * 1000.0)
    marked = torch.cat([levels, torch.full([1, 1], 999.0)], 1)
    return {"mel": marked.reshape(1, 1, frames + 1).expand(1, 128, frames + 1).contiguous()}
)";

const char* encoderSource = R"(
def forward(self, mel, mel_length, cache_channel, cache_time, cache_len):
    own = mel[0, 0, 9]
    code = 100.0 + cache_len[0].float() + cache_channel[0, 0, 0, 0] + cache_time[0, 0, 0, 0]
    codes = torch.cat([mel[0, 0, 0:9], own.reshape(1), code.reshape(1)])
    encoded = torch.zeros([1, 2, 11])
    encoded[0, 0, :] = codes
    if bool(own == 950.0):
        encoded = encoded[:, :, 0:0]
    return {"encoded": encoded, "cache_channel_out": cache_channel + 1.0, "cache_time_out": cache_time + 1.0,
            "cache_len_out": cache_len + 1}
)";

const char* decideSource = R"(
def decide(self, code: torch.Tensor, fed: torch.Tensor):
    k = 1024
    if bool(code != 0.0) and (bool(code != fed) or bool(code == 1000.0)):
        k = int(code.item())
    if k == 777:
        k = 5000
    logits = torch.zeros([1, 1, 1, 1025])
    logits[0, 0, 0, k] = 1.0
    return logits
)";

const char* decoderSource = R"(
def forward(self, token, token_length, h_in, c_in):
    out = torch.zeros([1, 4, 1])
    out[0, 0, 0] = token[0, 0].float()
    return {"decoder_out": out, "h_out": h_in + 1.0, "c_out": c_in + 1.0}
)";

const std::string jointSource = std::string(decideSource) + R"(
def forward(self, encoder, decoder):
    return {"logits": self.decide(encoder[0, 0, 0], decoder[0, 0, 0])}
)";

const std::string fusedSource = std::string(decideSource) + R"(
def forward(self, token, token_length, h_in, c_in, encoder):
    return {"logits": self.decide(encoder[0, 0, 0], token[0, 0].float()), "h_out": h_in + 1.0, "c_out": c_in + 1.0}
)";

struct FolderOptions {
    bool fused = false;
    bool cacheLenOut = true;
    std::optional<std::string> metadata;
};

// One variant folder of the default (2240 ms) figures.
void writeNemotronFolder(const fs::path& folder, const FolderOptions& options = {}) {
    const std::vector<std::int64_t> channel{1, 24, 70, 1024};
    const std::vector<std::int64_t> time{1, 24, 1024, 8};
    const std::vector<std::int64_t> state{2, 1, 640};
    writeBundle(folder / "preprocessor.mlmodelc", preprocessorSource,
                {feature("audio", {1, 35840}), feature("audio_length", {1}, "int32")}, {feature("mel", {1, 128, 225})});
    json encoderOutputs = {feature("encoded", {1, 2, 11}, "float32",
                                   json::array({json::array({1, 1}), json::array({2, 2}), json::array({0, 11})})),
                           feature("cache_channel_out", channel), feature("cache_time_out", time)};
    if (options.cacheLenOut) encoderOutputs.push_back(feature("cache_len_out", {1}, "int32"));
    writeBundle(folder / "encoder" / "encoder_int8.mlmodelc", encoderSource,
                {feature("mel", {1, 128, 233}), feature("mel_length", {1}, "int32"), feature("cache_channel", channel),
                 feature("cache_time", time), feature("cache_len", {1}, "int32")},
                encoderOutputs);
    const json decoderInputs = {feature("token", {1, 1}, "int32"), feature("token_length", {1}, "int32"),
                                feature("h_in", state), feature("c_in", state)};
    writeBundle(folder / "decoder.mlmodelc", decoderSource, decoderInputs,
                {feature("decoder_out", {1, 4, 1}), feature("h_out", state), feature("c_out", state)});
    writeBundle(folder / "joint.mlmodelc", jointSource, {feature("encoder", {1, 2, 1}), feature("decoder", {1, 4, 1})},
                {feature("logits", {1, 1, 1, 1025})});
    if (options.fused) {
        json fusedInputs = decoderInputs;
        fusedInputs.push_back(feature("encoder", {1, 2, 1}));
        writeBundle(folder / "decoder_joint.mlmodelc", fusedSource, fusedInputs,
                    {feature("logits", {1, 1, 1, 1025}), feature("h_out", state), feature("c_out", state)});
    }
    json vocab = json::object();
    for (int id = 0; id < 1024; ++id) vocab[std::to_string(id)] = "\xE2\x96\x81w" + std::to_string(id);
    std::ofstream(folder / "tokenizer.json") << vocab.dump();
    if (options.metadata) std::ofstream(folder / "metadata.json") << *options.metadata;
}

constexpr std::size_t chunk = 35840;

// Frames of spelled audio: global frame g has level 1 + g % 500 unless overridden.
std::vector<float> spelled(std::size_t firstFrame, std::size_t frames, const std::map<std::size_t, int>& overrides = {}) {
    std::vector<float> samples(frames * 160);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t g = firstFrame + f;
        const auto found = overrides.find(g);
        const int level = found != overrides.end() ? found->second : static_cast<int>(1 + g % 500);
        std::fill(samples.begin() + static_cast<std::ptrdiff_t>(f * 160),
                  samples.begin() + static_cast<std::ptrdiff_t>((f + 1) * 160), static_cast<float>(level) / 1000.0f);
    }
    return samples;
}

AudioPCMBuffer buffer(const std::vector<float>& samples) {
    AudioPCMBuffer pcm(AudioFormat::monoFloat(16000), static_cast<std::uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    pcm.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), pcm.floatChannelData(0));
    return pcm;
}

std::string words(std::initializer_list<int> ids) {
    std::string text;
    for (const int id : ids) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

class NemotronTorch : public ::testing::Test {
protected:
    StreamingNemotronAsrManager& loaded(const FolderOptions& options = {}) {
        const fs::path folder = dir.path() / ("variant" + std::to_string(folders++));
        writeNemotronFolder(folder, options);
        manager.loadModels(folder);
        return manager;
    }

    kestovy::test::TempDirectory dir;
    int folders = 0;
    StreamingNemotronAsrManager manager;
};

TEST_F(NemotronTorch, DecodesWholeChunksCarryingMelFramesCachesAndTheDecoderState) {
    auto& m = loaded();
    std::vector<std::string> partials;
    m.setPartialCallback([&](const std::string& text) { partials.push_back(text); });

    const auto first = spelled(0, 224);
    m.appendAudio(buffer(std::vector<float>(first.begin(), first.end() - 1)));
    m.processBufferedAudio();
    EXPECT_EQ(m.processedChunks(), 0);
    EXPECT_EQ(m.pendingSampleCount(), chunk - 1);
    m.appendAudio(buffer({first.back()}));
    m.processBufferedAudio();
    EXPECT_EQ(m.processedChunks(), 1);
    EXPECT_EQ(m.pendingSampleCount(), 0u);
    // Nine zero carried frames decode to nothing; then the chunk's first level and the
    // cache code of fresh caches (length 1).
    EXPECT_EQ(m.getPartialTranscript(), words({1, 101}));

    m.appendAudio(buffer(spelled(224, 224)));
    m.processBufferedAudio();
    // The last nine frames of the first chunk's full mel (216-223 and the marker past the
    // encoder's input), then this chunk's first level, then caches carried once.
    EXPECT_EQ(m.getPartialTranscript(), words({1, 101, 217, 218, 219, 220, 221, 222, 223, 224, 999, 225, 104}));
    EXPECT_EQ(partials, (std::vector<std::string>{words({1, 101}), m.getPartialTranscript()}));

    EXPECT_EQ(m.finish(), words({1, 101, 217, 218, 219, 220, 221, 222, 223, 224, 999, 225, 104}));
    EXPECT_EQ(m.getPartialTranscript(), "");
    EXPECT_EQ(m.finish(), "");  // nothing pending: no model runs, no tokens left

    m.reset();
    m.appendAudio(buffer(spelled(0, 224)));
    m.processBufferedAudio();
    EXPECT_EQ(m.getPartialTranscript(), words({1, 101}));
}

TEST_F(NemotronTorch, FusedAndSeparateDecodingGiveTheSameTokens) {
    std::vector<std::string> transcripts;
    for (const bool fused : {false, true}) {
        auto& m = loaded({.fused = fused, .cacheLenOut = true, .metadata = std::nullopt});
        m.appendAudio(buffer(spelled(0, 224 * 2, {{224, 1000}})));
        m.processBufferedAudio();
        transcripts.push_back(m.finish());
    }
    EXPECT_EQ(transcripts[0], transcripts[1]);
    EXPECT_NE(transcripts[0].find("w1000 w1000 w1000 w1000 w1000 w1000 w1000 w1000 w1000 w1000 w104"),
              std::string::npos) << transcripts[0];
}

TEST_F(NemotronTorch, AFrameYieldsAtMostTenTokens) {
    auto& m = loaded();
    m.appendAudio(buffer(spelled(0, 224, {{0, 1000}})));
    m.processBufferedAudio();
    EXPECT_EQ(m.getPartialTranscript(), words({1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 101}));
}

TEST_F(NemotronTorch, AnOutputOfNoFramesStillMovesTheCachesAndCountsTheChunk) {
    auto& m = loaded();
    int calls = 0;
    m.setPartialCallback([&](const std::string&) { ++calls; });
    m.appendAudio(buffer(spelled(0, 224, {{0, 950}})));
    m.processBufferedAudio();
    EXPECT_EQ(m.processedChunks(), 1);
    EXPECT_EQ(m.getPartialTranscript(), "");
    EXPECT_EQ(calls, 0);
    m.appendAudio(buffer(spelled(224, 224)));
    m.processBufferedAudio();
    EXPECT_NE(m.getPartialTranscript().find("w225 w104"), std::string::npos) << m.getPartialTranscript();
}

TEST_F(NemotronTorch, AMissingCacheLengthOutputKeepsTheLengthGiven) {
    auto& m = loaded({.fused = false, .cacheLenOut = false, .metadata = std::nullopt});
    m.appendAudio(buffer(spelled(0, 448)));
    m.processBufferedAudio();
    EXPECT_NE(m.getPartialTranscript().find("w225 w103"), std::string::npos) << m.getPartialTranscript();
}

TEST_F(NemotronTorch, AFailedChunkLeavesNoTokensAndStaysPending) {
    for (const bool fused : {false, true}) {
        auto& m = loaded({.fused = fused, .cacheLenOut = true, .metadata = std::nullopt});
        m.appendAudio(buffer(spelled(0, 224)));
        m.processBufferedAudio();
        // The carried frames of the second chunk emit tokens before its own frame fails.
        m.appendAudio(buffer(spelled(224, 224, {{224, 777}})));
        EXPECT_THROW(m.processBufferedAudio(), std::exception);
        EXPECT_EQ(m.getPartialTranscript(), words({1, 101}));
        EXPECT_EQ(m.processedChunks(), 1);
        EXPECT_EQ(m.pendingSampleCount(), chunk);
        EXPECT_THROW(m.processBufferedAudio(), std::exception);
        EXPECT_EQ(m.getPartialTranscript(), words({1, 101}));  // a retry adds nothing twice
        m.reset();
    }
}

TEST_F(NemotronTorch, FinishPadsOneChunkAndDropsTheRest) {
    auto& m = loaded();
    m.appendAudio(buffer({0.16f}));  // one sample: a first frame of level 1
    EXPECT_EQ(m.finish(), words({1, 101}));
    EXPECT_EQ(m.pendingSampleCount(), 0u);
    EXPECT_EQ(m.processedChunks(), 1);

    m.appendAudio(buffer(spelled(0, 224 + 112)));
    // The first chunk's carried frames were silence but for the marker.
    EXPECT_EQ(m.finish(), words({999, 1, 104}));
    EXPECT_EQ(m.pendingSampleCount(), 0u);
    EXPECT_EQ(m.processedChunks(), 2);
}

TEST_F(NemotronTorch, NameFollowsTheLoadedConfigurationAndCleanupUnloads) {
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);
    EXPECT_THROW(manager.finish(), ASRError);

    AppLogger::Capture capture;
    auto& m = loaded({.fused = true, .cacheLenOut = true, .metadata = R"({"chunk_ms": 560, "chunk_mel_frames": 224, "total_mel_frames": 233})"});
    EXPECT_EQ(m.displayName(), "Nemotron 0.6B (560ms)");
    const auto messages = capture.messages("NemotronStreaming");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Loaded config: 560ms chunks, 224 mel frames"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Loaded fused decoder_joint (B1) \xE2\x80\x94 merged inner-loop path enabled"),
              messages.end());

    m.cleanup();
    EXPECT_EQ(m.getPartialTranscript(), "");
    EXPECT_THROW(m.processBufferedAudio(), ASRError);
    EXPECT_EQ(m.displayName(), "Nemotron 0.6B (560ms)");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
