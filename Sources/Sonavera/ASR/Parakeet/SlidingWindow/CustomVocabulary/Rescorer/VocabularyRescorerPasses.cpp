// The two rescoring passes, the spotter rescue and the finalisation they share.
#include "Host/Text/NumberText.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

namespace sonavera {

namespace {

// Rewrites a transcript by replacing runs of up to four words with custom vocabulary terms when a
// constrained CTC check over the frame log-probabilities favours the term. ctcTokenRescore turns
// token timings into word timings and picks one of two passes. The word-centric pass asks for
// candidate terms word by word. The term-centric pass walks every term over every word, every two-
// to four-word phrase and every glued compound. Both passes filter by similarity thresholds
// (multiWordFloor is the least any multi-word match may need) and by stopword and length rules,
// then send survivors to evaluateCTCMatch and queue the accepted ones. finalizeReplacements then
// applies non-overlapping replacements and rebuilds the text.
constexpr float multiWordFloor = 0.55f;
// A follower word whose best one-word similarity reaches this counts as the term itself and is not
// glued into a compound. This value also caps the floor below which single-word similarities may
// be approximate.
constexpr float nearMatch = 0.9f;
// Lowest spotter score handed to the keyword spotter for the rescue pass.
constexpr float spotterMinScore = -10.0f;
// Detections whose time range covers more words than this are not rescued.
constexpr int maxRescueWords = 4;

// Formats one number for the debug log into a 64-byte buffer. snprintf truncates longer output
// rather than overflowing.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Joins words[first, first+count) with single spaces and keeps their original spelling. The caller
// must keep the range inside the vector; a count of 0 yields an empty string.
std::string joinedRange(const std::vector<VocabularyRescorer::WordTiming>& words, std::size_t first, std::size_t count) {
    std::string text;
    for (std::size_t i = first; i < first + count; ++i) {
        if (i > first) text += ' ';
        text += words[i].word;
    }
    return text;
}

// Prefers ctcTokenIds over tokenIds. If the preferred list is present but empty, the result is
// nullptr with no fallback to the other list, and the term is then skipped by every caller.
const std::vector<int>* tokensOf(const CustomVocabularyTerm& term) {
    const auto* tokens = term.ctcTokenIds ? &*term.ctcTokenIds : term.tokenIds ? &*term.tokenIds : nullptr;
    return tokens && !tokens->empty() ? tokens : nullptr;
}

// Consecutive word indices, e.g. span(3, 2) gives {3, 4}; these become a candidate's spanIndices,
// which finalizeReplacements uses to detect overlaps.
std::vector<int> span(int first, int count) {
    std::vector<int> indices(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) indices[static_cast<std::size_t>(i)] = first + i;
    return indices;
}

// No replacements and wasModified false; the transcript is passed back as given.
VocabularyRescorer::RescoreOutput unchanged(const std::string& transcript) { return {transcript, {}, false}; }

}  // namespace

// The word timings are built once here and shared by whichever pass runs. useBKTree_ selects the
// word-centric pass; otherwise the term-centric pass runs, and only that pass adds spotter
// rescues.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbs& logProbs, double frameDuration,
                                                                      float cbw, double marginSeconds,
                                                                      float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    if (useBKTree_)
        return rescoreWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    return rescoreTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
}

