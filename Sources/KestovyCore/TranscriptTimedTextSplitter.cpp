/*
 * Splits a trimmed text into pieces by time, taking the text as spoken at an even pace over its
 * source span. CharacterText trims the text once and divides it into grapheme characters,
 * recording for each one whether it is a break character or white space. A time becomes a
 * character position by its share of the span, and a cut then moves to the nearest break position
 * within snapReach characters. Character position k lies between characters k-1 and k, so
 * positions run from 0 to count().
 */
#include "KestovyCore/TranscriptTimedTextSplitter.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace kestovy::TranscriptTimedTextSplitter {
namespace {

// How far a cut may move to reach a natural break.
constexpr std::ptrdiff_t snapReach = 12;

// Sentence and clause punctuation and closing brackets and quotes, in ASCII and full-width forms;
// a cut just after any of these counts as a natural break.
constexpr std::array<char32_t, 24> breakScalars{
    U'\u3002', U'\uFF0E', U'.', U'!',      U'\uFF01', U'?',      U'\uFF1F', U'\u3001',
    U',',      U'\uFF0C', U';', U'\uFF1B', U':',      U'\uFF1A', U')',      U'\uFF09',
    U']',      U'\uFF3D', U'}', U'\u300D', U'\u300F', U'\u201D', U'"',      U'\'',
};

// The trimmed text as characters, with what the break rule needs to know of each.
class CharacterText {
public:
    // bounds_ is computed from text_, which works only because text_ is declared before bounds_
    // and is therefore initialized first.
    explicit CharacterText(std::string_view text)
        : text_(host::Text::trimmingWhitespaceAndNewlines(text)), bounds_(host::Text::graphemeBoundaries(text_)) {
        // bounds_ holds one more offset than there are characters, so character i spans bounds_[i]
        // to bounds_[i + 1].
        const std::size_t n = bounds_.size() - 1;
        isBreak_.resize(n);
        isSpace_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string_view character(text_.data() + bounds_[i], bounds_[i + 1] - bounds_[i]);
            const auto scalars = host::Text::scalars(character);
            // A break character is exactly that one scalar; a mark on it makes another character.
            isBreak_[i] = scalars.size() == 1 &&
                          std::find(breakScalars.begin(), breakScalars.end(), scalars[0]) != breakScalars.end();
            // Only the first scalar is tested, so white space that carries a mark still counts as
            // space.
            isSpace_[i] = !scalars.empty() && host::Text::isWhitespaceOrNewline(scalars[0]);
        }
    }

    std::ptrdiff_t count() const { return static_cast<std::ptrdiff_t>(bounds_.size()) - 1; }
    bool empty() const { return count() == 0; }
    const std::string& text() const { return text_; }

    // Both ends of the text always count as breaks. An inner position breaks after a break
    // character, or when white space lies on either side of it. For "a. b", position 2 (after ".")
    // and position 3 (after the space) are breaks, but position 1 is not.
    bool isBreakPosition(std::ptrdiff_t k) const {
        const std::ptrdiff_t n = count();
        if (k <= 0 || k >= n) return true;
        const auto before = static_cast<std::size_t>(k - 1);
        const auto after = static_cast<std::size_t>(k);
        return isBreak_[before] || isSpace_[before] || isSpace_[after];
    }

    // The nearest break position to `target` in [lo, hi], the lower one on a tie;
    // `target` itself when the window has none.
    std::ptrdiff_t snapped(std::ptrdiff_t target, std::ptrdiff_t lo, std::ptrdiff_t hi) const {
        // A bestDistance of -1 means no break has been found yet. The scan runs upward and
        // replaces the best only on a strictly smaller distance, so on a tie the lower position
        // wins. For target 10 with breaks at 7 and 13, the result is 7.
        std::ptrdiff_t best = target;
        std::ptrdiff_t bestDistance = -1;
        for (std::ptrdiff_t k = lo; k <= hi; ++k) {
            if (!isBreakPosition(k)) continue;
            const std::ptrdiff_t distance = std::abs(k - target);
            if (bestDistance < 0 || distance < bestDistance) {
                best = k;
                bestDistance = distance;
            }
        }
        return best;
    }

    // The share of the span is clamped to [0, 1] and scaled to the character count. For time 5
    // over a 0–10 span of 20 characters, r is 0.5 and the position is 10. A NaN share fails r >=
    // 0, so it maps to 0.
    std::ptrdiff_t position(double time, double sourceStart, double sourceEnd) const {
        double r = (time - sourceStart) / (sourceEnd - sourceStart);
        r = r >= 0 ? std::min(r, 1.0) : 0.0;  // NaN counts as 0
        const auto k = static_cast<std::ptrdiff_t>(std::round(r * static_cast<double>(count())));
        return std::clamp<std::ptrdiff_t>(k, 0, count());
    }

