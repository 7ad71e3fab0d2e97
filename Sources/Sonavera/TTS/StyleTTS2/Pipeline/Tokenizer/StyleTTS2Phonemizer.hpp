#pragma once

// English text to an IPA phoneme string for StyleTTS2: words and punctuation split
// apart, each word looked up in the lexicon and, failing that, asked of the G2P model;
// a word neither knows passes as its letters. Immutable; usable from any thread.

#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/G2P/LexiconAssetCache.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

class StyleTTS2Phonemizer {
public:
    using Table = LexiconAssetCache::Table;
    // One word's phoneme pieces or nothing; may throw. Default: the shared G2P model.
    using WordPhonemizer = std::function<std::optional<std::vector<std::string>>(std::string_view word)>;

    StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, WordPhonemizer g2p = {});

    // Empty or blank text gives "". StyleTTS2Error::phonemizationFailed when no token was
    // resolved by the lexicon, the G2P model or as punctuation.
    std::string phonemize(std::string_view text) const;
    // phonemize, then the symbol table's ids with the pad in front.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // Undoes the lexicon's one-letter diphthongs (A, I, O, W, Y).
    static std::string expandMisakiShorthand(std::string_view phonemes);
    // Words (letters, numbers, "'" and "-") and every other non-space character alone.
    static std::vector<std::string> splitWords(std::string_view text);

private:
    const std::vector<std::string>* lookupLexicon(const std::string& word) const;

    AppLogger logger_{"StyleTTS2Phonemizer"};
    std::shared_ptr<const Table> wordToPhonemes_;
    std::shared_ptr<const Table> caseSensitiveWordToPhonemes_;
    WordPhonemizer g2p_;
};

}  // namespace sonavera
