/*
 * The config groups the diarizer's settings into per-stage sections with defaults, and its flat
 * accessors read and write those same fields, so each setting has a single storage place.
 * FrameRows keeps a table of equal-width float rows in one contiguous vector. SegmentationOutput
 * stores the frames of all chunks in two such tables and hands out per-chunk spans only after a
 * bounds check. TimedEmbedding and VBxOutput carry results and have no behaviour.
 * OfflineDiarizationError classifies a failure by Case and keeps its detail apart from the
 * prefixed text that what() returns.
 */
#pragma once

// Settings and stage records of the whole-recording diarizer. Plain values.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavera {

// No setter or accessor checks ranges; validate() is where the rules are enforced. defaultConfig()
// and each section's community() return the default-constructed values.
struct OfflineDiarizerConfig {
    // The threshold only matters when kind is maskSimilarity. The defaulted == compares both
    // fields, so maskSimilarity(0.9f) and maskSimilarity(0.8f) differ.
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
        // validate() requires (0, 1]; with the 10 s window at 16000 Hz this gives a 32000-sample
        // (2 s) step.
        double stepRatio = 0.2;
        // validate() requires onset in [0, 1] and offset in [0, onset].
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        static Segmentation community() { return {}; }
    };
    struct Embedding {
        // validate() accepts 1 to 32.
        std::int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();
        static Embedding community() { return {}; }
    };
    // The withSpeakers overloads keep numSpeakers and the min/max pair from both being set; direct
    // field writes can set both.
    struct Clustering {
        // validate() accepts (0, sqrt(2)].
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
    // flat() leaves this false; only direct assignment changes it.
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
    // Each non-const overload returns a reference, so an assignment such as cfg.Fa() = 0.1 writes
    // clustering.warmStartFa directly and is not checked until validate() runs.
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

    // Both overloads return a modified copy and leave *this unchanged.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    // Throws OfflineDiarizationError for the first violated rule.
    void validate() const;
};

// Rows of equal width in one block, row after row: value v of row r is values[r * width + v].
// An hour of frames held as one small vector per frame would cost several times its values
// in headers and heap blocks.
struct FrameRows {
    // rows() is values.size() / width, so trailing values short of a full row are not counted as a
    // row.
    std::vector<float> values;
    std::size_t width = 0;

    FrameRows() = default;
    explicit FrameRows(std::size_t width) : width(width) {}
    // As wide as the first row; shorter rows read as zeros, longer ones are cut.
    explicit FrameRows(const std::vector<std::vector<float>>& rows);

    // Example: 10 values at width 4 give 2 rows, and the last two values are reachable by no row
    // index. Width 0 gives 0 rows whatever values holds.
    std::size_t rows() const { return width == 0 ? 0 : values.size() / width; }
    bool empty() const { return values.empty(); }
    // Precondition: r < rows(). Neither row nor rows checks its range; the span simply starts at r
    // * width.
    std::span<const float> row(std::size_t r) const { return {values.data() + r * width, width}; }
    std::span<const float> rows(std::size_t first, std::size_t count) const {
        return {values.data() + first * width, count * width};
    }
    // Rows laid out as this one's (a multiple of width values).
    void append(std::span<const float> rowValues) { values.insert(values.end(), rowValues.begin(), rowValues.end()); }
};

// Every chunk's frames, chunk after chunk: frame f of chunk c is row c * numFrames + f.
struct SegmentationOutput {
    FrameRows logProbs;        // one log-probability per class
    FrameRows speakerWeights;  // one weight per local speaker
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 0;
    // One offset per chunk; the prewarm path fills a single chunk with {0}.
    std::vector<double> chunkOffsets;
    double frameDuration = 0;

    // Chunk c's frames ([numFrames][width] values); empty when the chunk has none stored.
    std::span<const float> chunkLogProbs(std::int64_t c) const { return chunkRows(logProbs, c); }
    std::span<const float> chunkSpeakerWeights(std::int64_t c) const { return chunkRows(speakerWeights, c); }

private:
    // Example: with numFrames 3, chunk 2 covers rows 6 to 8 and needs table.rows() of at least 9;
    // a shorter table, a negative c or numFrames ≤ 0 gives an empty span, so a read never goes
    // past the table's end.
    std::span<const float> chunkRows(const FrameRows& table, std::int64_t c) const {
        if (c < 0 || numFrames <= 0) return {};
        const auto first = static_cast<std::size_t>(c) * static_cast<std::size_t>(numFrames);
        const auto count = static_cast<std::size_t>(numFrames);
        if (first + count > table.rows()) return {};
        return table.rows(first, count);
    }
};

// One chunk with its own tables, unlike SegmentationOutput, which stores every chunk's frames in
// shared tables.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    FrameRows logProbs;        // per frame, one log-probability per class
    FrameRows speakerWeights;  // per frame, one weight per local speaker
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
    // Each case has exactly one factory of the same name, and the private constructor means the
    // factories are the only way to build a value, so a case always carries its matching prefix.
    enum class Case { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed,
                      noSpeechDetected };

    static OfflineDiarizationError modelNotLoaded(std::string detail);
    static OfflineDiarizationError invalidConfiguration(std::string detail);
    static OfflineDiarizationError invalidBatchSize(std::string detail);
    static OfflineDiarizationError processingFailed(std::string detail);
    static OfflineDiarizationError exportFailed(std::string detail);
    static OfflineDiarizationError noSpeechDetected();

    Case errorCase() const noexcept { return case_; }
    // payload() is the bare detail given to the factory; errorDescription() and what() return the
    // prefixed text.
    const std::string& payload() const noexcept { return payload_; }
    const std::string& errorDescription() const noexcept { return description_; }
    // The pointer refers into description_ and stays valid only while this error object lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    OfflineDiarizationError(Case errorCase, std::string payload, std::string prefix);
    Case case_;
    std::string payload_;
    std::string description_;
};

}  // namespace sonavera
