/*
 * Loads and holds the StyleTTS2 models behind one mutex. loadIfNeeded asks the downloader for the
 * repository folder, records it and fills the eight default slots in chain order; the accessors
 * then hand out shared pointers and fail with notInitialized until that has happened. BERT and
 * sampler bucket models are chosen by token count, downloaded and loaded on first request, and
 * cached per bucket. Downloads run with the mutex released; loading runs with it held.
 */
#include "Sonavera/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.hpp"

#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/TTS/StyleTTS2/Assets/StyleTTS2ResourceDownloader.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <chrono>
#include <cstdio>

namespace sonavera {

using host::ml::ComputeUnits;
namespace names = ModelNames::StyleTTS2;

namespace {

// A default model's bundle name and the units it prefers; unitsFor may override those units.
struct DefaultModel {
    std::string_view file;
    ComputeUnits units;
};

// Chain order, which is also the loading order.
constexpr std::array<DefaultModel, 8> defaultModels{{
    {names::textEncoderFile, ComputeUnits::cpuOnly},
    {names::bertFile, ComputeUnits::all},
    {names::refEncoderFile, ComputeUnits::cpuAndGPU},
    {names::fusedDiffusionSamplerFile, ComputeUnits::all},
    {names::durationPredictorFile, ComputeUnits::cpuOnly},
    {names::fusedF0nHarSourceFile, ComputeUnits::cpuOnly},
    {names::decoderPreFile, ComputeUnits::cpuAndNeuralEngine},
    {names::decoderUpsampleFile, ComputeUnits::cpuOnly},
}};

// Picks the bucket bundle for the BERT or the sampler stage: 64 and 128 have their own files, and
// every other value falls through to the T256 one.
std::string_view bucketFile(int bucket, bool sampler) {
    switch (bucket) {
        case 64: return sampler ? names::fusedDiffusionSamplerT64File : names::bertT64File;
        case 128: return sampler ? names::fusedDiffusionSamplerT128File : names::bertT128File;
        default: return sampler ? names::fusedDiffusionSamplerT256File : names::bertT256File;
    }
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

// The store's setting matters only when it is cpuOnly; then, for example, decoderPre's preferred
// cpuAndNeuralEngine becomes cpuOnly, while any other setting keeps each model's own preference.
ComputeUnits StyleTTS2ModelStore::unitsFor(ComputeUnits preferred) const {
    return computeUnits_ == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : preferred;
}

// With the error_code overload, a path whose existence cannot be determined is reported like a
// missing one, as modelFileNotFound; any exception from Model::load becomes corruptedModel
// carrying its description.
std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::loadBundle(const std::filesystem::path& repo,
                                                                 const std::string& name, ComputeUnits units) const {
    const std::filesystem::path bundle = repo / name;
    std::error_code ec;
    if (!std::filesystem::exists(bundle, ec)) throw StyleTTS2Error::modelFileNotFound(name);
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = units;
    try {
        return host::ml::Model::load(bundle, configuration);
    } catch (...) {
        throw StyleTTS2Error::corruptedModel(name, localizedDescription(std::current_exception()));
    }
}

void StyleTTS2ModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // The text encoder fills slot 0 first, so a set slot 0 is taken as the loaded state.
        if (models_[textEncoderSlot]) return;
    }
    // The presence check and any download run outside the store's turn.
    const std::filesystem::path repo = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    std::lock_guard lock(mutex_);
    // Recorded before any model loads, so repoDir and the bucket loaders have the folder even if a
    // later load throws.
    repoDirectory_ = repo;
    logger_.info("Loading StyleTTS2 CoreML models from " + repo.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // The loop index is used as the Slot, so defaultModels must list its files in Slot enum order.
    for (std::size_t slot = 0; slot < defaultModels.size(); ++slot) {
        const std::string name(defaultModels[slot].file);
        models_[slot] = loadBundle(repo, name, unitsFor(defaultModels[slot].units));
        logger_.info("Loaded " + name);
    }
    // Elapsed seconds with two decimals, for example "3.47".
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    logger_.info("StyleTTS2 default models loaded in " + std::string(seconds) + "s");
}

// Returns a copy of the shared pointer, so a caller keeps its model alive across unload().
std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::defaultModel(Slot slot) const {
    std::lock_guard lock(mutex_);
    if (!models_[slot]) throw StyleTTS2Error::notInitialized();
    return models_[slot];
}

std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::textEncoder() const { return defaultModel(textEncoderSlot); }
std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::bert() const { return defaultModel(bertSlot); }
std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::refEncoder() const { return defaultModel(refEncoderSlot); }
std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::fusedDiffusionSampler() const { return defaultModel(samplerSlot); }
std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::durationPredictor() const { return defaultModel(durationSlot); }
std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::fusedF0nHarSource() const { return defaultModel(f0nSlot); }
std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::decoderPre() const { return defaultModel(decoderPreSlot); }
std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::decoderUpsample() const {
    return defaultModel(decoderUpsampleSlot);
}

// Returns the first listed size that is at least tokenCount, which is the smallest fit when the
// sizes run ascending; a count above every size throws.
int StyleTTS2ModelStore::resolveBucket(std::int64_t tokenCount) {
    for (const int bucket : StyleTTS2Constants::bucketTokenSizes) {
        if (bucket >= tokenCount) return bucket;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::bucketModel(std::int64_t tokenCount, bool sampler) {
    // Counts up to defaultBertTokens use the default slot model, which needs loadIfNeeded first;
    // larger counts go to a bucket.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return defaultModel(sampler ? samplerSlot : bertSlot);
    const int bucket = resolveBucket(tokenCount);
    std::filesystem::path repo;
    {
        std::lock_guard lock(mutex_);
        const auto& cache = sampler ? bucketSamplerModels_ : bucketBertModels_;
        // A cached bucket model is returned without touching the disk.
        if (const auto found = cache.find(bucket); found != cache.end()) return found->second;
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        repo = *repoDirectory_;
    }
    // Runs with the mutex released, so other calls are not held up by a download.
    StyleTTS2ResourceDownloader::ensureBucket(bucket, repo);
    std::lock_guard lock(mutex_);
    const std::string name(bucketFile(bucket, sampler));
    // Bucket models prefer all compute units, narrowed to the CPU by a cpuOnly store.
    std::shared_ptr<host::ml::Model> model = loadBundle(repo, name, unitsFor(ComputeUnits::all));
    logger_.info("Loaded " + name);
    (sampler ? bucketSamplerModels_ : bucketBertModels_)[bucket] = model;
    return model;
}

std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::bertModel(std::int64_t tokenCount) {
    return bucketModel(tokenCount, false);
}

std::shared_ptr<host::ml::Model> StyleTTS2ModelStore::samplerModel(std::int64_t tokenCount) {
    return bucketModel(tokenCount, true);
}

std::filesystem::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

// After this, loadIfNeeded loads the defaults again, while bucket requests above the default token
// count can still load from the kept folder.
void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    models_ = {};
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace sonavera
