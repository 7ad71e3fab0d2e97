#pragma once

// The custom vocabulary: the user's domain terms, read from a JSON document or a
// line-oriented text file, every term and alias sanitised on the way in.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavera {

enum class CtcModelVariant;
struct CustomVocabularyWithCtcModels;

struct CustomVocabularyTerm {
    CustomVocabularyTerm() = default;
    // textLowercased is the full Unicode lower-case mapping of the text.
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt);

    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int>> tokenIds;
    std::optional<std::vector<int>> ctcTokenIds;
    std::string textLowercased;

    friend bool operator==(const CustomVocabularyTerm&, const CustomVocabularyTerm&) = default;

    // "text" always, the other keys only when present; textLowercased is never written.
    nlohmann::json toJSON() const;
    // Throws the JSON library's errors for a missing "text" or a value of the wrong type.
    static CustomVocabularyTerm fromJSON(const nlohmann::json& object);
};

// A JSON vocabulary file as written.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int> minTermLength;

    nlohmann::json toJSON() const;
    static CustomVocabularyConfig fromJSON(const nlohmann::json& object);
};

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = 0.5f;
    float minCtcScore = -12.0f;
    float minSimilarity = 0.52f;
    float minCombinedConfidence = 0.54f;
    int minTermLength = 0;

    // A JSON vocabulary; settings it leaves out get the defaults (0.5, −12, 0.52, 0.54, 3).
    // Warnings of sanitising go to the log. Throws the file's or the JSON reader's error;
    // the file is read as a ModelFile (no FIFO wait, no symbolic link, at most 64 MiB).
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // One term per line, "term: alias, alias"; weight 10 and the default settings.
    // Throws a filesystem_error when unreadable (as a ModelFile) or not UTF-8.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // Fetches and loads the variant's CTC models first, then reads the simple-format file
    // and gives each term its CTC token ids, dropping terms that encode to none.
    static CustomVocabularyWithCtcModels loadWithCtcTokens(const std::string& path, CtcModelVariant variant);

    // Tabs and line breaks taken out of text with control characters; the warnings name
    // what else may hurt recognition. Never rejects: an empty result is the caller's call.
    static std::pair<std::string, std::vector<std::string>> sanitizeVocabularyTerm(std::string_view term);
};

// User text quoted in a log line, control and format characters written as \u{XXXX}
// so a term cannot forge or hide log output.
std::string printableForLog(std::string_view text);

}  // namespace sonavera
