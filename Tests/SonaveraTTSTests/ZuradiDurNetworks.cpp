/*
 * Writes model bundles for tests. Each bundle is a folder holding a JSON description in
 * coremldata.bin, which names the TorchScript backend, the network file and every input and output
 * feature with its element type and shape range, plus a model.pt from TorchScriptWriter.
 * writeZuradiDurNetworks writes the seven chain stages so that each stage's output names match the
 * next stage's inputs. Where their element types differ, the caller has to convert between stages.
 * Every generated network begins with dtype asserts, so a description that declares the wrong type
 * makes the stage fail inside the network. writeG2PNetworks writes an encoder, a decoder and a
 * vocabulary that spell a word back.
 */
#include "ZuradiDurNetworks.hpp"

#include "Host/ML/TorchScriptWriter.hpp"
#include "Sonavera/TTS/ZuradiDur/ZuradiDurStage.hpp"
#include "Support/TempDirectory.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>

namespace sonavera::test {

namespace fs = std::filesystem;

namespace {

struct Feature {
    std::string name;
    std::string dataType;
    // Example: {1, -1, 4} means batch 1, any length, 4 channels.
    std::vector<std::int64_t> shape;  // -1: free (1 and up)
};

// A free dimension is written as 1 in "shape" and as [1, -1] in "shapeRange", where -1 means no
// upper bound; a fixed dimension d becomes [d, d]. So {1, -1, 4} gives the shape [1, 1, 4] and the
// ranges [[1, 1], [1, -1], [4, 4]].
nlohmann::json describe(const std::vector<Feature>& features) {
    nlohmann::json list = nlohmann::json::array();
    for (const Feature& feature : features) {
        nlohmann::json shape = nlohmann::json::array();
        nlohmann::json ranges = nlohmann::json::array();
        for (const std::int64_t dimension : feature.shape) {
            shape.push_back(dimension < 0 ? 1 : dimension);
            ranges.push_back(dimension < 0 ? nlohmann::json{1, -1} : nlohmann::json{dimension, dimension});
        }
        list.push_back({{"name", feature.name}, {"dataType", feature.dataType}, {"shape", shape}, {"shapeRange", ranges}});
    }
    return list;
}

// Creates the folder, writes the description with 2-space indentation, then writes the network
// together with any named parameters.
void writeBundle(const fs::path& bundle, const std::vector<Feature>& inputs, const std::vector<Feature>& outputs,
                 const std::string& source, const std::map<std::string, host::ml::TorchScriptParameter>& parameters = {}) {
    fs::create_directories(bundle);
    const nlohmann::json description{
        {"backend", "torchscript"}, {"network", "model.pt"}, {"inputs", describe(inputs)}, {"outputs", describe(outputs)}};
    kestovy::test::writeFile(bundle / "coremldata.bin", description.dump(2));
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source, parameters);
}

// One assert line per input: the network refuses any element type but the real one.
// TorchScript compares a dtype by its scalar-type code.
std::string expectTypes(const std::vector<std::pair<std::string, std::string>>& inputs) {
    // codes.at throws std::out_of_range for any other type name, so only these three can be
    // asserted.
    const std::map<std::string, int> codes{{"int32", 3}, {"float16", 5}, {"float32", 6}};
    std::string lines;
    for (const auto& [name, type] : inputs) {
        // Each line is indented four spaces to sit inside forward's body, for example `    assert
        // speed.dtype == 5, "speed must be float16"`.
        lines += "    assert " + name + ".dtype == " + std::to_string(codes.at(type)) + ", \"" + name + " must be " +
                 type + "\"\n";
    }
    return lines;
}

}  // namespace

