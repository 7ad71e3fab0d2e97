/*
 * Implements the three encoders over maps that each constructor loads. The character tokenizer
 * maps each grapheme straight to an id. The phoneme tokenizer splits text into words and
 * separators, replaces each word by its dictionary phonemes, and spells the word grapheme by
 * grapheme when there is no entry. The Mandarin tokenizer greedily matches the longest dictionary
 * phrase, falls back to per-character pinyin, an ASCII letter map, or the raw token, and turns
 * each pinyin syllable into base phonemes plus a tone. Plain-text encoding drops anything that has
 * no id instead of failing.
 */
#include "Sonavera/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieTokenizers.hpp"

#include "Host/Text/Text.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieTokenizerFiles.hpp"

#include <algorithm>

namespace sonavera {

namespace {

namespace text = host::Text;
namespace files = magpie_tokenizer_files;

// A key with no id is skipped silently, which is how plain-text encoding avoids throwing.
void appendIfPresent(const MagpieTokenMap& map, std::string_view key, std::vector<std::int32_t>& ids) {
    if (const auto* id = map.find(key)) {
        ids.push_back(*id);
    }
}

// Only English and Spanish input is uppercased before lookup; every other language keeps its case.
bool upperCases(MagpieLanguage language) {
    return language == MagpieLanguage::english || language == MagpieLanguage::spanish;
}

struct Piece {
    bool isWord;
    std::string text;
};

// Words are runs of letters; every other character is a separator of its own, white
// space becoming one blank.
std::vector<Piece> splitWords(std::string_view input) {
    std::vector<Piece> pieces;
    std::string word;
    for (auto& character : text::graphemes(input)) {
        // A grapheme is classed by its first scalar; an empty one maps to 0, which is not
        // alphabetic, so it becomes a separator.
        const char32_t first = text::firstScalar(character).value_or(0);
        if (text::isAlphabetic(first)) {
            word += character;
            continue;
        }
        if (!word.empty()) {
            pieces.push_back({true, std::move(word)});
            word.clear();
        }
        // e.g. "Hi, you" gives word "Hi", then ",", " ", and word "you"; each whitespace grapheme
        // becomes its own " " piece.
        pieces.push_back({false, text::isWhitespaceOrNewline(first) ? std::string(" ") : std::move(character)});
    }
    if (!word.empty()) {
        pieces.push_back({true, std::move(word)});
    }
    return pieces;
}

}  // namespace

MagpieCharTokenizer::MagpieCharTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir)
    : language_(language),
      token2id_(files::loadTokenMap(tokenizerDir / (MagpieTokenizerFiles::tokenizerName(language) + "_token2id.json"))) {}

std::vector<std::int32_t> MagpieCharTokenizer::encode(std::string_view input) const {
    std::vector<std::int32_t> ids;
    // One lookup per grapheme; graphemes without an id are dropped.
    for (const auto& character : text::graphemes(input)) {
        appendIfPresent(token2id_, character, ids);
    }
    return ids;
}

std::vector<std::int32_t> MagpieCharTokenizer::encodeIpaTokens(const std::vector<std::string>& symbols) const {
    // Character tokenizers put no space id before an override group.
    return files::encodeSymbols(token2id_, symbols, MagpieLanguages::rawValue(language_), false);
}