// Cost grows with words times candidates per word, since candidates come from
// findCandidateTermsForWord rather than from scanning every term.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    // With no words or no frames there is nothing to align, so the transcript is returned
    // untouched instead of being rebuilt from word timings.
    if (wordTimings.empty() || logProbs.empty()) return unchanged(transcript);
    if (debugMode_) {
        logDebug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        logDebug("Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()) +
                 ", Vocab: " + std::to_string(vocabulary_.terms.size()));
        logDebug("Frame duration: " + formatted("%.4f", frameDuration) + "s");
        logDebug("CBW: " + host::Text::swiftDescription(cbw) + ", Margin: " + host::Text::swiftDescription(marginSeconds) +
                 "s, MinSimilarity: " + host::Text::swiftDescription(minSimilarity));
        logDebug(useBKTree_ ? "Mode: BK-tree O(W × log V)" : "Mode: Linear scan O(W × V)");
    }
    // Working copy that finalizeReplacements edits in place; wordTimings itself stays unchanged
    // for phrase text and times.
    auto modifiedWords = wordTimings;
    std::vector<PendingReplacement> pending;
    const auto& normalizedSet = index_->normalizedSet;
    std::vector<std::string> normalized;
    normalized.reserve(wordTimings.size());
    for (const auto& word : wordTimings) normalized.push_back(normalizeForSimilarity(word.word));

    for (std::size_t w = 0; w < wordTimings.size(); ++w) {
        if (normalized[w].empty()) continue;
        std::vector<std::string> adjacent;
        // Up to three following words are offered as context, and collection stops at the first
        // follower that normalises to empty.
        for (std::size_t j = w + 1; j <= w + 3 && j < normalized.size() && !normalized[j].empty(); ++j)
            adjacent.push_back(normalized[j]);
        const auto candidates = findCandidateTermsForWord(normalized[w], adjacent, minSimilarity);
        if (candidates.empty()) continue;
        if (debugMode_) {
            std::string listed;
            for (std::size_t i = 0; i < candidates.size() && i < 5; ++i) {
                if (i > 0) listed += ", ";
                listed += printableForLog(candidates[i].term.text) + "(sim=" + formatted("%.2f", candidates[i].similarity) +
                          ", span=" + std::to_string(candidates[i].spanLength) + ")";
            }
            logDebug("  '" + printableForLog(wordTimings[w].word) + "' -> " + std::to_string(candidates.size()) +
                     " candidates: " + listed);
        }
        for (const auto& candidate : candidates) {
            const auto& term = candidate.term;
            // A negative minTermLength is clamped to 0, so it filters nothing.
            if (host::Text::graphemeCount(term.text) < static_cast<std::size_t>(std::max(vocabulary_.minTermLength, 0)))
                continue;
            const auto* tokens = tokensOf(term);
            if (!tokens) continue;
            const auto length = static_cast<std::size_t>(candidate.spanLength);
            // Skips spans reaching past the last word, which also keeps the endTime index on the
            // candidate valid.
            if (w + length > wordTimings.size()) continue;
            const auto phrase = joinedRange(wordTimings, w, length);
            std::vector<std::string> spanWords(normalized.begin() + static_cast<std::ptrdiff_t>(w),
                                               normalized.begin() + static_cast<std::ptrdiff_t>(w + length));
            std::string normalizedPhrase;
            // Here the phrase is built from the already normalised words joined by spaces, whereas
            // the term-centric pass normalises the joined original text.
            for (std::size_t i = 0; i < spanWords.size(); ++i) normalizedPhrase += (i ? " " : "") + spanWords[i];
            // A span that already reads as the term needs no replacement.
            if (normalizedPhrase == normalizeForSimilarity(term.text)) continue;
            // A phrase that is some vocabulary form is left alone unless it is one of this term's
            // own forms, so one term never overwrites another.
            if (normalizedSet.contains(normalizedPhrase)) {
                const auto forms = buildNormalizedForms(term);
                const bool own = std::any_of(forms.begin(), forms.end(),
                                             [&](const NormalizedForm& f) { return f.normalized == normalizedPhrase; });
                if (!own) {
                    logDebug("  Skipping '" + printableForLog(term.text) + "': phrase '" + printableForLog(phrase) +
                             "' matches another vocab term");
                    continue;
                }
            }
            float threshold = minSimilarity;
            // Multi-word spans need at least multiWordFloor, e.g. minSimilarity 0.4 becomes 0.55
            // for a two-word span.
            if (length >= 2) threshold = std::max(threshold, multiWordFloor);
            // Single words may get their threshold changed by the length-ratio rule and may be
            // dropped outright by the stopword rule. Multi-word spans only take the stopword
            // rule's adjusted threshold.
            if (length == 1) {
                threshold = checkLengthRatioRules(normalized[w], term.text, candidate.similarity, threshold);
                if (checkStopwordRules(normalized[w], 1, spanWords, term.text, threshold).shouldSkip) continue;
            } else {
                threshold = checkStopwordRules(normalized[w], candidate.spanLength, spanWords, term.text, threshold)
                                .adjustedMinSimilarity;
            }
            if (candidate.similarity < threshold) continue;
            CTCMatchCandidate match{phrase,
                                    term.text,
                                    *tokens,
                                    candidate.similarity,
                                    candidate.spanLength,
                                    span(static_cast<int>(w), candidate.spanLength),
                                    wordTimings[w].startTime,
                                    wordTimings[w + length - 1].endTime};
            // Similarity only admits a candidate; the CTC evaluation decides whether it replaces,
            // and accepted ones wait in pending so overlaps are settled globally.
            auto result = evaluateCTCMatch(match, logProbs, frameDuration, cbw, marginSeconds);
            if (result.shouldReplace) pending.push_back({std::move(match), std::move(result), candidate.similarity});
        }
    }
    return finalizeReplacements(pending, modifiedWords);
}

