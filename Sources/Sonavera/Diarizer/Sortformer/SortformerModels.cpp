/*
 * Loads the Sortformer network, either from a bundle path or through the hub download layer, and
 * runs it one chunk at a time. The constructor allocates six aligned input arrays once and binds
 * them by name into a feature provider. Each run then only overwrites their contents and calls the
 * model's prediction into a shared output map. The outputs are copied out (float32 preferred,
 * float16 widened), and their shapes, finiteness and reported chunk length are checked against the
 * configuration before the caller sees them. The arrays and output map live in one shared Buffers
 * value, so runs must not overlap.
 */
#include "Sonavera/Diarizer/Sortformer/SortformerModels.hpp"

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/ModelOutputChecks.hpp"
#include "Sonavera/Shared/ModelRegistry.hpp"
#include "Sonavera/Shared/Repo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace sonavera {

using host::ml::MultiArrayDataType;

// Everything one run reuses: the configured sizes used to check outputs, the six input arrays, the
// provider bound to them and the output map the model writes into. Copies of a SortformerModels
// share it through the shared pointer.
struct SortformerModels::Buffers {
    int numSpeakers = 0;
    int preEncoderDims = 0;
    // The constructor clamps this to at least 1, so the ceiling division in runMainModel never
    // divides by zero.
    int subsampling = 1;
    ANEMemoryOptimizer memoryOptimizer;
    MultiArrayPtr chunk, fifo, spkcache, chunkLength, fifoLength, spkcacheLength;
    // Starts with an empty map only so Buffers can be default-constructed; the constructor
    // replaces it once the arrays exist.
    ZeroCopyDiarizerFeatureProvider provider{host::ml::FeatureMap{}};
    // Each prediction call overwrites this map; the vectors handed to callers are copies taken
    // from it, so the next run may reuse it.
    host::ml::OutputFeatures outputs;
};

