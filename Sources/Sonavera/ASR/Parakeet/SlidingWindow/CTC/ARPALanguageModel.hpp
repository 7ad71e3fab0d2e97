#pragma once

// A word unigram/bigram language model read from an ARPA back-off file, in natural-log
// units. Higher orders in the file are read past and dropped. Text before the "\data\"
// line is read past. In a data line a tab ends the probability; after it the n-gram's
// words and its back-off weight may be separated by tabs or spaces, so files of the
// common tools read as written ("-1.2<TAB>the cats<TAB>-0.3"), while a line with only
// spaces ("-1.2 the cats") is refused. A loaded model is a plain value: scoring only
// reads it.

#include "Sonavera/ASR/Parakeet/SlidingWindow/CTC/IdPairTable.hpp"

#include <exception>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

class ARPAError : public std::exception {
public:
    enum class Case {
        cannotOpen,  // "Cannot open ARPA file: <path>"
        notARPA,     // "Not an ARPA file (no \data\ line in its first 64 KiB): <path>"
        noNGrams,    // "No n-gram could be read from ARPA file <path>" + ", first bad line <n>: <text>"
    };

    static ARPAError cannotOpen(std::string path);
    static ARPAError notARPA(std::string path);
    // `firstBadLine` is "<n>: <text>" (the text cut to 200 bytes), or empty when no line
    // was refused.
    static ARPAError noNGrams(std::string path, std::string firstBadLine);

    Case errorCase() const noexcept { return case_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    ARPAError(Case errorCase, std::string path, std::string description);
    Case case_;
    std::string path_;
    std::string description_;
};

class ARPALanguageModel {
public:
    struct Entry {
        float logProb = 0;
        float backoff = 0;
    };

    // float(ln 10): values in the file are base-10 logarithms.
    static constexpr float log10ToNat = 2.30258509299404568f;
    // The score of a word without a unigram entry.
    static constexpr float unkLogProb = -23.026f;
    // Longer lines are reported and skipped, so a hostile file cannot grow the buffer.
    static constexpr std::size_t maxLineBytes = 1 << 20;

    ARPALanguageModel() = default;

    // Throws ARPAError: cannotOpen when the file cannot be opened for reading (also when
    // it is no regular file, such as a FIFO, or a symbolic link: never waits); notARPA when
    // no line of its first 64 KiB begins with "\data\" (after blanks);
    // noNGrams when no unigram or bigram could be read from it, naming its first refused
    // line. Otherwise malformed lines are logged and skipped, and an invalid UTF-8 line
    // ends loading there, keeping what was read. A probability of -inf (an n-gram the
    // model never predicts) is kept as -inf, with its back-off weight.
    static ARPALanguageModel load(const std::filesystem::path& path);

    // Natural-log probability of `word` after `prev`, backing off to the unigram.
    float score(std::string_view word, const std::optional<std::string>& prev = std::nullopt) const;

    // Words as ids of this model, for callers that score the same words many times. A word
    // the model lacks is `unknownWord`, which also stands for "no previous word": both
    // score the same.
    using WordId = std::uint32_t;
    static constexpr WordId unknownWord = 0xFFFFFFFFu;
    WordId wordId(std::string_view word) const { return find(word); }
    // The byte length of the longest word held: a longer text is unknown without a lookup.
    std::size_t longestWord() const { return longestWord_; }
    // The same as score(word, prev) with the words as ids.
    float score(WordId word, WordId prev) const;

    // The entries as read (natural-log units); a later line for the same words wins.
    std::optional<Entry> unigram(std::string_view word) const;
    std::optional<Entry> bigram(std::string_view previous, std::string_view word) const;
    std::size_t unigramCount() const { return unigramCount_; }
    std::size_t bigramCount() const { return bigrams_.size(); }
    // Builds a model in memory (natural-log units), replacing an entry for the same words.
    void setUnigram(std::string_view word, Entry entry) { setUnigram(intern(word), entry); }
    void setBigram(std::string_view previous, std::string_view word, Entry entry) {
        const std::uint32_t first = intern(previous);
        setBigram(first, intern(word), entry);
    }

private:
    // Large models hold hundreds of thousands of bigrams: every word is stored once, as an
    // id into one text, and the bigrams sit in one open-addressing table keyed by the
    // pair of ids.
    static constexpr std::uint32_t noWord = unknownWord;

    std::uint32_t find(std::string_view word) const;
    std::uint32_t intern(std::string_view word);
    std::string_view wordText(std::uint32_t id) const;
    void reserve(std::size_t words, std::size_t bigrams);
    void growWords();
    void setUnigram(std::uint32_t word, Entry entry);
    void setBigram(std::uint32_t previous, std::uint32_t word, Entry entry);
    const Entry* bigramEntry(std::uint32_t previous, std::uint32_t word) const;

    std::string text_;                        // every word, back to back
    std::vector<std::uint32_t> wordEnds_;     // id -> end of its text (its start is the previous end)
    std::vector<std::uint32_t> wordSlots_;    // open addressing over ids; noWord is free
    std::size_t longestWord_ = 0;
    std::vector<Entry> unigrams_;             // by id
    std::vector<bool> hasUnigram_;            // by id
    std::size_t unigramCount_ = 0;
    IdPairTable<Entry> bigrams_;              // by (previous id, word id)
};

}  // namespace sonavera