// Costs grow with terms times words, so per-word work that does not depend on the term is done
// once up front: normalisation, glued compounds and the phrase cache.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings, const CtcLogProbs& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    using namespace rescorer;
    if (wordTimings.empty() || logProbs.empty()) return unchanged(transcript);
    if (debugMode_) {
        logDebug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        logDebug("Words: " + std::to_string(wordTimings.size()) + ", Frames: " + std::to_string(logProbs.size()));
        logDebug("Frame duration: " + formatted("%.4f", frameDuration) + "s");
        logDebug("CBW: " + host::Text::swiftDescription(cbw) + ", Margin: " + host::Text::swiftDescription(marginSeconds) +
                 "s, MinSimilarity: " + host::Text::swiftDescription(minSimilarity));
    }
    auto modifiedWords = wordTimings;
    std::vector<PendingReplacement> pending;
    const auto& normalizedSet = index_->normalizedSet;
    const std::size_t wordCount = wordTimings.size();

    // Every word's text, normalised and split into characters once per call.
    std::vector<std::string> normalized;
    std::vector<Characters> wordCharacters;
    normalized.reserve(wordCount);
    wordCharacters.reserve(wordCount);
    for (const auto& word : wordTimings) {
        normalized.push_back(normalizeForSimilarity(word.word));
        wordCharacters.push_back(characters(normalized.back()));
    }
    // Words glued to their followers, the same for every term.
    std::vector<std::optional<Characters>> gluedTwo(wordCount);
    std::vector<std::optional<Characters>> gluedThree(wordCount);
    // gluedTwo[i] is set only when both words are non-empty. gluedThree[i] needs words i and i+2
    // non-empty but tolerates an empty middle word.
    for (std::size_t i = 0; i + 1 < wordCount; ++i) {
        if (normalized[i].empty()) continue;
        auto two = glued(wordCharacters[i], normalized[i], wordCharacters[i + 1], normalized[i + 1]);
        // Three words need the third; an empty middle one adds nothing to the glue.
        if (i + 2 < wordCount && !normalized[i + 2].empty())
            gluedThree[i] = glued(two, normalized[i] + normalized[i + 1], wordCharacters[i + 2], normalized[i + 2]);
        // The move comes after gluedThree has been built from two; moving first would glue an
        // emptied value.
        if (!normalized[i + 1].empty()) gluedTwo[i] = std::move(two);
    }
    // Phrases of 2 to 4 words, normalised on first use.
    struct Phrase {
        std::string text;
        std::string normalized;
        Characters characters;
    };
    // phrases[length - 2][first] caches the phrase of 2, 3 or 4 words starting at first. It is
    // filled lazily, since many lengths are never asked for.
    std::vector<std::vector<std::optional<Phrase>>> phrases(3, std::vector<std::optional<Phrase>>(wordCount));
    const auto phraseAt = [&](std::size_t first, std::size_t length) -> const Phrase& {
        auto& slot = phrases[length - 2][first];
        if (!slot) {
            auto text = joinedRange(wordTimings, first, length);
            auto normalizedText = normalizeForSimilarity(text);
            auto characters = rescorer::characters(normalizedText);
            slot = Phrase{std::move(text), std::move(normalizedText), std::move(characters)};
        }
        return *slot;
    };
    // Similarities below every threshold need not be exact (they only lose): a length
    // difference alone bounds them. Without a finite threshold everything is exact.
    const bool prune = std::isfinite(minSimilarity);
    // For 4 against 10 characters the bound is 1 - 6/10 = 0.4; with floor 0.9 that 0.4 is returned
    // without computing the real similarity.
    const auto bounded = [&](const Characters& a, const Characters& b, float floor) {
        const auto longer = std::max(a.size(), b.size());
        if (prune && longer > 0) {
            const auto shorter = std::min(a.size(), b.size());
            const float bound = 1.0f - static_cast<float>(longer - shorter) / static_cast<float>(longer);
            if (bound < floor) return bound;
        }
        return similarity(a, b);
    };
    // Allocated once and overwritten for each term that has one-word forms.
    std::vector<float> singleBest(wordCount);

    const auto evaluate = [&](CTCMatchCandidate candidate, float similarityValue) {
        auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarityValue});
    };
    const auto makeCandidate = [&](const CustomVocabularyTerm& term, const std::vector<int>& tokens, std::size_t first,
                                   std::size_t length, float similarityValue) {
        return CTCMatchCandidate{joinedRange(wordTimings, first, length),
                                 term.text,
                                 tokens,
                                 similarityValue,
                                 static_cast<int>(length),
                                 span(static_cast<int>(first), static_cast<int>(length)),
                                 wordTimings[first].startTime,
                                 wordTimings[first + length - 1].endTime};
    };

    for (std::size_t t = 0; t < vocabulary_.terms.size(); ++t) {
        const auto& term = vocabulary_.terms[t];
        const auto& entry = index_->terms[t];
        const auto termLength = host::Text::graphemeCount(term.text);
        // Same length filter as the word-centric pass; negative minTermLength means no filter.
        if (termLength < static_cast<std::size_t>(std::max(vocabulary_.minTermLength, 0))) {
            logDebug("  Skipping '" + printableForLog(term.text) + "': too short (" + std::to_string(termLength) + " < " +
                     std::to_string(vocabulary_.minTermLength) + " chars)");
            continue;
        }
        const auto* tokens = tokensOf(term);
        if (!tokens || entry.forms.empty()) continue;
        std::vector<const Form*> multiForms;
        std::vector<const Form*> singleForms;
        // Forms are split by word count; a form with wordCount 0 or below lands in neither list.
        for (const auto& form : entry.forms) {
            if (form.form.wordCount >= 2) multiForms.push_back(&form);
            if (form.form.wordCount == 1) singleForms.push_back(&form);
        }
        const auto bestOf = [&](const Characters& text, const std::vector<const Form*>& forms) {
            float best = 0;
            for (const auto* form : forms) best = std::max(best, similarity(text, form->characters));
            return best;
        };

        if (!multiForms.empty()) {
            int maxWords = 0;
            int minWords = std::numeric_limits<int>::max();
            for (const auto* form : multiForms) {
                maxWords = std::max(maxWords, form->form.wordCount);
                minWords = std::min(minWords, form->form.wordCount);
            }
            // Terms whose shortest multi-word form has five or more words are skipped entirely,
            // including any one-word forms.
            if (minWords >= 5) continue;
            // Phrase lengths run from the shortest form's word count (at least 2) to one more than
            // the longest (at most 4), e.g. forms of 2 and 3 words try lengths 2 to 4. This range
            // always stays within the three cache rows.
            const auto upper = static_cast<std::size_t>(std::min(maxWords + 1, 4));
            const auto lower = static_cast<std::size_t>(std::max(minWords, 2));
            const float threshold = std::max(minSimilarity, multiWordFloor);
            // The wordCount >= lower test ends the loop at once when the transcript is shorter
            // than any tried phrase.
            for (std::size_t length = lower; wordCount >= lower && length <= upper; ++length) {
                for (std::size_t s = 0; s + length <= wordCount; ++s) {
                    const auto& cached = phraseAt(s, length);
                    const auto& phrase = cached.text;
                    const auto& normalizedPhrase = cached.normalized;
                    if (normalizedPhrase.empty()) continue;
                    // Multi-word similarities are always exact, since they go through similarity
                    // rather than bounded.
                    const float best = bestOf(cached.characters, multiForms);
                    // A phrase that already equals the term's normalised text is not replaced.
                    if (normalizedPhrase == entry.normalized) continue;
                    if (normalizedSet.contains(normalizedPhrase) && !index_->isOwnForm(entry, normalizedPhrase)) {
                        logDebug("  [MULTI] Skipping '" + printableForLog(term.text) + "': phrase '" +
                                 printableForLog(phrase) + "' matches another vocab term");
                        continue;
                    }
                    // The threshold is raised to multiWordFloor, and unlike single words no
                    // length-ratio or stopword rule applies here.
                    if (best < threshold) continue;
                    evaluate(makeCandidate(term, *tokens, s, length, best), best);
                }
            }
        }
        if (singleForms.empty()) continue;

        // Each word's best one-word form; the same values answer whether a follower is
        // itself (nearly) the term.
        const float singleFloor = std::min(minSimilarity, nearMatch);
        for (std::size_t j = 0; j < wordCount; ++j) {
            float best = 0;
            for (const auto* form : singleForms) best = std::max(best, bounded(wordCharacters[j], form->characters, singleFloor));
            singleBest[j] = best;
        }
        for (std::size_t i = 0; i < wordCount; ++i) {
            const auto& w = normalized[i];
            // Words that already read as the term and words normalising to empty are skipped.
            if (w.empty() || w == entry.normalized) continue;
            if (normalizedSet.contains(w) && !index_->isOwnForm(entry, w)) {
                logDebug("  Skipping '" + printableForLog(term.text) + "': word '" + printableForLog(wordTimings[i].word) +
                         "' matches another vocab term");
                continue;
            }
            float best = singleBest[i];
            // k is the number of words the best match covers: 1 for the word alone, 2 or 3 when a
            // glued compound wins.
            std::size_t k = 1;
            // The floor is the larger of minSimilarity and the current best, because a compound
            // counts only when it strictly beats best; anything below that may stay approximate.
            const auto tryCompound = [&](const Characters& compound, std::size_t span) {
                for (const auto* form : singleForms) {
                    if (const float s = bounded(compound, form->characters, std::max(minSimilarity, best)); s > best) {
                        best = s;
                        k = span;
                    }
                }
            };
            // gluedTwo[i] and gluedThree[i] are set only when i+1 and i+2 exist, so they must be
            // tested first to keep the singleBest accesses in range. Gluing is skipped when a
            // follower is itself nearly the term, since that follower should match on its own.
            if (gluedTwo[i] && termLength >= 4 && singleBest[i + 1] < nearMatch) tryCompound(*gluedTwo[i], 2);
            if (gluedThree[i] && termLength >= 8 && singleBest[i + 1] < nearMatch && singleBest[i + 2] < nearMatch)
                tryCompound(*gluedThree[i], 3);
            // The threshold rules mirror the word-centric pass, with k deciding between the
            // single-word and multi-word rules.
            float threshold = minSimilarity;
            if (k >= 2) threshold = std::max(threshold, multiWordFloor);
            if (k == 1) {
                threshold = checkLengthRatioRules(w, term.text, best, threshold);
                if (checkStopwordRules(w, 1, {w}, term.text, threshold).shouldSkip) continue;
            } else {
                std::vector<std::string> spanWords(normalized.begin() + static_cast<std::ptrdiff_t>(i),
                                                   normalized.begin() + static_cast<std::ptrdiff_t>(i + k));
                threshold = checkStopwordRules(w, static_cast<int>(k), spanWords, term.text, threshold).adjustedMinSimilarity;
            }
            if (best < threshold) continue;
            evaluate(makeCandidate(term, *tokens, i, k, best), best);
        }
    }
    // Spotter rescue runs only for vocabularies no larger than largeVocabThreshold. Its candidates
    // join the same pending list and compete in finalisation.
    if (vocabulary_.terms.size() <= static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold))
        collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds, normalizedSet, pending);
    return finalizeReplacements(pending, modifiedWords);
}

