#include "SortformerTestModels.hpp"

#include "Host/ML/TorchScriptWriter.hpp"

#include <algorithm>
#include <cmath>

namespace sonavera::test {

namespace {

using kestovy::test::FeatureLayout;

constexpr int lowEnd = 64, middleEnd = 104;
constexpr float speechLevel = -9.0f, lowLevel = -9.0f;

int maxChunkFrames(const SortformerConfig& config) { return config.chunkMelFrames() / config.subsamplingFactor; }
int predictionRows(const SortformerConfig& config) {
    return config.spkcacheLen + config.fifoLen + maxChunkFrames(config);
}

std::string replaced(std::string text, const std::string& key, int value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), std::to_string(value));
    return text;
}

const char* networkSource = R"(
def rule(self, emb):
    mel = emb[:, 0:128]
    low = mel[:, 0:LOW].mean(dim=1)
    middle = mel[:, LOW:MIDDLE].mean(dim=1)
    top = mel[:, MIDDLE:128].mean(dim=1)
    loudest = torch.max(torch.max(low, middle), top)
    speech = loudest > SPEECH
    slot0 = speech & (low > LOWLEVEL)
    slot1 = speech & (~slot0) & (middle >= top)
    slot2 = speech & (~slot0) & (middle < top)
    zero = torch.zeros_like(low)
    onehot = torch.stack([slot0.float(), slot1.float(), slot2.float(), zero], dim=1)
    return onehot * 0.9 + 0.02

def forward(self, chunk, chunk_lengths, spkcache, spkcache_lengths, fifo, fifo_lengths):
    # Fixed shapes throughout; the variable lengths only pick rows.
    n = chunk_lengths[0].long()
    counts = torch.clamp(n - torch.arange(CHUNK) * 8, 0, 8)
    emb128 = chunk[0].reshape(CHUNK, 8, 128).sum(dim=1) / torch.clamp(counts, min=1).float().unsqueeze(1)
    valid = (counts > 0).float().unsqueeze(1)
    emb = torch.cat([emb128 * valid, torch.zeros(CHUNK, 384)], dim=1)
    frames = (n + 7) // 8
    c = spkcache_lengths[0].long()
    q = fifo_lengths[0].long()
    every = self.rule(torch.cat([spkcache[0], fifo[0], emb], dim=0))
    r = torch.arange(ROWS)
    source = torch.where(r < c, r, torch.where(r < c + q, r - c + CACHE, r - c - q + CACHE + FIFO))
    source = torch.clamp(source, 0, ROWS - 1)
    preds = every.index_select(0, source) * (r < c + q + frames).float().unsqueeze(1)
    return preds.unsqueeze(0), frames.reshape(1).int(), emb.unsqueeze(0)
)";

}  // namespace

void signalProbabilities(const float* embedding, float* probabilities) {
    const auto mean = [embedding](int from, int to) {
        float sum = 0;
        for (int i = from; i < to; ++i) sum += embedding[i];
        return sum / static_cast<float>(to - from);
    };
    const float low = mean(0, lowEnd), middle = mean(lowEnd, middleEnd), top = mean(middleEnd, 128);
    const bool speech = std::max({low, middle, top}) > speechLevel;
    int slot = -1;
    if (speech) slot = low > lowLevel ? 0 : (middle >= top ? 1 : 2);
    for (int s = 0; s < 4; ++s) probabilities[s] = s == slot ? 0.92f : 0.02f;
}

