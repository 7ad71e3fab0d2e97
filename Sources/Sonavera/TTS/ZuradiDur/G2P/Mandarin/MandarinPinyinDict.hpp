#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavera {

// Pinyin readings of single characters and of phrases, from the two binary files of the
// Mandarin assets. Phrase keys are kept in NFC, so canonically equivalent spellings meet.
struct MandarinPinyinDict {
    class LoadError : public std::exception {
    public:
        explicit LoadError(std::string text) : text_(std::move(text)), description_("Mandarin G2P dict " + text_ + " is truncated") {}
        const std::string& text() const noexcept { return text_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        std::string text_;
        std::string description_;
    };

    std::unordered_map<std::string, std::vector<std::string>> phrases;
    std::unordered_map<std::uint32_t, std::vector<std::string>> singles;
    std::int64_t maxPhraseCharCount = 1;

    MandarinPinyinDict() = default;
    MandarinPinyinDict(std::unordered_map<std::string, std::vector<std::string>> phrases,
                       std::unordered_map<std::uint32_t, std::vector<std::string>> singles);

    // Reads and parses the singles file, then the phrases file. Throws LoadError for a
    // malformed file and std::filesystem::filesystem_error when one cannot be read.
    static MandarinPinyinDict load(const std::filesystem::path& singles, const std::filesystem::path& phrases);
    static std::unordered_map<std::uint32_t, std::vector<std::string>> parseSingles(std::string_view data);
    // Keys in NFC; a key canonically equal to an earlier one replaces it.
    static std::unordered_map<std::string, std::vector<std::string>> parsePhrases(std::string_view data);

    const std::vector<std::string>* phrase(std::string_view text) const;
};

// The readings of polyphonic characters in bopomofo, the polyphone model's label space.
struct MandarinPolyphoneCatalog {
    class LoadError : public std::exception {
    public:
        explicit LoadError(std::string text) : description_("POLYPHONIC_CHARS.txt parse error: " + std::move(text)) {}
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        std::string description_;
    };

    std::vector<std::string> chars;
    std::vector<std::string> labels;  // sorted by the scalars of their NFC forms
    std::map<std::string, std::vector<std::int64_t>> candidatesByChar;
    std::map<std::string, std::int64_t> charIndex;

    // Throws LoadError for a malformed line.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    static MandarinPolyphoneCatalog load(const std::filesystem::path& file);

    const std::vector<std::int64_t>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(std::int64_t label) const;
    std::optional<std::string> bopomofoDigitForm(std::int64_t label) const;
    // The final tone mark as a digit ("ㄏㄤˊ" -> "ㄏㄤ2"); "1" appended when there is none.
    static std::string toneDigitForm(std::string_view bopomofo);
};

// Reads a whole file as a ModelFile (no FIFO wait, no symbolic link, at most 512 MiB);
// throws std::filesystem::filesystem_error when it cannot.
std::string readMandarinAssetFile(const std::filesystem::path& file);

}  // namespace sonavera
