#pragma once

// Eligibility's companions: the token estimate, the chunker and the text utilities
// every part of the summary shares. All pure; none fails.
//
// Text rules: a character is a grapheme cluster; trimming removes Unicode
// White_Space from both ends; "contains" is a plain substring test on the bytes.

#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

namespace TranscriptSummaryTokenBudgeting {
// One token per started group of four ASCII letters or digits, one per other
// non-blank scalar; at least 1.
std::int64_t estimatedTokenCount(std::string_view text);
}  // namespace TranscriptSummaryTokenBudgeting

namespace TranscriptSummaryChunker {
// Coalesced, filler-free segments ordered by start (then channel), grouped into
// "chunk-1", "chunk-2", ... within the three limits; a segment over the token budget
// alone still forms its own chunk. The chunks borrow the segments they take from
// `document` unchanged, so they must not outlive it; given a temporary document, they
// keep it alive themselves.
std::vector<TranscriptSummaryChunk> chunk(const TranscriptDocument& document, std::int64_t maxSegmentsPerChunk,
                                          double maxDurationSeconds, std::int64_t maxEstimatedTokens);
std::vector<TranscriptSummaryChunk> chunk(TranscriptDocument&& document, std::int64_t maxSegmentsPerChunk,
                                          double maxDurationSeconds, std::int64_t maxEstimatedTokens);
// The same for segments already coalesced by TranscriptSegmentCoalescingPolicy::
// timestampFragments, which eligibility may have read too; the chunks share them.
std::vector<TranscriptSummaryChunk> chunk(const TranscriptSegmentList& coalesced, std::int64_t maxSegmentsPerChunk,
                                          double maxDurationSeconds, std::int64_t maxEstimatedTokens);
}  // namespace TranscriptSummaryChunker

namespace TranscriptSummaryTextUtilities {
// The non-empty trimmed lines (a CR LF pair is one break).
std::vector<std::string> trimmedLines(std::string_view text);
// The trimmed line without one leading "- ", "* ", "• ", "・" or "1. " / "1) " marker.
std::string stripBulletPrefix(std::string_view line);
// Every White_Space run turned into one space, ends trimmed.
std::string collapsedWhitespace(std::string_view text);
// The same written into `out` (replacing its contents, so `text` must not view it),
// which keeps its capacity.
void collapseWhitespace(std::string_view text, std::string& out);
// False for fewer than 4 letters, digits or CJK characters, and for back-channel words.
bool isMeaningfulForSummary(std::string_view text);
// 64-bit FNV-1a over "channel|start|end|text" lines in stored order, 16 hex digits.
std::string transcriptFingerprint(const TranscriptDocument& document);
}  // namespace TranscriptSummaryTextUtilities

