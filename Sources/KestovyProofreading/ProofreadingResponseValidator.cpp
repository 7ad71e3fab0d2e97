/*
 * Checks a provider's proofread text against a chunk's target utterances and turns it into
 * revision segments. validate strips code fences, splits the reply into trimmed non-empty lines
 * and rejects replies whose length looks summarized or padded. It then aligns lines to utterances
 * with a longest common subsequence over NFC-normalized texts: matched pairs become anchors, and
 * each gap between them becomes a changed, omitted or inserted region. Changed regions spanning
 * several speakers are split by ProofreadingTextSlicer. Regions map to segments in order, and the
 * result is sorted by start time, then segment ID.
 */
#include "KestovyProofreading/ProofreadingResponseValidator.hpp"

#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingInputShaper.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"
#include "KestovyProofreading/ProofreadingTextSlicer.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <variant>

namespace kestovy {

namespace text = proofreading_text;

namespace {

// Two bits a cell keep the table of a reply a few thousand lines long within a few MB.
constexpr std::uint64_t maximumAlignmentTableBytes = 256ull * 1024 * 1024;

using Utterances = std::vector<ProofreadingUtterance>;
using Lines = std::vector<std::string>;

// An utterance whose text equals a reply line. The pointer refers into the caller's target
// utterances, which must outlive the regions.
struct Anchor {
    const ProofreadingUtterance* utterance;
    std::string line;
};
// Utterances together with the reply lines that replace them; the two counts may differ.
struct Changed {
    Utterances utterances;
    Lines lines;
};
// Utterances whose gap contains no reply lines.
struct Omitted {
    Utterances utterances;
};
// Reply lines whose gap contains no utterances.
struct Inserted {
    Lines lines;
};
using AlignedRegion = std::variant<Anchor, Changed, Omitted, Inserted>;

// Drops an opening fence along with the rest of its first line (such as a language tag), and drops
// a closing fence. A lone opening fence without a newline leaves nothing; "```text\nA\n```"
// becomes "A\n".
std::string strippingCodeFences(std::string_view raw) {
    std::string value = text::trimmed(raw);
    if (value.starts_with("```")) {
        const std::size_t newline = value.find('\n');
        value = newline == std::string::npos ? std::string() : value.substr(newline + 1);
    }
    if (value.ends_with("```")) {
        value.resize(value.size() - 3);
    }
    return value;
}

// Splits on each scalar host::Text::isNewline accepts, trims each line and drops empty ones, so
// blank lines and indentation never count as content.
Lines contentLines(std::string_view value) {
    Lines lines;
    std::string current;
    auto finish = [&] {
        std::string line = text::trimmed(current);
        if (!line.empty()) lines.push_back(std::move(line));
        current.clear();
    };
    for (const char32_t scalar : host::Text::scalars(value)) {
        if (host::Text::isNewline(scalar)) {
            finish();
        } else {
            host::Text::appendUTF8(current, scalar);
        }
    }
    finish();
    return lines;
}

struct SpeakerRunKey {
    std::string channelID;
    std::optional<std::string> speakerID;
    friend bool operator==(const SpeakerRunKey&, const SpeakerRunKey&) = default;
};

// An utterance without segments gets an empty key, so such utterances group with one another.
SpeakerRunKey runKey(const ProofreadingUtterance& utterance) {
    if (utterance.segments.empty()) return {};
    return {utterance.segments.front().channelID, utterance.segments.front().speakerID};
}

std::vector<Utterances> speakerRuns(const Utterances& utterances) {
    std::vector<Utterances> runs;
    for (const ProofreadingUtterance& utterance : utterances) {
        // runs.back() is never empty, because each new run receives an utterance right away.
        if (runs.empty() || !(runKey(runs.back().back()) == runKey(utterance))) {
            runs.emplace_back();
        }
        runs.back().push_back(utterance);
    }
    return runs;
}

// Equal counts pair utterances and lines one to one. Otherwise a single speaker run keeps
// everything in one region. With several runs, the lines are joined and sliced by weights, where
// each run weighs the sum of its utterances' trimmed lengths, counting at least 1 each; texts of
// 30, 0 and 10 characters in one run weigh 41.
void appendChangedRegions(std::vector<AlignedRegion>& regions, Utterances utterances, Lines lines) {
    if (utterances.size() == lines.size()) {
        for (std::size_t k = 0; k < utterances.size(); ++k) {
            regions.emplace_back(Changed{{std::move(utterances[k])}, {std::move(lines[k])}});
        }
        return;
    }
    std::vector<Utterances> runs = speakerRuns(utterances);
    if (runs.size() < 2) {
        regions.emplace_back(Changed{std::move(utterances), std::move(lines)});
        return;
    }
    std::string joinedLines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joinedLines += '\n';
        joinedLines += lines[i];
    }
    std::vector<std::int64_t> weights;
    for (const Utterances& run : runs) {
        std::int64_t weight = 0;
        for (const ProofreadingUtterance& utterance : run) {
            weight += std::max<std::int64_t>(1, static_cast<std::int64_t>(text::length(text::trimmed(utterance.text))));
        }
        weights.push_back(weight);
    }
    std::vector<std::string> slices = ProofreadingTextSlicer::slices(joinedLines, weights);
    for (std::size_t k = 0; k < runs.size(); ++k) {
        Lines runLines;
        // A missing or empty slice falls back to the run's original texts, so every run still gets
        // a line.
        if (k < slices.size() && !slices[k].empty()) {
            runLines.push_back(std::move(slices[k]));
        } else {
            for (const ProofreadingUtterance& utterance : runs[k]) runLines.push_back(utterance.text);
        }
        regions.emplace_back(Changed{std::move(runs[k]), std::move(runLines)});
    }
}

// Takes the half-open ranges [uFrom, uTo) of utterances and [lFrom, lTo) of lines between anchors;
// when both are empty, nothing is added.
void appendGap(std::vector<AlignedRegion>& regions, const Utterances& utterances, const Lines& lines,
               std::size_t uFrom, std::size_t uTo, std::size_t lFrom, std::size_t lTo) {
    Utterances gapUtterances(utterances.begin() + static_cast<long>(uFrom), utterances.begin() + static_cast<long>(uTo));
    Lines gapLines(lines.begin() + static_cast<long>(lFrom), lines.begin() + static_cast<long>(lTo));
    if (!gapUtterances.empty() && !gapLines.empty()) {
        appendChangedRegions(regions, std::move(gapUtterances), std::move(gapLines));
    } else if (!gapUtterances.empty()) {
        regions.emplace_back(Omitted{std::move(gapUtterances)});
    } else if (!gapLines.empty()) {
        regions.emplace_back(Inserted{std::move(gapLines)});
    }
}

// The pairs rise in both indices. Each pair emits its preceding gap and then its anchor, and the
// tail gap comes last. For example, utterances A B C against lines A X C give Anchor A, Changed
// B/X, Anchor C.
std::vector<AlignedRegion> alignedRegions(const Utterances& utterances, const Lines& lines) {
    Lines texts;
    texts.reserve(utterances.size());
    for (const ProofreadingUtterance& utterance : utterances) texts.push_back(utterance.text);
    const auto pairs = ProofreadingResponseValidator::longestCommonSubsequence(texts, lines);

    std::vector<AlignedRegion> regions;
    std::size_t u = 0;
    std::size_t l = 0;
    for (const auto& [i, j] : pairs) {
        appendGap(regions, utterances, lines, u, i, l, j);
        regions.emplace_back(Anchor{&utterances[i], lines[j]});
        u = i + 1;
        l = j + 1;
    }
    appendGap(regions, utterances, lines, u, utterances.size(), l, lines.size());
    return regions;
}

std::string joinedWith(const Lines& lines, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += separator;
        out += lines[i];
    }
    return out;
}

}  // namespace

