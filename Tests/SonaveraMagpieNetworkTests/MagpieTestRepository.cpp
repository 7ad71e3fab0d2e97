/*
 * Builds a miniature Magpie repository on disk whose TorchScript networks run through the product
 * backend, and counts how often each bundle is asked to predict. writeRepository writes the
 * constants, the tokenizer files and the text encoder, decoder step, optional prefill and codec
 * bundles. Each bundle is registered under the counting or the refusing backend, and the factories
 * of both wrap the TorchScript backend in TestBackend. TestBackend raises a process-wide count,
 * keyed by bundle folder name, before every prediction; predictionCount reads it and
 * resetPredictionCounts clears it under the same mutex. LoadedModels reads such a folder back
 * without the hub, and sharedRepository writes each distinct option set once and then reuses its
 * folder.
 */
#include "MagpieTestRepository.hpp"

#include "Host/ML/MLError.hpp"
#include "Host/ML/ModelBackend.hpp"
#include "Host/ML/TorchScriptWriter.hpp"
#include "SonaveraMagpieTests/NpyFixture.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieResourceDownloader.hpp"
#include "Sonavera/TTS/Magpie/Pipeline/Synthesize/MagpieKvCache.hpp"
#include "Support/ScriptedModelBackend.hpp"

#include <mutex>