    // Each piece is trimmed again, so white space at a cut never starts or ends a piece; an empty
    // or reversed range gives an empty string.
    std::string trimmedPiece(std::ptrdiff_t from, std::ptrdiff_t to) const {
        if (to <= from) return {};
        const std::size_t begin = bounds_[static_cast<std::size_t>(from)];
        const std::size_t end = bounds_[static_cast<std::size_t>(to)];
        return host::Text::trimmingWhitespaceAndNewlines(std::string_view(text_).substr(begin, end - begin));
    }

private:
    std::string text_;
    std::vector<std::size_t> bounds_;  // byte offset of every character position
    std::vector<bool> isBreak_;
    std::vector<bool> isSpace_;
};

}  // namespace

// With empty text there is one empty string per interval; with an empty or reversed source span
// every interval gets the whole text; with no intervals the result is empty.
std::vector<std::string> slices(std::string_view text, double sourceStart, double sourceEnd,
                                const std::vector<Interval>& intervals) {
    const CharacterText characters(text);
    if (characters.empty()) return std::vector<std::string>(intervals.size());
    if (!(sourceStart < sourceEnd)) return std::vector<std::string>(intervals.size(), characters.text());
    if (intervals.empty()) return {};

    const std::ptrdiff_t n = characters.count();
    const auto m = static_cast<std::ptrdiff_t>(intervals.size());
    // Cuts start at 0 and never decrease, because each new cut is clamped to at least the previous
    // one.
    std::vector<std::ptrdiff_t> cuts{0};
    cuts.reserve(intervals.size() + 1);
    for (std::ptrdiff_t j = 0; j + 1 < m; ++j) {
        const std::ptrdiff_t prev = cuts.back();
        // The cut after piece j comes from the end time of interval j; start times are never read.
        const std::ptrdiff_t g =
            characters.position(intervals[static_cast<std::size_t>(j)].end, sourceStart, sourceEnd);
        std::ptrdiff_t p = std::clamp(g, prev, n);
        // Only an inner cut is snapped, and its window never reaches below the previous cut, so
        // the snapped cut cannot move backwards.
        if (prev < p && p < n) p = characters.snapped(p, std::max(prev, p - snapReach), std::min(p + snapReach, n));
        // Leave every later piece at least one character while there are enough.
        const std::ptrdiff_t lower = n >= m ? prev + 1 : prev;
        // For n = 5 and m = 3, the first cut must lie in [1, 3] and the second in [first + 1, 4].
        // This leaves each of the three pieces at least one character. When n < m the bounds relax
        // to [prev, n], so some pieces may be empty.
        const std::ptrdiff_t upper = n >= m ? n - (m - (j + 1)) : n;
        cuts.push_back(upper < lower ? std::clamp(p, prev, n) : std::clamp(p, lower, upper));
    }
    // The last cut is always the end of the text, so the last piece takes everything that remains.
    cuts.push_back(n);

    std::vector<std::string> pieces;
    pieces.reserve(intervals.size());
    for (std::size_t j = 0; j < intervals.size(); ++j) pieces.push_back(characters.trimmedPiece(cuts[j], cuts[j + 1]));
    return pieces;
}

// With empty text the result is empty. With an empty or reversed source span or slice, the whole
// trimmed text comes back.
std::string slice(std::string_view text, double sourceStart, double sourceEnd, double sliceStart, double sliceEnd) {
    const CharacterText characters(text);
    if (characters.empty()) return {};
    if (!(sourceStart < sourceEnd) || !(sliceStart < sliceEnd)) return characters.text();

    const std::ptrdiff_t n = characters.count();
    std::ptrdiff_t s = characters.position(sliceStart, sourceStart, sourceEnd);
    const std::ptrdiff_t e = characters.position(sliceEnd, sourceStart, sourceEnd);
    // The start is snapped only when it is inside the text, anywhere within snapReach on either
    // side.
    if (0 < s && s < n)
        s = characters.snapped(s, std::max<std::ptrdiff_t>(0, s - snapReach), std::min(s + snapReach, n));
    // The end is kept at or after the start and within the text before it is snapped.
    std::ptrdiff_t f = std::min(std::max(e, s), n);
    // The end's snap window starts at s, so the snapped end never falls before the start.
    if (s < f && f < n) f = characters.snapped(f, std::max(s, f - snapReach), std::min(f + snapReach, n));
    // Snapping can close the range, for example when no character lies between the two times; the
    // slice is then empty.
    if (f <= s) return {};
    return characters.trimmedPiece(s, f);
}

}  // namespace kestovy::TranscriptTimedTextSplitter
