/*
 * Reduces one pinyin syllable to a toneless base and a tone number. normalize maps each
 * tone-marked letter through the NFC table to its plain letter and tone, and passes other
 * graphemes through. parseDigitForm reads the tone from a trailing digit and accepts only a-z and
 * ü before it. Neither sets erhua.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include "Host/Text/Text.hpp"

#include <map>

namespace sonavera {

namespace {

struct ToneMark {
    char base;
    // Zero marks ü without a tone: it becomes v and leaves the tone as found.
    std::int64_t tone;  // 0: carries none
};

const std::map<std::string, ToneMark>& toneMarks() {
    // Keys in NFC, so a letter with a combining mark matches its precomposed row.
    static const std::map<std::string, ToneMark> table{
        {"ā", {'a', 1}}, {"á", {'a', 2}}, {"ǎ", {'a', 3}}, {"à", {'a', 4}}, {"ē", {'e', 1}}, {"é", {'e', 2}},
        {"ě", {'e', 3}}, {"è", {'e', 4}}, {"ī", {'i', 1}}, {"í", {'i', 2}}, {"ǐ", {'i', 3}}, {"ì", {'i', 4}},
        {"ō", {'o', 1}}, {"ó", {'o', 2}}, {"ǒ", {'o', 3}}, {"ò", {'o', 4}}, {"ū", {'u', 1}}, {"ú", {'u', 2}},
        {"ǔ", {'u', 3}}, {"ù", {'u', 4}}, {"ǖ", {'v', 1}}, {"ǘ", {'v', 2}}, {"ǚ", {'v', 3}}, {"ǜ", {'v', 4}},
        {"ü", {'v', 0}}, {"ń", {'n', 2}}, {"ň", {'n', 3}}, {"ǹ", {'n', 4}}, {"ḿ", {'m', 2}},
    };
    return table;
}

}  // namespace

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view pinyin) {
    // Tone 5 stays when no marked letter appears, so zhong gives base zhong and tone 5. No case
    // folding happens here, so an uppercase marked vowel passes through unchanged.
    Syllable syllable{{}, 5, false};
    for (const std::string& character : host::Text::graphemes(host::Text::normalizedNFC(pinyin))) {
        const auto found = toneMarks().find(character);
        if (found == toneMarks().end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += found->second.base;
        if (found->second.tone != 0) syllable.tone = found->second.tone;
    }
    return syllable;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view pinyin) {
    const std::vector<std::string> characters = host::Text::graphemes(host::Text::normalizedNFC(pinyin));
    if (characters.empty()) return std::nullopt;
    const std::string& last = characters.back();
    // The last grapheme must be one ASCII digit from 1 to 5.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    std::string body;
    for (std::size_t i = 0; i + 1 < characters.size(); ++i) body += characters[i];
    // Lowercased before the letter check, so Lü4 gives base lv and tone 4.
    body = host::Text::lowercased(body);
    if (body.empty()) return std::nullopt;
    std::string base;
    for (const std::string& character : host::Text::graphemes(body)) {
        if (character == "ü") {
            base += 'v';
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            base += character;
        } else {
            return std::nullopt;
        }
    }
    return Syllable{std::move(base), last[0] - '0', false};
}

}  // namespace sonavera