// Returns matched index pairs in increasing order, with texts compared after NFC normalization.
// Line ids are assigned first, so an utterance id at or above lineIDCount matches no line.
std::vector<std::pair<std::size_t, std::size_t>> ProofreadingResponseValidator::longestCommonSubsequence(
    const std::vector<std::string>& utterances, const std::vector<std::string>& lines) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    if (utterances.empty() || lines.empty()) return pairs;

    // Texts become small integers, so a comparison is one compare of canonical forms.
    std::unordered_map<std::string, std::uint32_t> ids;
    auto idOf = [&](const std::string& value) {
        return ids.try_emplace(host::Text::normalizedNFC(value), static_cast<std::uint32_t>(ids.size())).first->second;
    };
    std::vector<std::uint32_t> b;
    b.reserve(lines.size());
    for (const std::string& line : lines) b.push_back(idOf(line));
    const auto lineIDCount = static_cast<std::uint32_t>(ids.size());
    std::vector<std::uint32_t> allA;
    allA.reserve(utterances.size());
    for (const std::string& utterance : utterances) allA.push_back(idOf(utterance));

    // The walk records leading equal pairs at once and always passes over an
    // utterance equal to no line, so both come out before the table is built.
    std::size_t lead = 0;
    while (lead < allA.size() && lead < b.size() && allA[lead] == b[lead]) {
        pairs.emplace_back(lead, lead);
        ++lead;
    }
    std::vector<std::uint32_t> a;
    std::vector<std::size_t> originalRow;
    for (std::size_t i = lead; i < allA.size(); ++i) {
        // Utterances matching no line are dropped here; originalRow maps each compacted row back
        // to its utterance index.
        if (allA[i] < lineIDCount) {
            a.push_back(allA[i]);
            originalRow.push_back(i);
        }
    }
    // b now starts after the leading matches, so pairs found later add lead back to j.
    b.erase(b.begin(), b.begin() + static_cast<long>(lead));
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    if (n == 0 || m == 0) return pairs;

    const long double cells = static_cast<long double>(n) * static_cast<long double>(m);
    // At two bits per cell, 20000 by 20000 needs 100 MB and passes, while 40000 by 40000 needs 400
    // MB and throws. The long double product avoids size_t overflow, and the message reports the
    // original counts.
    if (cells * 2 / 8 > static_cast<long double>(maximumAlignmentTableBytes)) {
        throw ProofreadingError::invalidProviderResponse("provider response too large to align (" +
                                                         std::to_string(lines.size()) + " lines for " +
                                                         std::to_string(utterances.size()) + " utterances)");
    }
    // Neighbouring cells of the table differ by 0 or 1, and the walk only asks which
    // neighbour is larger: keep, per cell, whether it exceeds its right neighbour (d)
    // and the one below it (v).
    const std::size_t wordsPerRow = (m + 63) / 64;
    std::vector<std::uint64_t> right(n * wordsPerRow, 0);
    std::vector<std::uint64_t> down(n * wordsPerRow, 0);
    std::vector<std::uint32_t> next(m + 1, 0);
    std::vector<std::uint32_t> current(m + 1, 0);
    // Fills suffix LCS lengths from the bottom row up, keeping only two rows: current[j] is the
    // LCS of a[i..] and b[j..], next is the row below, and current[m] is 0 for the empty suffix of
    // b.
    for (std::size_t i = n; i-- > 0;) {
        current[m] = 0;
        std::uint64_t* rightRow = &right[i * wordsPerRow];
        std::uint64_t* downRow = &down[i * wordsPerRow];
        const std::uint32_t ai = a[i];
        for (std::size_t j = m; j-- > 0;) {
            const std::uint32_t value = ai == b[j] ? next[j + 1] + 1 : std::max(next[j], current[j + 1]);
            current[j] = value;
            if (value != current[j + 1]) rightRow[j / 64] |= 1ull << (j % 64);
            if (value != next[j]) downRow[j / 64] |= 1ull << (j % 64);
        }
        std::swap(next, current);
    }
    std::size_t i = 0;
    std::size_t j = 0;
    // Walks greedily from the top-left. Equal ids are always taken; otherwise the walk steps
    // toward the larger neighbour, skipping the utterance on a tie, which traces one longest
    // common subsequence.
    while (i < n && j < m) {
        if (a[i] == b[j]) {
            pairs.emplace_back(originalRow[i], j + lead);
            ++i;
            ++j;
            continue;
        }
        const bool exceedsRight = (right[i * wordsPerRow + j / 64] >> (j % 64)) & 1u;
        const bool exceedsDown = (down[i * wordsPerRow + j / 64] >> (j % 64)) & 1u;
        // The cell below is smaller than the one to the right exactly when this cell
        // equals its right neighbour and exceeds the one below.
        if (!exceedsRight && exceedsDown) {
            ++j;
        } else {
            ++i;
        }
    }
    return pairs;
}

