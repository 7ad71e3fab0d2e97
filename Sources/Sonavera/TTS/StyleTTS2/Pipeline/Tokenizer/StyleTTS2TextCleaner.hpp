#pragma once

// The StyleTTS2 symbol table: 177 symbols (pad, punctuation, Latin letters, IPA), one
// token id each. Symbols are whole characters (grapheme clusters) and match their
// canonical equivalents.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavera::StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
// The phonemizer's punctuation, in id order (space is last).
inline constexpr std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// 108 characters; the apostrophe with U+0329 below it is one of them, the plain
// apostrophe another.
inline constexpr std::string_view ipaLetters =
    "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘"
    "'\u0329"
    "'"
    "\u1D7B";

// Pad, punctuation, letters, IPA letters, in id order; built once.
const std::vector<std::string>& symbols();
// Symbol (in its NFC form) to id.
const std::unordered_map<std::string, std::int32_t>& dictionary();
std::size_t vocabularySize();

// Ids of the text's characters, with 0 in front when prependPad; characters outside
// the table are dropped.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);

}  // namespace sonavera::StyleTTS2TextCleaner