namespace magpie_test {

namespace fs = std::filesystem;
using kestovy::test::FeatureLayout;
using sonavera::MagpieKvCache;

namespace {

// Taken by every read and write of the counts table, so counting inside a prediction and reading
// from a test never overlap.
std::mutex countsMutex;
// A function-local static, so the table exists before any backend first counts into it.
std::map<std::string, int>& counts() {
    static std::map<std::string, int> table;
    return table;
}

// The product backend, counting its predictions and optionally refusing backings the
// way a backend does: by throwing before it writes anything.
class TestBackend final : public host::ml::ModelBackend {
public:
    // bundle is the bundle folder's file name and becomes the key its predictions are counted
    // under; refuse selects the refusing behaviour.
    TestBackend(std::unique_ptr<host::ml::ModelBackend> inner, std::string bundle, bool refuse)
        : inner_(std::move(inner)), bundle_(std::move(bundle)), refuse_(refuse) {}
    // The count rises before the refusal check, so a refused prediction still counts as one call.
    // A refusing backend throws predictionFailed as soon as any output carries a caller-supplied
    // backing, before the inner backend writes anything; when there are no backings it predicts
    // normally.
    void predict(host::ml::BackendPrediction& prediction) const override {
        {
            std::lock_guard lock(countsMutex);
            ++counts()[bundle_];
        }
        if (refuse_) {
            for (const auto& output : prediction.outputs) {
                if (output) {
                    throw host::ml::MLError(host::ml::MLError::Kind::predictionFailed,
                                            "this backend takes no output backings");
                }
            }
        }
        inner_->predict(prediction);
    }

private:
    std::unique_ptr<host::ml::ModelBackend> inner_;
    std::string bundle_;
    bool refuse_;
};

void registerBackends() {
    // Registers both backend names once per process. writeNetwork calls this before every bundle,
    // so any test that writes a bundle can also load it.
    static std::once_flag once;
    std::call_once(once, [] {
        for (const bool refuse : {false, true}) {
            host::ml::setInferenceThreadCount(1);
            // The factory wraps the TorchScript backend built for the request, and the bundle's
            // folder name, such as decoder_step.mlmodelc, becomes the count key.
            host::ml::registerModelBackend(refuse ? "magpie-refusing" : "magpie-counting",
                                           [refuse](const host::ml::BackendLoadRequest& request) {
                                               return std::make_unique<TestBackend>(
                                                   host::ml::makeTorchScriptBackend(request),
                                                   request.bundle.filename().string(), refuse);
                                           });
        }
    });
}

// Replaces every occurrence of key. The search resumes after the inserted value, so a value that
// itself contains key is not scanned again. For example, replacing "N," with "0," in "cache_kN,
// cache_vN, positionN" gives "cache_k0, cache_v0, positionN" and leaves the last name for its own
// call.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}

// Writes the bundle description, naming model.pt as its network file, and then writes the
// TorchScript source into it. Registering first makes the named backend known before the bundle
// can be loaded.
void writeNetwork(const fs::path& bundle, const std::string& backend, const std::vector<FeatureLayout>& inputs,
                  const std::vector<FeatureLayout>& outputs, const std::string& source) {
    registerBackends();
    kestovy::test::writeModelBundle(bundle, backend, inputs, outputs, {}, "model.pt");
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
}

// Per-layer key or value cache, which is [1, 8, 2, 4] with the test constants.
const std::vector<std::int64_t> cacheShape{1, testCacheLength, testHeads, testHeadDim};
// Text encoder output: 256 token positions of width 4.
const std::vector<std::int64_t> encoderShape{1, 256, testEncoderWidth};

// Builds the decoder step network. Per layer it takes cache_kN, cache_vN and positionN and returns
// each plus 1, under the output keys MagpieKvCache expects, after the hidden state "input".
void writeDecoderStep(const fs::path& bundle, const RepositoryOptions& options) {
    std::vector<FeatureLayout> inputs{{"audio_embed", {1, 1, testDModel}, "float32"},
                                      {"encoder_output", encoderShape, "float32"},
                                      {"encoder_mask", {1, 256}, "float32"}};
    std::vector<FeatureLayout> outputs{{"input", {1, 1, testDModel}, "float16"}};
    std::string arguments = "audio_embed, encoder_output, encoder_mask";
    std::string checks;
    std::string results = "hidden";
    // Each pass appends one layer's placeholders and substitutes its number at once, so later
    // passes find only the new placeholders. For layer 3 the added check line compares cache_k3,
    // cache_v3 and position3 with pos.
    for (int i = 0; i < testLayers; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const std::string n = std::to_string(i);
        inputs.push_back({"cache_k" + n, cacheShape, "float16"});
        inputs.push_back({"cache_v" + n, cacheShape, "float16"});
        inputs.push_back({"position" + n, {1}, "float16"});
        outputs.push_back({std::string(MagpieKvCache::cacheKOutputKeys[at]), cacheShape, "float16"});
        outputs.push_back({std::string(MagpieKvCache::cacheVOutputKeys[at]), cacheShape, "float16"});
        outputs.push_back({std::string(MagpieKvCache::positionOutputKeys[at]), {1}, "float16"});
        arguments += ", cache_kN, cache_vN, positionN";
        arguments = replaced(arguments, "N,", n + ",");
        arguments = replaced(arguments, "positionN", "position" + n);
        checks += "    bad = bad + (cache_kN.float() - pos).abs().sum() + (cache_vN.float() - pos).abs().sum()"
                  " + (positionN.float() - pos).abs().sum()\n";
        checks = replaced(checks, "N.", n + ".");
        results += ", cache_kN + 1.0, cache_vN + 1.0, positionN + 1.0";
        results = replaced(results, "N +", n + " +");
    }
    // pos is layer 0's position, and every cache and position must equal it or bad grows. With a
    // mask sum of 5: at position 3 (the context length) step is 0 and code is 0 + 1 + 50 = 51, and
    // the first element of audio_embed must be 2016; at position 4 step is 1, code is 52 and that
    // element must be 51. From step eosAt on the code is 2017, and any failed check turns it into
    // 1500.
    std::string source = R"(
def forward(self, ARGUMENTS):
    pos = position0.float()
    bad = torch.zeros(1)
CHECKS
    step = pos - PREFILL
    code = step + 1.0 + 10.0 * encoder_mask.sum()
    prev = torch.where(step == 0.0, torch.full_like(code, 2016.0), code - 1.0)
    bad = bad + torch.where(step < EOSAT, (audio_embed[0, 0, 0:1] - prev).abs(), torch.zeros_like(code))
    code = torch.where(step >= EOSAT, torch.full_like(code, 2017.0), code)
    code = torch.where(bad > 0.0, torch.full_like(code, 1500.0), code)
    hidden = torch.cat([code, torch.zeros(DMODEL - 1)]).reshape(1, 1, DMODEL).half()
    return (RESULTS)
)";
    source = replaced(source, "ARGUMENTS", arguments);
    // CHECKS is replaced together with its newline, so the check lines keep their own four-space
    // indentation.
    source = replaced(source, "CHECKS\n", checks);
    source = replaced(source, "RESULTS", results);
    // Constants become float literals such as "3.0", to match the float tensors they are compared
    // with.
    source = replaced(source, "PREFILL", std::to_string(testContext) + ".0");
    source = replaced(source, "EOSAT", std::to_string(options.eosAt) + ".0");
    source = replaced(source, "DMODEL", std::to_string(testDModel));
    // Only the decoder step can use the refusing backend; every other bundle just counts.
    writeNetwork(bundle, options.refuseBackings ? "magpie-refusing" : "magpie-counting", inputs, outputs, source);
}

// The prefill network ignores its input values. Every layer's output, stacked keys and values of
// shape [2, 1, 8, 2, 4], is filled with audio_embed's second dimension, the context length 3. That
// is also the position the first decoder step checks every cache against.
void writeDecoderPrefill(const fs::path& bundle) {
    std::vector<FeatureLayout> outputs;
    std::string results;
    for (int i = 0; i < testLayers; ++i) {
        outputs.push_back({std::string(MagpieKvCache::prefillCacheOutputKeys[static_cast<std::size_t>(i)]),
                           {2, 1, testCacheLength, testHeads, testHeadDim},
                           "float16"});
        // Each layer returns its own clone, so the outputs are separate tensors.
        results += std::string(i ? ", " : "") + "full.clone()";
    }
    std::string source = R"(
def forward(self, audio_embed, encoder_output, encoder_mask):
    full = torch.full([2, 1, LENGTH, HEADS, DIM], float(audio_embed.size(1))).half()
    return (RESULTS)
)";
    source = replaced(source, "LENGTH", std::to_string(testCacheLength));
    source = replaced(source, "HEADS", std::to_string(testHeads));
    source = replaced(source, "DIM", std::to_string(testHeadDim));
    source = replaced(source, "RESULTS", results);
    writeNetwork(bundle, "magpie-counting",
                 {{"audio_embed", {1, testContext, testDModel}, "float32"},
                  {"encoder_output", encoderShape, "float32"},
                  {"encoder_mask", {1, 256}, "float32"}},
                 outputs, source);
}