ProofreadingValidatedResponse ProofreadingResponseValidator::validate(
    std::string_view rawText, const std::vector<ProofreadingUtterance>& targetUtterances,
    const std::vector<ProofreadingDictionaryTerm>& dictionaryTerms) const {
    // An empty target list throws before any parsing, since there would be nothing to align.
    if (targetUtterances.empty()) {
        throw ProofreadingError::invalidProviderResponse("no target utterances");
    }
    const std::string cleaned = text::trimmed(strippingCodeFences(rawText));
    if (cleaned.empty()) {
        throw ProofreadingError::invalidProviderResponse("empty provider response");
    }
    const Lines lines = contentLines(cleaned);
    if (lines.empty()) {
        throw ProofreadingError::invalidProviderResponse("provider response had no content lines");
    }
    std::int64_t inputLength = 0;
    for (const ProofreadingUtterance& utterance : targetUtterances) {
        inputLength += static_cast<std::int64_t>(text::length(utterance.text));
    }
    std::int64_t outputLength = 0;
    for (const std::string& line : lines) outputLength += static_cast<std::int64_t>(text::length(line));
    // Lengths compare utterance texts with trimmed reply lines. The short check applies only from
    // 60 input characters: 90 input fails with 29 output and passes with 30. The long check allows
    // three times the input plus 60, so 100 input allows up to 360.
    if (inputLength >= 60 && 3 * outputLength < inputLength) {
        throw ProofreadingError::invalidProviderResponse(
            "provider response too short (" + std::to_string(outputLength) + " chars for " +
            std::to_string(inputLength) + " input chars); looks summarized");
    }
    if (outputLength > 3 * inputLength + 60) {
        throw ProofreadingError::invalidProviderResponse("provider response too long (" +
                                                         std::to_string(outputLength) + " chars for " +
                                                         std::to_string(inputLength) + " input chars)");
    }

    std::vector<ProofreadingRevisionSegment> segments;
    std::optional<std::string> pendingNote;
    // pendingNote carries an inserted-lines note into the next anchored or changed segment. An
    // omitted region gets its own fixed note and leaves the pending one in place.
    for (AlignedRegion& region : alignedRegions(targetUtterances, lines)) {
        if (auto* anchor = std::get_if<Anchor>(&region)) {
            segments.push_back(unchangedSegment({*anchor->utterance}, pendingNote));
            pendingNote.reset();
        } else if (auto* changed = std::get_if<Changed>(&region)) {
            segments.push_back(
                changedSegment(changed->utterances, joinedWith(changed->lines, "\n"), dictionaryTerms, pendingNote));
            pendingNote.reset();
        } else if (auto* omitted = std::get_if<Omitted>(&region)) {
            segments.push_back(
                unchangedSegment(omitted->utterances, std::string("provider omitted these lines; original text kept")));
        } else if (auto* inserted = std::get_if<Inserted>(&region)) {
            pendingNote = "provider inserted unmatched lines (dropped): " +
                          host::Text::graphemePrefix(joinedWith(inserted->lines, " / "), 120);
        }
    }
    // A note with no later anchored or changed segment goes to the final segment and marks it for
    // review.
    if (pendingNote && !segments.empty()) {
        segments.back().reviewNotes.push_back(*pendingNote);
        segments.back().requiresReview = true;
    }
    // The sort is stable, so segments with equal start time and ID keep their alignment order.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const ProofreadingRevisionSegment& a, const ProofreadingRevisionSegment& b) {
                         if (proofreadingTimeLess(a.startTime, b.startTime)) return true;
                         if (proofreadingTimeLess(b.startTime, a.startTime)) return false;
                         return a.segmentID < b.segmentID;
                     });
    return ProofreadingValidatedResponse{std::move(segments)};
}

}  // namespace kestovy
