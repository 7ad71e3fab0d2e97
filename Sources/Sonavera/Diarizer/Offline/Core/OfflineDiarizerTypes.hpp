#pragma once

// Settings and stage records of the whole-recording diarizer. Plain values.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

struct OfflineDiarizerConfig {
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity, none };
        Kind kind = Kind::none;
        float threshold = 0;  // only with maskSimilarity

        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {}; }
        bool operator==(const EmbeddingSkipStrategy&) const = default;
    };

    struct Segmentation {
        double windowDurationSeconds = 10.0;
        std::int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        static Segmentation community() { return {}; }
    };
    struct Embedding {
        std::int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();
        static Embedding community() { return {}; }
    };
    struct Clustering {
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;
        static Clustering community() { return {}; }
    };
    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;
        static VBx community() { return {}; }
    };
    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;
        static PostProcessing community() { return {}; }
    };
    struct Export {
        std::optional<std::string> embeddingsPath;
        static Export none() { return {}; }
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export exportSettings;  // `export` is a C++ keyword
    bool exposeChunkEmbeddings = false;

    static OfflineDiarizerConfig defaultConfig() { return {}; }

    // Fills every section from the flat values; no speaker counts, no chunk embeddings.
    static OfflineDiarizerConfig flat(double clusteringThreshold = 0.6, double Fa = 0.07, double Fb = 0.8,
                                      double windowDuration = 10.0, std::int64_t sampleRate = 16000,
                                      double segmentationStepRatio = 0.2, std::int64_t embeddingBatchSize = 32,
                                      bool embeddingExcludeOverlap = true,
                                      EmbeddingSkipStrategy embeddingSkipStrategy = EmbeddingSkipStrategy::none(),
                                      double minSegmentDuration = 1.0, double minGapDuration = 0.1,
                                      bool exclusiveSegments = true, float speechOnsetThreshold = 0.5f,
                                      float speechOffsetThreshold = 0.5f, double segmentationMinDurationOn = 0.0,
                                      double segmentationMinDurationOff = 0.0, std::int64_t maxVBxIterations = 20,
                                      double convergenceTolerance = 0.0001,
                                      std::optional<std::string> embeddingExportPath = std::nullopt);

    // Flat accessors onto the section fields.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return exportSettings.embeddingsPath; }

    // window × rate truncated toward zero; saturates instead of overflowing (validate()
    // refuses such windows).
    std::int64_t samplesPerWindow() const;
    // stepRatio × samplesPerWindow truncated toward zero, at least 1.
    std::int64_t samplesPerStep() const;

    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    // Throws OfflineDiarizationError for the first violated rule.
    void validate() const;
};

struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;
    std::vector<std::vector<std::vector<float>>> speakerWeights;
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 0;
    std::vector<double> chunkOffsets;
    double frameDuration = 0;
};

struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    std::vector<std::vector<float>> logProbs;
    std::vector<std::vector<float>> speakerWeights;
};

struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

struct VBxOutput {
    std::vector<std::vector<double>> gamma;
    std::vector<double> pi;
    std::vector<std::vector<std::int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    std::int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<std::int64_t> originalClusterCount;
};

// Failures of the offline diarizer; what() is the English description.
class OfflineDiarizationError : public std::exception {
public:
    enum class Case { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed,
                      noSpeechDetected };

    static OfflineDiarizationError modelNotLoaded(std::string detail);
    static OfflineDiarizationError invalidConfiguration(std::string detail);
    static OfflineDiarizationError invalidBatchSize(std::string detail);
    static OfflineDiarizationError processingFailed(std::string detail);
    static OfflineDiarizationError exportFailed(std::string detail);
    static OfflineDiarizationError noSpeechDetected();

    Case errorCase() const noexcept { return case_; }
    const std::string& payload() const noexcept { return payload_; }
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    OfflineDiarizationError(Case errorCase, std::string payload, std::string prefix);
    Case case_;
    std::string payload_;
    std::string description_;
};

}  // namespace sonavera