// At each of the 256 positions the encoder output is the token id times its mask value, repeated
// across the 4 channels.
void writeTextEncoder(const fs::path& bundle) {
    const std::string source = R"(
def forward(self, text_tokens, text_mask):
    return (text_tokens.float() * text_mask).unsqueeze(2).repeat(1, 1, WIDTH)
)";
    writeNetwork(bundle, "magpie-counting", {{"text_tokens", {1, 256}, "int32"}, {"text_mask", {1, 256}, "float32"}},
                 {{"encoder_output", encoderShape, "float32"}},
                 replaced(source, "WIDTH", std::to_string(testEncoderWidth)));
}

std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0F); }

void writeNpy(const fs::path& file, const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    writeFile(file, float32Npy(shape, values));
}

// Writes a constants.json that matches the test constants, an end-of-sequence id, five speaker
// contexts and the embedding and local transformer tables. Element i of speaker s's context is s x
// 100 + i, so no two speakers share rows.
void writeConstants(const fs::path& constants) {
    writeText(constants / "constants.json",
              R"({"d_model": 8, "num_decoder_layers": 12, "num_heads": 2, "head_dim": 4, "num_codebooks": 2,
                  "max_cache_length": 8, "speaker_context_length": 3})");
    writeText(constants / "tokenizer_metadata.json", R"({"eos_token_id": 99})");
    const std::size_t codes = 2024;
    for (int s = 0; s < 5; ++s) {
        std::vector<float> context(testContext * testDModel);
        for (std::size_t i = 0; i < context.size(); ++i) context[i] = static_cast<float>(s * 100 + static_cast<int>(i));
        writeNpy(constants / ("speaker_" + std::to_string(s) + ".npy"), {testContext, testDModel}, context);
    }
    // Row k carries k in its first element: the mean embedding of a frame is its code.
    std::vector<float> table = zeros(codes * testDModel);
    for (std::size_t k = 0; k < codes; ++k) table[k * testDModel] = static_cast<float>(k);
    for (int c = 0; c < testCodebooks; ++c) {
        writeNpy(constants / ("audio_embedding_" + std::to_string(c) + ".npy"),
                 {static_cast<std::int64_t>(codes), testDModel}, table);
    }
    // With in_proj the identity on the first 8 of 256 features, zero biases, positions, attention
    // and feed-forward weights, and unit norm weights, a row leaves the local transformer as it
    // entered. The output heads therefore see the input's first element.
    const fs::path lt = constants / "local_transformer";
    std::vector<float> inProj = zeros(256 * testDModel);
    // inProj[j x 8 + j] is row j, column j of the [256, 8] matrix.
    for (std::size_t j = 0; j < testDModel; ++j) inProj[j * testDModel + j] = 1.0F;
    writeNpy(lt / "in_proj_weight.npy", {256, testDModel}, inProj);
    writeNpy(lt / "in_proj_bias.npy", {256}, zeros(256));
    writeNpy(lt / "pos_emb.npy", {10, 256}, zeros(2560));
    writeNpy(lt / "norm1_weight.npy", {256}, std::vector<float>(256, 1.0F));
    writeNpy(lt / "norm2_weight.npy", {256}, std::vector<float>(256, 1.0F));
    writeNpy(lt / "sa_qkv_weight.npy", {768, 256}, zeros(768 * 256));
    writeNpy(lt / "sa_o_weight.npy", {256, 256}, zeros(256 * 256));
    writeNpy(lt / "ffn_conv1_weight.npy", {1024, 256}, zeros(1024 * 256));
    writeNpy(lt / "ffn_conv2_weight.npy", {256, 1024}, zeros(256 * 1024));
    // logit k = k x value - k^2 / 2: largest at k = value.
    std::vector<float> outWeight = zeros(codes * 256);
    std::vector<float> outBias(codes);
    // Example with a first element of 51: logit 51 is 51 x 51 - 1300.5 = 1300.5, while codes 50
    // and 52 both give 1300, so the peak sits exactly on the carried value.
    for (std::size_t k = 0; k < codes; ++k) {
        outWeight[k * 256] = static_cast<float>(k);
        outBias[k] = -static_cast<float>(k * k) / 2.0F;
    }
    for (int c = 0; c < testCodebooks; ++c) {
        writeNpy(lt / ("out_proj_" + std::to_string(c) + "_weight.npy"), {static_cast<std::int64_t>(codes), 256},
                 outWeight);
        writeNpy(lt / ("out_proj_" + std::to_string(c) + "_bias.npy"), {static_cast<std::int64_t>(codes)}, outBias);
    }
}

