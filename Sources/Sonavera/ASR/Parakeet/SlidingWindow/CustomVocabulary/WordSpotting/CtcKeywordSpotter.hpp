#pragma once

// Custom vocabulary terms found in speech by CTC keyword spotting: audio becomes
// per-frame CTC log-probabilities (one model pass up to 15 s, overlapping chunks
// stitched beyond), then every term's token ids are aligned against those frames.

#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTypes.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sonavera {

class CtcKeywordSpotter {
public:
    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score;
        int totalFrames;
        int startFrame;
        int endFrame;  // one past the last non-blank frame
        double startTime;
        double endTime;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;  // terms in vocabulary order
        CtcLogProbs logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    struct CtcLogProbResult {
        CtcLogProbs logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
        int audioSamplesUsed = 0;
    };

    struct ConstrainedScore {
        float score;
        int startFrame;
        int endFrame;
    };

    static constexpr int sampleRate = 16000;
    static constexpr int maxModelSamples = 240000;
    static constexpr int chunkOverlapSamples = 32000;

    CtcKeywordSpotter(CtcModels models, int blankId);

    int blankId() const { return blankId_; }

    // Runs the models over 16 kHz mono samples and searches every term. Throws
    // ASRError::processingFailed (also for a CTC head whose classes are not blankId + 1,
    // naming the encoder's bundle, when blankId >= 0, and for a head holding NaN or
    // infinity) or the model layer's error; nothing partial.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // Searches given rows; runs no model and never fails.
    SpotKeywordsResult spotKeywordsFromLogProbs(const CtcLogProbs& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The best alignment of the tokens inside rows [searchStartFrame, searchEndFrame),
    // in absolute frames; (−∞, lo, lo) when it cannot fit.
    ConstrainedScore ctcWordSpotConstrained(const CtcLogProbs& logProbs, std::span<const int> keywordTokens,
                                            int searchStartFrame, int searchEndFrame) const;

    static CtcLogProbs applyLogSoftmax(const CtcLogProbs& rawLogits, int blankId, float temperature, float blankBias);

    // The passes, public for callers that only need the frames.
    CtcLogProbResult computeLogProbs(std::span<const float> audioSamples) const;
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;
    CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;

    // [start, end) sample ranges of the chunked pass.
    static std::vector<std::pair<int, int>> chunkPlan(int totalSamples);
    // Rows that cover `audioSampleCount` real samples of a full-length pass.
    static CtcLogProbs trimLogProbs(CtcLogProbs rows, int audioSampleCount);
    static std::vector<float> logSoftmax(std::span<const float> row, float temperature);
    // Rows of a rank-3 [1, F, V] or rank-4 [1, V, 1, F] CTC output, log-softmaxed.
    static CtcLogProbs makeLogProbs(const host::ml::MultiArray& output, float temperature, float blankBias,
                                    int blankId);

private:
    std::vector<KeywordDetection> searchTerms(const CtcLogProbs& logProbs, double frameDuration, int totalFrames,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;

    AppLogger logger_{"CtcKeywordSpotter"};
    CtcModels models_;
    int blankId_;
    bool debugMode_ = false;
    float temperature_ = ContextBiasingConstants::ctcTemperature;
    float blankBias_ = ContextBiasingConstants::blankBias;
};

}  // namespace sonavera
