#pragma once

// Tuning values of custom-vocabulary boosting, fixed at build time.

namespace sonavera::ContextBiasingConstants {

// Marks a wildcard position in a keyword's token ids; never a real id.
inline constexpr int wildcardTokenId = -1;
inline constexpr int defaultBlankId = 1024;
inline constexpr float defaultMinSpotterScore = -15.0f;
inline constexpr float defaultMinVocabCtcScore = -12.0f;
inline constexpr float ctcTemperature = 1.0f;
inline constexpr float blankBias = 0.0f;
inline constexpr float minSimilarityFloor = 0.50f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float lengthRatioThreshold = 0.75f;
inline constexpr float shortWordSimilarity = 0.80f;
inline constexpr float stopwordSpanSimilarity = 0.85f;
inline constexpr float defaultCbw = 3.0f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr double defaultMarginSeconds = 0.1;
inline constexpr int largeVocabThreshold = 10;
inline constexpr int extraLargeVocabThreshold = 100;
inline constexpr int baselineTokenCountForThreshold = 3;
inline constexpr float thresholdRelaxationPerToken = 1.0f;
inline constexpr int defaultReferenceTokenCount = 3;
inline constexpr bool defaultUseAdaptiveThresholds = true;
inline constexpr int shortWordMaxLength = 4;
inline constexpr bool useBkTree = false;
inline constexpr int bkTreeMaxDistance = 3;

struct VocabSizeConfig {
    float minSimilarity;
    float cbw;
};

// Larger vocabularies need closer matches; the weight is the same in every tier.
constexpr VocabSizeConfig rescorerConfig(int vocabSize) {
    if (vocabSize > extraLargeVocabThreshold) return {0.60f, 4.5f};
    if (vocabSize > largeVocabThreshold) return {0.55f, 4.5f};
    return {0.50f, 4.5f};
}

}  // namespace sonavera::ContextBiasingConstants