namespace {

// A function-local static, so the logger is built on first use and shared by every call.
const AppLogger& logger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

// Formats a duration with two decimals for the load logs, e.g. 1.234 gives "1.23".
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies what fits and zero-fills the rest: with count 6 and 4 values, 4 are copied and slots 4
// and 5 become 0. Values beyond count are dropped.
void copyInto(MultiArray& array, std::span<const float> values) {
    // Dense float32 storage of exactly count() values (the inner dimensions are multiples
    // of the alignment tile, so no row padding).
    const auto count = static_cast<std::size_t>(array.count());
    const std::size_t n = std::min(count, values.size());
    float* out = array.data<float>();
    std::copy_n(values.data(), n, out);
    std::fill(out + n, out + count, 0.0f);
}

// The first output among `names` holding floats: float32 under any name first, then
// float16 widened. The array read (its name in `read`), or null.
const MultiArray* readFloats(const host::ml::OutputFeatures& outputs, std::initializer_list<const char*> names,
                             std::vector<float>& into, const char*& read) {
    // The type is the outer loop, so a float32 output under a later name wins over a float16 one
    // under an earlier name. Outputs of any other type are never read, giving null.
    for (const auto type : {MultiArrayDataType::float32, MultiArrayDataType::float16}) {
        for (const char* name : names) {
            const auto& array = outputs.multiArray(name);
            if (!array || array->dataType() != type) continue;
            const auto count = static_cast<std::size_t>(array->count());
            into.resize(count);
            // Only contiguous float32 data can be block-copied; strided or float16 arrays go
            // element by element through number(), which also widens half floats.
            if (type == MultiArrayDataType::float32 && array->isContiguous()) {
                std::copy_n(array->data<float>(), count, into.data());
            } else {
                for (std::size_t i = 0; i < count; ++i) into[i] = static_cast<float>(array->number(static_cast<std::int64_t>(i)));
            }
            // The name actually found is handed back so later error messages name the output used.
            read = name;
            return array.get();
        }
    }
    return nullptr;
}

// The values are read flat, `width` per frame: another last dimension would shift every
// frame after the first.
void requireWidth(const MultiArray& array, int width, const host::ml::Model& model, const char* what) {
    const auto& shape = array.shape();
    // An empty shape also fails, having no last dimension to compare.
    if (!shape.empty() && shape.back() == width) return;
    throw SortformerError(SortformerError::Case::inferenceFailed,
                          "Sortformer model " + model.bundlePath().string() + " gives " + what + " of shape " +
                              host::ml::shapeText(shape) + "; expected " + std::to_string(width) + " per frame");
}

// Predictions become speech decisions and embeddings the kept cache: a NaN in either
// would turn every later decision to silence.
void requireFinite(std::span<const float> values, const host::ml::Model& model, const char* output) {
    if (auto text = nonFiniteOutputText("Sortformer model", model, output, values))
        throw SortformerError(SortformerError::Case::inferenceFailed, *text);
}

// Takes element 0 of the first listed output that is int32 or int64 and not empty. Float-typed
// outputs under these names are skipped, and no match gives nullopt.
std::optional<int> readLength(const host::ml::OutputFeatures& outputs, std::initializer_list<const char*> names,
                              const char*& read) {
    for (const char* name : names) {
        const auto& array = outputs.multiArray(name);
        if (!array || array->count() < 1) continue;
        if (array->dataType() != MultiArrayDataType::int32 && array->dataType() != MultiArrayDataType::int64) continue;
        read = name;
        // Beyond int is refused by the caller's range check, not cast undefined.
        return static_cast<int>(std::clamp<double>(array->number(0), std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
    }
    return std::nullopt;
}

}  // namespace

SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<host::ml::Model> main,
                                   double compilationDuration)
    : main_(std::move(main)), compilationDuration_(compilationDuration), buffers_(std::make_shared<Buffers>()) {
    auto& b = *buffers_;
    b.numSpeakers = config.numSpeakers;
    b.preEncoderDims = config.preEncoderDims;
    // A zero or negative factor becomes 1, that is one model frame per mel frame.
    b.subsampling = std::max(config.subsamplingFactor, 1);
    const auto& o = b.memoryOptimizer;
    // Arrays are sized to the configured maxima. Shorter inputs are zero-padded by copyInto, and
    // their real lengths go into the three length arrays.
    b.chunk = o.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, MultiArrayDataType::float32);
    b.fifo = o.createAlignedArray({1, config.fifoLen, config.preEncoderDims}, MultiArrayDataType::float32);
    b.spkcache = o.createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, MultiArrayDataType::float32);
    b.chunkLength = o.createAlignedArray({1}, MultiArrayDataType::int32);
    b.fifoLength = o.createAlignedArray({1}, MultiArrayDataType::int32);
    b.spkcacheLength = o.createAlignedArray({1}, MultiArrayDataType::int32);
    // The provider holds the arrays themselves, so later writes into them reach the model without
    // rebuilding this map.
    b.provider = ZeroCopyDiarizerFeatureProvider(host::ml::FeatureMap{
        {"chunk", host::ml::FeatureValue(b.chunk)},
        {"chunk_lengths", host::ml::FeatureValue(b.chunkLength)},
        {"fifo", host::ml::FeatureValue(b.fifo)},
        {"fifo_lengths", host::ml::FeatureValue(b.fifoLength)},
        {"spkcache", host::ml::FeatureValue(b.spkcache)},
        {"spkcache_lengths", host::ml::FeatureValue(b.spkcacheLength)},
    });
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<host::ml::ModelConfiguration> configuration) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger().info("Compiling main model...");
    // An absent configuration becomes a default-constructed one. A load error propagates, so
    // neither the success log nor the timing is written.
    auto model = host::ml::Model::load(mainModelPath, configuration.value_or(host::ml::ModelConfiguration{}));
    logger().info("Loaded main Sortformer model");
    // Only the load call is timed, and that time is stored as the compilation duration.
    const double elapsed = secondsSince(start);
    logger().info("Models loaded in " + seconds(elapsed) + "s");
    return SortformerModels(config, std::move(model), elapsed);
}

SortformerModels SortformerModels::loadFromHub(const SortformerConfig& config,
                                               std::optional<std::filesystem::path> cacheDirectory,
                                               host::ml::ComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progress) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    // Checked before the directory is resolved, so nothing is fetched for a configuration without
    // a variant.
    if (!config.modelVariant) {
        throw SortformerError(SortformerError::Case::modelLoadFailed, "Unsupported Sortformer configuration");
    }
    const std::filesystem::path directory =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const std::string bundle = ModelNames::Sortformer::fileName(*config.modelVariant);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "...");
    // The bundle doubles as the variant, so only that bundle is required and fetched.
    auto models = DownloadUtils::loadModels(Repo::sortformer, {bundle}, directory, computeUnits, bundle, progress);
    // The result is keyed by bundle name; a missing entry and a null model both count as a failed
    // load.
    const auto found = models.find(bundle);
    if (found == models.end() || !found->second) {
        throw SortformerError(SortformerError::Case::modelLoadFailed,
                              "Failed to load Sortformer models from HuggingFace");
    }
    const double elapsed = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + seconds(elapsed) + "s");
    return SortformerModels(config, found->second, elapsed);
}

