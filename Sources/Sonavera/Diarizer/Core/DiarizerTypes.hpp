#pragma once

// The vocabulary of the speaker diarizers: settings, results, timings and the audio
// verdict. Plain values; none holds a model or a service.

#include "Host/Crypto/UUID.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

struct DiarizerConfig {
    float clusteringThreshold = 0.7f;
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f;
    std::int64_t numClusters = -1;
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;

    static DiarizerConfig defaultConfig() { return {}; }
};

struct TimedSpeakerSegment {
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore)
        : speakerId(std::move(speakerId)), embedding(std::move(embedding)), startTimeSeconds(startTimeSeconds),
          endTimeSeconds(endTimeSeconds), qualityScore(qualityScore) {}

    host::UUID id = host::UUID::random();  // every construction draws a new one
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds;
    float endTimeSeconds;
    float qualityScore;

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

struct PipelineTimings {
    PipelineTimings() = default;
    // The two totals are derived from the six stages.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;
    double totalProcessingSeconds = 0;

    // Stage name -> percent of totalProcessingSeconds; empty unless the total is > 0.
    std::map<std::string, double> stagePercentages() const;
    // The stage with the most seconds; the earlier stage wins a tie.
    std::string bottleneckStage() const;

    // All eight keys; decoding requires each and keeps the stored totals. Decoding
    // throws std::invalid_argument for malformed or incomplete JSON.
    std::string toJSON() const;
    static PipelineTimings fromJSON(std::string_view json);
};

struct ChunkEmbedding {
    std::string speakerId;
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    // All seven keys, each required when decoding (std::invalid_argument otherwise).
    std::string toJSON() const;
    static ChunkEmbedding fromJSON(std::string_view json);
};

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;
};

}  // namespace sonavera
