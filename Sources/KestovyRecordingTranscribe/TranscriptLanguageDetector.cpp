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
    const std::vector<host::LanguageHypothesis> hypotheses = recognizer.languageHypotheses(head, 3);
    const auto best = std::max_element(hypotheses.begin(), hypotheses.end(), [](const auto& a, const auto& b) {
        return a.probability < b.probability;
    });
    if (best != hypotheses.end() && best->languageCode != "un" && best->probability >= minimumProbability) {
        return TranscriptLanguageDetectionResult{best->languageCode, best->probability};
    }
    if (auto code = scriptHeuristicLanguageCode(trimmed)) {
        return TranscriptLanguageDetectionResult{std::move(*code), heuristicConfidence};
    }
    return std::nullopt;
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
    const std::string text = host::Text::trimmingWhitespaceAndNewlines(joined(document.segments, "\n"));
    if (auto result = detect(text, recognizer)) return result->languageCode;
    return metadataLanguageCode(document);
}

std::optional<std::string> TranscriptLanguageDetector::scriptHeuristicLanguageCode(std::string_view text) {
    std::size_t kana = 0;
    std::size_t ideographs = 0;
    std::size_t latin = 0;
    for (const char32_t c : host::Text::scalars(text)) {
        if (c >= 0x3040 && c <= 0x30FF) {
            ++kana;
        } else if ((c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF)) {
            ++ideographs;
        } else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
            ++latin;
        }
    }
    if (kana >= 2) return "ja";
    if (kana == 1 && kana + ideographs >= 8) return "ja";
    if (latin < 20) return std::nullopt;
    if (2 * (kana + ideographs) < latin) return "en";
    return std::nullopt;
}

std::optional<std::string> TranscriptLanguageDetector::metadataLanguageCode(const TranscriptDocument& document) {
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
