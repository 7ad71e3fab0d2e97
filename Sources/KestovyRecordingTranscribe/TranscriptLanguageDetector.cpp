/*
 * Guesses a transcript's language. Trimmed text under 12 graphemes gives none. Otherwise the
 * recogniser reads at most the first 12,000 graphemes, and its most probable hypothesis is taken
 * when it is not "un" and reaches 0.25. Failing that, counts of kana, ideographs and Latin letters
 * decide with a fixed confidence of 0.35. primaryLanguage joins segment texts only until the
 * recogniser's head is fixed, and falls back to the channels' most common locale.
 */
#include "KestovyRecordingTranscribe/TranscriptLanguageDetector.hpp"

#include "Host/Text/Text.hpp"

#include <algorithm>
#include <map>

namespace kestovy {
namespace {

constexpr std::size_t minimumCharacters = 12;
constexpr std::size_t recognizerCharacterLimit = 12'000;
constexpr double minimumProbability = 0.25;
constexpr double heuristicConfidence = 0.35;

const host::LanguageRecognizing& defaultRecognizer() {
    static const host::CLD2LanguageRecognizer recognizer;
    return recognizer;
}

struct ScriptCounts {
    std::size_t kana = 0;
    std::size_t ideographs = 0;
    std::size_t latin = 0;
};

// Separators and white space count as nothing, so the counts of joined or trimmed
// texts are the sums of the texts' counts.
void countScripts(std::string_view text, ScriptCounts& counts) {
    for (const char32_t c : host::Text::scalars(text)) {
        if (c >= 0x3040 && c <= 0x30FF) {
            ++counts.kana;
        } else if ((c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) {
            ++counts.ideographs;
        } else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
            ++counts.latin;
        }
    }
}

std::optional<std::string> scriptCode(const ScriptCounts& counts) {
    // For example, 1 kana and 7 ideographs give "ja". 30 Latin letters against 10 kana and
    // ideographs give "en" because 20 < 30. Fewer than 20 Latin letters without kana give none.
    if (counts.kana >= 2) return "ja";
    if (counts.kana == 1 && counts.kana + counts.ideographs >= 8) return "ja";
    if (counts.latin < 20) return std::nullopt;
    if (2 * (counts.kana + counts.ideographs) < counts.latin) return "en";
    return std::nullopt;
}

// The recogniser's answer on the head of the trimmed text, else the script count of
// the whole trimmed text (made only then).
template <class ScriptCodeOfText>
std::optional<TranscriptLanguageDetectionResult> decide(std::string_view head,
                                                        const host::LanguageRecognizing& recognizer,
                                                        ScriptCodeOfText scriptCodeOfText) {
    const std::vector<host::LanguageHypothesis> hypotheses = recognizer.languageHypotheses(head, 3);
    const auto best = std::max_element(hypotheses.begin(), hypotheses.end(), [](const auto& a, const auto& b) {
        return a.probability < b.probability;
    });
    // A hypothesis coded "un" is never accepted, even with a high probability.
    if (best != hypotheses.end() && best->languageCode != "un" && best->probability >= minimumProbability) {
        return TranscriptLanguageDetectionResult{best->languageCode, best->probability};
    }
    if (auto code = scriptCodeOfText()) return TranscriptLanguageDetectionResult{std::move(*code), heuristicConfidence};
    return std::nullopt;
}

std::string joined(const std::vector<TranscriptSegment>& segments, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) text += separator;
        text += segments[i].text;
    }
    return text;
}

}  // namespace

std::optional<TranscriptLanguageDetectionResult> TranscriptLanguageDetector::detect(std::string_view text) {
    return detect(text, defaultRecognizer());
}

std::optional<TranscriptLanguageDetectionResult> TranscriptLanguageDetector::detect(
    std::string_view text, const host::LanguageRecognizing& recognizer) {
    const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(text);
    if (host::Text::graphemeCount(trimmed) < minimumCharacters) return std::nullopt;
    const std::string head = host::Text::graphemePrefix(trimmed, recognizerCharacterLimit);
    return decide(head, recognizer, [&] { return scriptHeuristicLanguageCode(trimmed); });
}

