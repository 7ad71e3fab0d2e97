/*
 * Screens audio by its duration at 16 kHz and its root-mean-square level, collecting readable
 * issues, and checks that a speaker embedding is finite with a large enough norm.
 */
#include "Sonavera/Diarizer/Segmentation/AudioValidation.hpp"

#include <cmath>

namespace sonavera {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    // Example: 8000 samples give 0.5 s, which is below the 1 s minimum.
    result.durationSeconds = static_cast<float>(samples.size()) / sampleRate;
    if (result.durationSeconds < minimumDuration) result.issues.push_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.push_back("No audio data");
    float sumOfSquares = 0;
    for (float x : samples) sumOfSquares += x * x;
    // An empty input would divide by zero, so its level is taken as 0, which adds the quiet issue
    // as well.
    const float rms = samples.empty() ? 0.0f : std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
    if (rms < silenceThreshold) {
        result.issues.push_back("Audio too quiet or silent");
        result.isValid = false;
        return result;
    }
    // Audio that is loud enough is valid only when neither earlier issue was recorded.
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    float sumOfSquares = 0;
    for (float e : embedding) {
        if (!std::isfinite(e)) return false;
        sumOfSquares += e * e;
    }
    // The comparison is strict: a norm of exactly 0.1 is rejected.
    return std::sqrt(sumOfSquares) > minimumEmbeddingNorm;
}

}  // namespace sonavera