// Adds candidates anchored on keyword-spotter detections rather than on text similarity. The span
// comes from the detection's time range, and no similarity threshold is applied; evaluateCTCMatch
// alone decides.
void VocabularyRescorer::collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings,
                                                          const CtcLogProbs& logProbs, double frameDuration, float cbw,
                                                          double marginSeconds,
                                                          const std::unordered_set<std::string>& vocabularyNormalizedSet,
                                                          std::vector<PendingReplacement>& pendingReplacements) const {
    auto detections = spotter_.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, spotterMinScore).detections;
    if (detections.empty()) return;
    // Highest score first, ties kept in spotter order, so that the dedup key below keeps the
    // best-scoring detection per term and span.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    std::unordered_set<std::string> seen;
    for (const auto& detection : detections) {
        const auto& term = detection.term;
        if (host::Text::graphemeCount(term.text) < static_cast<std::size_t>(std::max(vocabulary_.minTermLength, 0)))
            continue;
        // Word indices come from the detection's start and end times; a detection touching no word
        // or more than maxRescueWords words is dropped.
        const auto indices = wordIndices(wordTimings, detection.startTime, detection.endTime);
        if (indices.empty() || indices.size() > maxRescueWords) continue;
        // Term text, first index and span length identify a rescue, e.g. term "Foo" over words 3
        // and 4 gives "Foo:3:2".
        const auto key = term.text + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size());
        if (!seen.insert(key).second) continue;
        const auto first = static_cast<std::size_t>(indices.front());
        const auto phrase = joinedRange(wordTimings, first, indices.size());
        const auto normalizedPhrase = normalizeForSimilarity(phrase);
        const auto forms = buildNormalizedForms(term);
        const bool own = std::any_of(forms.begin(), forms.end(),
                                     [&](const NormalizedForm& f) { return f.normalized == normalizedPhrase; });
        if (vocabularyNormalizedSet.contains(normalizedPhrase) && !own) continue;
        // Phrases that already read as the term, or as any of its own forms, are not rewritten.
        if (normalizedPhrase == normalizeForSimilarity(term.text) || own) continue;
        const auto* tokens = tokensOf(term);
        if (!tokens) continue;
        std::size_t stops = 0;
        for (const int index : indices) {
            stops += stopwords().contains(normalizeForSimilarity(wordTimings[static_cast<std::size_t>(index)].word)) ? 1 : 0;
        }
        // A span made only of stopwords is never rescued.
        if (stops == indices.size()) continue;
        float best = 0;
        // The similarity here is only for ranking in finalisation; it uses string-based
        // stringSimilarity over the term's forms, and 0 is kept if no forms exist.
        for (const auto& form : forms) best = std::max(best, stringSimilarity(normalizedPhrase, form.normalized));
        CTCMatchCandidate candidate{phrase,
                                    term.text,
                                    *tokens,
                                    best,
                                    static_cast<int>(indices.size()),
                                    indices,
                                    wordTimings[first].startTime,
                                    wordTimings[static_cast<std::size_t>(indices.back())].endTime};
        auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
        if (!result.shouldReplace) continue;
        logDebug("  [SPOTTER-RESCUE] '" + printableForLog(phrase) + "' → '" + printableForLog(term.text) +
                 "' spotter=" + formatted("%.2f", detection.score) + ", sim=" + formatted("%.2f", best));
        pendingReplacements.push_back({std::move(candidate), std::move(result), best});
    }
}

