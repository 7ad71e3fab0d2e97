/*
 * Builds the symbol table once, on first use: the pad gets id 0, then each grapheme of the
 * punctuation, letters and IPA strings in turn, so an id equals its position in symbols.
 * Dictionary keys are stored in NFC form, and encode tries each grapheme as written and then its
 * NFC form.
 */
#include "Sonavera/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

#include "Host/Text/Text.hpp"

namespace sonavera::StyleTTS2TextCleaner {

namespace {

struct Table {
    std::vector<std::string> symbols;
    std::unordered_map<std::string, std::int32_t> ids;
};

const Table& table() {
    static const Table instance = [] {
        Table built;
        built.symbols.emplace_back(padSymbol);
        for (const std::string_view part : {punctuation, letters, ipaLetters}) {
            for (std::string& character : host::Text::graphemes(part)) built.symbols.push_back(std::move(character));
        }
        for (std::size_t i = 0; i < built.symbols.size(); ++i) {
            // emplace keeps an existing key, so if two symbols share an NFC form the earlier id
            // wins.
            built.ids.emplace(host::Text::normalizedNFC(built.symbols[i]), static_cast<std::int32_t>(i));
        }
        return built;
    }();
    return instance;
}

}  // namespace

const std::vector<std::string>& symbols() { return table().symbols; }
const std::unordered_map<std::string, std::int32_t>& dictionary() { return table().ids; }
std::size_t vocabularySize() { return table().symbols.size(); }

std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
    const auto& ids = table().ids;
    std::vector<std::int32_t> out;
    // 0 is the pad's id because the pad is pushed first when the table is built.
    if (prependPad) out.push_back(0);
    for (const std::string& character : host::Text::graphemes(text)) {
        const auto found = ids.find(character);
        if (found != ids.end()) {
            out.push_back(found->second);
        } else if (const auto equivalent = ids.find(host::Text::normalizedNFC(character)); equivalent != ids.end()) {
            out.push_back(equivalent->second);
        }
    }
    return out;
}

}  // namespace sonavera::StyleTTS2TextCleaner
