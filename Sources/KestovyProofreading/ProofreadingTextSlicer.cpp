/*
 * Cuts a text into consecutive ranges of grapheme clusters. slices places each cut near its share
 * of the cumulative weights, then moves it within a window to the lowest cost, where the cost is
 * 10 per character of distance plus a penalty for a poor break. matchedBoundaries instead looks
 * for where each later run's text begins. It searches a reduced copy of the text without spaces or
 * punctuation and maps each match back to a full character index. slicesAtBoundaries turns any
 * boundary list into trimmed pieces.
 */
#include "KestovyProofreading/ProofreadingTextSlicer.hpp"

#include "KestovyProofreading/ProofreadingText.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kestovy {

namespace text = proofreading_text;

namespace {

using Characters = std::vector<std::string>;

// The comparison is on whole cluster strings, so a character matches only when it is
// byte-identical to an entry.
bool isIn(const std::string& character, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

bool isSentenceEnd(const std::string& c) { return isIn(c, {"。", "．", "？", "！", "?", "!", "."}); }
bool isPhraseBoundary(const std::string& c) { return isIn(c, {"、", "，", ",", "；", ";", "：", ":"}); }

bool isSpace(const std::string& character) {
    const std::u32string scalars = host::Text::scalars(character);
    return !scalars.empty() &&
           std::all_of(scalars.begin(), scalars.end(), [](char32_t s) { return host::Text::isWhitespaceOrNewline(s); });
}

// This is the cost of cutting between characters p-1 and p. Cuts at either end, next to a newline,
// or after a sentence end cost 0. A cut after phrase punctuation costs 20, and one next to
// whitespace costs 30. Any other cut costs 120. Because distance costs 10 per character, a
// sentence end 11 characters away (cost 110) still beats a mid-word cut exactly at the expected
// point (cost 120).
std::int64_t boundaryPenalty(const Characters& characters, std::int64_t p) {
    const auto count = static_cast<std::int64_t>(characters.size());
    if (p < 1 || p >= count) return 0;
    const std::string& before = characters[static_cast<std::size_t>(p - 1)];
    const std::string& after = characters[static_cast<std::size_t>(p)];
    if (before == "\n" || after == "\n") return 0;
    if (isSentenceEnd(before)) return 0;
    if (isPhraseBoundary(before)) return 20;
    if (isSpace(before) || isSpace(after)) return 30;
    return 120;
}

// Scans lo through hi inclusive. The strict `<` keeps the earliest position among equal costs.
// When hi < lo, lo is returned without being scored.
std::int64_t bestBoundary(std::int64_t lo, std::int64_t hi, std::int64_t expected, const Characters& characters) {
    std::int64_t best = lo;
    std::int64_t bestCost = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t p = lo; p <= hi; ++p) {
        const std::int64_t cost = 10 * std::llabs(p - expected) + boundaryPenalty(characters, p);
        if (cost < bestCost) {
            best = p;
            bestCost = cost;
        }
    }
    return best;
}

// Computes count*partial/total rounded half away from zero. Example: count 10, partial 1, total 3
// gives 3.33, which rounds to 3. total must be non-zero.
std::int64_t roundedShare(std::int64_t count, std::int64_t partial, std::int64_t total) {
    return static_cast<std::int64_t>(
        std::round(static_cast<double>(count) * static_cast<double>(partial) / static_cast<double>(total)));
}

// Returns weights.size()+1 boundaries running from 0 to count, with each weight below 1 counted as
// 1. Example: count 10 and weights {1,2} give a total of 3 and boundaries {0,3,10}. With no
// weights the result is {0,count}.
std::vector<std::int64_t> proportionalBoundaries(std::int64_t count, const std::vector<std::int64_t>& weights) {
    if (weights.empty()) return {0, count};
    std::int64_t total = 0;
    for (const std::int64_t w : weights) total += std::max<std::int64_t>(1, w);
    std::vector<std::int64_t> boundaries{0};
    std::int64_t partial = 0;
    for (std::size_t k = 1; k < weights.size(); ++k) {
        partial += std::max<std::int64_t>(1, weights[k - 1]);
        boundaries.push_back(roundedShare(count, partial, total));
    }
    boundaries.push_back(count);
    return boundaries;
}

// positions[i] is the index in the full character list of characters[i].
struct NormalizedText {
    Characters characters;
    std::vector<std::int64_t> positions;
};

NormalizedText normalizedText(const Characters& characters) {
    NormalizedText result;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        // Blanks and punctuation are dropped so that a match is not upset by spacing or
        // punctuation that proofreading changed.
        if (isSpace(c) || isSentenceEnd(c) || isPhraseBoundary(c)) continue;
        result.characters.push_back(c);
        result.positions.push_back(static_cast<std::int64_t>(i));
    }
    return result;
}

