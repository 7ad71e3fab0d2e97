#pragma once

// A character-level tokenizer.json and peaked CTC log-probability matrices that spell
// chosen tokens at chosen frames, for rescorer tests.

#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Support/TempDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sonavera::test {

// "<unk>" 0, "▁" 1, "a".."z" 2..27, "'" 28; the blank is 29 (30 classes).
inline constexpr int blank = 29;
inline constexpr int classes = 30;
inline constexpr double frameSeconds = 0.08;

inline void writeCharacterTokenizer(const std::filesystem::path& folder) {
    std::string vocab = R"({"<unk>": 0, "\u2581": 1)";
    for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(c - 'a' + 2);
    vocab += R"(, "'": 28})";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tokenizer.json") << R"({"model": {"type": "BPE", "vocab": )" << vocab
                                             << R"(, "merges": []}})";
}

// Blank frames except where `tokens` are spelled, one per frame from `firstFrame`.
struct Spelling {
    int firstFrame;
    std::vector<int> tokens;
};

inline CtcLogProbs spelledFrames(int frames, const std::vector<Spelling>& spellings) {
    CtcLogProbs rows(static_cast<std::size_t>(frames), std::vector<float>(classes, -100.0f));
    std::vector<int> best(static_cast<std::size_t>(frames), blank);
    for (const auto& spelling : spellings) {
        for (std::size_t i = 0; i < spelling.tokens.size(); ++i)
            best[static_cast<std::size_t>(spelling.firstFrame) + i] = spelling.tokens[i];
    }
    for (std::size_t f = 0; f < rows.size(); ++f) rows[f][static_cast<std::size_t>(best[f])] = 0.0f;
    return rows;
}

// One boundary token per word, "▁word", with the given times.
inline std::vector<TokenTiming> wordTokens(const std::vector<std::tuple<std::string, double, double>>& words) {
    std::vector<TokenTiming> tokens;
    for (const auto& [word, start, end] : words) tokens.push_back({"\u2581" + word, 0, start, end, 1.0f});
    return tokens;
}

}  // namespace sonavera::test
