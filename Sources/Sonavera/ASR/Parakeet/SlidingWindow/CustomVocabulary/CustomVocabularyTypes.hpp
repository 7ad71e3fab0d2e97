#pragma once

// The custom vocabulary records read by keyword spotting and the BK-tree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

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
};

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = 0.5f;
    float minCtcScore = -12.0f;
    float minSimilarity = 0.52f;
    float minCombinedConfidence = 0.54f;
    int minTermLength = 0;
};

}  // namespace sonavera