host::ml::ModelConfiguration SortformerModels::defaultConfiguration() {
    host::ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Only whether CI is set matters, not its value.
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? host::ml::ComputeUnits::cpuAndNeuralEngine : host::ml::ComputeUnits::all;
    return configuration;
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int chunkLength,
                                                                 std::span<const float> spkcache, int spkcacheLength,
                                                                 std::span<const float> fifo, int fifoLength) {
    // Convenience form that allocates a fresh output on every call.
    MainModelOutput output;
    runMainModel(chunk, chunkLength, spkcache, spkcacheLength, fifo, fifoLength, output);
    return output;
}

void SortformerModels::runMainModel(std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
                                    int spkcacheLength, std::span<const float> fifo, int fifoLength,
                                    MainModelOutput& into) {
    auto& b = *buffers_;
    // Inputs longer than their arrays are truncated and shorter ones zero-padded; the three
    // lengths tell the model how much is real.
    copyInto(*b.chunk, chunk);
    copyInto(*b.fifo, fifo);
    copyInto(*b.spkcache, spkcache);
    b.chunkLength->data<std::int32_t>()[0] = chunkLength;
    b.fifoLength->data<std::int32_t>()[0] = fifoLength;
    b.spkcacheLength->data<std::int32_t>()[0] = spkcacheLength;
    // The into vectors are overwritten as each output is read below, so a throw part way through
    // leaves into partly updated.
    main_->prediction(b.provider, {}, b.outputs);

    const char* predictionsName = nullptr;
    const char* embeddingsName = nullptr;
    const MultiArray* predictions =
        readFloats(b.outputs, {"speaker_preds_out", "speaker_preds"}, into.predictions, predictionsName);
    if (!predictions) {
        throw SortformerError(SortformerError::Case::inferenceFailed, "Missing speaker_preds or speaker_preds_out");
    }
    // Predictions are read flat at numSpeakers per frame, so their last dimension must match
    // before the values are used.
    requireWidth(*predictions, b.numSpeakers, *main_, "speaker predictions");
    const char* lengthName = nullptr;
    const auto length =
        readLength(b.outputs, {"chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths"}, lengthName);
    if (!length) {
        throw SortformerError(SortformerError::Case::inferenceFailed,
                              "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    }
    into.chunkLength = *length;
    const MultiArray* embeddings =
        readFloats(b.outputs, {"chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs"}, into.chunkEmbeddings,
                   embeddingsName);
    if (!embeddings) {
        throw SortformerError(SortformerError::Case::inferenceFailed, "Missing chunk_pre_encoder_embs_out");
    }
    requireWidth(*embeddings, b.preEncoderDims, *main_, "chunk embeddings");
    // Finiteness is checked only after both reads and width checks, so a shape error is reported
    // before a NaN.
    requireFinite(into.predictions, *main_, predictionsName);
    requireFinite(into.chunkEmbeddings, *main_, embeddingsName);
    // The caller keeps this many embeddings as the chunk's frames.
    const std::int64_t returned =
        b.preEncoderDims > 0 ? static_cast<std::int64_t>(into.chunkEmbeddings.size()) / b.preEncoderDims : 0;
    if (into.chunkLength < 0 || into.chunkLength > returned)
        throw SortformerError(SortformerError::Case::inferenceFailed,
                              modelOutputMismatchText("Sortformer model", *main_, lengthName,
                                                      std::to_string(into.chunkLength) + " frames",
                                                      "0 to " + std::to_string(returned) + " (the frames of " +
                                                          embeddingsName + ")"));
    // Frame f is placed at f x subsampling mel frames: another rate gives wrong times.
    const std::int64_t expected = (static_cast<std::int64_t>(std::max(chunkLength, 0)) + b.subsampling - 1) / b.subsampling;
    if (into.chunkLength != expected)
        throw SortformerError(
            SortformerError::Case::inferenceFailed,
            modelOutputMismatchText("Sortformer model", *main_, lengthName,
                                    std::to_string(into.chunkLength) + " frames for " + std::to_string(chunkLength) +
                                        " mel frames",
                                    std::to_string(expected) + " (one model frame per " +
                                        std::to_string(b.subsampling) + " mel frames)"));
}

}  // namespace sonavera
