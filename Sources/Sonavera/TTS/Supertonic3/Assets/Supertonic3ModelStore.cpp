/*
 * Fetches the Supertonic-3 repository folder, reads its config and loads the models. loadIfNeeded
 * downloads outside the mutex, then records the folder and the config and loads the text encoder,
 * duration predictor, vocoder and any single vector estimator while holding it. The getters read
 * under the same mutex and throw notInitialized for a model that is not loaded. Bucketed
 * estimators are loaded one bucket at a time, on demand, in vectorEstimator and cached in
 * bucketModels_. unload drops the models but keeps the folder and the config, so a later
 * loadIfNeeded starts again.
 */
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"
#include "Sonavera/Shared/ModelNames.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3ResourceDownloader.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavera/Shared/ModelFile.hpp"

#include <chrono>
#include <cstdio>

namespace sonavera {

namespace fs = std::filesystem;
using host::ml::ComputeUnits;
using Kind = Supertonic3VectorEstimator::Kind;

namespace {

// Uses the error_code overload, so a filesystem error reads as absent rather than throwing. A
// missing config is then skipped, and a missing model becomes modelFileNotFound.
bool isPresent(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, ComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

// The fp16 estimator follows the caller's units. A dynamic estimator uses cpuAndGPU and a bucketed
// one cpuAndNeuralEngine, unless the caller asked for cpuOnly. For example, all with dynamic gives
// cpuAndGPU.
ComputeUnits Supertonic3ModelStore::vectorEstimatorUnits() const {
    switch (veOption_.kind()) {
        case Kind::fp16Dynamic: return computeUnits_;
        case Kind::dynamic: return computeUnits_ == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndGPU;
        case Kind::aneBucketed: break;
    }
    return computeUnits_ == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
}

void Supertonic3ModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // The text encoder, loaded first, serves as the "already loaded" marker.
        if (textEncoderModel_) return;
    }
    // The download runs outside the store, so its other calls are served meanwhile.
    const fs::path repo = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());

    // The lock is held for the rest of the load, so the getters wait until the models are in
    // place.
    std::lock_guard lock(mutex_);
    repoDirectory_ = repo;
    const fs::path configFile = repo / ModelNames::Supertonic3::configFile;
    if (isPresent(configFile)) {
        try {
            // config_ is assigned only after fromJSON returns, so a failed decode leaves the
            // previous value in place (the defaults on first load).
            config_ = Supertonic3Config::fromJSON(ModelFile::readWhole(configFile, ModelFileLimits::textBytes));
        } catch (...) {
            logger_.warning("Failed to decode tts.json (" + localizedDescription(std::current_exception()) +
                            "); using compile-time defaults");
        }
    }
    logger_.info("Loading Supertonic-3 CoreML models from " + repo.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    textEncoderModel_ = loadModel(repo, std::string(ModelNames::Supertonic3::textEncoderFile), configuration);
    durationPredictorModel_ = loadModel(repo, std::string(ModelNames::Supertonic3::durationPredictorFile), configuration);
    vocoderModel_ = loadModel(repo, std::string(ModelNames::Supertonic3::vocoderFile), configuration);
    // Bucketed estimators are not loaded here; vectorEstimator loads each bucket on first use.
    if (veOption_.kind() != Kind::aneBucketed) {
        host::ml::ModelConfiguration veConfiguration;
        veConfiguration.computeUnits = vectorEstimatorUnits();
        vectorEstimatorModel_ = loadModel(repo, veOption_.modelFile(), veConfiguration);
    }
    char seconds[32];
    // Elapsed wall time, formatted to two decimals for the log.
    std::snprintf(seconds, sizeof seconds, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    logger_.info(std::string("Supertonic-3 models loaded in ") + seconds + "s");
}

std::shared_ptr<host::ml::Model> Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                                  const host::ml::ModelConfiguration& configuration) const {
    const fs::path location = repoDir / fileName;
    // A missing file and a file that fails to load are reported as two different errors, both
    // naming the file.
    if (!isPresent(location)) throw Supertonic3Error::modelFileNotFound(fileName);
    std::shared_ptr<host::ml::Model> model;
    try {
        model = host::ml::Model::load(location, configuration);
    } catch (...) {
        throw Supertonic3Error::corruptedModel(fileName, localizedDescription(std::current_exception()));
    }
    logger_.info("Loaded " + fileName);
    return model;
}

std::shared_ptr<host::ml::Model> Supertonic3ModelStore::loaded(const std::shared_ptr<host::ml::Model>& model) const {
    // Turns a null pointer into notInitialized, so callers never receive a null model.
    if (!model) throw Supertonic3Error::notInitialized();
    return model;
}

std::shared_ptr<host::ml::Model> Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    return loaded(textEncoderModel_);
}

std::shared_ptr<host::ml::Model> Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    return loaded(durationPredictorModel_);
}

std::shared_ptr<host::ml::Model> Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    return loaded(vocoderModel_);
}

Supertonic3ModelStore::VectorEstimatorChoice Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
    std::lock_guard lock(mutex_);
    // A single estimator takes any length, so the padded length is the requested length.
    if (veOption_.kind() != Kind::aneBucketed) return {loaded(vectorEstimatorModel_), latentLength};
    const auto& buckets = ModelNames::Supertonic3::aneBuckets;
    std::optional<int> bucket;
    // Takes the first bucket that is at least latentLength. With buckets 128, 256 and 512, a
    // length of 200 gets 256, 512 gets 512, and 513 finds none.
    for (const int b : buckets) {
        if (b >= latentLength) {
            bucket = b;
            break;
        }
    }
    if (!bucket) {
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(buckets.back()) + "; use a dynamic VectorEstimator");
    }
    // A bucket that is already loaded is reused without touching the disk.
    if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end()) return {found->second, *bucket};
    // Loading a bucket needs the folder recorded by loadIfNeeded.
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    host::ml::ModelConfiguration configuration;
    configuration.computeUnits = vectorEstimatorUnits();
    auto model = loadModel(*repoDirectory_, veOption_.modelFile(*bucket), configuration);
    // Loaded under the store's lock and cached, so concurrent calls for the same bucket load it
    // once.
    bucketModels_.emplace(*bucket, model);
    return {std::move(model), *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
    // Throws notInitialized through repoDir() before the first load.
    return repoDir() / ModelNames::Supertonic3::unicodeIndexerFile;
}

Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    // Clearing the text encoder makes the next loadIfNeeded run the whole download-and-load
    // sequence again.
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
}

}  // namespace sonavera
