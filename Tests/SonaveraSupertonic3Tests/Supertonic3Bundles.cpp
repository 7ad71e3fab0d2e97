/*
 * Builds a template Supertonic-3 repository of tiny TorchScript networks once per process, then
 * copies it into each folder a test asks for. Every bundle is a model.pt plus a coremldata.bin
 * JSON that names the backend and network and describes the input and output features.
 * writeTemplate calls writeBundle and writeEstimator, which in turn call feature for each tensor
 * description. The remaining helpers give tests voice styles, seeded uniform sources, the
 * estimator's arithmetic computed outside the network, and the code or message of whatever an
 * action throws.
 */
#include "Supertonic3Bundles.hpp"

#include "Host/ML/TorchScriptWriter.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <mutex>
#include <random>

namespace sonavera::test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// When `flexible` is set, each dimension of size 1 stays fixed as [1, 1] and every other dimension
// gets [1, -1]. For example, {1, 144, 15} becomes [[1,1],[1,-1],[1,-1]].
json feature(const std::string& name, std::vector<std::int64_t> shape, const std::string& type = "float32",
             bool flexible = false) {
    json f{{"name", name}, {"shape", shape}, {"dataType", type}};
    if (flexible) {
        json ranges = json::array();
        for (const std::int64_t d : shape) ranges.push_back(d == 1 ? json::array({1, 1}) : json::array({1, -1}));
        f["shapeRange"] = ranges;
    }
    return f;
}

void writeBundle(const fs::path& bundle, const std::string& source, const json& inputs, const json& outputs) {
    fs::create_directories(bundle);
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
    const json description{{"backend", "torchscript"}, {"network", "model.pt"}, {"inputs", inputs}, {"outputs", outputs}};
    std::ofstream(bundle / "coremldata.bin") << description.dump(2);
}

// With testStyle's [1, 8, 16] layout, style_dp[:, 0, 0] and [:, 0, 1] are dp0 and dp1. For
// example, testStyle(0.5, 0.01) with 4 masked positions gives 0.5 + 0.01 × 4 = 0.54.
const char* durationSource = R"(
def forward(self, text_ids, text_mask, style_dp):
    return style_dp[:, 0, 0] + style_dp[:, 0, 1] * text_mask.sum()
)";

const char* encoderSource = R"(
def forward(self, text_ids, text_mask, style_ttl):
    return (text_ids.float() * text_mask[0]).unsqueeze(1)
)";

const char* estimatorSource = R"(
def forward(self, noisy_latent, text_emb, style_ttl, latent_mask, text_mask, current_step, total_step):
    out = (noisy_latent * 2.0 + current_step + total_step * 100.0) * latent_mask
    return out.reshape(1, -1)
)";

// 3072 is base_chunk_size 512 × chunk_compress_factor 6 from tts.json. For T = 15, the 144 × 15 =
// 2160 latent values are followed by 43920 samples of 15.0, filling the 46080-sample wav feature.
const char* vocoderSource = R"(
def forward(self, latent):
    t = latent.shape[2]
    flat = latent.reshape(1, -1)
    pad = torch.full([1, t * 3072 - flat.shape[1]], float(t))
    return torch.cat([flat, pad], 1)
)";

json textInputs(const char* style, std::vector<std::int64_t> styleShape) {
    return json::array({feature("text_ids", {1, 128}, "int32"), feature("text_mask", {1, 1, 128}),
                        feature(style, std::move(styleShape))});
}

// Only the flexible estimator has open frame ranges. Bucket estimators are fixed at exactly
// `frames` columns, and every estimator's output is flattened to 144 × frames.
void writeEstimator(const fs::path& bundle, std::int64_t frames, bool flexible) {
    writeBundle(bundle, estimatorSource,
                json::array({feature("noisy_latent", {1, 144, frames}, "float32", flexible),
                             feature("text_emb", {1, 1, 128}), feature("style_ttl", {1, 50, 256}),
                             feature("latent_mask", {1, 1, frames}, "float32", flexible),
                             feature("text_mask", {1, 1, 128}), feature("current_step", {1}),
                             feature("total_step", {1})}),
                json::array({feature("denoised_latent", {1, 144 * frames}, "float32", flexible)}));
}

