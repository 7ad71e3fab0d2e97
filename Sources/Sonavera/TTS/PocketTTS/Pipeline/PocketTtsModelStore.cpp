/*
 * Holds the runtime pieces of one language pack behind one mutex: four decoder-pipeline models,
 * the names discovered in them, the constants bundle, voices by name and the optional Mimi
 * encoder. loadIfNeeded downloads, loads and discovers in a fixed order. The lock is held only to
 * publish each result as it becomes ready, never during downloads or loads. The getters copy a
 * value out under the lock and throw modelNotFound through present while it is still absent.
 */
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Sonavera/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <chrono>
#include <cstdio>

namespace sonavera {

namespace {

using host::ml::ComputeUnits;

// Elapsed time since start in seconds with two decimals: 1.234 s gives "1.23".
std::string seconds(std::chrono::steady_clock::time_point start) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return buffer;
}

// For std::optional members this overload is chosen over the one below because it is more
// specialised. It returns the contained value, which the caller then copies.
template <class Value>
const Value& present(const std::optional<Value>& value, const char* missing) {
    if (!value) throw PocketTTSError::modelNotFound(missing);
    return *value;
}

// For shared_ptr members: tests the pointer for null and returns it, so the caller gets its own
// reference.
template <class Pointer>
const Pointer& present(const Pointer& value, const char* missing) {
    if (!value) throw PocketTTSError::modelNotFound(missing);
    return value;
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                                         PocketTtsPrecision precision)
    : directory_(std::move(directory)), language_(language), precision_(precision) {}

void PocketTtsModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // condStepModel_ is set only after all four models load, but before discovery and
        // constants. So after a failure in those later steps, another call returns here and leaves
        // them absent, and their getters keep throwing.
        if (condStepModel_) return;
    }
    const std::filesystem::path root =
        PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, {});
    {
        std::lock_guard lock(mutex_);
        // Published before any model loads, so repoDir and voiceData work even if loading then
        // fails.
        languageRootDirectory_ = root;
    }
    logger_.info("Loading PocketTTS CoreML models (language=" + std::string(language_.rawValue()) +
                 ", precision=" + std::string(pocketTtsPrecisionName(precision_)) + ")...");
    const auto start = std::chrono::steady_clock::now();
    struct Entry {
        std::string_view file;
        ComputeUnits units;
    };
    // Order matters: the models below are taken by index from this list. The Mimi decoder alone
    // runs on the CPU only.
    const Entry entries[] = {{ModelNames::PocketTTS::condPrefillFile, ComputeUnits::all},
                             {ModelNames::PocketTTS::flowlmStepFileFor(precision_), ComputeUnits::all},
                             {ModelNames::PocketTTS::flowDecoderFusedFile, ComputeUnits::all},
                             {ModelNames::PocketTTS::mimiDecoderFile, ComputeUnits::cpuOnly}};
    std::vector<ModelPtr> models;
    for (const Entry& entry : entries) {
        host::ml::ModelConfiguration configuration;
        configuration.computeUnits = entry.units;
        // If any load throws, nothing is published, because the pointers are assigned only after
        // the loop.
        models.push_back(host::ml::Model::load(root / entry.file, configuration));
        logger_.info("Loaded " + std::string(entry.file) + " (computeUnits=" +
                     std::to_string(static_cast<int>(entry.units)) + ")");
    }
    {
        std::lock_guard lock(mutex_);
        // cond_step and cond_prefill both point at the one cond_prefill model.
        condStepModel_ = models[0];
        condPrefillModel_ = models[0];
        flowlmStepModel_ = models[1];
        flowDecoderModel_ = models[2];
        mimiDecoderModel_ = models[3];
    }

    // The language's layer count tells discovery how many per-layer keys to expect in both
    // transformer models.
    const std::int64_t layers = language_.transformerLayers();
    const auto condKeys =
        PocketTtsLayerKeys::discover(*models[0], PocketTtsLayerKeys::ModelKind::conditioning, layers, "cond_prefill");
    {
        std::lock_guard lock(mutex_);
        condLayerKeys_ = condKeys;
    }
    const auto flowlmKeys =
        PocketTtsLayerKeys::discover(*models[1], PocketTtsLayerKeys::ModelKind::flowlm, layers, "flowlm_step");
    {
        std::lock_guard lock(mutex_);
        flowlmLayerKeys_ = flowlmKeys;
        // The prefill keys are the conditioning keys. Their presence is what takeModels tests to
        // enable batched prefill.
        condPrefillLayerKeys_ = condKeys;
    }
    // Throws DiscoveryError when the decoder has no audio output or a state input has no match.
    const auto mimiKeys = PocketTtsMimiKeys::discover(*models[3]);
    {
        std::lock_guard lock(mutex_);
        mimiDecoderKeysCache_ = mimiKeys;
    }
    logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");

    // Read after all model work. The bundle is const and shared, so every synthesis reads one
    // copy.
    auto bundle = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    {
        std::lock_guard lock(mutex_);
        constantsBundle_ = std::move(bundle);
    }
    logger_.info("PocketTTS constants loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    // Returns a copy of the pointer taken under the lock, so the model stays alive for the caller.
    return present(condStepModel_, "PocketTTS cond_step model not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::condPrefill() const {
    std::lock_guard lock(mutex_);
    return present(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}

// Reports absence instead of throwing.
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return condPrefillModel_ != nullptr;
}

// Unlike the other key getters this never throws; an empty optional means no prefill keys.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return condPrefillLayerKeys_;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return present(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return present(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return present(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    return present(constantsBundle_, "PocketTTS constants not loaded");
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return present(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return present(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return present(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}

std::filesystem::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    // Set early in loadIfNeeded, so it can be present while models are not.
    return present(languageRootDirectory_, "PocketTTS repository not loaded");
}

std::shared_ptr<const PocketTtsVoiceData> PocketTtsModelStore::voiceData(const std::string& name) {
    std::filesystem::path root;
    {
        std::lock_guard lock(mutex_);
        // A cached voice is returned without touching disk or network. The root must already be
        // set, or this throws modelNotFound.
        if (const auto found = voiceCache_.find(name); found != voiceCache_.end()) return found->second;
        root = present(languageRootDirectory_, "PocketTTS repository not loaded");
    }
    // Fetched outside the lock. Two calls for the same new name may both fetch, and the later
    // insert replaces the earlier entry.
    auto voice = std::make_shared<const PocketTtsVoiceData>(PocketTtsResourceDownloader::ensureVoice(name, language_, root));
    std::lock_guard lock(mutex_);
    voiceCache_.insert_or_assign(name, voice);
    return voice;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) return;
    }
    // Fetched into the store's directory, not into the language root.
    const std::filesystem::path location = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    host::ml::ModelConfiguration configuration;
    // Unlike the Mimi decoder, the encoder may use the GPU.
    configuration.computeUnits = ComputeUnits::cpuAndGPU;
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    ModelPtr encoder = host::ml::Model::load(location, configuration);
    {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = std::move(encoder);
    }
    logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return present(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::optional<std::filesystem::path> root;
    {
        std::lock_guard lock(mutex_);
        root = languageRootDirectory_;
    }
    // Before loadIfNeeded has set a root this answers false.
    if (!root) return false;
    std::error_code error;
    // Looks two directory levels above the language root. The error_code overload turns a
    // filesystem error into false instead of throwing.
    return std::filesystem::exists(
        root->parent_path().parent_path() / ModelNames::PocketTTS::mimiEncoderFile, error);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::filesystem::path& audioFile) const {
    // Throws modelNotFound until loadMimiEncoderIfNeeded has run. Holding the pointer keeps the
    // encoder alive through the call.
    const ModelPtr encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) const {
    const ModelPtr encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

}  // namespace sonavera
