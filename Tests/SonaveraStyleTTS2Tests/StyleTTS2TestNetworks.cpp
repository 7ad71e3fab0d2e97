/*
 * Writes the small TorchScript model bundles that the StyleTTS2 tests load. Each bundle is a
 * directory holding a JSON description of inputs and outputs in coremldata.bin and a network
 * script in model.pt. writeBundle does the writing, and the other functions supply each stage's
 * feature list and script. writeStyleTTS2Repository lays out a complete repository plus the
 * per-bucket bert and sampler bundles. Every script is plain arithmetic on its inputs, so tests
 * can predict frame counts and sample values.
 */
#include "StyleTTS2TestNetworks.hpp"

#include "Host/ML/TorchScriptWriter.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <vector>

namespace sonavera::test {

namespace fs = std::filesystem;

namespace {

// A negative dimension marks a flexible axis: it is written as 1 in shape and as [1, -1] in
// shapeRange. Fixed axes get [d, d], and shapeRange appears only when some axis is flexible. For
// example, {1, -1} gives shape [1, 1] and shapeRange [[1, 1], [1, -1]].
nlohmann::json describe(const std::vector<Feature>& features) {
    nlohmann::json list = nlohmann::json::array();
    for (const Feature& feature : features) {
        nlohmann::json shape = nlohmann::json::array();
        nlohmann::json ranges = nlohmann::json::array();
        bool flexible = false;
        for (const std::int64_t dimension : feature.shape) {
            flexible |= dimension < 0;
            shape.push_back(dimension < 0 ? 1 : dimension);
            ranges.push_back(dimension < 0 ? nlohmann::json{1, -1} : nlohmann::json{dimension, dimension});
        }
        nlohmann::json entry{{"name", feature.name}, {"dataType", feature.dataType}, {"shape", shape}};
        if (flexible) entry["shapeRange"] = ranges;
        list.push_back(entry);
    }
    return list;
}

// Every shape is fixed, and embedding is sized by paddedT, so each sampler bundle accepts only its
// own bucket's padded length.
void writeSampler(const fs::path& bundle, int paddedT) {
    writeBundle(bundle,
                {{"noise_init", {1, 1, 256}},
                 {"noise_steps", {4, 1, 1, 256}},
                 {"embedding", {1, paddedT, 2}},
                 {"features", {1, 256}}},
                {{"s_pred", {1, 256}}}, R"(
def forward(self, noise_init, noise_steps, embedding, features):
    return features + noise_init.reshape(1, 256) + noise_steps.sum(dim=0).reshape(1, 256) * 0.5 + embedding.mean()
)");
}

}  // namespace

// Creates the bundle directory, writes the description with two-space indentation, and then writes
// the network from source.
void writeBundle(const fs::path& bundle, const std::vector<Feature>& inputs, const std::vector<Feature>& outputs,
                 const std::string& source) {
    fs::create_directories(bundle);
    const nlohmann::json description{{"backend", "torchscript"},
                                     {"network", "model.pt"},
                                     {"inputs", describe(inputs)},
                                     {"outputs", describe(outputs)}};
    std::ofstream(bundle / "coremldata.bin") << description.dump(2);
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
}

// For each token, logit c is +10 when c < id mod 3 + 1 and -10 otherwise, where the id is read
// from d_en channel 0. Id 5 gives {10, 10, 10, -10}, which sums to about 3 frames after the
// sigmoid.
const std::string durationByTokenId =
    "(torch.arange(4).float().reshape(1, 1, 4) < (torch.remainder(d_en[:, 0, :], 3.0) + 1.0).unsqueeze(2))"
    ".float() * 20.0 - 10.0";

// d_en's channels are the masked id, the masked id + 100, and the mask. dEnPositions cuts d_en to
// that many positions while the inputs stay at paddedT.
void writeBert(const fs::path& bundle, int paddedT, std::optional<int> dEnPositions) {
    const int kept = dEnPositions.value_or(paddedT);
    writeBundle(bundle, {{"tokens", {1, paddedT}, "int32"}, {"attention_mask", {1, paddedT}, "int32"}},
                {{"d_en", {1, 3, kept}}, {"bert_dur", {1, paddedT, 2}}}, R"(
def forward(self, tokens, attention_mask):
    mask = attention_mask.float()
    masked = tokens.float() * mask
    d_en = torch.stack([masked, masked + 100.0, mask], dim=1)
    bert_dur = torch.stack([masked, mask], dim=2)
    return d_en[:, :, :)" + std::to_string(kept) + R"(], bert_dur
)");
}

// text_mask and s enter the logits multiplied by zero, so they are used without changing any
// value. extraOutput appends a third output that repeats d.
void writeDurationPredictor(const fs::path& bundle, const std::string& logits, bool extraOutput) {
    std::vector<Feature> outputs{{"a_logits", {1, -1, 4}}, {"Z_d", {1, -1, 2}}};
    std::string result = "logits, d";
    if (extraOutput) {
        outputs.push_back({"extra", {1, -1, 2}});
        result += ", d";
    }
    writeBundle(bundle, {{"d_en", {1, -1, -1}}, {"s", {1, 128}}, {"text_mask", {1, -1}}}, outputs, R"(
def forward(self, d_en, s, text_mask):
    logits = )" + logits + R"( + text_mask.unsqueeze(2) * 0.0 + s.mean() * 0.0
    d = torch.stack([d_en[:, 0, :], d_en[:, 1, :]], dim=2)
    return )" + result + "\n");
}

// The output length is samples whatever the frame count: x_pre's first value plus both means,
// repeated.
void writeFixedLengthUpsampler(const fs::path& bundle, int samples) {
    writeBundle(bundle, {{"x_pre", {1, 512, -1}}, {"ref", {1, 128}}, {"har_source", {1, 1, -1}}},
                {{"waveform", {1, -1}}}, R"(
def forward(self, x_pre, ref, har_source):
    return (x_pre[:, 0, 0:1] + ref.mean() + har_source.mean()).repeat(1, )" + std::to_string(samples) + ")\n");
}

void writeStyleTTS2Repository(const fs::path& repo) {
    // asr_features has four channels: id, 2 id, 3 id + mask, and input_lengths repeated along the
    // tokens.
    writeBundle(repo / "text_encoder_fp16.mlmodelc",
                {{"tokens", {1, -1}, "int32"}, {"input_lengths", {1}, "int32"}, {"text_mask", {1, -1}}},
                {{"asr_features", {1, 4, -1}}}, R"(
def forward(self, tokens, input_lengths, text_mask):
    t = tokens.float().unsqueeze(1)
    lengths = t * 0.0 + input_lengths.float()
    return torch.cat([t, t * 2.0, t * 3.0 + text_mask.unsqueeze(1), lengths], dim=1)
)");
    writeBert(repo / "bert_fp16.mlmodelc", 57);
    // The mean over frames gives one value per band, and 80 * 3 + 16 = 256 values.
    writeBundle(repo / "ref_encoder_fp16.mlmodelc", {{"mel", {1, 1, 80, -1}}}, {{"ref_s", {1, 256}}}, R"(
def forward(self, mel):
    m = mel.mean(dim=3).reshape(1, 80)
    return torch.cat([m, m, m, m[:, :16]], dim=1)
)");
    writeSampler(repo / "fused_diffusion_sampler_fp16.mlmodelc", 57);
    writeDurationPredictor(repo / "duration_predictor_fp16.mlmodelc", durationByTokenId);
    // f0 lays en channel 0 out twice along time, doubling the frame axis. har repeats it three
    // times plus s.mean(), and N_out is half of f0.
    writeBundle(repo / "fused_f0n_har_source.mlmodelc", {{"en", {1, 2, -1}}, {"s", {1, 128}}},
                {{"har", {1, 1, -1}}, {"N_out", {1, -1}}, {"F0_out", {1, -1}}}, R"(
def forward(self, en, s):
    e = en[:, 0, :]
    f0 = torch.cat([e, e], dim=1)
    har = e.unsqueeze(1).repeat(1, 1, 3) + s.mean()
    return har, f0 * 0.5, f0
)");
    // asr repeated 128 times over channels and twice over time fills 512 channels across the
    // doubled frames. Every channel also gets f0 + n + ref.mean().
    writeBundle(repo / "decoder_pre_fp16.mlmodelc",
                {{"asr", {1, 4, -1}}, {"f0_pred", {1, -1}}, {"n_pred", {1, -1}}, {"ref", {1, 128}}},
                {{"x_pre", {1, 512, -1}}}, R"(
def forward(self, asr, f0_pred, n_pred, ref):
    row = f0_pred + n_pred + ref.mean()
    return row.unsqueeze(1).repeat(1, 512, 1) + asr.repeat(1, 128, 2)
)");
    // Channel 0 of x_pre, plus the two means, is tiled 50 times.
    writeBundle(repo / "decoder_upsample_fp16.mlmodelc",
                {{"x_pre", {1, 512, -1}}, {"ref", {1, 128}}, {"har_source", {1, 1, -1}}}, {{"waveform", {1, -1}}}, R"(
def forward(self, x_pre, ref, har_source):
    return (x_pre[:, 0, :] + har_source.mean() + ref.mean()).repeat(1, 50)
)");
    // Only bert and the sampler come in buckets 64, 128 and 256. The unsuffixed bundles serve the
    // 57 bucket.
    for (const int bucket : {64, 128, 256}) {
        writeBert(repo / ("bert_fp16_t" + std::to_string(bucket) + ".mlmodelc"), bucket);
        writeSampler(repo / ("fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc"), bucket);
    }
}

}  // namespace sonavera::test
