/*
 * Drops one of each pair of overlapping "mic" and "speaker" segments whose texts say the same
 * thing. Segments are walked in start, end, channel, id order. Each one is compared only with
 * already-kept segments of the other channel that overlap enough in time and have enough letters
 * and digits. Texts are scored by Dice and containment coefficients over distinct character
 * bigrams, and the first kept segment that scores high enough is the match. The speaker side of a
 * matched pair stays. The surviving segments are moved into a new list, and a note with the
 * removed count is added.
 */
#include "KestovyRecordingTranscribe/TranscriptCrossChannelDuplicateFilter.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <unordered_map>

namespace kestovy {
namespace {

// Lowercased letters and digits only, their grapheme count, and their adjacent-character pairs.
struct Normalized {
    std::string text;
    std::size_t characters = 0;
    std::vector<std::string> bigrams;  // sorted, each once
};

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "Hi, there" becomes "hithere" with 7 characters and the 6 bigrams er, he, hi, it, re, th. Empty
// text gives 0 characters and no bigrams.
Normalized normalized(std::string_view text) {
    Normalized result;
    for (const char32_t c : host::Text::scalars(host::Text::lowercased(text))) {
        if (host::Text::isLetter(c) || host::Text::isDecimalDigit(c)) host::Text::appendUTF8(result.text, c);
    }
    // ASCII letters and digits are one character each; anything else asks the break rules.
    std::vector<std::size_t> bounds;
    if (isASCII(result.text)) {
        bounds.resize(result.text.size() + 1);
        for (std::size_t i = 0; i < bounds.size(); ++i) bounds[i] = i;
    } else {
        bounds = host::Text::graphemeBoundaries(result.text);
    }
    result.characters = bounds.size() - 1;
    // A one-character text gets itself as its only bigram, so single characters can still be
    // compared.
    if (result.characters == 1) {
        result.bigrams.push_back(result.text);
    } else {
        for (std::size_t i = 0; i + 2 < bounds.size(); ++i) {
            result.bigrams.emplace_back(result.text.substr(bounds[i], bounds[i + 2] - bounds[i]));
        }
        std::sort(result.bigrams.begin(), result.bigrams.end());
        result.bigrams.erase(std::unique(result.bigrams.begin(), result.bigrams.end()), result.bigrams.end());
    }
    return result;
}

// Walks both sorted, distinct lists together and counts the entries they share.
std::size_t shared(const Normalized& a, const Normalized& b) {
    std::size_t count = 0;
    auto i = a.bigrams.begin();
    auto j = b.bigrams.begin();
    while (i != a.bigrams.end() && j != b.bigrams.end()) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++count;
            ++i;
            ++j;
        }
    }
    return count;
}

bool filterOrder(const TranscriptSegment& a, const TranscriptSegment& b) {
    if (a.startTime != b.startTime) return a.startTime < b.startTime;
    if (a.endTime != b.endTime) return a.endTime < b.endTime;
    if (a.channelID != b.channelID) return a.channelID < b.channelID;
    return a.id < b.id;
}

bool isMicSpeakerPair(const TranscriptSegment& a, const TranscriptSegment& b) {
    return (a.channelID == "mic" && b.channelID == "speaker") || (a.channelID == "speaker" && b.channelID == "mic");
}

// Overlap divided by the shorter duration: k (0,10) and x (1,3) give 2/2 = 1. When either span is
// zero or negative, the test passes only for a ratio of zero or less.
bool overlapsEnough(const TranscriptSegment& k, const TranscriptSegment& x, double ratio) {
    const double shorter = std::min(k.endTime - k.startTime, x.endTime - x.startTime);
    if (shorter <= 0) return ratio <= 0;
    const double overlap = std::max(0.0, std::min(k.endTime, x.endTime) - std::max(x.startTime, k.startTime));
    return overlap / shorter >= ratio;
}

}  // namespace