std::string trimmedRange(const Characters& characters, std::int64_t begin, std::int64_t end) {
    // A reversed range yields "" instead of reaching joined.
    if (end < begin) return {};
    return text::trimmed(text::joined(characters, static_cast<std::size_t>(begin), static_cast<std::size_t>(end)));
}

}  // namespace

std::vector<std::string> ProofreadingTextSlicer::slices(std::string_view value,
                                                        const std::vector<std::int64_t>& weights) {
    const auto n = static_cast<std::int64_t>(weights.size());
    if (n == 0) return {};
    // A single weight returns the whole trimmed text without cutting it.
    if (n == 1) return {text::trimmed(value)};
    const Characters characters = text::characters(value);
    const auto c = static_cast<std::int64_t>(characters.size());
    // An empty text gives one empty piece per weight.
    if (c == 0) return std::vector<std::string>(weights.size());

    std::int64_t total = 0;
    for (const std::int64_t w : weights) total += std::max<std::int64_t>(1, w);
    // The search window is half-width c/n clamped to 16..120. Example: 200 characters over 4
    // weights gives 50.
    const std::int64_t window = std::clamp<std::int64_t>(c / n, 16, 120);

    std::vector<std::int64_t> boundaries{0};
    std::int64_t partial = 0;
    for (std::int64_t k = 1; k < n; ++k) {
        partial += std::max<std::int64_t>(1, weights[static_cast<std::size_t>(k - 1)]);
        const std::int64_t previous = boundaries.back();
        std::int64_t lower = previous;
        std::int64_t upper = c;
        // When there are more characters than cuts, each cut must sit at least one past the
        // previous cut and leave one character for each later piece, so no piece is empty.
        // Example: c=5, n=3, k=1 gives lower 1 and upper 3. Otherwise cuts may repeat.
        if (n - 1 < c) {
            lower = previous + 1;
            upper = c - (n - k);
        }
        if (upper < lower) {
            // When the range has collapsed, the cut repeats the previous one, which yields an
            // empty piece.
            boundaries.push_back(previous);
            continue;
        }
        // expected is clamped into the legal range, and the window is then intersected with that
        // range, so the chosen cut is always legal.
        const std::int64_t expected = std::clamp(roundedShare(c, partial, total), lower, upper);
        boundaries.push_back(
            bestBoundary(std::max(lower, expected - window), std::min(expected + window, upper), expected, characters));
    }
    boundaries.push_back(c);

    std::vector<std::string> pieces;
    for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
        // Pieces are trimmed, so blanks at a cut are dropped. There is exactly one piece per
        // weight.
        pieces.push_back(trimmedRange(characters, boundaries[k], boundaries[k + 1]));
    }
    return pieces;
}

