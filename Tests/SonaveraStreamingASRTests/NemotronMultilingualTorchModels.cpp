/*
 * Writes a test model folder: metadata.json, tokenizer.json and one bundle per network. Each
 * bundle holds TorchScript source saved through writeTorchScriptNetwork, plus a JSON description
 * of the network's inputs, outputs and optional states. feature builds each description entry,
 * writeNetwork saves a bundle, and writeNemotronFolder reads NemotronFolderOptions to choose which
 * bundles to emit. The networks chain by shape: 3,200 samples become 20 mel frames, the encoder
 * drops 2 cache frames from its 22-frame input, and every decoding network routes its result
 * through the shared decide script.
 */
#include "NemotronMultilingualTorchModels.hpp"

#include "Host/ML/TorchScriptWriter.hpp"

#include <fstream>

namespace sonavera::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each range becomes one [low, high] pair under shapeRange, one per dimension. For example,
// {{1,1},{1,-1}} yields [[1,1],[1,-1]]. With no ranges the key is left out entirely.
json feature(const std::string& name, std::vector<std::int64_t> shape, const std::string& type = "float32",
             std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {}) {
    json f{{"name", name}, {"shape", shape}, {"dataType", type}};
    if (!ranges.empty()) {
        json list = json::array();
        for (const auto& [low, high] : ranges) list.push_back(json::array({low, high}));
        f["shapeRange"] = list;
    }
    return f;
}

// Creates the bundle directory and writes the network as model.pt. Beside it goes a description
// naming the torchscript backend. descriptionFile lets the encoder package use model.json instead,
// and the states key appears only when states are given.
void writeNetwork(const fs::path& bundle, const std::string& source, const json& inputs, const json& outputs,
                  const json& states = json::array(), const std::string& descriptionFile = "coremldata.bin") {
    fs::create_directories(bundle);
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
    json description{{"backend", "torchscript"}, {"network", "model.pt"}, {"inputs", inputs}, {"outputs", outputs}};
    if (!states.empty()) description["states"] = states;
    std::ofstream(bundle / descriptionFile) << description.dump();
}

// The one decision, as logits over the 9 classes of n frames.
const std::string decide = R"(
def decide(self, level: Tensor, last: Tensor) -> Tensor:
    k = torch.round(level * 10.0).long()
    lastk = torch.round(last).long()
    blank = torch.full_like(k, 8)
    tok = torch.where((k >= 1) & (k <= 7) & (k != lastk), k, blank)
    tok = torch.where(k == 9, torch.ones_like(k), tok)
    return (tok.reshape(-1, 1) == torch.arange(9).reshape(1, 9)).float() * 10.0

def next_state(self, token, h_in, c_in):
    h = torch.zeros_like(h_in) + token.reshape(1).float()
    return h, c_in + 1.0
)";

// These are the inputs of every network that advances the decoder. The 1x1x8 h and c shapes match
// decoder_hidden 8 and decoder_layers 1 in the metadata.
const json tokenInputs = json::array({feature("token", {1, 1}, "int32"), feature("token_length", {1}, "int32"),
                                      feature("h_in", {1, 1, 8}), feature("c_in", {1, 1, 8})});

// Takes the list by value, so the shared tokenInputs stays unchanged. The extra feature goes last,
// matching the forward argument order.
json with(json list, const json& extra) {
    list.push_back(extra);
    return list;
}

const json stateOutputs = json::array({feature("h_out", {1, 1, 8}), feature("c_out", {1, 1, 8})});

// Puts the network's own result first, then h_out and c_out, which is the order the forward
// functions return them.
json withState(const json& first) {
    json list = json::array({first});
    for (const auto& f : stateOutputs) list.push_back(f);
    return list;
}

}  // namespace

void writeNemotronMetadata(const fs::path& folder, const json& overrides) {
    fs::create_directories(folder);
    // total_mel_frames is the 20 chunk frames plus the 2 pre_encode_cache frames, giving the
    // encoder's 22-frame mel width. blank_idx 8 lies just past vocabulary ids 0-7, which gives
    // decide its 9 classes.
    json metadata{{"sample_rate", 16000},
                  {"mel_features", 4},
                  {"chunk_mel_frames", nemotronFramesPerChunk},
                  {"chunk_ms", 200},
                  {"pre_encode_cache", 2},
                  {"total_mel_frames", nemotronFramesPerChunk + 2},
                  {"vocab_size", 8},
                  {"blank_idx", nemotronBlank},
                  {"encoder_dim", 4},
                  {"decoder_hidden", 8},
                  {"decoder_layers", 1},
                  {"cache_channel_shape", {1, 1, 2, 4}},
                  {"cache_time_shape", {1, 1, 4, 2}},
                  {"num_prompts", 4},
                  {"default_prompt_id", 3},
                  {"prompt_dictionary", {{"auto", 3}, {"en", 1}, {"de", 2}}},
                  {"lang_tag_token_ids", {5, 6}}};
    // Overrides replace whole top-level keys, so a nested value such as prompt_dictionary is
    // swapped rather than merged.
    for (const auto& [key, value] : overrides.items()) metadata[key] = value;
    std::ofstream(folder / "metadata.json") << metadata.dump();
}

