#pragma once

// The checks a finished summary goes through: the quality gate, grounding of list
// items in the transcript's words, and the language policy. Pure; none fails.

#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

namespace RecordingSummaryQualityGate {
// None when the document passes; else "summary is empty", "summary is local
// extractive fallback", "summary contains empty placeholder items", "overview looks
// like raw transcript excerpts" or "summary contains repeated sentences".
std::optional<std::string> rejectionReason(const RecordingSummaryDocument& document);
bool containsEmptyPlaceholderItem(const RecordingSummaryDocument& document);
// An item with nothing in it: empty once white space is collapsed, a stock phrase
// ("特になし", "no decisions", ...) or a negative "具体的な…ありませんでした".
bool isEmptyPlaceholderItem(std::string_view item);
bool overviewLooksLikeTranscriptList(const RecordingSummaryDocument& document);
// Pieces between "。", ".", "!", "?" and line feeds, lower-cased, letters and numbers
// only, of 8+ characters; duplicates kept.
std::vector<std::string> normalizedSentences(std::string_view text);
}  // namespace RecordingSummaryQualityGate

// The transcript's normalised text with an index of its byte trigrams, built once per
// transcript: a part with a trigram the source lacks is rejected without a search.
struct TranscriptSummaryGroundingSource {
    std::string text;
    std::vector<std::uint64_t> trigramFilter;  // one bit per hashed byte trigram

    bool empty() const noexcept { return text.empty(); }
    // Whether `part` occurs in the text (an empty part always does).
    bool contains(std::string_view part) const;
};

namespace TranscriptSummaryGroundingValidator {
// Lower-cased; runs of scalars that are neither Japanese script nor letters, marks
// or numbers become one space; collapsed.
std::string normalize(std::string_view text);
TranscriptSummaryGroundingSource normalizedSource(const TranscriptDocument& transcript);
TranscriptSummaryGroundingSource normalizedSource(std::string normalizedText);
// The distinct runs of `size` Japanese-script scalars (other scalars skipped), stop
// grams left out; fewer scalars than `size` give them as one gram.
std::vector<std::string> japaneseCharacterGrams(std::string_view text, std::size_t size);
// Whitespace-separated terms of 2+ characters with Japanese script, else of 4+.
std::vector<std::string> significantTerms(std::string_view text);
bool isGrounded(std::string_view item, const TranscriptSummaryGroundingSource& source);

struct ValidatedItems {
    std::vector<std::string> kept;
    std::vector<std::string> dropped;
};
ValidatedItems validatedItems(const std::vector<std::string>& items, const TranscriptSummaryGroundingSource& source);

// Moves unsupported key points, risks, entities, decisions, action items and open
// questions to the dropped citations and re-renders Markdown and sections; an empty
// source leaves the document as it is.
RecordingSummaryDocument validate(RecordingSummaryDocument document, const TranscriptDocument& transcript);
// The same against a source built once.
RecordingSummaryDocument validate(RecordingSummaryDocument document, const TranscriptSummaryGroundingSource& source);
}  // namespace TranscriptSummaryGroundingValidator

namespace TranscriptSummaryLanguagePolicy {
struct ScriptCounts {
    std::size_t japanese = 0;
    std::size_t latin = 0;
};
// Title, Markdown and "title\nbody" of each section, joined by line feeds (untrimmed).
std::string summaryText(const RecordingSummaryDocument& document);
ScriptCounts scriptCounts(std::string_view text);
// Latin-looking (at most 5 Japanese scalars, at least 20 ASCII letters) text is a
// mismatch for a Japanese code; anything else is one for any other code.
bool isLanguageMismatch(std::string_view text, const std::optional<std::string>& languageCode);
}  // namespace TranscriptSummaryLanguagePolicy

}  // namespace kestovy
