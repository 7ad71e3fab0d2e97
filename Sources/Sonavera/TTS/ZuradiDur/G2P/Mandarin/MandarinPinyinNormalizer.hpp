#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonavera {

// One pinyin syllable from either usual spelling: a base without tone marks ("v" for
// ü) and a tone 1-4, or 5 for the neutral tone.
struct MandarinPinyinNormalizer {
    struct Syllable {
        std::string base;
        std::int64_t tone = 5;
        bool erhua = false;
        friend bool operator==(const Syllable&, const Syllable&) = default;
    };

    // The tone-mark form ("zhōng"); a later tone mark wins, anything unknown passes through.
    static Syllable normalize(std::string_view pinyin);
    // The tone-digit form ("zhong1", "lü4"); nullopt unless letters a-z or ü and a digit 1-5.
    static std::optional<Syllable> parseDigitForm(std::string_view pinyin);
};

}  // namespace sonavera