// Applies pending replacements greedily, best first, and rebuilds the text from modifiedWords. The
// original transcript is not consulted here.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<WordTiming>& modifiedWords) const {
    // Buckets of 0.05: the quotient of the 32-bit values, taken exactly, so 0.875 lands in
    // 17 (0.05 as a 32-bit value is slightly more than 0.05).
    const auto bucket = [](float similarityValue) {
        return std::round(static_cast<double>(similarityValue) / static_cast<double>(0.05f));
    };
    std::vector<const PendingReplacement*> ordered;
    ordered.reserve(pendingReplacements.size());
    for (const auto& pending : pendingReplacements) ordered.push_back(&pending);
    // Similarity is compared in 0.05 buckets. Within a bucket, shorter spans win; after that,
    // exact similarity decides. The sort is stable, so full ties keep the order in which the
    // passes queued them.
    std::stable_sort(ordered.begin(), ordered.end(), [&](const PendingReplacement* a, const PendingReplacement* b) {
        const double bucketA = bucket(a->similarity);
        const double bucketB = bucket(b->similarity);
        if (bucketA != bucketB) return bucketA > bucketB;
        if (a->candidate.spanLength != b->candidate.spanLength) return a->candidate.spanLength < b->candidate.spanLength;
        return a->similarity > b->similarity;
    });
    std::unordered_set<int> replaced;
    RescoreOutput output;
    for (const auto* pending : ordered) {
        const auto& indices = pending->candidate.spanIndices;
        // A candidate overlapping any already replaced word loses entirely; spans are never
        // trimmed or merged.
        if (indices.empty() || std::any_of(indices.begin(), indices.end(), [&](int i) { return replaced.contains(i); }))
            continue;
        if (std::any_of(indices.begin(), indices.end(),
                        [&](int i) { return i < 0 || static_cast<std::size_t>(i) >= modifiedWords.size(); }))
            continue;
        // The whole replacement goes into the first word of the span and the other words are
        // emptied, which removes them when the text is joined below.
        modifiedWords[static_cast<std::size_t>(indices.front())].word = pending->result.replacement;
        for (std::size_t i = 1; i < indices.size(); ++i) modifiedWords[static_cast<std::size_t>(indices[i])].word.clear();
        replaced.insert(indices.begin(), indices.end());
        output.replacements.push_back({pending->candidate.originalPhrase, pending->result.originalScore,
                                       pending->result.replacement, pending->result.boostedVocabScore, true,
                                       pending->result.reason});
    }
    // Empty words are dropped and the rest are joined with single spaces, so a word that was empty
    // before rescoring also disappears from the output.
    for (const auto& word : modifiedWords) {
        if (word.word.empty()) continue;
        if (!output.text.empty()) output.text += ' ';
        output.text += word.word;
    }
    if (debugMode_) {
        logDebug("Final: " + printableForLog(output.text));
        logDebug("Replacements: " + std::to_string(output.replacements.size()));
        logDebug("===========================================");
    }
    // wasModified is true exactly when at least one replacement was applied.
    output.wasModified = !output.replacements.empty();
    return output;
}

}  // namespace sonavera
