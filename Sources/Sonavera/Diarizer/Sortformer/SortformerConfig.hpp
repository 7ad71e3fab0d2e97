#pragma once

#include "Sonavera/Shared/ModelNames.hpp"

#include <optional>

namespace sonavera {

// Settings of the Sortformer streaming diarizer. The model-name table builds one per
// variant (ModelNames::Sortformer::defaultConfiguration) and tests one against a variant.
struct SortformerConfig {
    std::optional<ModelNames::Sortformer::Variant> modelVariant;  // absent: no bundle named
    int numSpeakers = 4;
    int preEncoderDims = 512;
    int subsamplingFactor = 8;
    int chunkLen = 6;
    int chunkLeftContext = 1;
    int chunkRightContext = 7;
    int fifoLen = 40;
    int spkcacheLen = 188;
    int spkcacheUpdatePeriod = 31;
    int spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    int sampleRate = 16000;
    int melWindow = 400;
    int melStride = 160;
    int melFeatures = 128;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    int maxIndex = 99999;

    // A configuration from every settable value, corrected: chunkLen at least 1, a cache
    // of at least (silence frames per speaker + 1) x 4 frames, and an update period
    // between chunkLen and fifoLen + chunkLen. std::invalid_argument for negative
    // contexts, FIFO, cache or silence counts, or sizes that overflow.
    static SortformerConfig make(std::optional<ModelNames::Sortformer::Variant> modelVariant, int chunkLen,
                                 int chunkLeftContext, int chunkRightContext, int fifoLen, int spkcacheLen,
                                 int spkcacheUpdatePeriod, float silenceThreshold, int spkcacheSilFramesPerSpk,
                                 float predScoreThreshold, float scoresBoostLatest, float strongBoostRate,
                                 float weakBoostRate, float minPosScoresRate, bool debugMode);

    // The published variants' settings; defaultConfig() is fastV2_1().
    static SortformerConfig defaultConfig();
    static SortformerConfig fastV2();
    static SortformerConfig fastV2_1();
    static SortformerConfig balancedV2();
    static SortformerConfig balancedV2_1();
    static SortformerConfig highContextV2();
    static SortformerConfig highContextV2_1();

    // Seconds per model frame (0.08), in single precision.
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    // Mel frames of one chunk with both contexts, and of its core.
    int chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
    int coreFrames() const { return chunkLen * subsamplingFactor; }
    // Same model input shapes: chunk window, FIFO and cache lengths.
    bool isCompatible(const SortformerConfig& other) const {
        return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
               spkcacheLen == other.spkcacheLen;
    }

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;
};

}  // namespace sonavera
