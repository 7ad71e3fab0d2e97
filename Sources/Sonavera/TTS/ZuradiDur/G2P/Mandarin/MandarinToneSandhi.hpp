#pragma once

#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace sonavera {

// Spoken tone changes of a run of syllables: 不 and 一 before certain tones, and a
// third tone before another. Only tones change.
struct MandarinToneSandhi {
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

// The same refined by the words of a segmentation and a part-of-speech tag per word.
struct MandarinToneSandhiPOS {
    using WordRange = std::pair<std::size_t, std::size_t>;  // half-open syllable positions

    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
                      const std::vector<std::string>& tags);
};

}  // namespace sonavera
