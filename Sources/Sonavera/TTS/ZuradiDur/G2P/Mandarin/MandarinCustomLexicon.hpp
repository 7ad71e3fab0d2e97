#pragma once

#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sonavera {

// The user's fixes for Mandarin words the dictionaries read wrongly: a word to the
// syllables to speak, as pinyin with a tone digit or literal phoneme text ("@...").
// Checks throw ZuradiDurError::inputProcessingFailed with the message of the fault.
class MandarinCustomLexicon {
public:
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, std::string>;  // syllable or bopomofo

    MandarinCustomLexicon() = default;
    // Stored unchanged, without checks.
    explicit MandarinCustomLexicon(std::map<std::string, std::vector<Token>> entries);
    // Every entry checked and parsed.
    static MandarinCustomLexicon fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries);
    // The text of a lexicon file: "word token token ..." per line, "#" comments.
    static MandarinCustomLexicon parse(std::string_view text);
    // Reads the file whole; a file that is not UTF-8 fails naming its path.
    static MandarinCustomLexicon load(const std::filesystem::path& file);

    static const MandarinCustomLexicon& empty();

    const std::map<std::string, std::vector<Token>>& entries() const { return entries_; }
    std::size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }
    std::int64_t maxKeyCharCount() const { return maxKeyCharCount_; }

    // The longest word starting at `from`: its length in characters and its tokens.
    std::optional<std::pair<std::int64_t, std::vector<Token>>> longestMatch(const std::vector<std::string>& characters,
                                                                           std::size_t from) const;
    // This lexicon's entries and the other's, the other's winning for a shared word.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    friend bool operator==(const MandarinCustomLexicon&, const MandarinCustomLexicon&) = default;

private:
    std::map<std::string, std::vector<Token>> entries_;  // keys in NFC
    std::int64_t maxKeyCharCount_ = 0;
};

}  // namespace sonavera
