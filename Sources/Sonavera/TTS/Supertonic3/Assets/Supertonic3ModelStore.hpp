#pragma once

// The Supertonic-3 repository folder, its "tts.json" and the four models. Calls are
// serialised (the download runs outside the lock, model loads inside it); models are
// handed out and run outside the store.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Config.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sonavera {

class Supertonic3ModelStore {
public:
    struct VectorEstimatorChoice {
        std::shared_ptr<host::ml::Model> model;
        std::int64_t paddedLength = 0;  // the latent length the model expects
    };

    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, host::ml::ComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    // Fetches what is missing, reads "tts.json" (a missing file keeps the configuration;
    // one that does not decode, or holds a value below 1, is logged and the configuration
    // kept), then loads the text encoder, the duration predictor, the vocoder and, unless
    // bucketed, the vector estimator. Returns at once when the text encoder is loaded.
    // Throws the downloader's errors, Supertonic3Error::modelFileNotFound(name) and
    // corruptedModel(name, reason); models loaded before a failure stay.
    void loadIfNeeded();

    // The loaded model, or Supertonic3Error::notInitialized.
    std::shared_ptr<host::ml::Model> textEncoder() const;
    std::shared_ptr<host::ml::Model> durationPredictor() const;
    std::shared_ptr<host::ml::Model> vocoder() const;

    // The estimator for a latent of `latentLength` frames: the single one (padded length
    // = latentLength), or the smallest bucket of 128, 256, 512 that holds it, loaded on
    // first use and kept. inferenceFailed("vector_estimator") beyond 512;
    // notInitialized without a loaded single estimator or a repository folder.
    VectorEstimatorChoice vectorEstimator(std::int64_t latentLength);

    // notInitialized before the first load; kept by unload.
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    Supertonic3Config config() const;

    // Drops every model; the repository folder and the configuration stay.
    void unload();

    host::ml::ComputeUnits computeUnits() const { return computeUnits_; }
    const Supertonic3VectorEstimator& vectorEstimatorOption() const { return veOption_; }

private:
    std::shared_ptr<host::ml::Model> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                               const host::ml::ModelConfiguration& configuration) const;
    std::shared_ptr<host::ml::Model> loaded(const std::shared_ptr<host::ml::Model>& model) const;
    host::ml::ComputeUnits vectorEstimatorUnits() const;

    AppLogger logger_{"Supertonic3ModelStore"};
    std::optional<std::filesystem::path> directory_;
    host::ml::ComputeUnits computeUnits_;
    Supertonic3VectorEstimator veOption_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<host::ml::Model> textEncoderModel_;
    std::shared_ptr<host::ml::Model> durationPredictorModel_;
    std::shared_ptr<host::ml::Model> vocoderModel_;
    std::shared_ptr<host::ml::Model> vectorEstimatorModel_;
    std::map<std::int64_t, std::shared_ptr<host::ml::Model>> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults();
};

}  // namespace sonavera
