/*
 * Writes and loads a v3 set of TorchScript preprocessor, encoder, decoder and joint networks that
 * turn "spelled" test audio back into known text. writeBundle stores each network together with a
 * JSON description of its features, and writeSpelledFolder declares flexible shape ranges so that
 * chunks of any length up to the given limit fit. makeSpelledModels loads those bundles with a
 * matching vocabulary, and spellRecording produces audio with the text it should decode to. The
 * level in each 80 ms frame runs through all four networks: the preprocessor averages it, the
 * encoder rounds it into hidden value 0, and the joint emits it as a token id.
 */
#include "SpelledModels.hpp"

#include "Host/ML/Model.hpp"
#include "Host/ML/TorchScriptWriter.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace sonavera::test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The shape is the default size, and shapeRange, written only when given, holds one [min, max]
// pair per dimension.
json feature(const std::string& name, std::vector<std::int64_t> shape, const std::string& type = "float32",
             json ranges = nullptr) {
    json f{{"name", name}, {"shape", shape}, {"dataType", type}};
    if (!ranges.is_null()) f["shapeRange"] = std::move(ranges);
    return f;
}

void writeBundle(const fs::path& bundle, const std::string& source, json inputs, json outputs) {
    fs::create_directories(bundle);
    // The description points at model.pt and lists the features. It is written as indented JSON
    // into coremldata.bin.
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
    const json description{{"backend", "torchscript"}, {"network", "model.pt"}, {"inputs", inputs}, {"outputs", outputs}};
    std::ofstream(bundle / "coremldata.bin") << description.dump(2);
}

// Frames are ceil(n / 1280), and zero padding fills the last one. Each frame's mean is scaled by
// 1000, so samples of 0.005 give a level of 5.
const char* preprocessorSource = R"(
def forward(self, audio_signal, audio_length):
    n = audio_signal.shape[1]
    frames = (n + 1279) // 1280
    padded = torch.constant_pad_nd(audio_signal, [0, frames * 1280 - n], 0.0)
    mel = padded.reshape(1, frames, 1280).sum(2) / 1280.0 * 1000.0
    return mel.reshape(1, 1, frames), audio_length
)";

// Adds 1023 zero rows under the level row to reach 1024 hidden values, and recomputes the frame
// count from the sample length.
const char* encoderSource = R"(
def forward(self, mel, audio_length):
    f = mel.shape[2]
    levels = torch.round(mel)
    out = torch.cat([levels, torch.zeros([1, 1023, f])], 1)
    length = (audio_length + 1279) // 1280
    return out, length
)";

// Takes the target modulo 640 as the one-hot index. The output is the last layer of h_out, and c
// counts the feeds.
const char* decoderSource = R"(
def forward(self, targets, target_length, h_in, c_in):
    idx = int(targets[0, 0].item()) % 640
    onehot = torch.zeros(h_in.shape)
    onehot[:, :, idx] = 1.0
    h_out = torch.flip(h_in, [2]) * 0.5 + onehot
    c_out = c_in + 1.0
    decoder = h_out[h_out.shape[0] - 1].reshape(1, 640, 1)
    return decoder, h_out, c_out
)";

// Levels above 0.5 name token round(level), anything quieter gives 8192, and every answer carries
// probability 0.9 and duration 1.
const char* jointSource = R"(
def forward(self, encoder_step, decoder_step):
    level = encoder_step[0, 0, 0]
    token = torch.where(level > 0.5, torch.round(level), torch.full([], 8192.0))
    return token.reshape(1, 1, 1).int(), torch.full([1, 1, 1], 0.9), torch.ones([1, 1, 1]).int()
)";

}  // namespace