// The phoneme map holds space, full stop and comma at 1 to 3 and each capital letter from 10 on (A
// is 10, Z is 35); the pronunciation dictionary is empty.
void writeTokenizer(const fs::path& tokenizer) {
    std::string map = R"({" ": 1, ".": 2, ",": 3)";
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        map += ", \"" + std::string(1, letter) + "\": " + std::to_string(10 + (letter - 'A'));
    }
    writeText(tokenizer / "english_phoneme_token2id.json", map + "}");
    writeText(tokenizer / "english_phoneme_phoneme_dict.json", "{}");
}

}  // namespace

// A bundle never predicted through a test backend counts 0.
int predictionCount(const std::string& bundleName) {
    std::lock_guard lock(countsMutex);
    const auto found = counts().find(bundleName);
    return found == counts().end() ? 0 : found->second;
}

void resetPredictionCounts() {
    std::lock_guard lock(countsMutex);
    counts().clear();
}

// The codec reads only codebook 0: window column j becomes token x 1000 + j, repeated
// samplesPerFrame times, for the first produced columns. With frames 4, samplesPerFrame 2 and
// codebook 0 tokens [5, 6, 7, 8], the audio is 5000, 5000, 6001, 6001, 7002, 7002, 8003, 8003.
// When failAbove is above 0, any token above it yields a [1, 1] tensor instead of the declared
// shape.
void writeCodecBundle(const fs::path& bundle, int numCodebooks, int frames, int samplesPerFrame, int audioFrames,
                      int failAbove) {
    // A negative audioFrames means the audio covers the whole window.
    const int produced = audioFrames >= 0 ? audioFrames : frames;
    std::string source = R"(
def forward(self, tokens):
    if FAILING and bool(tokens.max() > LIMIT):
        return torch.zeros(1, 1)
    value = tokens[0, 0, :].float() * 1000.0 + torch.arange(WINDOW).float()
    return value[0:PRODUCED].unsqueeze(1).repeat(1, SPF).reshape(1, PRODUCED * SPF)
)";
    source = replaced(source, "WINDOW", std::to_string(frames));
    source = replaced(source, "PRODUCED", std::to_string(produced));
    source = replaced(source, "SPF", std::to_string(samplesPerFrame));
    // LIMIT is substituted even when FAILING is False, but the "and" then short-circuits, so the
    // comparison is never evaluated.
    source = replaced(source, "FAILING", failAbove > 0 ? "True" : "False");
    source = replaced(source, "LIMIT", std::to_string(failAbove));
    writeNetwork(bundle, "magpie-counting", {{"tokens", {1, numCodebooks, frames}, "int32"}},
                 {{"audio", {1, static_cast<std::int64_t>(produced) * samplesPerFrame}, "float32"}}, source);
}