void writeZuradiDurNetworks(const fs::path& repo, const std::vector<float>& durations, const std::string& styleSType) {
    constexpr std::size_t maxTokens = 512;
    // More than 512 values is rejected as std::invalid_argument.
    if (durations.size() > maxTokens) throw std::invalid_argument("at most 512 durations");
    std::vector<float> padded = durations;
    // Padding with 1.0 keeps the stored parameter at 512 entries for any T, so the slice [:t] in
    // postAlbert always has enough values.
    padded.resize(maxTokens, 1.0f);
    using S = ZuradiDurStage;
    const auto bundle = [&](S stage) { return repo / stage.bundleName(); };

    // The ids times the mask, widened to float and copied into all 4 channels.
    writeBundle(bundle(S::albert), {{"input_ids", "int32", {1, -1}}, {"attention_mask", "int32", {1, -1}}},
                {{"bert_dur", "float32", {1, -1, 4}}},
                "def forward(self, input_ids, attention_mask):\n" +
                    expectTypes({{"input_ids", "int32"}, {"attention_mask", "int32"}}) +
                    "    return (input_ids * attention_mask).float().unsqueeze(2).repeat(1, 1, 4)\n");
    // The inputs are declared float16 while albert outputs float32, so the synthesizer has to
    // narrow bert_dur; style_s * 0.0 uses the input without changing the durations.
    writeBundle(bundle(S::postAlbert),
                {{"bert_dur", "float16", {1, -1, 4}},
                 {"input_ids", "int32", {1, -1}},
                 {"style_s", styleSType, {1, 128}},
                 {"speed", "float16", {1}},
                 {"attention_mask", "int32", {1, -1}}},
                {{"duration", "float32", {1, -1}}, {"d", "float16", {1, -1, 3}}, {"t_en", "float32", {1, 2, -1}}},
                "def forward(self, bert_dur, input_ids, style_s, speed, attention_mask):\n" +
                    expectTypes({{"bert_dur", "float16"},
                                 {"input_ids", "int32"},
                                 {"style_s", "float16"},
                                 {"speed", "float16"},
                                 {"attention_mask", "int32"}}) +
                    R"(    t = input_ids.size(1)
    duration = self.durations[:t].reshape(1, t) + style_s.float().mean() * 0.0
    t_en = (bert_dur[:, :, :2] * speed).transpose(1, 2).float()
    return duration, bert_dur[:, :, :3], t_en
)",
                {{"durations", {{static_cast<std::int64_t>(maxTokens)}, padded}}});
    // repeat_interleave copies each token's values over pred_dur frames, so a token of 3 frames
    // fills three columns.
    writeBundle(bundle(S::alignment),
                {{"pred_dur", "int32", {1, -1}}, {"d", "float16", {1, -1, 3}}, {"t_en", "float16", {1, 2, -1}}},
                {{"en", "float16", {1, 3, -1}}, {"asr", "float32", {1, 2, -1}}},
                "def forward(self, pred_dur, d, t_en):\n" +
                    expectTypes({{"pred_dur", "int32"}, {"d", "float16"}, {"t_en", "float16"}}) +
                    R"(    repeats = pred_dur[0].long()
    en = d.float().transpose(1, 2).repeat_interleave(repeats, dim=2)
    return en.half(), t_en.float().repeat_interleave(repeats, dim=2)
)");
    // repeat_interleave(2) turns F frames into 2F samples; "N" goes back out as float16.
    writeBundle(bundle(S::prosody), {{"en", "float16", {1, 3, -1}}, {"style_s", "float16", {1, 128}}},
                {{"F0", "float32", {1, -1}}, {"N", "float16", {1, -1}}},
                "def forward(self, en, style_s):\n" + expectTypes({{"en", "float16"}, {"style_s", "float16"}}) +
                    R"(    e = en.float()
    f0 = e[:, 0, :].repeat_interleave(2, dim=1) + style_s.float().mean() * 0.0
    return f0, e[:, 1, :].repeat_interleave(2, dim=1).half()
)");
    // x_source_0 is F0 plus mean(timbre), and x_source_1 is twice F0 narrowed to 16 bits.
    writeBundle(bundle(S::noise), {{"F0_curve", "float32", {1, -1}}, {"style_timbre", "float32", {1, 128}}},
                {{"x_source_0", "float32", {1, 1, -1}}, {"x_source_1", "float16", {1, 1, -1}}},
                "def forward(self, F0_curve, style_timbre):\n" +
                    expectTypes({{"F0_curve", "float32"}, {"style_timbre", "float32"}}) +
                    "    return (F0_curve + style_timbre.mean()).unsqueeze(1), (F0_curve * 2.0).unsqueeze(1).half()\n");
    // Every input is float16 while prosody's F0 and noise's x_source_0 are float32, so both are
    // narrowed on the way in; asr channel 0 is doubled to sample rate.
    writeBundle(bundle(S::vocoder),
                {{"asr", "float16", {1, 2, -1}},
                 {"F0_curve", "float16", {1, -1}},
                 {"N_pred", "float16", {1, -1}},
                 {"x_source_0", "float16", {1, 1, -1}},
                 {"x_source_1", "float16", {1, 1, -1}},
                 {"style_timbre", "float16", {1, 128}}},
                {{"x_pre", "float16", {1, -1}}},
                "def forward(self, asr, F0_curve, N_pred, x_source_0, x_source_1, style_timbre):\n" +
                    expectTypes({{"asr", "float16"},
                                 {"F0_curve", "float16"},
                                 {"N_pred", "float16"},
                                 {"x_source_0", "float16"},
                                 {"x_source_1", "float16"},
                                 {"style_timbre", "float16"}}) +
                    R"(    a = asr.float()[:, 0, :].repeat_interleave(2, dim=1)
    x = F0_curve.float() + N_pred.float() + x_source_0.float()[:, 0, :] + x_source_1.float()[:, 0, :] + a
    return (x + style_timbre.float().mean()).half()
)");
    // The tail takes float32 while the vocoder returns float16, so x_pre is widened on the way in;
    // the network itself is an identity.
    writeBundle(bundle(S::tail), {{"x_pre", "float32", {1, -1}}}, {{"audio", "float32", {1, -1}}},
                "def forward(self, x_pre):\n" + expectTypes({{"x_pre", "float32"}}) + "    return x_pre * 1.0\n");
}

