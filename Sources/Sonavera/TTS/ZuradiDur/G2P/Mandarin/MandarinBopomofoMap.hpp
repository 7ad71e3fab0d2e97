#pragma once

#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

// Pinyin syllables as the Mandarin voice's phoneme tokens: the initial's bopomofo, a
// symbol for the final (one Chinese character for compound finals), "ㄦ" for erhua and
// the tone digit.
struct MandarinBopomofoMap {
    static const std::map<std::string, std::string>& initialMap();
    static const std::map<std::string, std::string>& finalMap();
    // The characters the pipeline passes through into the phoneme string.
    static const std::set<std::string>& allowedPunctuation();

    // nullopt when the syllable cannot be written.
    static std::optional<std::string> encode(std::string_view syllable, std::int64_t tone, bool erhua);
    static std::string normalizePinyinForLookup(std::string_view base);
    static void sibilantIFix(std::string_view initial, std::string& final);
};

struct MandarinErhua {
    // Folds a separate "er" syllable into the syllable before it, every "er" of the list
    // counting as the suffix.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
    // The same where only the syllables whose `suffix` flag is set (as many flags as
    // syllables) may fold: the pipeline marks the suffix 儿, so the numeral 二 ("er" as
    // well) keeps a syllable of its own. Flags of removed syllables are removed too.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& suffix);
};

}  // namespace sonavera