void writeRepository(const fs::path& repo, const RepositoryOptions& options) {
    writeConstants(repo / "constants");
    writeTokenizer(repo / "tokenizer");
    writeTextEncoder(repo / "text_encoder.mlmodelc");
    writeDecoderStep(repo / "decoder_step.mlmodelc", options);
    if (options.prefillModel) writeDecoderPrefill(repo / "decoder_prefill.mlmodelc");
    // The codec is written with full-window audio (-1) under options.codecFile, so tests can pick
    // any of the names LoadedModels searches for.
    writeCodecBundle(repo / options.codecFile, testCodebooks, options.codecFrames, options.samplesPerFrame, -1,
                     options.codecFailAbove);
}

// Loads the same files the store would, directly from the folder; the local transformer weights
// are read with the config just loaded from the constants. The prefill model is optional. Among
// the codec names, the first that exists wins, in the order v3, v2, v4, then the plain name.
LoadedModels::LoadedModels(const fs::path& repo) {
    const auto constantsDir = sonavera::MagpieResourceDownloader::constantsDirectory(repo);
    auto loaded = std::make_shared<const sonavera::MagpieConstantsBundle>(sonavera::MagpieConstantsLoader::load(constantsDir));
    weights = std::make_shared<const sonavera::MagpieLocalTransformerWeights>(
        sonavera::MagpieLocalTransformerLoader::load(constantsDir, loaded->config));
    bundle = loaded;
    encoder = host::ml::Model::load(repo / "text_encoder.mlmodelc");
    step = host::ml::Model::load(repo / "decoder_step.mlmodelc");
    if (fs::exists(repo / "decoder_prefill.mlmodelc")) prefill = host::ml::Model::load(repo / "decoder_prefill.mlmodelc");
    for (const char* name : {"nanocodec_decoder_v3.mlmodelc", "nanocodec_decoder_v2.mlmodelc",
                             "nanocodec_decoder_v4.mlmodelc", "nanocodec_decoder.mlmodelc"}) {
        if (!codec && fs::exists(repo / name)) codec = host::ml::Model::load(repo / name);
    }
}

}  // namespace magpie_test

#include "Support/TempDirectory.hpp"

namespace magpie_test {

const fs::path& sharedRepository(const RepositoryOptions& options) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<kestovy::test::TempDirectory>> written;
    // The key joins every option, with bools as 0 or 1, so different options never share a folder.
    const std::string key = std::to_string(options.eosAt) + "/" + std::to_string(options.prefillModel) + "/" +
                            std::to_string(options.refuseBackings) + "/" + std::to_string(options.codecFrames) + "/" +
                            std::to_string(options.samplesPerFrame) + "/" + options.codecFile + "/" +
                            std::to_string(options.codecFailAbove);
    // The lock covers both the writing and the path lookup. Each TempDirectory lives for the rest
    // of the process, and the path is kept in a static map because a reference is returned;
    // std::map entries keep their address when others are added.
    std::lock_guard lock(mutex);
    auto& slot = written[key];
    if (!slot) {
        slot = std::make_unique<kestovy::test::TempDirectory>();
        writeRepository(slot->path() / "magpie-tts", options);
    }
    static std::map<std::string, fs::path> paths;
    return paths[key] = slot->path() / "magpie-tts";
}

}  // namespace magpie_test
