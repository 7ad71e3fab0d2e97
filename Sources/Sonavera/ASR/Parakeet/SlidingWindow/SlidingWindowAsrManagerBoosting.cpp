// Vocabulary boosting: a confirmed window's text is rescored against the CTC
// log-probabilities of the window's audio.

#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Sonavera/Shared/ErrorDescription.hpp"

#include <cmath>

namespace sonavera {

namespace {

constexpr double rescoringMarginSeconds = 0.5;

// The larger value, the size tier's whenever either is not a number.
float largerOrTier(float own, float tier) {
    // NaN is checked first because std::max with a NaN gives a result that depends on argument
    // order. For example, own 0.6 with tier 0.5 gives 0.6, and own NaN gives 0.5.
    if (std::isnan(own) || std::isnan(tier)) return tier;
    return std::max(own, tier);
}

}  // namespace

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
    // The spotter's blank id is the vocabulary's size: without entries the blank would
    // be token 0 and every search would run against the wrong class.
    if (ctcModels.vocabulary.empty()) {
        throw SlidingWindowAsrError::invalidConfiguration("the CTC models have an empty vocabulary");
    }
    // The term count and the variant are read before vocabulary and ctcModels are moved away.
    const int termCount = static_cast<int>(vocabulary.terms.size());
    const auto variant = ctcModels.variant;
    const auto blankId = static_cast<int>(ctcModels.vocabulary.size());
    CtcKeywordSpotter spotter(std::move(ctcModels), blankId);
    {
        std::lock_guard lock(mutex_);
        boosting_.vocabulary = vocabulary;
        boosting_.spotter = spotter;
        boosting_.sizeConfig = ContextBiasingConstants::rescorerConfig(termCount);
    }
    // The rescorer is built outside the lock because it loads the tokenizer from disk.
    auto rescorer = std::make_shared<const VocabularyRescorer>(
        VocabularyRescorer::create(std::move(spotter), std::move(vocabulary),
                                   config.value_or(VocabularyRescorer::Config::defaultConfig()),
                                   CtcModels::defaultCacheDirectory(variant)));
    {
        std::lock_guard lock(mutex_);
        boosting_.rescorer = std::move(rescorer);
    }
    // The log shows whether the term count exceeds largeVocabThreshold.
    logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
                 (termCount > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& timings, std::span<const float> windowSamples) {
    // Copies are taken under the lock so the CTC model runs unlocked. A concurrent
    // configureVocabularyBoosting cannot then change the parts mid-window.
    std::optional<CtcKeywordSpotter> spotter;
    std::shared_ptr<const VocabularyRescorer> rescorer;
    std::optional<CustomVocabularyContext> vocabulary;
    {
        std::lock_guard lock(mutex_);
        spotter = boosting_.spotter;
        rescorer = boosting_.rescorer;
        vocabulary = boosting_.vocabulary;
    }
    // Boosting that is not fully configured, or a window without token timings, leaves the text
    // unchanged.
    if (!spotter || !rescorer || !vocabulary || timings.empty()) return std::nullopt;

    CtcKeywordSpotter::SpotKeywordsResult spotted;
    // A spotter failure is logged and not propagated, so the window keeps its decoded text.
    try {
        spotted = spotter->spotKeywordsWithLogProbs(windowSamples, *vocabulary);
    } catch (...) {
        logger_.warning("Vocabulary rescoring failed: " + localizedDescription(std::current_exception()));
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }

    float cbw = 4.5f;
    float minSimilarity = 0;
    {
        std::lock_guard lock(mutex_);
        // The tier is read afresh, so it may come from a configuration made after the spotter was
        // copied. Without a tier, cbw is 4.5 and the tier's similarity floor is 0.5.
        const auto tier = boosting_.sizeConfig;
        cbw = tier ? tier->cbw : 4.5f;
        minSimilarity = largerOrTier(vocabulary->minSimilarity, tier ? tier->minSimilarity : 0.5f);
    }
    // rescoringMarginSeconds is passed as the margin argument for every window.
    auto output = rescorer->ctcTokenRescore(text, timings, spotted.logProbs, spotted.frameDuration, cbw,
                                            rescoringMarginSeconds, minSimilarity);
    // An unmodified result returns nullopt, so the caller keeps its own text and reports no terms.
    if (!output.wasModified) return std::nullopt;
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s) in streaming chunk");
    for (const auto& replacement : output.replacements) {
        if (!replacement.shouldReplace) continue;
        logger_.debug("  '" + replacement.originalWord + "' → '" + replacement.replacementWord.value_or("") + "'");
    }
    return output;
}

}  // namespace sonavera