void writeSortformerBundle(const std::filesystem::path& bundle, const SortformerConfig& config,
                           const SortformerBundleOptions& options) {
    // The test networks' tensors are tiny: more inference threads only add hand-offs,
    // which cost tens of milliseconds per run on a busy machine.
    host::ml::setInferenceThreadCount(1);
    const std::string suffix = options.shortOutputNames ? "" : "_out";
    const std::string lengthType = options.int64Lengths ? "int64" : "int32";
    std::vector<FeatureLayout> outputs;
    if (!options.withoutPredictions) outputs.push_back({"speaker_preds" + suffix, {1, predictionRows(config), 4}});
    outputs.push_back({"chunk_pre_encoder_lengths" + suffix, {1}, "int32"});
    outputs.push_back({"chunk_pre_encoder_embs" + suffix, {1, maxChunkFrames(config), config.preEncoderDims},
                       options.float16Embeddings ? "float16" : "float32"});
    const bool torch = options.backend == "torchscript";
    kestovy::test::writeModelBundle(
        bundle, options.backend,
        {{"chunk", {1, config.chunkMelFrames(), config.melFeatures}},
         {"chunk_lengths", {1}, lengthType},
         {"spkcache", {1, config.spkcacheLen, config.preEncoderDims}},
         {"spkcache_lengths", {1}, lengthType},
         {"fifo", {1, config.fifoLen, config.preEncoderDims}},
         {"fifo_lengths", {1}, lengthType}},
        outputs, {}, torch ? "model.pt" : "");
    if (!torch) return;
    std::string source = networkSource;
    source = replaced(source, "MIDDLE", middleEnd);
    source = replaced(source, "LOWLEVEL", static_cast<int>(lowLevel));
    source = replaced(source, "LOW", lowEnd);
    source = replaced(source, "SPEECH", static_cast<int>(speechLevel));
    source = replaced(source, "ROWS", predictionRows(config));
    source = replaced(source, "CACHE", config.spkcacheLen);
    source = replaced(source, "FIFO", config.fifoLen);
    source = replaced(source, "CHUNK", maxChunkFrames(config));
    host::ml::writeTorchScriptNetwork(bundle / "model.pt", source);
}

std::unique_ptr<kestovy::test::ScriptedModelBackend> makeSortformerBackend(const std::string& name,
                                                                           const SortformerConfig& config, bool noOp,
                                                                           SortformerRunObserver observe) {
    const int rows = predictionRows(config);
    const int chunkFrames = maxChunkFrames(config);
    const int dims = config.preEncoderDims;
    return std::make_unique<kestovy::test::ScriptedModelBackend>(
        name, [rows, chunkFrames, dims, noOp, observe](host::ml::BackendPrediction& p) {
            using host::ml::MultiArray;
            using host::ml::MultiArrayDataType;
            const int n = static_cast<int>(p.inputs[1]->number(0));
            if (observe) observe(n, static_cast<int>(p.inputs[3]->number(0)), static_cast<int>(p.inputs[5]->number(0)));
            // Outputs in declared order: predictions (unless left out), lengths, embeddings.
            const bool withPredictions = p.outputs.size() == 3;
            auto& lengths = p.outputs[withPredictions ? 1 : 0];
            auto& embeddings = p.outputs[withPredictions ? 2 : 1];
            if (withPredictions && !p.outputs[0]) p.outputs[0] = MultiArray::make({1, rows, 4}, MultiArrayDataType::float32);
            if (!lengths) lengths = MultiArray::make({1}, MultiArrayDataType::int32);
            if (!embeddings) embeddings = MultiArray::make({1, chunkFrames, dims}, MultiArrayDataType::float32);
            const int frames = (n + 7) / 8;
            lengths->setNumber(0, frames);
            if (noOp) return;
            const float* mel = p.inputs[0]->data<float>();
            float* embs = embeddings->data<float>();
            std::fill_n(embs, static_cast<std::size_t>(chunkFrames) * dims, 0.0f);
            for (int f = 0; f < frames; ++f) {
                const int count = std::min(8, n - f * 8);
                for (int b = 0; b < 128; ++b) {
                    float sum = 0;
                    for (int k = 0; k < count; ++k) sum += mel[(f * 8 + k) * 128 + b];
                    embs[f * dims + b] = sum / static_cast<float>(count);
                }
            }
            if (!withPredictions) return;
            const int c = static_cast<int>(p.inputs[3]->number(0));
            const int q = static_cast<int>(p.inputs[5]->number(0));
            float* preds = p.outputs[0]->data<float>();
            std::fill_n(preds, static_cast<std::size_t>(rows) * 4, 0.0f);
            int row = 0;
            for (int i = 0; i < c; ++i) signalProbabilities(p.inputs[2]->data<float>() + i * dims, preds + 4 * row++);
            for (int i = 0; i < q; ++i) signalProbabilities(p.inputs[4]->data<float>() + i * dims, preds + 4 * row++);
            for (int i = 0; i < frames; ++i) signalProbabilities(embs + i * dims, preds + 4 * row++);
        });
}

}  // namespace sonavera::test
