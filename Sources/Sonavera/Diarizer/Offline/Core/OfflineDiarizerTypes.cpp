/*
 * Converts the diarizer settings into sample counts and checks their ranges, packs nested rows
 * into one flat frame table, and builds the diarizer's error values. samplesPerWindow and
 * samplesPerStep both go through a saturating truncation, so an absurd window produces a clamped
 * count instead of an undefined conversion. validate() is what refuses such windows, so a caller
 * that sizes buffers from these counts should validate first. The two withSpeakers overloads
 * return copies in which an exact speaker count and a min/max range exclude each other. Each error
 * factory fixes an English prefix, joined to its detail once at construction.
 */
#include "Sonavera/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

#include "Host/Text/NumberText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavera {

namespace {

// Largest window the buffers that are sized per window may take.
constexpr double maxSamplesPerWindow = 2147483647.0;

// Truncates toward zero like a plain cast, but NaN gives 0 and values at or beyond ±2^63 saturate,
// because casting an out-of-range double to an integer is undefined behaviour. Example: 1e19 gives
// INT64_MAX and -3.7 gives -3.
std::int64_t truncateToInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is the first double outside the range.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Every invalidConfiguration failure in validate() goes through here; [[noreturn]] lets each check
// be a lone if-statement. The batch-size checks throw their own case instead.
[[noreturn]] void refuse(std::string detail) { throw OfflineDiarizationError::invalidConfiguration(std::move(detail)); }

}  // namespace

// Width comes from the first row, so empty input gives width 0 and no values. Example: rows
// {{1,2},{3},{4,5,6}} give width 2 and values {1,2,3,0,4,5}: assign zero-fills the gap of the
// short row, and copy_n with min cuts the long one.
FrameRows::FrameRows(const std::vector<std::vector<float>>& rows) : width(rows.empty() ? 0 : rows.front().size()) {
    values.assign(rows.size() * width, 0.0f);
    for (std::size_t r = 0; r < rows.size(); ++r)
        std::copy_n(rows[r].begin(), std::min(rows[r].size(), width), values.begin() + static_cast<std::ptrdiff_t>(r * width));
}

OfflineDiarizerConfig OfflineDiarizerConfig::flat(double clusteringThreshold, double Fa, double Fb,
                                                  double windowDuration, std::int64_t sampleRate,
                                                  double segmentationStepRatio, std::int64_t embeddingBatchSize,
                                                  bool embeddingExcludeOverlap,
                                                  EmbeddingSkipStrategy embeddingSkipStrategy,
                                                  double minSegmentDuration, double minGapDuration,
                                                  bool exclusiveSegments, float speechOnsetThreshold,
                                                  float speechOffsetThreshold, double segmentationMinDurationOn,
                                                  double segmentationMinDurationOff, std::int64_t maxVBxIterations,
                                                  double convergenceTolerance,
                                                  std::optional<std::string> embeddingExportPath) {
    OfflineDiarizerConfig c;
    // Each section is brace-initialised by position, so these argument orders must follow the
    // member order of Segmentation, Embedding and the other sections; reordering a struct's fields
    // would quietly swap same-typed values such as minDurationOn and stepRatio.
    c.segmentation = {windowDuration, sampleRate, segmentationMinDurationOn, segmentationMinDurationOff,
                      segmentationStepRatio, speechOnsetThreshold, speechOffsetThreshold};
    c.embedding = {embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration, embeddingSkipStrategy};
    c.clustering = {clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt};
    c.vbx = {maxVBxIterations, convergenceTolerance};
    c.postProcessing = {minGapDuration, exclusiveSegments};
    c.exportSettings = {std::move(embeddingExportPath)};
    return c;
}

// Example: 10.0 s at 16000 Hz gives 160000 samples. A fractional product is cut, so 0.00003 s at
// 16000 Hz (0.48) gives 0.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    return truncateToInt64(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

// With the defaults, 0.2 × 160000 gives 32000 samples. The floor of 1 means a window count of 0 or
// a tiny ratio still gives a step that advances.
std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const std::int64_t step = truncateToInt64(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
    return step < 1 ? 1 : step;
}

