#include "SortformerTestModels.hpp"


#include <algorithm>
#include <cmath>

namespace sonavera::test {

namespace {

using kestovy::test::FeatureLayout;





}  // namespace

// Integer division truncates: 64 mel frames with a subsampling factor of 8 give 8 model frames.
int maxChunkFrames(const SortformerConfig& config) { return config.chunkMelFrames() / config.subsamplingFactor; }

int predictionRows(const SortformerConfig& config) {
    // One prediction row per cache row, FIFO row and chunk frame, in the order the backend fills
    // them.
    return config.spkcacheLen + config.fifoLen + maxChunkFrames(config);
}

void signalProbabilities(const float* embedding, float* probabilities) {
    // Mean over the half-open bin range [from, to); the constant band bounds keep to > from, so
    // the division is never by zero.
    const auto mean = [embedding](int from, int to) {
        float sum = 0;
        for (int i = from; i < to; ++i) sum += embedding[i];
        return sum / static_cast<float>(to - from);
    };
    const float low = mean(0, lowEnd), middle = mean(lowEnd, middleEnd), top = mean(middleEnd, 128);
    const bool speech = std::max({low, middle, top}) > speechLevel;
    int slot = -1;
    // A loud low group wins first. Otherwise a tie between middle and top goes to slot 1. Slot 3
    // is never picked, and without speech the slot stays -1, so every slot gets 0.02.
    if (speech) slot = low > lowLevel ? 0 : (middle >= top ? 1 : 2);
    for (int s = 0; s < 4; ++s) probabilities[s] = s == slot ? 0.92f : 0.02f;
}

void writeSortformerBundle(const std::filesystem::path& bundle, const SortformerConfig& config,
                           const SortformerBundleOptions& options) {
    const std::string suffix = options.shortOutputNames ? "" : "_out";
    const std::string lengthType = options.int64Lengths ? "int64" : "int32";
    std::vector<FeatureLayout> outputs;
    // Predictions must come first when present, because the backend finds lengths and embeddings
    // by the output count.
    if (!options.withoutPredictions) outputs.push_back({"speaker_preds" + suffix, {1, predictionRows(config), 4}});
    outputs.push_back({"chunk_pre_encoder_lengths" + suffix, {1}, "int32"});
    outputs.push_back({"chunk_pre_encoder_embs" + suffix, {1, maxChunkFrames(config), config.preEncoderDims},
                       options.float16Embeddings ? "float16" : "float32"});
    const bool torch = options.backend == "torchscript";
    // The input order fixes the backend's indices: 0 chunk, 1 its length, 2 cache, 3 cache length,
    // 4 FIFO, 5 FIFO length.
    kestovy::test::writeModelBundle(
        bundle, options.backend,
        {{"chunk", {1, config.chunkMelFrames(), config.melFeatures}},
         {"chunk_lengths", {1}, lengthType},
         {"spkcache", {1, config.spkcacheLen, config.preEncoderDims}},
         {"spkcache_lengths", {1}, lengthType},
         {"fifo", {1, config.fifoLen, config.preEncoderDims}},
         {"fifo_lengths", {1}, lengthType}},
        outputs, {}, torch ? "model.pt" : "");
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
            // n is the number of valid mel frames in the chunk; the observer sees it before any
            // output is touched, so a throw there fails the run.
            const int n = static_cast<int>(p.inputs[1]->number(0));
            if (observe) observe(n, static_cast<int>(p.inputs[3]->number(0)), static_cast<int>(p.inputs[5]->number(0)));
            // Outputs in declared order: predictions (unless left out), lengths, embeddings.
            const bool withPredictions = p.outputs.size() == 3;
            auto& lengths = p.outputs[withPredictions ? 1 : 0];
            auto& embeddings = p.outputs[withPredictions ? 2 : 1];
            // Outputs the caller left unbound are allocated here with the same shapes the bundle
            // declares.
            if (withPredictions && !p.outputs[0]) p.outputs[0] = MultiArray::make({1, rows, 4}, MultiArrayDataType::float32);
            if (!lengths) lengths = MultiArray::make({1}, MultiArrayDataType::int32);
            if (!embeddings) embeddings = MultiArray::make({1, chunkFrames, dims}, MultiArrayDataType::float32);
            // Rounds up, so 20 mel frames give (20 + 7) / 8 = 3 model frames. The length is set
            // even with noOp.
            const int frames = (n + 7) / 8;
            lengths->setNumber(0, frames);
            if (noOp) return;
            const float* mel = p.inputs[0]->data<float>();
            float* embs = embeddings->data<float>();
            // The whole buffer is zeroed, so frames past `frames` and dims 128 and above stay 0.
            std::fill_n(embs, static_cast<std::size_t>(chunkFrames) * dims, 0.0f);
            for (int f = 0; f < frames; ++f) {
                // The last frame averages only the leftover mel frames: with n = 20 and f = 2,
                // count is 4.
                const int count = std::min(8, n - f * 8);
                for (int b = 0; b < 128; ++b) {
                    float sum = 0;
                    // Mel input is frame-major with 128 bins per frame.
                    for (int k = 0; k < count; ++k) sum += mel[(f * 8 + k) * 128 + b];
                    embs[f * dims + b] = sum / static_cast<float>(count);
                }
            }
            if (!withPredictions) return;
            const int c = static_cast<int>(p.inputs[3]->number(0));
            const int q = static_cast<int>(p.inputs[5]->number(0));
            float* preds = p.outputs[0]->data<float>();
            // Rows past cache + FIFO + frames stay zero.
            std::fill_n(preds, static_cast<std::size_t>(rows) * 4, 0.0f);
            int row = 0;
            // One running row index covers all three loops, so cache rows come first, then FIFO
            // rows, then chunk frames.
            for (int i = 0; i < c; ++i) signalProbabilities(p.inputs[2]->data<float>() + i * dims, preds + 4 * row++);
            for (int i = 0; i < q; ++i) signalProbabilities(p.inputs[4]->data<float>() + i * dims, preds + 4 * row++);
            for (int i = 0; i < frames; ++i) signalProbabilities(embs + i * dims, preds + 4 * row++);
        });
}

}  // namespace sonavera::test
