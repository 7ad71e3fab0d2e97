// The end-of-utterance recogniser over real TorchScript networks fed by the real mel
// front end. The encoder takes the six inputs, returns every cache plus one, and writes
// one code per window: for a window with sound (any mel value above 0) the code
// 100 + the sum of the four caches' first elements at frame 3, so the code shows whether
// the caches carried; for a silent window the end-of-utterance token at frame 0. The
// prediction network echoes the token it is fed and the joint emits a frame's code once.

#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include "TorchScriptBundles.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace sonavera {
namespace {
namespace KESTOVY_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

using test::feature;
constexpr auto writeBundle = test::writeTorchBundle;

const char* encoderSource = R"(
def forward(self, audio_signal, audio_length, pre_cache, cache_last_channel, cache_last_time, cache_last_channel_len):
    encoded = torch.zeros([1, 2, 17])
    if bool(audio_signal.max() > 0.0):
        code = 100.0 + cache_last_channel_len[0].float() + pre_cache[0, 0, 0] + cache_last_channel[0, 0, 0, 0] + cache_last_time[0, 0, 0, 0]
        encoded[0, 0, 3] = code
    else:
        encoded[0, 0, 0] = 1024.0
    return {"encoded_output": encoded, "new_pre_cache": pre_cache + 1.0,
            "new_cache_last_channel": cache_last_channel + 1.0, "new_cache_last_time": cache_last_time + 1.0,
            "new_cache_last_channel_len": cache_last_channel_len + 1}
)";

const char* decoderSource = R"(
def forward(self, targets, target_length, h_in, c_in):
    out = torch.zeros([1, 4, 1])
    out[0, 0, 0] = targets[0, 0].float()
    return {"decoder": out, "h_out": h_in + 1.0, "c_out": c_in + 1.0}
)";

const char* jointSource = R"(
def forward(self, encoder_step, decoder_step):
    code = encoder_step[0, 0, 0]
    k = 1026
    if bool(code != 0.0) and bool(code != decoder_step[0, 0, 0]):
        k = int(code.item())
    return {"token_id": (torch.zeros([1, 1, 1]) + k).int()}
)";

void writeEouFolder(const fs::path& folder) {
    const std::vector<std::int64_t> channel{17, 1, 70, 512};
    const std::vector<std::int64_t> time{17, 1, 512, 8};
    writeBundle(folder / "streaming_encoder.mlmodelc", encoderSource,
                {feature("audio_signal", {1, 128, 129}), feature("audio_length", {1}, "int32"),
                 feature("pre_cache", {1, 128, 16}), feature("cache_last_channel", channel),
                 feature("cache_last_time", time), feature("cache_last_channel_len", {1}, "int32")},
                {feature("encoded_output", {1, 2, 17}), feature("new_pre_cache", {1, 128, 16}),
                 feature("new_cache_last_channel", channel), feature("new_cache_last_time", time),
                 feature("new_cache_last_channel_len", {1}, "int32")});
    writeBundle(folder / "decoder.mlmodelc", decoderSource,
                {feature("targets", {1, 1}, "int32"), feature("target_length", {1}, "int32"),
                 feature("h_in", {1, 1, 640}), feature("c_in", {1, 1, 640})},
                {feature("decoder", {1, 4, 1}), feature("h_out", {1, 1, 640}), feature("c_out", {1, 1, 640})});
    writeBundle(folder / "joint_decision.mlmodelc", jointSource,
                {feature("encoder_step", {1, 2, 1}), feature("decoder_step", {1, 4, 1})},
                {feature("token_id", {1, 1, 1}, "int32")});
    json vocab = json::object();
    for (int id = 0; id < 1024; ++id) vocab[std::to_string(id)] = "\xE2\x96\x81" "e" + std::to_string(id);
    std::ofstream(folder / "vocab.json") << vocab.dump();
}

AudioPCMBuffer windows(const std::vector<bool>& sound) {
    const std::uint32_t frames = static_cast<std::uint32_t>(sound.size() * 20480);
    AudioPCMBuffer buffer(AudioFormat::monoFloat(16000), frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        buffer.floatChannelData(0)[i] = sound[i / 20480] ? 0.5f * std::sin(0.3f * static_cast<float>(i)) : 0.0f;
    }
    return buffer;
}

TEST(EouTorch, RealNetworksCarryCachesTimeTokensAndConfirmTheEndOfUtterance) {
    kestovy::test::TempDirectory dir;
    writeEouFolder(dir / "models");
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms1280);
    std::vector<std::string> partials;
    std::vector<std::string> ends;
    manager.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    manager.setEouCallback([&](const std::string& text) { ends.push_back(text); });
    manager.loadModels(dir / "models");

    manager.appendAudio(windows({true, true, false, false, false}));
    manager.processBufferedAudio();
    EXPECT_EQ(manager.getPartialTranscript(), "e100 e104");  // caches + 1 per window, four of them
    EXPECT_EQ(manager.getTokenTimestampsMs(), (std::vector<std::int64_t>{3 * 80, (16 + 3) * 80}));
    EXPECT_EQ(partials, (std::vector<std::string>{"e100", "e100 e104"}));
    EXPECT_EQ(ends, (std::vector<std::string>{"e100 e104"}));  // candidate at window 2, confirmed at 3
    EXPECT_EQ(manager.getEouTimestampsMs(), (std::vector<std::int64_t>{4 * 1280}));
    EXPECT_EQ(manager.finish(), "e100 e104");

    manager.reset();
    manager.appendAudio(windows({true}));
    EXPECT_EQ(manager.finish(), "e100");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace sonavera
