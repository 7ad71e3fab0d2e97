#pragma once

// The Supertonic-3 engine: downloads and loads its models, reads the character table,
// and speaks text in 32 languages, chunk by chunk, joined with a pause of silence.
// Calls are serialised; a synthesis runs outside the lock on its own copy of the
// synthesizer, so a cleanup meanwhile makes it fail with notInitialized.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Config.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Voice.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace sonavera {

class Supertonic3Manager {
public:
    // Keeps the values; touches no file. An absent directory means the downloader's
    // default cache root.
    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

    // A manager, initialised; initialize()'s error otherwise.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

    bool isAvailable() const;

    // Fetches what is missing, loads the models and reads "unicode_indexer.json"
    // (Supertonic3Error::unicodeIndexerLoadFailed when it is missing or not a JSON array
    // of integers). Does nothing when ready; a failure leaves the manager unloaded.
    void initialize();

    // Chunks the text (90 characters for "ko" and "ja", 110 otherwise), synthesises the
    // chunks in order and joins them with silenceDuration x sample rate zero samples
    // (none below one sample). The duration is the sum of the chunks' predicted durations
    // plus silenceDuration per gap. Throws notInitialized, emptyText (no chunk),
    // inferenceFailed("synthesize") for a silence that gives no sample count (before any
    // model runs), and every error of a chunk's inference; no partial audio.
    Supertonic3Audio synthesize(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style,
                                int totalSteps = Supertonic3Constants::defaultTotalSteps,
                                float speed = Supertonic3Constants::defaultSpeed,
                                float silenceDuration = Supertonic3Constants::defaultSilenceDuration) const;

    // Releases the models; initialize() may follow.
    void cleanup();

    // For tests and benchmarks: the uniform source of the starting latents of
    // synthesizers built from now on.
    void setUniformSource(Supertonic3LatentSampler::UniformSource source);

private:
    AppLogger logger_{"Supertonic3Manager"};
    std::optional<std::filesystem::path> directory_;
    host::ml::ComputeUnits computeUnits_;
    Supertonic3VectorEstimator vectorEstimatorOption_;

    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::optional<Supertonic3Synthesizer> synthesizer_;
    Supertonic3LatentSampler::UniformSource uniformSource_ = Supertonic3LatentSampler::systemSource();
};

}  // namespace sonavera
