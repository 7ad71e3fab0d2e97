/*
 * Runs the Supertonic-3 engine's life cycle around one mutex that guards the store, the
 * synthesizer and the uniform source. initialize() copies the source under the lock, loads the
 * model store and the character table with the lock released, then installs both under the lock.
 * synthesize() copies the synthesizer under the lock and runs every chunk on that copy without it.
 * cleanup() detaches both under the lock and unloads the models afterwards, so no model work holds
 * the lock.
 */
#include "Sonavera/TTS/Supertonic3/Supertonic3Manager.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/JSONFields.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <nlohmann/json.hpp>

namespace sonavera {

using host::ml::ComputeUnits;

namespace {

// Gives the name for the ready log line; "unknown" covers a value outside the four listed cases.
std::string_view unitsName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

// Any failure inside, whether in reading, parsing, the array check or an element that
// jsonfields::integer rejects, leaves through the catch as unicodeIndexerLoadFailed with that
// failure's description.
std::vector<std::int64_t> readIndexer(const std::filesystem::path& file) {
    try {
        const nlohmann::json json = nlohmann::json::parse(ModelFile::readWhole(file, ModelFileLimits::textBytes));
        if (!json.is_array()) {
            throw nlohmann::json::type_error::create(302, "type must be array, but is " + std::string(json.type_name()),
                                                     &json);
        }
        std::vector<std::int64_t> indexer;
        indexer.reserve(json.size());
        for (const nlohmann::json& value : json) indexer.push_back(jsonfields::integer(value));
        return indexer;
    } catch (...) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(localizedDescription(std::current_exception()));
    }
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<std::filesystem::path> directory, ComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), vectorEstimatorOption_(vectorEstimator) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                                          ComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_.has_value();
}

void Supertonic3Manager::initialize() {
    Supertonic3LatentSampler::UniformSource source;
    {
        std::lock_guard lock(mutex_);
        if (synthesizer_) return;
        // The source is copied now, so a setUniformSource() after this point reaches only a later
        // initialize().
        source = uniformSource_;
    }
    // Loading runs outside the lock; a store that fails is dropped with this call.
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    // Both loads finish before anything is stored, so an exception here leaves store_ and
    // synthesizer_ as they were.
    std::vector<std::int64_t> indexer = readIndexer(store->unicodeIndexerURL());
    {
        std::lock_guard lock(mutex_);
        store_ = store;
        // Two initialize() calls that both passed the early check each load a store; whichever
        // reaches this block last replaces the other's.
        synthesizer_.emplace(store, Supertonic3UnicodeProcessor(std::move(indexer)), std::move(source));
    }
    logger_.info("Supertonic-3 ready (compute units: " + std::string(unitsName(computeUnits_)) + ")");
}

Supertonic3Audio Supertonic3Manager::synthesize(std::string_view text, std::string_view language,
                                                const Supertonic3VoiceStyle& style, int totalSteps, float speed,
                                                float silenceDuration) const {
    std::optional<Supertonic3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    const std::vector<std::string> chunks =
        Supertonic3TextChunker::chunk(text, Supertonic3Constants::maxChunkLength(language));
    if (chunks.empty()) throw Supertonic3Error::emptyText();

    const std::int64_t sampleRate = synthesizer->store().config().ae.sampleRate;
    // With a sample rate of 1000 and a silenceDuration of 0.25, pause is 250 zero samples per gap.
    const std::int64_t pause = Supertonic3MultiArray::sampleCount(silenceDuration, sampleRate, "synthesize");

    Supertonic3Audio result = synthesizer->infer(chunks.front(), language, style, totalSteps, speed);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        Supertonic3Audio chunk = synthesizer->infer(chunks[i], language, style, totalSteps, speed);
        // A pause under one sample adds no zeros, yet the duration below still adds
        // silenceDuration for the gap.
        if (pause >= 1) result.samples.insert(result.samples.end(), static_cast<std::size_t>(pause), 0.0f);
        result.samples.insert(result.samples.end(), chunk.samples.begin(), chunk.samples.end());
        // Three chunks with predicted durations d1, d2 and d3 give d1 + d2 + d3 + 2 x
        // silenceDuration, one silence per gap.
        result.duration += chunk.duration + silenceDuration;
    }
    return result;
}

void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // The models are unloaded after the lock is released, so other calls wait only for the
        // detach.
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

void Supertonic3Manager::setUniformSource(Supertonic3LatentSampler::UniformSource source) {
    std::lock_guard lock(mutex_);
    uniformSource_ = std::move(source);
}

}  // namespace sonavera