// Helpers the summary's text rules share (internal to the module).
namespace summary_text {

// Lower-cased with "_" replaced by "-", begins with "ja"; absent is not Japanese.
bool isJapaneseLanguageCode(const std::optional<std::string>& code);
// The notice a partial summary carries in its overview and as its first uncertain item.
std::string_view partialSummaryNotice(bool japanese);
// U+3040-U+30FF, U+3400-U+9FFF, U+F900-U+FAFF.
inline bool isJapaneseScript(char32_t s) {
    return (s >= 0x3040 && s <= 0x30FF) || (s >= 0x3400 && s <= 0x9FFF) || (s >= 0xF900 && s <= 0xFAFF);
}
bool containsJapaneseScript(std::string_view text);
// Kana letters and unified ideographs: like ASCII letters and digits, each always
// starts a character (grapheme cluster) of its own after any of them.
inline bool isPlainCharacter(char32_t s) {
    return (s >= 0x4E00 && s <= 0x9FFF) || (s >= 0x3041 && s <= 0x3096) || (s >= 0x30A1 && s <= 0x30FA);
}
// Plain characters and the common Japanese punctuation "、。「」ー！？": in a text of
// these and ASCII other than CR, every scalar is a character of its own.
inline bool isLoneCharacter(char32_t s) {
    return isPlainCharacter(s) || s == U'、' || s == U'。' || s == U'「' || s == U'」' || s == U'ー' || s == U'！' ||
           s == U'？';
}
// Whether a well-formed three-byte scalar that is surely no white space starts at byte
// `i`: kana, ideographs and the rest of U+3001-U+FFFF, surrogates aside.
inline bool isNonSpaceThreeByteScalarAt(std::string_view text, std::size_t i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char lead = bytes[i];
    return lead >= 0xE3 && lead <= 0xEF && lead != 0xED && i + 2 < text.size() && (bytes[i + 1] & 0xC0) == 0x80 &&
           (bytes[i + 2] & 0xC0) == 0x80 && !(lead == 0xE3 && bytes[i + 1] == 0x80 && bytes[i + 2] == 0x80);
}
// CJK punctuation, kana (U+3000-U+30FF) and ideographs (U+3400-U+9FFF): no case.
inline bool isCaseless(char32_t s) {
    return (s >= 0x3000 && s <= 0x30FF) || (s >= 0x3400 && s <= 0x9FFF) || (s >= 0xFF01 && s <= 0xFF20) ||
           (s >= 0xFF3B && s <= 0xFF40) || (s >= 0xFF5B && s <= 0xFF65);
}

std::string trimmed(std::string_view text);
std::size_t length(std::string_view text);      // characters
std::string prefix(std::string_view text, std::size_t characters);
bool contains(std::string_view text, std::string_view part);
// False only when the text cannot begin with a digit of any script (the "\\d" of the
// list-marker patterns): empty, or led by an ASCII character other than 0-9. Lets
// ASCII lines skip the pattern while "１." and "١." still reach it.
bool mayBeginWithDigit(std::string_view text);
bool containsAny(std::string_view text, const std::vector<std::string_view>& parts);
// Case-insensitive in the process's locale.
bool containsIgnoringCase(std::string_view text, std::string_view part);
// Non-overlapping occurrences from the start.
std::size_t occurrences(std::string_view text, std::string_view word);
std::string replacingAll(std::string_view text, std::string_view target, std::string_view replacement);
std::string lowercased(std::string_view text);
// The same written into `out` (which `text` must not view), keeping its capacity.
void lowercase(std::string_view text, std::string& out);
// Trims any of the given ASCII/UTF-8 characters from both ends.
std::string trimmingCharacters(std::string_view text, const std::vector<std::string_view>& characters);
// Only the scalars for which keep() holds.
template <class Keep>
std::string filteredScalars(std::string_view text, Keep keep);
// Calls f(scalar, byteOffset, byteLength) for every scalar.
template <class F>
void forEachScalar(std::string_view text, F f);
bool containsUppercaseOrDigit(std::string_view text);
// host::Text::swiftDescription(value), written into `buffer`.
inline constexpr std::size_t maxTimeDescriptionLength = 48;
std::string_view timeDescription(double value, char (&buffer)[maxTimeDescriptionLength]);
// The whitespace-collapsed texts, empty and repeated ones skipped, at most `limit`.
std::vector<std::string> uniqueItems(const std::vector<std::string>& items, std::size_t limit);

}  // namespace summary_text
}  // namespace kestovy

#include "Host/Text/Utf8.hpp"

namespace kestovy::summary_text {

// host::Text::isWhitespaceOrNewline without a call: Unicode's White_Space scalars.
inline bool isWhiteSpace(char32_t s) {
    if (s < 0x80) return s == ' ' || (s >= 0x09 && s <= 0x0D);
    return s == 0x85 || s == 0xA0 || s == 0x1680 || (s >= 0x2000 && s <= 0x200A) || s == 0x2028 || s == 0x2029 ||
           s == 0x202F || s == 0x205F || s == 0x3000;
}

template <class F>
void forEachScalar(std::string_view text, F f) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto decoded = host::utf8::decode(text, offset);
        f(decoded.scalar, offset, decoded.length);
        offset += decoded.length;
    }
}

template <class Keep>
std::string filteredScalars(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    std::size_t runStart = 0;  // of the kept bytes not yet copied
    std::size_t runEnd = 0;
    forEachScalar(text, [&](char32_t scalar, std::size_t offset, std::size_t length) {
        if (!keep(scalar)) return;
        if (offset != runEnd) {
            out.append(text.substr(runStart, runEnd - runStart));
            runStart = offset;
        }
        runEnd = offset + length;
    });
    out.append(text.substr(runStart, runEnd - runStart));
    return out;
}

}  // namespace kestovy::summary_text
