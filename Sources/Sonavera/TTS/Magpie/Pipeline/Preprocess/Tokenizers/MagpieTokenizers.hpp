/*
 * Declares the three MagpieLanguageTokenizer implementations. Each loads its maps in its
 * constructor, which throws when required data is missing or malformed. After that, the maps are
 * only read, through const methods.
 */
#pragma once

// The per-language tokenizers: character by character (French, Hindi), through a
// pronunciation dictionary (English, Spanish, German, Italian, Vietnamese), and pinyin
// segmentation (Mandarin). Each is immutable once built.

#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.hpp"

#include <set>

namespace sonavera {

class MagpieCharTokenizer final : public MagpieLanguageTokenizer {
public:
    MagpieCharTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir);
    MagpieLanguage language() const override { return language_; }
    std::vector<std::int32_t> encode(std::string_view text) const override;
    std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& symbols) const override;

private:
    MagpieLanguage language_;
    MagpieTokenMap token2id_;
};

class MagpiePhonemeTokenizer final : public MagpieLanguageTokenizer {
public:
    MagpiePhonemeTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir);
    // Forwards to magpie_tokenizer_files::loadTokenMap.
    static MagpieTokenMap loadTokenMap(const std::filesystem::path& file) {
        return magpie_tokenizer_files::loadTokenMap(file);
    }
    MagpieLanguage language() const override { return language_; }
    std::vector<std::int32_t> encode(std::string_view text) const override;
    std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& symbols) const override;

private:
    MagpieLanguage language_;
    MagpieStringListMap phonemeDict_;
    // NFC-normalised words that are always spelled instead of looked up; only filled for German.
    std::set<std::string> heteronyms_;
    MagpieTokenMap token2id_;
};

class MagpieMandarinTokenizer final : public MagpieLanguageTokenizer {
public:
    explicit MagpieMandarinTokenizer(const std::filesystem::path& tokenizerDir);
    MagpieLanguage language() const override { return MagpieLanguage::mandarin; }
    std::vector<std::int32_t> encode(std::string_view text) const override;
    std::vector<std::int32_t> encodeIpaTokens(const std::vector<std::string>& symbols) const override;

private:
    void appendPinyin(const std::vector<std::string>& syllables, std::vector<std::int32_t>& ids) const;

    // Keys are multi-character phrases; this map and charDict_ may both be empty when their files
    // fail to load.
    MagpieStringListMap phraseDict_;
    MagpieStringListMap charDict_;
    MagpieStringListMap pinyinDict_;
    MagpieStringMap toneDict_;
    MagpieStringMap asciiLetterDict_;
    MagpieTokenMap token2id_;
    // Grapheme length of the longest phrase key, at least 1; it bounds the phrase-matching window.
    std::size_t maxPhraseLength_ = 1;
};

}  // namespace sonavera
