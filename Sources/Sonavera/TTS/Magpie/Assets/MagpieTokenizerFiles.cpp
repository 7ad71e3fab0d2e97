/*
 * Maps each language to its tokenizer base name and to the list of files that tokenizer needs,
 * which the resource downloader fetches one by one.
 */
#include "Sonavera/TTS/Magpie/Assets/MagpieTokenizerFiles.hpp"

namespace sonavera {

std::string MagpieTokenizerFiles::tokenizerName(MagpieLanguage language) {
    switch (language) {
    case MagpieLanguage::english:
        return "english_phoneme";
    case MagpieLanguage::spanish:
        return "spanish_phoneme";
    case MagpieLanguage::german:
        return "german_phoneme";
    case MagpieLanguage::french:
        return "french_chartokenizer";
    case MagpieLanguage::italian:
        return "italian_phoneme";
    case MagpieLanguage::vietnamese:
        return "vietnamese_phoneme";
    case MagpieLanguage::mandarin:
        return "mandarin_phoneme";
    case MagpieLanguage::hindi:
        return "hindi_chartokenizer";
    }
    return {};
}

// Most names are the base name plus a suffix; spanish, for example, gives
// "spanish_phoneme_token2id.json" and "spanish_phoneme_phoneme_dict.json". The character
// tokenizers need only the token table, German adds a heteronym list, and Mandarin uses seven
// fixed names, three of which do not start with its base name.
std::vector<std::string> MagpieTokenizerFiles::files(MagpieLanguage language) {
    const std::string name = tokenizerName(language);
    switch (language) {
    case MagpieLanguage::german:
        return {name + "_token2id.json", name + "_phoneme_dict.json", name + "_heteronyms.json"};
    case MagpieLanguage::french:
    case MagpieLanguage::hindi:
        return {name + "_token2id.json"};
    case MagpieLanguage::mandarin:
        return {"mandarin_phoneme_token2id.json",          "mandarin_phoneme_pinyin_dict.json",
                "mandarin_phoneme_tone_dict.json",         "mandarin_phoneme_ascii_letter_dict.json",
                "mandarin_pypinyin_char_dict.json",        "mandarin_pypinyin_phrase_dict.json",
                "mandarin_jieba_dict.json"};
    // Covers english, spanish, italian and vietnamese, and any value not listed above.
    default:
        return {name + "_token2id.json", name + "_phoneme_dict.json"};
    }
}

}  // namespace sonavera
