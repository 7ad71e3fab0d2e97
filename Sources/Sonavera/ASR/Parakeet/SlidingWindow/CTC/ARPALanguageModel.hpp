#pragma once

// A word unigram/bigram language model read from an ARPA back-off file, in natural-log
// units. Higher orders in the file are read past and dropped. A loaded model is a plain
// value: scoring only reads it.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonavera {

class ARPAError : public std::exception {
public:
    enum class Case { cannotOpen };

    static ARPAError cannotOpen(std::string path);

    Case errorCase() const noexcept { return Case::cannotOpen; }
    const std::string& path() const noexcept { return path_; }
    // "Cannot open ARPA file: <path>"
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit ARPAError(std::string path);
    std::string path_;
    std::string description_;
};

class ARPALanguageModel {
public:
    struct Entry {
        float logProb = 0;
        float backoff = 0;
    };

    struct WordHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view word) const noexcept { return std::hash<std::string_view>{}(word); }
    };
    template <class Value>
    using WordMap = std::unordered_map<std::string, Value, WordHash, std::equal_to<>>;

    // float(ln 10): values in the file are base-10 logarithms.
    static constexpr float log10ToNat = 2.30258509299404568f;
    // The score of a word without a unigram entry.
    static constexpr float unkLogProb = -23.026f;
    // Longer lines are reported and skipped, so a hostile file cannot grow the buffer.
    static constexpr std::size_t maxLineBytes = 1 << 20;

    ARPALanguageModel() = default;

    // Throws ARPAError::cannotOpen when the file cannot be opened for reading; once open,
    // loading does not fail (malformed lines are logged and skipped; an invalid UTF-8
    // line ends loading there, keeping what was read).
    static ARPALanguageModel load(const std::filesystem::path& path);

    // Natural-log probability of `word` after `prev`, backing off to the unigram.
    float score(std::string_view word, const std::optional<std::string>& prev = std::nullopt) const;

    WordMap<Entry> unigrams;
    WordMap<WordMap<Entry>> bigrams;
};

}  // namespace sonavera
