// Candidate matching, the constrained-CTC comparison of one candidate and its guard rules.
#include "Host/Text/NumberText.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace sonavera {

namespace {

// The score reported when a comparison cannot be made.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
// Three glued words must have at least this many characters, so short fragments glued together are
// not matched to a term.
constexpr std::size_t gluedMinimumLength = 6;

std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Joins the first count words with single spaces. A count beyond the size stops at the last word.
std::string joined(const std::vector<std::string>& words, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    return text;
}

// The search radius, bounded by the cap; negative (nothing) when it is not a number.
std::int64_t searchRadius(float minSimilarity, std::size_t length, std::int64_t cap) {
    // Example: minSimilarity 0.7 and length 10 give about 3.0, which truncates to 3, or to the cap
    // if the cap is smaller. NaN returns −1 so that no search runs.
    const double radius = (1.0 - static_cast<double>(minSimilarity)) * static_cast<double>(length);
    if (std::isnan(radius)) return -1;
    return static_cast<std::int64_t>(std::trunc(std::min(radius, static_cast<double>(cap))));
}

void sortCandidates(std::vector<VocabularyRescorer::CandidateMatch>& candidates) {
    // Higher similarity first, then longer spans. The stable sort keeps equal candidates in the
    // order they were found.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity) const {
    // An empty word has no candidates.
    if (normalizedWord.empty()) return {};
    // At most three neighbouring words are used. Gluing uses only the first two, and phrases use
    // up to all three.
    std::vector<std::string> adjacent(adjacentNormalized.begin(),
                                      adjacentNormalized.begin() +
                                          static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, adjacentNormalized.size())));
    // The tree is used only when the flag is on and a tree was built. Otherwise every term is
    // scanned.
    auto candidates = useBKTree_ && bkTree_ ? treeCandidates(normalizedWord, adjacent, minSimilarity)
                                            : scanCandidates(normalizedWord, adjacent, minSimilarity);
    sortCandidates(candidates);
    return candidates;
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::scanCandidates(
    const std::string& word, const std::vector<std::string>& adjacent, float minSimilarity) const {
    using namespace rescorer;
    std::vector<CandidateMatch> found;
    const auto wordCharacters = characters(word);
    std::optional<Characters> gluedTwo;
    std::optional<Characters> gluedThree;
    // Glued forms join the texts with no space, so a term split into pieces by the recogniser can
    // be matched. Each form needs its neighbours to be non-empty.
    if (!adjacent.empty() && !adjacent[0].empty()) gluedTwo = glued(wordCharacters, word, characters(adjacent[0]), adjacent[0]);
    if (gluedTwo && adjacent.size() >= 2 && !adjacent[1].empty())
        gluedThree = glued(*gluedTwo, word + adjacent[0], characters(adjacent[1]), adjacent[1]);
    std::vector<Characters> phrases;
    // Phrase n is the word plus its first n neighbours, separated by spaces, for comparison with
    // multi-word terms.
    for (std::size_t n = 1; n <= adjacent.size(); ++n) phrases.push_back(characters(word + " " + joined(adjacent, n)));

    for (std::size_t t = 0; t < vocabulary_.terms.size(); ++t) {
        const auto& entry = index_->terms[t];
        const auto& term = vocabulary_.terms[t];
        if (entry.normalized.empty()) continue;
        // Single-word terms are compared with the word alone (span 1) and with its glued forms
        // (spans 2 and 3). The glued forms use the length penalty because gluing makes them
        // longer. Example: "mic" + "rosoft" against "microsoft" scores 1 with span 2.
        if (entry.wordCount == 1) {
            if (const float s = similarity(wordCharacters, entry.characters); s >= minSimilarity)
                found.push_back({term, s, 1});
            if (gluedTwo) {
                if (const float s = penalizedSimilarity(*gluedTwo, entry.characters); s >= minSimilarity)
                    found.push_back({term, s, 2});
            }
            if (gluedThree && gluedThree->size() >= gluedMinimumLength) {
                if (const float s = penalizedSimilarity(*gluedThree, entry.characters); s >= minSimilarity)
                    found.push_back({term, s, 3});
            }
            continue;
        }
        // Multi-word terms are tried against every phrase length, whatever their own word count,
        // with span n + 1.
        for (std::size_t n = 1; n <= phrases.size(); ++n) {
            if (const float s = similarity(phrases[n - 1], entry.characters); s >= minSimilarity)
                found.push_back({term, s, static_cast<int>(n) + 1});
        }
    }
    return found;
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::treeCandidates(
    const std::string& word, const std::vector<std::string>& adjacent, float minSimilarity) const {
    using namespace rescorer;
    std::vector<CandidateMatch> found;
    const std::int64_t cap = bkTreeMaxDistance_;
    const auto search = [&](const std::string& query, std::int64_t radius, int span, bool penalized) {
        if (radius < 0) return;
        // Each tree match is scored again with the same similarity as the scan and kept only at or
        // above minSimilarity.
        const auto queryCharacters = characters(host::Text::lowercased(query));
        for (const auto& match : bkTree_->search(query, radius)) {
            const auto key = characters(host::Text::lowercased(match.normalizedText));
            const float s = penalized ? penalizedSimilarity(queryCharacters, key) : similarity(queryCharacters, key);
            if (s >= minSimilarity) found.push_back({match.term, s, span});
        }
    };
    const auto length = [](const std::string& text) { return characters(text).size(); };
    // The length is floored at 3 so that short words still get a radius. Example: "ok" with
    // minSimilarity 0.6 gets 0.4 × 3 = 1.2, which is 1, instead of 0.8, which would be 0.
    search(word, searchRadius(minSimilarity, std::max<std::size_t>(3, length(word)), cap), 1, false);
    if (adjacent.empty()) return found;
    if (!adjacent[0].empty()) {
        const auto two = word + adjacent[0];
        search(two, searchRadius(minSimilarity, std::max<std::size_t>(3, length(two)), cap), 2, true);
    }
    if (adjacent.size() >= 2 && !adjacent[0].empty() && !adjacent[1].empty()) {
        const auto three = word + adjacent[0] + adjacent[1];
        // No floor is needed here because this search runs only at six characters or more.
        if (const auto n = length(three); n >= gluedMinimumLength) search(three, searchRadius(minSimilarity, n, cap), 3, true);
    }
    for (std::size_t n = 1; n <= adjacent.size(); ++n) {
        const auto phrase = word + " " + joined(adjacent, n);
        // Phrase searches allow one more edit than the cap.
        search(phrase, searchRadius(minSimilarity, std::max<std::size_t>(3, length(phrase)), cap + 1),
               static_cast<int>(n) + 1, false);
    }
    return found;
}

CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcLogProbs& logProbs,
                                                    double frameDuration, float cbw, double marginSeconds) const {
    // Frame positions need a positive frame length and finite times; anything else
    // cannot be placed on the frames, so nothing is replaced.
    if (!(frameDuration > 0) || !std::isfinite(frameDuration) || !std::isfinite(candidate.spanStartTime) ||
        !std::isfinite(candidate.spanEndTime) || !std::isfinite(marginSeconds)) {
        return {false, negativeInfinity, negativeInfinity, candidate.vocabTerm, "Invalid frame timing"};
    }
    const double frames = static_cast<double>(logProbs.size());
    // The margin is counted in whole frames. Example: margin 0.1 s and 0.08 s frames give 1 frame,
    // so a span of 1.0–1.5 s covers frames 12 and 18, widened to 11..19 and limited to the frame
    // count.
    const double margin = std::trunc(marginSeconds / frameDuration);
    const double startValue = std::max(0.0, std::trunc(candidate.spanStartTime / frameDuration) - margin);
    const double endValue = std::min(frames, std::trunc(candidate.spanEndTime / frameDuration) + margin);
    // Both clamped into [-1, frames + 1] before converting, so no value leaves int.
    const int startFrame = static_cast<int>(std::min(startValue, frames + 1));
    const int endFrame = static_cast<int>(std::max(endValue, -1.0));

    // The term's tokens with the word boundary are scored first. The form without the boundary
    // replaces them only when it scores higher.
    std::vector<int> termTokens = candidate.vocabTokens;
    float termScore = spotter_.ctcWordSpotConstrained(logProbs, termTokens, startFrame, endFrame).score;
    // The term is scored before the tokenizer check, so this result still carries its score.
    if (!ctcTokenizer_) {
        logDebug("  [WARN] No tokenizer - skipping CTC comparison for '" + printableForLog(candidate.originalPhrase) + "'");
        return {false, negativeInfinity, termScore, candidate.vocabTerm, "No tokenizer available"};
    }
    bool boundaryForm = true;
    if (auto inner = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
        !inner.empty() && inner != candidate.vocabTokens) {
        const float innerScore = spotter_.ctcWordSpotConstrained(logProbs, inner, startFrame, endFrame).score;
        if (innerScore > termScore) {
            termTokens = std::move(inner);
            termScore = innerScore;
            boundaryForm = false;
        }
    }
    // The recognised phrase is scored over the same frames. If it encodes to no tokens, nothing is
    // replaced.
    const auto phraseTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (phraseTokens.empty()) {
        logDebug("  [WARN] Empty tokens for '" + printableForLog(candidate.originalPhrase) + "' - skipping");
        return {false, negativeInfinity, termScore, candidate.vocabTerm, "Empty tokens for original phrase"};
    }
    const float originalScore = spotter_.ctcWordSpotConstrained(logProbs, phraseTokens, startFrame, endFrame).score;
    const int tokenCount = static_cast<int>(termTokens.size());
    // The boost depends on the token count of whichever term form won.
    const float weight = config_.adaptiveCbw(cbw, tokenCount);
    const float boosted = termScore + weight;
    // Strictly less: on a tie the recognised words are kept.
    const bool replace = originalScore < boosted;

    std::string firstWord;
    // Finds the first non-empty space-separated piece of the phrase, whose first letter decides
    // the capitalization. If there is none, the whole phrase is used.
    for (std::size_t begin = 0; begin < candidate.originalPhrase.size();) {
        const auto end = candidate.originalPhrase.find(' ', begin);
        const auto piece = candidate.originalPhrase.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!piece.empty()) {
            firstWord = piece;
            break;
        }
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    if (firstWord.empty()) firstWord = candidate.originalPhrase;
    auto replacement = preserveCapitalization(firstWord, candidate.vocabTerm);
    // The reason text is built for both outcomes.
    auto reason = std::string(candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" +
                  candidate.vocabTerm + "'=" + twoDecimals(boosted) + " > '" + candidate.originalPhrase + "'=" +
                  twoDecimals(originalScore);

    // These log lines are formatted only when debug mode is on.
    if (debugMode_) {
        const auto phrase = printableForLog(candidate.originalPhrase);
        const auto term = printableForLog(candidate.vocabTerm);
        logDebug("  " + std::string(candidate.spanLength > 1 ? "[MULTI] " : "") + "'" + phrase + "' vs '" + term +
                 "' (sim=" + twoDecimals(candidate.similarity) + ", span=" + std::to_string(candidate.spanLength) + ")");
        logDebug("    TDT span: [" + twoDecimals(candidate.spanStartTime) + "-" + twoDecimals(candidate.spanEndTime) +
                 "s]");
        logDebug("    CTC('" + phrase + "'): " + twoDecimals(originalScore));
        const auto weightText = config_.useAdaptiveThresholds
                                    ? "adaptive=" + twoDecimals(weight) + " (base=" + host::Text::swiftDescription(cbw) +
                                          ", tokens=" + std::to_string(tokenCount) + ")"
                                    : twoDecimals(cbw);
        logDebug("    CTC('" + term + "' [" + (boundaryForm ? "boundary" : "no-boundary") +
                 "]): " + twoDecimals(termScore) + " + cbw=" + weightText + " = " + twoDecimals(boosted));
        logDebug(std::string("    -> ") + (replace ? "REPLACE" : "KEEP") + " (vocab " + (replace ? ">" : "<=") +
                 " original)");
    }
    return {replace, originalScore, boosted, std::move(replacement), std::move(reason)};
}

VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord,
                                                                            int spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            const std::string& vocabTerm,
                                                                            float currentSimilarity) const {
    // A single word that is a stopword is skipped outright, and the similarity is passed back
    // unchanged.
    if (spanLength <= 1) {
        const bool skip = stopwords().contains(normalizedWord);
        if (skip)
            logDebug("    [STOPWORD] '" + printableForLog(normalizedWord) + "' is a stopword, skipping replacement with '" +
                     printableForLog(vocabTerm) + "'");
        return {skip, currentSimilarity};
    }
    // A span is never skipped. The first multi-word stopword found raises the required similarity
    // to at least stopwordSpanSimilarity.
    for (const auto& word : spanWords) {
        if (!multiWordStopwords().contains(word)) continue;
        const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
        logDebug("    [STOPWORD] span '" + printableForLog(joined(spanWords, spanWords.size())) +
                 "' contains stopword, raising threshold to " + twoDecimals(raised));
        return {false, raised};
    }
    return {false, currentSimilarity};
}

float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
    const auto wordLength = host::Text::graphemeCount(normalizedWord);
    const auto termLength = host::Text::graphemeCount(vocabTerm);
    // An empty term leaves the threshold unchanged, which also avoids a division by zero.
    if (termLength == 0) return minSimilarity;
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    // The result is a threshold, not a similarity. It is raised only for a short word that is much
    // shorter than the term.
    if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
        wordLength <= static_cast<std::size_t>(ContextBiasingConstants::shortWordMaxLength)) {
        const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
        // The raise is logged only when the candidate would have passed the old threshold.
        if (currentSimilarity >= minSimilarity)
            logDebug("    [LENGTH] '" + printableForLog(normalizedWord) + "' too short (ratio=" + twoDecimals(ratio) +
                     "), raising threshold to " + twoDecimals(raised));
        return raised;
    }
    return minSimilarity;
}

}  // namespace sonavera