void writeTemplate(const fs::path& repo) {
    writeBundle(repo / "DurationPredictor.mlmodelc", durationSource, textInputs("style_dp", {1, 8, 16}),
                json::array({feature("duration", {1})}));
    writeBundle(repo / "TextEncoder.mlmodelc", encoderSource, textInputs("style_ttl", {1, 50, 256}),
                json::array({feature("text_emb", {1, 1, 128})}));
    writeBundle(repo / "Vocoder.mlmodelc", vocoderSource, json::array({feature("latent", {1, 144, 15}, "float32", true)}),
                json::array({feature("wav", {1, 46080}, "float32", true)}));
    writeEstimator(repo / "VectorEstimator.mlmodelc", 15, true);
    // Each quantization gets one flexible estimator, named for no bucket, plus one fixed-shape
    // estimator for every entry in aneBuckets.
    for (const std::string q : {"int8", "int6", "int4"}) {
        writeEstimator(repo / ModelNames::Supertonic3::vectorEstimatorFileFor(q, std::nullopt), 15, true);
        for (const int bucket : ModelNames::Supertonic3::aneBuckets) {
            writeEstimator(repo / ModelNames::Supertonic3::vectorEstimatorFileFor(q, bucket), bucket, false);
        }
    }
    std::ofstream(repo / "tts.json") << R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512},
                                            "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})";
    json indexer = json::array();
    // An identity table: entry v holds v, so any character below 0x3000 maps to its own code
    // point.
    for (int v = 0; v < 0x3000; ++v) indexer.push_back(v);
    std::ofstream(repo / "unicode_indexer.json") << indexer.dump();
}

}  // namespace

// The static folder and once_flag make the template be written a single time per process, even
// when tests run on several threads. The copy uses overwrite_existing, so copying into a folder
// that already exists replaces edited files with the template's versions.
void writeSupertonic3Repository(const fs::path& repo) {
    static kestovy::test::TempDirectory folder;
    static std::once_flag once;
    std::call_once(once, [] { writeTemplate(folder.path() / "supertonic-3"); });
    fs::create_directories(repo);
    fs::copy(folder.path() / "supertonic-3", repo, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// If no output has the name `from`, the description is rewritten with its content unchanged.
void renameOutput(const fs::path& bundle, const std::string& from, const std::string& to) {
    json description = json::parse(std::ifstream(bundle / "coremldata.bin"));
    for (auto& output : description["outputs"]) {
        if (output["name"] == from) output["name"] = to;
    }
    std::ofstream(bundle / "coremldata.bin") << description.dump(2);
}

// 12800 = 50 × 256 text-to-latent values of 0.25. The 128 = 8 × 16 duration values are zero except
// the first two.
Supertonic3VoiceStyle testStyle(float dp0, float dp1) {
    std::vector<float> dp(128, 0.0f);
    dp[0] = dp0;
    dp[1] = dp1;
    return {"test", std::vector<float>(12800, 0.25f), {1, 50, 256}, std::move(dp), {1, 8, 16}};
}

// The generator sits behind a shared_ptr, so copies of the returned function advance one shared
// sequence instead of each restarting from the seed.
Supertonic3LatentSampler::UniformSource seededSource(unsigned seed) {
    auto generator = std::make_shared<std::mt19937>(seed);
    return [generator] { return std::uniform_real_distribution<float>(0.0f, 1.0f)(*generator); };
}

// Applies the estimator's rule with current_step k and total_step `steps`. For example, start 0
// with 1 step gives 0 × 2 + 0 + 100 = 100.
float denoised(float start, int steps) {
    float x = start;
    for (int k = 0; k < steps; ++k) x = x * 2.0f + static_cast<float>(k) + 100.0f * static_cast<float>(steps);
    return x;
}

// Only Supertonic3Error is caught, and any other exception propagates. When nothing is thrown, a
// failure is recorded and configLoadFailed is returned so that the caller still receives a code.
Supertonic3Error::Code codeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Supertonic3Error& e) {
        return e.code();
    }
    ADD_FAILURE() << "no Supertonic3Error";
    return Supertonic3Error::Code::configLoadFailed;
}

std::string textOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace sonavera::test
