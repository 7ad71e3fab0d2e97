// Turning one aligned stretch of utterances into a revision segment: classifying the
// change, its confidence and the review notes of a risky correction.

#include "KestovyProofreading/ProofreadingResponseValidator.hpp"

#include "KestovyProofreading/ProofreadingText.hpp"
#include "Host/Text/Regex.hpp"
#include "Host/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

namespace kestovy {

namespace text = proofreading_text;

namespace {

std::string trimmingControlCharacters(std::string_view value) {
    // Works on decoded Unicode scalars, so a multi-byte character is never split, and strips
    // control or format scalars only at the two ends; any inside the text are kept. Input made
    // only of such scalars comes back empty.
    std::u32string scalars = host::Text::scalars(value);
    std::size_t begin = 0;
    std::size_t end = scalars.size();
    while (begin < end && host::Text::isControlOrFormat(scalars[begin])) ++begin;
    while (end > begin && host::Text::isControlOrFormat(scalars[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) host::Text::appendUTF8(out, scalars[i]);
    return out;
}

// Drops every whitespace or newline scalar wherever it sits, so "東京 駅" and "東京駅" reduce to the
// same string and classifyChange calls that edit spacing.
std::string removingWhitespace(std::string_view value) {
    std::string out;
    for (const char32_t scalar : host::Text::scalars(value)) {
        if (!host::Text::isWhitespaceOrNewline(scalar)) host::Text::appendUTF8(out, scalar);
    }
    return out;
}

std::string removingPunctuationAndWhitespace(std::string_view value) {
    // Full-width Japanese marks are listed explicitly on top of the host's punctuation and symbol
    // classes, so they are removed whatever those classes report. For example, "はい、そうです。" and
    // "はいそうです" both reduce to "はいそうです".
    static const std::u32string extra = U"、。，．・：；！？「」『』（）［］【】…";
    std::string out;
    for (const char32_t scalar : host::Text::scalars(value)) {
        if (host::Text::isWhitespaceOrNewline(scalar) || host::Text::isPunctuation(scalar) || host::Text::isSymbol(scalar) ||
            extra.find(scalar) != std::u32string::npos) {
            continue;
        }
        host::Text::appendUTF8(out, scalar);
    }
    return out;
}

// Collects runs of two or more ASCII letters, lowercased, into a set. Single letters are ignored,
// repeats collapse, and "API" and "api" count as the same word.
std::set<std::string> latinWords(std::string_view value) {
    static const host::Regex pattern("[A-Za-z]{2,}");
    std::set<std::string> words;
    for (const host::RegexMatch& match : pattern.allMatches(value)) {
        words.insert(host::Text::lowercased(match.text()));
    }
    return words;
}

// True when the corrected text has a Latin word the original lacks, ignoring case. Original "api
// を使う" with corrected "API を使う" gives false; corrected "API key を使う" gives true because "key" is
// new.
bool addsUnexpectedLatinWord(std::string_view original, std::string_view corrected) {
    const std::set<std::string> before = latinWords(original);
    for (const std::string& word : latinWords(corrected)) {
        if (!before.contains(word)) return true;
    }
    return false;
}

bool addsContactOrMoneyText(std::string_view original, std::string_view corrected) {
    // Compiled once. Case-insensitive matching lets the email pattern's uppercase classes also
    // match lowercase addresses. The four patterns look for a URL scheme, an email-like address,
    // hyphenated digit groups such as 03-1234-5678, and a yen or dollar sign before a digit.
    static const std::vector<host::Regex> patterns = [] {
        host::RegexOptions options;
        options.caseInsensitive = true;
        return std::vector<host::Regex>{
            host::Regex("https?://", options),
            host::Regex("[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}", options),
            host::Regex("\\d{2,4}-\\d{2,4}-\\d{3,4}", options),
            host::Regex("[¥$]\\s?\\d", options),
        };
    }();
    // Only presence is compared, not counts. A second URL added where the original already had one
    // raises no flag.
    for (const host::Regex& pattern : patterns) {
        if (pattern.containsMatch(corrected) && !pattern.containsMatch(original)) return true;
    }
    return false;
}

// Returns the speaker ID only when every utterance has the same one. An empty list gives nullopt,
// and so do utterances that all lack an ID.
std::optional<std::string> sharedSpeakerID(const std::vector<ProofreadingUtterance>& utterances) {
    if (utterances.empty()) return std::nullopt;
    const std::optional<std::string> first = utterances.front().speakerID();
    for (const ProofreadingUtterance& utterance : utterances) {
        if (utterance.speakerID() != first) return std::nullopt;
    }
    return first;
}

// Gathers every transcript segment ID in order and joins the utterance texts with newlines. The
// segment ID and start time come from the first part of the first utterance, and the end time from
// the last part of the last utterance. These fields keep their defaults when the utterance at that
// end has no parts.
ProofreadingRevisionSegment baseSegment(const std::vector<ProofreadingUtterance>& utterances) {
    ProofreadingRevisionSegment segment;
    std::vector<std::string> ids;
    std::string original;
    for (std::size_t i = 0; i < utterances.size(); ++i) {
        for (const TranscriptSegment& part : utterances[i].segments) ids.push_back(part.id);
        if (i > 0) original += '\n';
        original += utterances[i].text;
    }
    if (!utterances.empty() && !utterances.front().segments.empty()) {
        segment.segmentID = utterances.front().segments.front().id;
        segment.startTime = utterances.front().segments.front().startTime;
    }
    if (!utterances.empty() && !utterances.back().segments.empty()) {
        segment.endTime = utterances.back().segments.back().endTime;
    }
    segment.segmentIDs = std::move(ids);
    segment.speakerID = sharedSpeakerID(utterances);
    segment.originalText = std::move(original);
    return segment;
}

}  // namespace

ProofreadingRevisionSegment ProofreadingResponseValidator::unchangedSegment(
    const std::vector<ProofreadingUtterance>& utterances, const std::optional<std::string>& note) {
    // Confidence is 1.0 and the corrected text is the original. A note is the only thing that
    // makes this segment need review.
    ProofreadingRevisionSegment segment = baseSegment(utterances);
    segment.correctedText = segment.originalText;
    segment.confidence = 1.0;
    segment.changeType = ProofreadingChangeType::none;
    segment.reason = "変更なし";
    if (note) segment.reviewNotes.push_back(*note);
    segment.requiresReview = note.has_value();
    return segment;
}

double ProofreadingResponseValidator::confidence(ProofreadingChangeType type) {
    switch (type) {
        case ProofreadingChangeType::none:
            return 1.0;
        case ProofreadingChangeType::punctuation:
        case ProofreadingChangeType::spacing:
            return 0.95;
        case ProofreadingChangeType::properNoun:
        case ProofreadingChangeType::terminology:
            return 0.9;
        case ProofreadingChangeType::orthography:
        case ProofreadingChangeType::grammar:
        case ProofreadingChangeType::other:
            return 0.85;
    }
    // Reached only for a value outside the listed enumerators.
    return 0.85;
}

std::pair<ProofreadingChangeType, std::string> ProofreadingResponseValidator::classifyChange(
    std::string_view originalText, std::string_view correctedText, const std::vector<std::string>& dictionaryEntryIDs) {
    // The order of checks matters. Dictionary evidence wins over everything else. Whitespace is
    // tested before punctuation, because the punctuation strip also removes whitespace, so a
    // spacing-only edit would otherwise be labelled as punctuation.
    if (!dictionaryEntryIDs.empty()) return {ProofreadingChangeType::properNoun, "辞書登録語に基づく修正"};
    if (text::equal(removingWhitespace(originalText), removingWhitespace(correctedText))) {
        return {ProofreadingChangeType::spacing, "スペースの調整"};
    }
    if (text::equal(removingPunctuationAndWhitespace(originalText), removingPunctuationAndWhitespace(correctedText))) {
        return {ProofreadingChangeType::punctuation, "句読点の調整"};
    }
    if (isLikelyOrthographyChange(originalText, correctedText)) {
        return {ProofreadingChangeType::orthography, "表記の修正"};
    }
    return {ProofreadingChangeType::other, "表現の修正"};
}

bool ProofreadingResponseValidator::isLikelyOrthographyChange(std::string_view originalText,
                                                              std::string_view correctedText) {
    // Compares character lists after punctuation and whitespace are stripped. Lengths of 10 and 12
    // give d=2 with longest 12, which is true. Lengths of 40 and 45 give d=5, and 45/8 is 5, which
    // is true. Otherwise the sets of distinct characters are compared: sets of 10 and 20 sharing 7
    // give 7/10=0.7, which passes 0.65.
    const std::vector<std::string> a = text::characters(removingPunctuationAndWhitespace(originalText));
    const std::vector<std::string> b = text::characters(removingPunctuationAndWhitespace(correctedText));
    if (a.empty() || b.empty()) return false;
    // Subtracts the smaller size from the larger so the unsigned difference cannot wrap.
    const std::size_t d = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    const std::size_t longest = std::max(a.size(), b.size());
    if (longest <= 15 && d <= 2) return true;
    if (longest >= 16 && d <= longest / 8) return true;
    const std::set<std::string> setA(a.begin(), a.end());
    const std::set<std::string> setB(b.begin(), b.end());
    std::size_t shared = 0;
    for (const std::string& character : setA) shared += setB.count(character);
    const double denominator = static_cast<double>(std::max<std::size_t>(1, std::min(setA.size(), setB.size())));
    return static_cast<double>(shared) / denominator >= 0.65;
}

ProofreadingRevisionSegment ProofreadingResponseValidator::changedSegment(
    const std::vector<ProofreadingUtterance>& utterances, std::string_view correctedText,
    const std::vector<ProofreadingDictionaryTerm>& dictionaryTerms, const std::optional<std::string>& note) {
    ProofreadingRevisionSegment segment = baseSegment(utterances);
    const std::string& original = segment.originalText;
    // Control characters at the ends of the provider text are stripped before evidence and repair,
    // so they never count as a change.
    const std::string corrected = trimmingControlCharacters(correctedText);

    const std::vector<ProofreadingDictionaryTerm> evidence = dictionaryEvidenceTerms(original, corrected, dictionaryTerms);
    ProofreadingSurfaceCheck check = repairDictionarySurfaces(original, corrected, evidence);
    const std::string& repaired = check.repairedText;
    // The repaired text is compared, not the provider's raw text, so the decision matches the text
    // that will be stored.
    const bool unchanged = text::equal(repaired, original);
    // When a note is present, the code falls through even if nothing changed, so the note is kept
    // together with the classification.
    if (unchanged && !note) {
        return unchangedSegment(utterances, std::nullopt);
    }
    segment.dictionaryEntryIDs = dictionaryEntryIDs(evidence, original, repaired);
    std::tie(segment.changeType, segment.reason) = classifyChange(original, repaired, segment.dictionaryEntryIDs);
    segment.confidence = confidence(segment.changeType);

    const auto originalLength = static_cast<double>(text::length(original));
    const auto repairedLength = static_cast<double>(text::length(repaired));
    // Flags a length change over half the original. For example, 20 characters becoming 31 gives
    // 11/20=0.55, so a note is added. Using max(1.0, …) keeps an empty original from dividing by
    // zero.
    if (!unchanged && std::fabs(repairedLength - originalLength) / std::max(1.0, originalLength) > 0.5) {
        segment.reviewNotes.emplace_back("change is large");
    }
    if (addsContactOrMoneyText(original, repaired)) {
        segment.reviewNotes.emplace_back("corrected text adds URL, email, phone-like text, or money-like text");
    }
    if (addsUnexpectedLatinWord(original, repaired)) {
        segment.reviewNotes.emplace_back("corrected text adds Latin word");
    }
    if (!check.missingTermIDs.empty()) {
        segment.reviewNotes.emplace_back("dictionary surface missing from provider correction");
    }
    if (check.usedDictionaryOnlyCorrection) {
        segment.reviewNotes.emplace_back("provider text included non-dictionary edits; kept dictionary-only correction");
    }
    if (note) segment.reviewNotes.push_back(*note);
    segment.requiresReview = !segment.reviewNotes.empty();
    // This is moved last because `repaired` refers to check.repairedText and is read by every
    // check above.
    segment.correctedText = std::move(check.repairedText);
    return segment;
}

}  // namespace kestovy