std::optional<std::vector<std::int64_t>> ProofreadingTextSlicer::matchedBoundaries(
    std::string_view value, const std::vector<std::string>& runTexts, const std::vector<std::int64_t>& fallbackWeights) {
    const Characters characters = text::characters(value);
    const auto c = static_cast<std::int64_t>(characters.size());
    const std::size_t n = runTexts.size();
    // With zero or one run, the whole text is one range.
    if (n <= 1) return std::vector<std::int64_t>{0, c};

    const NormalizedText reduced = normalizedText(characters);
    // A text made only of blanks and punctuation has nothing to match against.
    if (reduced.characters.empty()) return std::nullopt;
    const auto reducedLength = static_cast<std::int64_t>(reduced.characters.size());
    // Proportional positions from fallbackWeights only choose between several matches of the same
    // run.
    const std::vector<std::int64_t> expected = proportionalBoundaries(c, fallbackWeights);

    std::vector<std::int64_t> result{0};
    std::int64_t previousBoundary = 0;
    std::int64_t searchStart = 0;
    for (std::size_t i = 1; i < n; ++i) {
        // Run 0 is never searched because it always starts at 0. Each later run is reduced in the
        // same way as the text.
        const Characters run = normalizedText(text::characters(runTexts[i])).characters;
        // A run left empty after reduction, or a search already past the end, makes the whole
        // match fail.
        if (run.empty() || searchStart >= reducedLength) return std::nullopt;
        const auto u = static_cast<std::int64_t>(run.size());
        const std::int64_t expectedPosition = i < expected.size() ? expected[i] : c;

        std::vector<std::int64_t> kept;
        std::int64_t anchorLength = 0;
        // Tries the longest prefix of the run first, at most 80 characters, shrinking down to 6
        // characters or the whole run if it is shorter. The first length that gives any match
        // wins. Example: a 100-character run tries 80 down to 6, and a 3-character run tries only
        // 3.
        for (std::int64_t length = std::min<std::int64_t>(u, 80); length >= std::min<std::int64_t>(u, 6); --length) {
            for (std::int64_t j = searchStart; j + length <= reducedLength; ++j) {
                if (!std::equal(run.begin(), run.begin() + length, reduced.characters.begin() + j)) continue;
                const std::int64_t position = reduced.positions[static_cast<std::size_t>(j)];
                // Matches must lie at or after the previous cut, in full-text positions.
                if (position >= previousBoundary && position < c) kept.push_back(j);
            }
            if (!kept.empty()) {
                anchorLength = length;
                break;
            }
        }
        if (kept.empty()) return std::nullopt;

        // Among the matches, the one whose full-text position is nearest the expected proportional
        // position wins. On a tie, the earliest is kept.
        std::int64_t chosen = kept.front();
        std::int64_t chosenDistance = std::llabs(reduced.positions[static_cast<std::size_t>(chosen)] - expectedPosition);
        for (const std::int64_t j : kept) {
            const std::int64_t distance = std::llabs(reduced.positions[static_cast<std::size_t>(j)] - expectedPosition);
            if (distance < chosenDistance) {
                chosen = j;
                chosenDistance = distance;
            }
        }
        previousBoundary = reduced.positions[static_cast<std::size_t>(chosen)];
        result.push_back(previousBoundary);
        // The next search starts after the matched prefix, so a later run cannot take the same
        // text. It always advances by at least one.
        searchStart = std::min(chosen + std::max<std::int64_t>(1, anchorLength), reducedLength);
    }
    result.push_back(c);
    // The result is rejected unless it has n+1 entries in non-decreasing order.
    if (result.size() != n + 1 || !std::is_sorted(result.begin(), result.end())) return std::nullopt;
    return result;
}

std::vector<std::string> ProofreadingTextSlicer::slicesAtBoundaries(std::string_view value,
                                                                    const std::vector<std::int64_t>& boundaries) {
    // Fewer than two boundaries means no cut, so the whole trimmed text is returned.
    if (boundaries.size() < 2) return {text::trimmed(value)};
    const Characters characters = text::characters(value);
    const auto c = static_cast<std::int64_t>(characters.size());
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
        // Start is clamped to 0..c and end to start..c. Boundaries that are out of range or
        // descending therefore give empty pieces instead of reversed ranges.
        const std::int64_t start = std::clamp<std::int64_t>(boundaries[k], 0, c);
        const std::int64_t end = std::clamp<std::int64_t>(boundaries[k + 1], start, c);
        pieces.push_back(trimmedRange(characters, start, end));
    }
    return pieces;
}

}  // namespace kestovy