std::optional<TranscriptLanguageDetectionResult> TranscriptLanguageDetector::detect(
    const std::vector<TranscriptSegment>& segments) {
    return detect(segments, defaultRecognizer());
}

std::optional<TranscriptLanguageDetectionResult> TranscriptLanguageDetector::detect(
    const std::vector<TranscriptSegment>& segments, const host::LanguageRecognizing& recognizer) {
    return detect(joined(segments, " "), recognizer);
}

std::optional<std::string> TranscriptLanguageDetector::primaryLanguage(const TranscriptDocument& document) {
    return primaryLanguage(document, defaultRecognizer());
}

std::optional<std::string> TranscriptLanguageDetector::primaryLanguage(const TranscriptDocument& document,
                                                                       const host::LanguageRecognizing& recognizer) {
    // What detect() does on the texts joined by line feeds, joining only as much as
    // fixes the head the recogniser reads: a long transcript is not copied whole.
    const auto& segments = document.segments;
    std::string prefix;
    // A string has at least as many bytes as graphemes, so a prefix under limit+1 bytes cannot
    // pass the head. Doubling the next check point keeps the re-trimming work proportional to the
    // text length.
    std::size_t nextCheck = recognizerCharacterLimit + 1;  // fewer bytes cannot hold more characters
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) prefix += '\n';
        prefix += segments[i].text;
        if (prefix.size() < nextCheck || i + 1 == segments.size()) continue;
        nextCheck = 2 * prefix.size();
        // Once the trimmed prefix goes on past the head, the head and its boundary are
        // those of the whole trimmed text, which then has more than 12 characters.
        const std::string trimmed = host::Text::trimmingWhitespaceAndNewlines(prefix);
        const std::string head = host::Text::graphemePrefix(trimmed, recognizerCharacterLimit);
        // The trimmed prefix still fits inside the head, so more text could change what the
        // recogniser reads.
        if (head.size() == trimmed.size()) continue;
        const auto result = decide(head, recognizer, [&] {
            ScriptCounts counts;
            // Summing per-segment counts gives the same result as counting the whole joined,
            // trimmed text.
            for (const auto& segment : segments) countScripts(segment.text, counts);
            return scriptCode(counts);
        });
        if (result) return result->languageCode;
        return metadataLanguageCode(document);
    }
    // Reached when the whole text fits in the head or there is only one segment; detect then
    // applies the 12-character minimum.
    if (auto result = detect(host::Text::trimmingWhitespaceAndNewlines(prefix), recognizer)) return result->languageCode;
    return metadataLanguageCode(document);
}

std::optional<std::string> TranscriptLanguageDetector::scriptHeuristicLanguageCode(std::string_view text) {
    ScriptCounts counts;
    countScripts(text, counts);
    return scriptCode(counts);
}

std::optional<std::string> TranscriptLanguageDetector::metadataLanguageCode(const TranscriptDocument& document) {
    // Underscores become hyphens, so "ja_JP" and "ja-JP" count together. Only a strictly higher
    // count replaces the best, so {"en-US": 1, "ja-JP": 1} gives "en-US".
    std::map<std::string, std::size_t> counts;  // ordered: ties go to the first in text order
    for (const auto& [id, channel] : document.channels) {
        if (!channel.locale) continue;
        std::string locale = *channel.locale;
        std::replace(locale.begin(), locale.end(), '_', '-');
        locale = host::Text::trimmingWhitespaceAndNewlines(locale);
        if (!locale.empty()) ++counts[locale];
    }
    std::optional<std::string> best;
    std::size_t bestCount = 0;
    for (const auto& [locale, count] : counts) {
        if (count > bestCount) {
            best = locale;
            bestCount = count;
        }
    }
    return best;
}

}  // namespace kestovy