MagpiePhonemeTokenizer::MagpiePhonemeTokenizer(MagpieLanguage language, const std::filesystem::path& tokenizerDir)
    : language_(language) {
    const std::string name = MagpieTokenizerFiles::tokenizerName(language);
    // A failure to load the token map or the phoneme dictionary propagates, so the tokenizer is
    // not built.
    token2id_ = loadTokenMap(tokenizerDir / (name + "_token2id.json"));
    phonemeDict_ = files::loadStringListMap(tokenizerDir / (name + "_phoneme_dict.json"), std::nullopt);
    // Only German loads a heteronym list.
    if (language == MagpieLanguage::german) {
        // Optional: without it no word is forced to be spelled.
        try {
            for (auto& word : files::loadStringArray(tokenizerDir / (name + "_heteronyms.json"))) {
                heteronyms_.insert(text::normalizedNFC(word));
            }
        } catch (const MagpieError&) {
            // Only MagpieError is caught, and the set is left empty so that no word is spelled
            // because of it; other exceptions still fail the build.
            heteronyms_.clear();
        }
    }
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encode(std::string_view input) const {
    // The whole input is uppercased before splitting, so dictionary lookups see the uppercased
    // word.
    const std::string prepared = upperCases(language_) ? text::uppercased(input) : std::string(input);
    std::vector<std::int32_t> ids;
    for (const auto& piece : splitWords(prepared)) {
        if (!piece.isWord) {
            appendIfPresent(token2id_, piece.text, ids);
            continue;
        }
        const std::vector<std::string>* phonemes = nullptr;
        // A heteronym skips the dictionary and is spelled below; when the list is empty the check
        // stops early and skips normalising the word.
        if (heteronyms_.empty() || heteronyms_.count(text::normalizedNFC(piece.text)) == 0) {
            phonemes = phonemeDict_.find(piece.text);
        }
        if (phonemes != nullptr) {
            for (const auto& phoneme : *phonemes) {
                appendIfPresent(token2id_, phoneme, ids);
            }
        } else {
            // Spelling fallback: each grapheme of the word is looked up, and those without an id
            // are dropped.
            for (const auto& character : text::graphemes(piece.text)) {
                appendIfPresent(token2id_, character, ids);
            }
        }
    }
    return ids;
}

std::vector<std::int32_t> MagpiePhonemeTokenizer::encodeIpaTokens(const std::vector<std::string>& symbols) const {
    // Phoneme tokenizers put the space id, if the map has one, before an override group so it
    // stays apart from the preceding word.
    return files::encodeSymbols(token2id_, symbols, MagpieLanguages::rawValue(language_), true);
}

MagpieMandarinTokenizer::MagpieMandarinTokenizer(const std::filesystem::path& tokenizerDir) {
    // Used as the language name when a Mandarin data file is missing.
    const std::optional<std::string> mandarin = "mandarin";
    // The pinyin dictionaries are optional: without them characters go to the token map.
    try {
        phraseDict_ = files::loadStringListMap(tokenizerDir / "mandarin_pypinyin_phrase_dict.json", mandarin);
    } catch (const MagpieError&) {
        phraseDict_ = {};
    }
    try {
        charDict_ = files::loadStringListMap(tokenizerDir / "mandarin_pypinyin_char_dict.json", mandarin);
    } catch (const MagpieError&) {
        charDict_ = {};
    }
    // The pinyin, tone and letter dictionaries and the token map are required: their load errors
    // propagate.
    pinyinDict_ = files::loadStringListMap(tokenizerDir / "mandarin_phoneme_pinyin_dict.json", mandarin);
    toneDict_ = files::loadStringMap(tokenizerDir / "mandarin_phoneme_tone_dict.json", mandarin);
    asciiLetterDict_ = files::loadStringMap(tokenizerDir / "mandarin_phoneme_ascii_letter_dict.json", mandarin);
    token2id_ = files::loadTokenMap(tokenizerDir / "mandarin_phoneme_token2id.json");
    // The value is at least 1; with no phrases it stays 1, and encode then tries no phrase match.
    maxPhraseLength_ = std::max<std::size_t>(1, phraseDict_.longestKeyCharacters());
}

void MagpieMandarinTokenizer::appendPinyin(const std::vector<std::string>& syllables,
                                           std::vector<std::int32_t>& ids) const {
    for (const auto& syllable : syllables) {
        std::size_t lastStart = 0;
        // lastStart is used as the byte offset of the syllable's final grapheme; e.g. "ma3" gives
        // base "ma" and last "3".
        text::graphemeCount(syllable, lastStart);
        const std::string_view last = std::string_view(syllable).substr(lastStart);
        // A syllable counts as toned only when its final character has a numeric type, and an
        // empty syllable never does.
        const bool toned = !syllable.empty() && text::hasNumericType(text::firstScalar(last).value_or(0));
        const std::string_view base = toned ? std::string_view(syllable).substr(0, lastStart) : syllable;
        // A base missing from the pinyin dictionary is tried directly as a token.
        if (const auto* phonemes = pinyinDict_.find(base)) {
            for (const auto& phoneme : *phonemes) {
                appendIfPresent(token2id_, phoneme, ids);
            }
        } else {
            appendIfPresent(token2id_, base, ids);
        }
        if (toned) {
            // The tone is added only when the tone dictionary maps the digit and the mapped string
            // has an id.
            if (const auto* tone = toneDict_.find(last)) {
                appendIfPresent(token2id_, *tone, ids);
            }
        }
    }
}

std::vector<std::int32_t> MagpieMandarinTokenizer::encode(std::string_view input) const {
    const auto characters = text::graphemes(input);
    const std::size_t n = characters.size();
    std::vector<std::int32_t> ids;
    std::size_t i = 0;
    while (i < n) {
        // The match window is cut to the characters left; e.g. 2 left with maxPhraseLength_ 4
        // tries only length 2.
        const std::size_t longest = std::min(n - i, maxPhraseLength_);
        bool matched = false;
        // Lengths go down to 2, so a single character is never matched as a phrase; when longest
        // is below 2 this loop does not run.
        for (std::size_t length = longest; length >= 2; --length) {
            std::string key;
            // Phrase keys are whole graphemes joined together, matching how the dictionary keys
            // were counted.
            for (std::size_t j = i; j < i + length; ++j) {
                key += characters[j];
            }
            if (const auto* syllables = phraseDict_.find(key)) {
                appendPinyin(*syllables, ids);
                i += length;
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }
        // One character falls through a chain: the character dictionary gives pinyin, then the
        // ASCII letter map is tried, then the raw token, and if all fail the character is dropped.
        const std::string& c = characters[i++];
        if (const auto* syllables = charDict_.find(c)) {
            appendPinyin(*syllables, ids);
        } else if (const auto* mapped = asciiLetterDict_.find(c); mapped != nullptr && token2id_.find(*mapped)) {
            ids.push_back(*token2id_.find(*mapped));
        } else {
            appendIfPresent(token2id_, c, ids);
        }
    }
    return ids;
}

std::vector<std::int32_t> MagpieMandarinTokenizer::encodeIpaTokens(const std::vector<std::string>& symbols) const {
    // Mandarin puts no space id before an override group.
    return files::encodeSymbols(token2id_, symbols, "mandarin", false);
}

}  // namespace sonavera