void writeNemotronTokenizer(const fs::path& folder) {
    fs::create_directories(folder);
    // Ids 1-4 and 7 carry this prefix mark, while 0, 5 and 6 stay bare. Ids 5 and 6 are the
    // lang_tag_token_ids.
    const std::string mark = "\xE2\x96\x81";
    json vocab{{"0", "<unk>"},        {"1", mark + "hello"}, {"2", mark + "world"}, {"3", mark + "foo"},
               {"4", mark + "bar"},   {"5", "<en>"},         {"6", "<de>"},         {"7", mark + "again"}};
    std::ofstream(folder / "tokenizer.json") << vocab.dump();
}

void writeNemotronFolder(const fs::path& folder, const NemotronFolderOptions& o) {
    writeNemotronMetadata(folder);
    writeNemotronTokenizer(folder);
    const std::int64_t frames = nemotronFramesPerChunk;

    // Reads the first sample of each 160-sample block and copies it into all 4 mel bands, so 3,200
    // samples give a 1x4x20 mel. A first sample between 0.84 and 0.86 reshapes 2 values into
    // 3x1x1, which throws, and that chunk fails.
    writeNetwork(folder / "preprocessor.mlmodelc", R"(
def forward(self, audio, audio_length):
    if bool((audio[0, 0] > 0.84) & (audio[0, 0] < 0.86)):
        return torch.ones(2).reshape(3, 1, 1)
    n = audio.size(1) // 160
    levels = audio[0, torch.arange(n) * 160]
    return levels.reshape(1, 1, n).repeat(1, 4, 1)
)",
                 json::array({feature("audio", {1, 3200}, "float32", {{1, 1}, {1, -1}}), feature("audio_length", {1}, "int32")}),
                 json::array({feature("mel", {1, 4, 20}, "float32", {{1, 1}, {4, 4}, {0, -1}})}));

    // The float16 choice changes both the declared type and the returned tensor, so the
    // description and the output agree.
    const std::string projType = o.encoderProjHalf ? "float16" : "float32";
    const std::string projExpression = o.encoderProjHalf ? "proj.half()" : "proj";
    // Slicing from 2 drops the pre-encode cache frames, so 22 input frames give 20 encoded frames.
    // Channel 0 of both encoded and the 640-wide proj carries each frame's level, and channel 1 of
    // encoded carries the prompt id.
    std::string body = R"(
    level = mel[0, 0, 2:]
    n = level.size(0)
    encoded = torch.zeros(1, 4, n)
    encoded[0, 0] = level
    encoded[0, 1] = prompt_id.float()
    proj = torch.zeros(1, n, 640)
    proj[0, :, 0] = level
)";
    json encoderOutputs = json::array({feature("encoded", {1, 4, frames})});
    if (o.encoderProj) encoderOutputs.push_back(feature("encoder_proj", {1, frames, 640}, projType));
    encoderOutputs.push_back(feature("cache_len_out", {1}, "int32"));
    const std::string projReturn = o.encoderProj ? ", " + projExpression : "";
    const fs::path encoderBundle = folder / (o.encoderPackage ? "encoder.mlpackage" : "encoder.mlmodelc");
    const std::string descriptionFile = o.encoderPackage ? "model.json" : "coremldata.bin";
    // The stateful encoder takes no cache tensors. It counts its calls in the calls state, which
    // add_ bumps in place, and cache_len is the only cache value it advances.
    if (o.statefulEncoder) {
        writeNetwork(encoderBundle,
                     "def forward(self, mel, mel_length, cache_len, prompt_id, calls):" + body +
                         "    calls.add_(1.0)\n    return encoded" + projReturn + ", cache_len + 1\n",
                     json::array({feature("mel", {1, 4, frames + 2}), feature("mel_length", {1}, "int32"),
                                  feature("cache_len", {1}, "int32"), feature("prompt_id", {1}, "int32")}),
                     encoderOutputs, json::array({feature("calls", {1})}), descriptionFile);
    } else {
        // The stateless encoder returns both caches plus one, so after two calls from zeros every
        // cache element is 2.0.
        encoderOutputs.push_back(feature("cache_channel_out", {1, 1, 2, 4}));
        encoderOutputs.push_back(feature("cache_time_out", {1, 1, 4, 2}));
        writeNetwork(encoderBundle,
                     "def forward(self, mel, mel_length, cache_channel, cache_time, cache_len, prompt_id):" + body +
                         "    return encoded" + projReturn +
                         ", cache_len + 1, cache_channel + 1.0, cache_time + 1.0\n",
                     json::array({feature("mel", {1, 4, frames + 2}), feature("mel_length", {1}, "int32"),
                                  feature("cache_channel", {1, 1, 2, 4}), feature("cache_time", {1, 1, 4, 2}),
                                  feature("cache_len", {1}, "int32"), feature("prompt_id", {1}, "int32")}),
                     encoderOutputs, json::array(), descriptionFile);
    }

    const json logits = feature("logits", {1, 1, 1, 9});
    // The decoder writes the token into element 0 of its output, which the joint reads back as the
    // last token. next_state fills h with the token and adds 1 to c.
    if (o.decoder) {
        writeNetwork(folder / "decoder.mlmodelc", decide + R"(
def forward(self, token, token_length, h_in, c_in):
    out = torch.zeros(1, 640, 1)
    out[0, 0, 0] = token.reshape(1).float()[0]
    h, c = self.next_state(token, h_in, c_in)
    return out, h, c
)",
                     tokenInputs, withState(feature("decoder_out", {1, 640, 1})));
    }
    // The joint decides the frame level in encoder[0,0,0] against the decoder's token. A level of
    // 0.8 rounds to 8 and takes the throwing reshape. A level of 0.3 after token 2 puts the logit
    // peak at class 3.
    if (o.joint) {
        writeNetwork(folder / "joint.mlmodelc", decide + R"(
def forward(self, encoder, decoder):
    if bool(torch.round(encoder[0, 0, 0] * 10.0) == 8.0):
        return torch.ones(2).reshape(3, 1, 1, 1)
    return self.decide(encoder[0, 0, :], decoder[0, 0, 0]).reshape(1, 1, 1, 9)
)",
                     json::array({feature("encoder", {1, 4, 1}), feature("decoder", {1, 640, 1})}), json::array({logits}));
    }
    // The input token itself serves as the last token, so this network decides exactly as decoder
    // followed by joint would.
    if (o.decoderJoint) {
        writeNetwork(folder / "decoder_joint.mlmodelc", decide + R"(
def forward(self, token, token_length, h_in, c_in, encoder):
    h, c = self.next_state(token, h_in, c_in)
    return self.decide(encoder[0, 0, :], token.reshape(1).float()[0]).reshape(1, 1, 1, 9), h, c
)",
                     with(tokenInputs, feature("encoder", {1, 4, 1})), withState(logits));
    }
    // decide scores one class 10 and the rest 0, so the returned argmax is the token decide chose,
    // sent as int32.
    if (o.decoderJointArgmax) {
        writeNetwork(folder / "decoder_joint_argmax.mlmodelc", decide + R"(
def forward(self, token, token_length, h_in, c_in, encoder):
    h, c = self.next_state(token, h_in, c_in)
    best = torch.argmax(self.decide(encoder[0, 0, :], token.reshape(1).float()[0]).reshape(9))
    return best.reshape(1).int(), h, c
)",
                     with(tokenInputs, feature("encoder", {1, 4, 1})), withState(feature("token_id", {1}, "int32")));
    }
    // Converts encoder_proj to float, so float16 and float32 projections decide alike.
    if (o.decoderJointNoEncProj) {
        writeNetwork(folder / "decoder_joint_noencproj.mlmodelc", decide + R"(
def forward(self, token, token_length, h_in, c_in, encoder_proj):
    h, c = self.next_state(token, h_in, c_in)
    return self.decide(encoder_proj[0, :, 0].float(), token.reshape(1).float()[0]).reshape(1, 1, 1, 9), h, c
)",
                     with(tokenInputs, feature("encoder_proj", {1, 1, 640})), withState(logits));
    }
    // Decides k frames against one decoder token, one row per frame. Because last is fixed for the
    // whole batch, levels 0.1 and 0.1 after token 0 both give class 1, and no repeat blank appears
    // within the batch.
    if (o.jointBatched) {
        writeNetwork(folder / "joint_noencproj_batched.mlmodelc", decide + R"(
def forward(self, encoder_proj, decoder):
    k = encoder_proj.size(1)
    return self.decide(encoder_proj[0, :, 0].float(), decoder[0, 0, 0]).reshape(1, k, 1, 9)
)",
                     json::array({feature("encoder_proj", {1, o.batchedK, 640}), feature("decoder", {1, 640, 1})}),
                     json::array({feature("logits", {1, o.batchedK, 1, 9})}));
    }
}

// Holds each level for 160 samples, so 20 levels make one 3,200-sample chunk. The preprocessor's
// sample at index i*160 then reads back level i.
std::vector<float> nemotronAudio(const std::vector<float>& frameLevels) {
    std::vector<float> samples;
    samples.reserve(frameLevels.size() * 160);
    for (const float level : frameLevels) samples.insert(samples.end(), 160, level);
    return samples;
}

}  // namespace sonavera::test
