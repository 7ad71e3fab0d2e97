#pragma once

#include "Host/Text/LanguageRecognition.hpp"
#include "KestovyCore/TranscriptDocument.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestovy {

struct TranscriptLanguageDetectionResult {
    std::string languageCode{};
    double confidence = 0;

    friend bool operator==(const TranscriptLanguageDetectionResult&,
                           const TranscriptLanguageDetectionResult&) = default;
};

// The language a transcript is written in: the statistical recogniser first, then a
// count of kana, ideographs and Latin letters. Stateless; safe from any thread. The
// recogniser is a parameter so tests can script weak answers.
struct TranscriptLanguageDetector {
    TranscriptLanguageDetector() = delete;

    // None for fewer than 12 characters after trimming.
    static std::optional<TranscriptLanguageDetectionResult> detect(std::string_view text);
    static std::optional<TranscriptLanguageDetectionResult> detect(std::string_view text,
                                                                   const host::LanguageRecognizing& recognizer);
    // The segments' texts joined by one space.
    static std::optional<TranscriptLanguageDetectionResult> detect(const std::vector<TranscriptSegment>& segments);
    static std::optional<TranscriptLanguageDetectionResult> detect(const std::vector<TranscriptSegment>& segments,
                                                                   const host::LanguageRecognizing& recognizer);
    // A bare language code ("ja") from the text, else the channels' most frequent locale ("ja-JP").
    static std::optional<std::string> primaryLanguage(const TranscriptDocument& document);
    static std::optional<std::string> primaryLanguage(const TranscriptDocument& document,
                                                      const host::LanguageRecognizing& recognizer);

    // "ja", "en" or none by counting scripts.
    static std::optional<std::string> scriptHeuristicLanguageCode(std::string_view text);
    static std::optional<std::string> metadataLanguageCode(const TranscriptDocument& document);
};

}  // namespace kestovy