namespace {

// The segments that stay, in filter order, and how many were removed; the pointers
// point into `document`.
struct Kept {
    std::vector<const TranscriptSegment*> segments;
    std::size_t removed = 0;
};

Kept keptSegments(const TranscriptDocument& document, const TranscriptCrossChannelDuplicateFilterPolicy& policy) {
    std::vector<const TranscriptSegment*> sorted;
    sorted.reserve(document.segments.size());
    for (const auto& segment : document.segments) sorted.push_back(&segment);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TranscriptSegment* a, const TranscriptSegment* b) { return filterOrder(*a, *b); });

    // Normalised forms are built only for segments that pass the cheap tests.
    std::unordered_map<const TranscriptSegment*, Normalized> cache;
    const auto normalOf = [&](const TranscriptSegment& segment) -> const Normalized& {
        auto found = cache.find(&segment);
        if (found == cache.end()) found = cache.emplace(&segment, normalized(segment.text)).first;
        return found->second;
    };
    // A negative policy minimum is treated as zero.
    const auto minimum = static_cast<std::size_t>(std::max<std::int64_t>(0, policy.minimumCharacterCount));

    std::vector<const TranscriptSegment*> kept;
    std::size_t removed = 0;
    // With a positive overlap bound a kept segment that ends by the current start can
    // never match again (starts only grow), and a slot is replaced only on a match, so
    // the scan may begin after the leading run of such segments without changing which
    // match comes first.
    const bool needsOverlap = policy.minimumTimeOverlapRatio > 0;
    std::size_t firstLive = 0;
    for (const TranscriptSegment* const next : sorted) {
        const TranscriptSegment& x = *next;
        if (needsOverlap) {
            while (firstLive < kept.size() && kept[firstLive]->endTime <= x.startTime) ++firstLive;
        }
        auto duplicate = kept.end();
        for (auto it = kept.begin() + static_cast<std::ptrdiff_t>(firstLive); it != kept.end(); ++it) {
            const TranscriptSegment& k = **it;
            if (!isMicSpeakerPair(x, k) || !overlapsEnough(k, x, policy.minimumTimeOverlapRatio)) continue;
            const Normalized& a = normalOf(x);
            const Normalized& b = normalOf(k);
            if (a.characters < minimum || b.characters < minimum) continue;
            const std::size_t common = shared(a, b);
            double dice = 0;
            double containment = 0;
            // A side with no bigrams has an empty text, which happens only with a zero minimum;
            // identical texts then score 1 and others 0.
            if (a.bigrams.empty() || b.bigrams.empty()) {
                dice = containment = a.text == b.text ? 1.0 : 0.0;
            } else {
                // With 6 and 6 bigrams sharing 5, dice is 10/12 ≈ 0.83 and containment is 5/6 ≈
                // 0.83, so neither reaches the defaults.
                dice = 2.0 * static_cast<double>(common) / static_cast<double>(a.bigrams.size() + b.bigrams.size());
                containment =
                    static_cast<double>(common) / static_cast<double>(std::min(a.bigrams.size(), b.bigrams.size()));
            }
            if (dice >= policy.minimumDiceCoefficient || containment >= policy.minimumContainmentCoefficient) {
                duplicate = it;
                break;
            }
        }
        if (duplicate == kept.end()) {
            kept.push_back(&x);
            continue;
        }
        ++removed;
        const TranscriptSegment& k = **duplicate;
        bool preferX = false;
        // A match always pairs "mic" with "speaker", so this branch decides and the speaker
        // segment keeps the slot.
        if (x.channelID != k.channelID && (x.channelID == "speaker" || k.channelID == "speaker")) {
            preferX = x.channelID == "speaker";
        } else if (x.confidence.has_value() != k.confidence.has_value()) {
            preferX = x.confidence.has_value();
        } else if (x.confidence && *x.confidence != *k.confidence) {
            preferX = *k.confidence < *x.confidence;
        } else {
            preferX = normalOf(k).characters < normalOf(x).characters;
        }
        // Replacing a slot can put x out of filter order, which the sort after the loop restores.
        if (preferX) *duplicate = &x;
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const TranscriptSegment* a, const TranscriptSegment* b) { return filterOrder(*a, *b); });
    return {std::move(kept), removed};
}

// The note always goes into the warnings and is also returned as the result's only note. It is
// added as an info entry only when the entries list already has some.
TranscriptCrossChannelDuplicateFilterResult withNote(TranscriptDocument filtered, std::size_t removed) {
    std::string note = "PC音声と重複したマイク文字起こし " + std::to_string(removed) + " 件を除外しました。";
    filtered.diagnostics.warnings.push_back(note);
    if (!filtered.diagnostics.entries.empty()) {
        filtered.diagnostics.entries.push_back({std::nullopt, TranscriptDiagnosticSeverity::info, note});
    }
    return {std::move(filtered), {std::move(note)}};
}

}  // namespace

TranscriptCrossChannelDuplicateFilterResult TranscriptCrossChannelDuplicateFilter::filter(
    const TranscriptDocument& document, const TranscriptCrossChannelDuplicateFilterPolicy& policy) {
    // Copies the document and runs the moving overload.
    return filter(TranscriptDocument(document), policy);
}

TranscriptCrossChannelDuplicateFilterResult TranscriptCrossChannelDuplicateFilter::filter(
    TranscriptDocument&& document, const TranscriptCrossChannelDuplicateFilterPolicy& policy) {
    // Fewer than two segments cannot form a pair, and when nothing is removed the document comes
    // back untouched with no note.
    if (document.segments.size() < 2) return {std::move(document), {}};
    const Kept kept = keptSegments(document, policy);
    if (kept.removed == 0) return {std::move(document), {}};
    std::vector<TranscriptSegment> segments;
    segments.reserve(kept.segments.size());
    for (const TranscriptSegment* segment : kept.segments) {
        // The index is found from the pointer's distance into document.segments, which stays in
        // place until the assignment below.
        segments.push_back(std::move(document.segments[static_cast<std::size_t>(segment - document.segments.data())]));
    }
    document.segments = std::move(segments);
    return withNote(std::move(document), kept.removed);
}

}  // namespace kestovy
