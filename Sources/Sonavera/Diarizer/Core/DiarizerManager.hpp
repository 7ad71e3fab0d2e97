#pragma once

// The online speaker diarizer: cuts mono audio into chunks, finds up to three local
// speakers per frame, embeds each and matches it against a speaker database that lives
// as long as the manager, so identifiers carry across chunks and runs. Synchronous and
// not thread-safe: one caller at a time.

#include "Sonavera/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonavera/Diarizer/Core/DiarizerModels.hpp"
#include "Sonavera/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonavera/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Sonavera/Diarizer/Segmentation/AudioValidation.hpp"
#include "Sonavera/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sonavera {

class DiarizerManager {
public:
    static constexpr double frameStepSeconds = 0.016875;        // 270 samples at 16 kHz
    static constexpr double frameDurationSeconds = 0.0619375;   // 991 samples at 16 kHz
    static constexpr std::int64_t segmentationInputLength = 160000;
    // Frames of one chunk at that geometry (270-sample step, 991-sample window): 589. A
    // network giving another count would have its frames placed at the wrong times.
    static constexpr std::int64_t segmentationFrameCount = (segmentationInputLength - 991) / 270 + 1;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    bool isAvailable() const { return models_.has_value(); }
    std::shared_ptr<host::ml::Model> segmentationModel() const;

    // Installs (or swaps) the models; the speaker database is kept.
    void initialize(DiarizerModels models);
    // Drops the models; runs throw notInitialized until initialize() is called again.
    void cleanup();

    bool validateEmbedding(std::span<const float> embedding) const { return audioValidation_.validateEmbedding(embedding); }
    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return audioValidation_.validateAudio(samples);
    }
    // Seeds the database (mode skip, permanent records preserved).
    void initializeKnownSpeakers(std::span<const Speaker> speakers);

    // One embedding for a whole clip. Throws DiarizerError: notInitialized,
    // processingFailed (no usable frame count), embeddingExtractionFailed, or the
    // extractor's errors.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> clip);

    // Diarizes the samples; every time is offset by atTime seconds, and no segment ends
    // after the samples do (a short last chunk's padding is not audio). Throws
    // DiarizerError: notInitialized; processingFailed for settings that cannot cut
    // chunks (zero step, non-finite durations, rate <= 0, chunk beyond int64), or for a
    // segmentation network whose chunk has not segmentationFrameCount frames (naming its
    // bundle and both counts); or the chunk's segmentation or embedding error (earlier
    // chunks' speakers stay known).
    DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = 16000,
                                                 double atTime = 0);

    const DiarizerConfig& config() const { return config_; }
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor;
    SpeakerManager speakerManager;
    AppLogger logger{"Diarizer"};

private:
    struct ChunkResult;
    // audioEnd: the time at which the chunk's own samples end (its padding starts).
    void processChunk(std::span<const float> chunk, double timeOffset, double audioEnd, const DiarizerModels& models,
                      std::int64_t chunkLength, std::vector<float>& buffer, ChunkResult& result);

    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    AudioValidation audioValidation_;
};

}  // namespace sonavera