void writeSpelledFolder(const fs::path& folder, std::int64_t longestAudioSignal) {
    // Mel and encoder frames may range from 1 to 400.
    const json frames = json::array({json::array({1, 1}), json::array({1, 1}), json::array({1, 400})});
    writeBundle(folder / "Preprocessor.mlmodelc", preprocessorSource,
                {feature("audio_signal", {1, 240000}, "float32",
                         json::array({json::array({1, 1}), json::array({1, longestAudioSignal})})),
                 feature("audio_length", {1}, "int32")},
                {feature("mel", {1, 1, 188}, "float32", frames), feature("mel_length", {1}, "int32")});
    writeBundle(folder / "Encoder.mlmodelc", encoderSource,
                {feature("mel", {1, 1, 188}, "float32", frames), feature("audio_length", {1}, "int32")},
                {feature("encoder", {1, 1024, 188}, "float32",
                         json::array({json::array({1, 1}), json::array({1024, 1024}), json::array({1, 400})})),
                 feature("encoder_length", {1}, "int32")});
    writeBundle(folder / "Decoder.mlmodelc", decoderSource,
                {feature("targets", {1, 1}, "int32"), feature("target_length", {1}, "int32"),
                 feature("h_in", {2, 1, 640}), feature("c_in", {2, 1, 640})},
                {feature("decoder", {1, 640, 1}), feature("h_out", {2, 1, 640}), feature("c_out", {2, 1, 640})});
    writeBundle(folder / "JointDecisionv3.mlmodelc", jointSource,
                {feature("encoder_step", {1, 1024, 1}), feature("decoder_step", {1, 640, 1})},
                {feature("token_id", {1, 1, 1}, "int32"), feature("token_prob", {1, 1, 1}),
                 feature("duration", {1, 1, 1}, "int32")});
    json vocabulary = json::object();
    // Ids 1 to 1000 map to the word-start mark followed by "w<id>", the same map that
    // makeSpelledModels builds in memory.
    for (int id = 1; id <= 1000; ++id) vocabulary[std::to_string(id)] = "\xE2\x96\x81" "w" + std::to_string(id);
    std::ofstream(folder / "parakeet_vocab.json") << vocabulary.dump();
}

AsrModels makeSpelledModels(const fs::path& folder) {
    // The folder is written with the audio length limit the model set itself declares.
    writeSpelledFolder(folder, AsrModels::longestAudioSignalSamples);
    AsrModels models;
    models.preprocessor = host::ml::Model::load(folder / "Preprocessor.mlmodelc");
    models.encoder = host::ml::Model::load(folder / "Encoder.mlmodelc");
    models.decoder = host::ml::Model::load(folder / "Decoder.mlmodelc");
    models.joint = host::ml::Model::load(folder / "JointDecisionv3.mlmodelc");
    models.configuration = AsrModels::defaultConfiguration();
    models.version = AsrModelVersion::v3;
    for (int id = 1; id <= 1000; ++id) models.vocabulary[id] = "\xE2\x96\x81" "w" + std::to_string(id);
    return models;
}

SpelledAudio spellRecording(double seconds) {
    SpelledAudio audio;
    // Samples at 16 kHz. The loop places a token in frames 1, 5, 9 and so on while f + 12 <
    // frames. For 2 s that is 32000 samples and 25 frames, giving three tokens and the text "w1 w2
    // w3".
    const auto total = static_cast<std::int64_t>(seconds * 16000);
    audio.samples.assign(static_cast<std::size_t>(total), 0.0f);
    const std::int64_t frames = total / 1280;
    int next = 1;
    for (std::int64_t f = 1; f + 12 < frames; f += 4) {
        for (std::int64_t i = 0; i < 1280; ++i) {
            // Every sample in the frame gets next / 1000, which the preprocessor scales back to
            // the level next.
            audio.samples[static_cast<std::size_t>(f * 1280 + i)] = static_cast<float>(next) / 1000.0f;
        }
        audio.text += (audio.text.empty() ? "w" : " w") + std::to_string(next);
        // Ids go 1 to 900 and then start over, with 900 followed by 1.
        next = next % 900 + 1;
    }
    return audio;
}

}  // namespace sonavera::test