void writeG2PNetworks(const fs::path& folder) {
    fs::create_directories(folder);
    // Only the graphemes h and i are known, as ids 10 and 11, and they map back to the phonemes h
    // and ɪ.
    kestovy::test::writeFile(folder / "g2p_vocab.json",
                             R"({"grapheme_to_id": {"h": 10, "i": 11}, "id_to_phoneme": {"10": "h", "11": "ɪ"}})");
    // The encoder passes its input ids through as floats, so the decoder can read the n-th id back
    // and make it the only nonzero of the 16 logits at step n.
    writeBundle(folder / "G2PEncoder.mlmodelc", {{"input_ids", "int32", {1, -1}}},
                {{"encoder_hidden_states", "float32", {1, -1}}},
                "def forward(self, input_ids):\n    return input_ids.float()\n");
    // At n decoded tokens the next is the encoder's id n: the word back, then its end.
    writeBundle(folder / "G2PDecoder.mlmodelc",
                {{"decoder_input_ids", "int32", {1, -1}},
                 {"encoder_hidden_states", "float32", {1, -1}},
                 {"position_ids", "int32", {1, -1}},
                 {"causal_mask", "float32", {1, -1, -1}}},
                {{"logits", "float32", {1, -1, 16}}}, R"(
def forward(self, decoder_input_ids, encoder_hidden_states, position_ids, causal_mask):
    n = decoder_input_ids.size(1)
    target = 2
    if n < encoder_hidden_states.size(1):
        target = int(encoder_hidden_states[0, n])
    logits = torch.zeros(1, n, 16) + causal_mask.sum() * 0.0 + position_ids.float().sum() * 0.0
    logits[0, n - 1, target] = 1.0
    return logits
)");
}

}  // namespace sonavera::test