// Setting the range clears any exact count, so the returned copy never holds both forms; either
// bound may be empty, and the bounds are stored as given.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

// The exact form clears both bounds, so the copy holds only numSpeakers.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

// Checks run in a fixed order and the first failure throws, so a config with several problems
// reports only the earliest one.
void OfflineDiarizerConfig::validate() const {
    using host::Text::swiftDescription;
    // Written so that a NaN fails every comparison it meets.
    const double threshold = clustering.threshold;
    // The upper bound is sqrt(2) as a double literal, matching the message: 0 is refused, sqrt(2)
    // itself is accepted.
    if (!(threshold > 0 && threshold <= 1.4142135623730951))
        refuse("clustering.threshold must be within (0, sqrt(2)], got " + swiftDescription(threshold));
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
        refuse("clustering warm-start Fa/Fb must be positive (Fa=" + swiftDescription(clustering.warmStartFa) +
               ", Fb=" + swiftDescription(clustering.warmStartFb) + ")");
    if (!(segmentation.windowDurationSeconds > 0))
        refuse("segmentation.windowDurationSeconds must be positive, got " +
               swiftDescription(segmentation.windowDurationSeconds));
    if (!(segmentation.sampleRate >= 1)) refuse("sampleRate must be positive");
    // One buffer per window is sized from this product, so it has to be a sane count.
    const double window = segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate);
    // Example: 10 s at 16000 Hz gives 160000, accepted; 0.00005 s at 16000 Hz gives 0.8 and is
    // refused as below 1. An infinite product fails isfinite.
    if (!(std::isfinite(window) && window >= 1 && window <= maxSamplesPerWindow))
        refuse("samplesPerWindow must be within [1, 2147483647], got " + swiftDescription(window));
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1))
        refuse("segmentation.stepRatio must be within (0, 1], got " + swiftDescription(segmentation.stepRatio));
    // Batch size must lie in [1, 32]; both failures use invalidBatchSize rather than
    // invalidConfiguration.
    if (!(embedding.batchSize >= 1))
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32))
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1)) refuse("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) refuse("convergenceTolerance must be positive");
    // These four checks accept 0 and refuse negatives and NaN.
    if (!(embedding.minSegmentDurationSeconds >= 0)) refuse("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) refuse("minGapDuration must be >= 0");
    if (!(segmentation.minDurationOn >= 0)) refuse("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0)) refuse("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    const float offset = segmentation.speechOffsetThreshold;
    if (!(onset >= 0 && onset <= 1))
        refuse("speechOnsetThreshold must be within [0, 1], got " + swiftDescription(onset));
    // The offset threshold may not exceed the onset threshold; equal values, as in the defaults of
    // 0.5 and 0.5, pass.
    if (!(offset >= 0 && offset <= onset))
        refuse("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + swiftDescription(offset));
}

// The description is composed once, as prefix followed by payload, and the payload is also kept
// alone. Example: modelNotLoaded("FBank") gives what() "Model not loaded: FBank" and payload()
// "FBank".
OfflineDiarizationError::OfflineDiarizationError(Case errorCase, std::string payload, std::string prefix)
    : case_(errorCase), payload_(std::move(payload)), description_(std::move(prefix) + payload_) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(std::string detail) {
    return {Case::modelNotLoaded, std::move(detail), "Model not loaded: "};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(std::string detail) {
    return {Case::invalidConfiguration, std::move(detail), "Invalid configuration: "};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(std::string detail) {
    return {Case::invalidBatchSize, std::move(detail), "Invalid batch size: "};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(std::string detail) {
    return {Case::processingFailed, std::move(detail), "Processing failed: "};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(std::string detail) {
    return {Case::exportFailed, std::move(detail), "Failed to export data: "};
}
// The only case with no detail: the prefix is the whole description.
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
    return {Case::noSpeechDetected, "", "No speech detected in audio"};
}

}  // namespace sonavera
