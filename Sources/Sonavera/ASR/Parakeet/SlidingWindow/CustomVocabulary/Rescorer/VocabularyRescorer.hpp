#pragma once

// Corrects a finished transcript with a custom vocabulary: a transcript word or span is
// replaced by a vocabulary term when the CTC head's log-probabilities over the span's
// frames favour the term (plus a boost) over what was recognised. Candidates come from
// text similarity (per word, or per term), guarded against short words and function
// words; small vocabularies also take the keyword spotter's detections.
//
// An immutable value: create once per vocabulary, rescore any number of transcripts
// from any thread.

#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTypes.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Sonavera/Shared/ASRResult.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sonavera {

// The transcript span and term one comparison is about.
struct CTCMatchCandidate {
    std::string originalPhrase;  // the span's recognised words, single spaces
    std::string vocabTerm;
    std::vector<int> vocabTokens;
    float similarity = 0;
    int spanLength = 1;
    std::vector<int> spanIndices;  // ascending, contiguous word indices
    double spanStartTime = 0;
    double spanEndTime = 0;
};

struct CTCMatchResult {
    bool shouldReplace = false;
    float originalScore = 0;       // −∞ when the recognised words have no score
    float boostedVocabScore = 0;
    std::string replacement;
    std::string reason;
};

struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity = 0;
};

struct VocabularyRescorerConfig {
    bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
    int referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;

    static VocabularyRescorerConfig defaultConfig() { return {}; }
    // Longer terms get more boost: base × (1 + 0.3 × log2(tokens / reference)) above
    // the reference count, in single precision.
    float adaptiveCbw(float baseCbw, int tokenCount) const;
};

class VocabularyRescorer {
public:
    using Config = VocabularyRescorerConfig;

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
    };

    struct NormalizedForm {
        std::string normalized;
        int wordCount = 0;
        friend bool operator==(const NormalizedForm&, const NormalizedForm&) = default;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int spanLength = 1;
    };

    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
    };

    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config = {});

    // Loads the tokenizer from `ctcModelDirectory`, else from the 110M model's cache
    // folder. Throws CtcTokenizer::Error.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                     Config config = {},
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // The word-centric pass in place of the term-centric one, its candidates searched in
    // a BK-tree of the terms (built here), or by the linear scan when buildTree is false.
    VocabularyRescorer withBKTree(int maxDistance = ContextBiasingConstants::bkTreeMaxDistance,
                                  bool buildTree = true) const;
    VocabularyRescorer withDebugMode(bool on) const;

    // Tokens grouped into words at "▁" or a leading space; blank, pad and empty tokens
    // neither end nor extend a word.
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

    // The entry: groups the timings into words, then the word-centric pass when the
    // BK-tree is on, the term-centric one otherwise.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcLogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
                                  float minSimilarity) const;

    // Text comparison.
    static std::string normalizeForSimilarity(std::string_view text);
    static float stringSimilarity(std::string_view a, std::string_view b);
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    std::string preserveCapitalization(std::string_view original, std::string_view replacement) const;

    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity) const;

    // Scoring of one candidate and the guard rules.
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbs& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
    StopwordDecision checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                        const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                        float currentSimilarity) const;
    float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                float currentSimilarity, float minSimilarity) const;

    static const std::unordered_set<std::string>& stopwords();           // 122 words
    static const std::unordered_set<std::string>& multiWordStopwords();  // 83 words

    // Word indices a time range covers: the first contiguous run of overlapping words,
    // or the word whose midpoint is nearest when none overlaps.
    static std::vector<int> wordIndices(const std::vector<WordTiming>& words, double start, double end);

    // Applies the pending replacements of a pass, preferred first (similarity in steps
    // of 0.05, then shorter spans, then similarity); one that overlaps an applied one is
    // dropped. The first word of a span takes the replacement, the others are removed.
    RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                       std::vector<WordTiming>& modifiedWords) const;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
    const Config& config() const { return config_; }
    bool debugMode() const { return debugMode_; }
    bool useBKTree() const { return useBKTree_; }
    bool hasBKTree() const { return bkTree_ != nullptr; }
    int bkTreeMaxDistance() const { return bkTreeMaxDistance_; }

    // Per-term texts derived once per rescorer (the vocabulary never changes).
    struct TermIndex;

private:

    RescoreOutput rescoreWordCentric(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                                     const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreTermCentric(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                                     const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;
    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
                                          double frameDuration, float cbw, double marginSeconds,
                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements) const;
    std::vector<CandidateMatch> scanCandidates(const std::string& normalizedWord,
                                               const std::vector<std::string>& adjacent, float minSimilarity) const;
    std::vector<CandidateMatch> treeCandidates(const std::string& normalizedWord,
                                               const std::vector<std::string>& adjacent, float minSimilarity) const;
    void logDebug(const std::string& message) const;

    AppLogger logger_{"VocabularyRescorer"};
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = ContextBiasingConstants::useBkTree;
    std::shared_ptr<const BKTree> bkTree_;
    int bkTreeMaxDistance_ = ContextBiasingConstants::bkTreeMaxDistance;
    Config config_;
    std::shared_ptr<const TermIndex> index_;
};

// Whether a token starts a word ("▁" or a space in front), and the token without it.
bool isWordBoundary(std::string_view token);
std::string stripWordBoundaryPrefix(std::string_view token);

}  // namespace sonavera
