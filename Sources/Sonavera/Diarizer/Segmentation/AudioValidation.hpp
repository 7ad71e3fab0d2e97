#pragma once

#include "Sonavera/Diarizer/Core/DiarizerTypes.hpp"

#include <span>
#include <vector>

namespace sonavera {

// Whether audio is worth diarizing and whether a speaker embedding is usable.
struct AudioValidation {
    static constexpr float sampleRate = 16000;
    static constexpr float minimumDuration = 1.0f;
    static constexpr float silenceThreshold = 0.01f;  // root mean square
    static constexpr float minimumEmbeddingNorm = 0.1f;

    // Issues in order: too short, no data, too quiet (the last ends the check).
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    // Non-empty, finite, and an L2 norm above 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;
};

}  // namespace sonavera
