/*
 * Checks segmentation settings when they are constructed, derives the speech and release
 * thresholds from them, builds the all-zero starting states for the model and for streaming,
 * converts seconds to sample positions with saturation, and composes the text of detector errors.
 * The checks all run through one helper that throws std::invalid_argument naming the first field
 * that fails. Every sample conversion, including the segment positions and their difference, goes
 * through vadSecondsToSamples, so the same truncation and clamping apply everywhere.
 */
#include "Sonavera/VAD/VadTypes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonavera {

namespace {

// Builds the message from the field name, e.g. "VadSegmentationConfig: speechPadding out of
// range".
void require(bool ok, const char* field) {
    if (!ok) {
        throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " out of range");
    }
}

// Rejects NaN, both infinities and negatives in one test, because isfinite is false for NaN and
// for infinities.
bool finiteAtLeastZero(double value) { return std::isfinite(value) && value >= 0; }

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeech, double minSilence, double maxSpeech, double padding,
                                             float splitThreshold, std::optional<float> negative, float offset,
                                             double minSilenceAtMax, bool useMaxPossible)
    : minSpeechDuration(minSpeech),
      minSilenceDuration(minSilence),
      maxSpeechDuration(maxSpeech),
      speechPadding(padding),
      silenceThresholdForSplit(splitThreshold),
      negativeThreshold(negative),
      negativeThresholdOffset(offset),
      minSilenceAtMaxSpeech(minSilenceAtMax),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossible) {
    // NaN fails every comparison, so it is refused with the rest.
    require(splitThreshold >= 0 && splitThreshold <= 1, "silenceThresholdForSplit");
    require(finiteAtLeastZero(minSpeech), "minSpeechDuration");
    require(finiteAtLeastZero(minSilence), "minSilenceDuration");
    require(finiteAtLeastZero(padding), "speechPadding");
    // The same rule as finiteAtLeastZero, applied to a float field.
    require(std::isfinite(offset) && offset >= 0, "negativeThresholdOffset");
    require(finiteAtLeastZero(minSilenceAtMax), "minSilenceAtMaxSpeech");
    // Zero, negatives and NaN fail this comparison, but +infinity passes because no finiteness
    // test is made here.
    require(maxSpeech > 0, "maxSpeechDuration");  // +infinity disables splitting
    // An absent negative threshold is always accepted; a present one must lie in [0, 1], and NaN
    // fails both bounds.
    require(!negative || (*negative >= 0 && *negative <= 1), "negativeThreshold");
}

// Example: with no negative threshold, base 0.85 and offset 0.15 give 0.70. Base 0.1 with the same
// offset gives -0.05, which the floor raises to 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) {
        return *negativeThreshold;
    }
    return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

// When a negative threshold is set, the base is ignored and both thresholds derive from it.
// Example: negative 0.9 and offset 0.15 give 1.05, which is capped to 1.0.
float VadSegmentationConfig::effectiveSpeechThreshold(float baseThreshold) const {
    if (negativeThreshold) {
        return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
    }
    return baseThreshold;
}

// Both recurrent vectors get 128 zeros and the context gets 64, so the first chunk starts from
// silence.
VadState VadState::initial() {
    return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
            std::vector<float>(contextLength, 0.0f)};
}

// Example: 0.1 s at 16000 Hz is 1600 samples, and 0.00005 s is 0.8, which truncates to 0.
std::int64_t vadSecondsToSamples(double seconds, double sampleRate) {
    const double product = seconds * sampleRate;
    // NaN here comes from a NaN argument or from infinity times zero.
    if (std::isnan(product)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    // An infinite maximum speech duration lands here and becomes the largest position.
    if (product >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (product <= -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // Only values strictly inside (-2^63, 2^63) reach this cast, so the conversion is defined.
    return static_cast<std::int64_t>(product);
}

// The integer rate is widened to double before the product is taken.
std::int64_t VadSegment::startSample(int sampleRate) const { return vadSecondsToSamples(startTime, sampleRate); }
std::int64_t VadSegment::endSample(int sampleRate) const { return vadSecondsToSamples(endTime, sampleRate); }

// The difference overflows only when the two positions lie far apart with opposite signs, e.g. an
// end at the maximum and a negative start; it then clamps toward the larger side.
std::int64_t VadSegment::sampleCount(int sampleRate) const {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(endSample(sampleRate), startSample(sampleRate), &difference)) {
        return endSample(sampleRate) > startSample(sampleRate) ? std::numeric_limits<std::int64_t>::max()
                                                               : std::numeric_limits<std::int64_t>::min();
    }
    return difference;
}

// Streaming starts untriggered, with no pending silence and nothing counted yet.
VadStreamState VadStreamState::initial() { return {VadState::initial(), false, std::nullopt, 0}; }

// Delegates with an empty message, so message() returns an empty string for the other two cases.
VadError::VadError(Case c) : VadError(c, {}) {}

// Only modelProcessingFailed puts the message into the text that what() returns.
VadError::VadError(Case c, std::string message) : case_(c), message_(std::move(message)) {
    switch (c) {
        case Case::modelProcessingFailed: description_ = "Model processing failed: " + message_; break;
        case Case::notInitialized: description_ = "VAD system not initialized"; break;
        case Case::modelLoadingFailed: description_ = "Failed to load VAD model"; break;
    }
}

// The message-taking constructor is private, so this factory is the only way to attach a message.
VadError VadError::modelProcessingFailed(std::string message) {
    return VadError(Case::modelProcessingFailed, std::move(message));
}

}  // namespace sonavera
