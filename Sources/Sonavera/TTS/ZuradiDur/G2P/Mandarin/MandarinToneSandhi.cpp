/*
 * Changes syllable tones in place by Mandarin tone sandhi: bu4 before a fourth tone becomes bu2,
 * and yi1 changes by the next tone. In a run of third tones, all but the last become second.
 * MandarinToneSandhi applies these rules over the whole sequence. MandarinToneSandhiPOS confines
 * the third-tone rule to each word and to word joins, and skips some bu and yi cases by context
 * and tags.
 */
#include "Sonavera/TTS/ZuradiDur/G2P/Mandarin/MandarinToneSandhi.hpp"

#include <algorithm>
#include <optional>

namespace sonavera {

namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

// Every syllable but the last of each run of two or more third tones in [begin, end).
void thirdTonePass(Syllables& syllables, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        std::size_t runEnd = i;
        while (runEnd < end && syllables[runEnd].tone == 3) ++runEnd;
        for (std::size_t k = i; k + 1 < runEnd; ++k) syllables[k].tone = 2;
        i = runEnd;
    }
}

// Any other next tone, such as the neutral 5, leaves yi1 as it is.
void yiBeforeTone(MandarinPinyinNormalizer::Syllable& yi, std::int64_t next) {
    if (next == 1 || next == 2 || next == 3) {
        yi.tone = 4;
    } else if (next == 4) {
        yi.tone = 2;
    }
}

}  // namespace

void MandarinToneSandhi::apply(Syllables& syllables) {
    const std::size_t n = syllables.size();
    if (n < 2) return;
    // The loop goes left to right and only changes the earlier syllable of each pair, so t is
    // always the next syllable's tone before sandhi: bu4 shi4 becomes bu2 shi4.
    for (std::size_t i = 1; i < n; ++i) {
        auto& p = syllables[i - 1];
        const std::int64_t t = syllables[i].tone;
        if (p.base == "bu" && p.tone == 4 && t == 4) {
            p.tone = 2;
        } else if (p.base == "yi" && p.tone == 1) {
            yiBeforeTone(p, t);
        }
    }
    thirdTonePass(syllables, 0, n);
}

void MandarinToneSandhiPOS::apply(Syllables& syllables, const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
    const std::size_t n = syllables.size();
    if (n < 2) return;
    std::vector<std::optional<std::size_t>> wordOf(n);
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::size_t j = words[w].first; j < words[w].second && j < n; ++j) wordOf[j] = w;
    }
    auto wordLength = [&](std::size_t w) {
        return words[w].second > words[w].first ? words[w].second - words[w].first : 0;
    };
    for (std::size_t j = 0; j + 1 < n; ++j) {
        auto& s = syllables[j];
        const std::int64_t t = syllables[j + 1].tone;
        if (s.base == "bu" && s.tone == 4 && t == 4) {
            // An A-bu-A pattern such as shi4 bu4 shi4 keeps bu4.
            const bool sameBaseAround = j > 0 && syllables[j - 1].base == syllables[j + 1].base;
            if (!sameBaseAround) s.tone = 2;
        } else if (s.base == "yi" && s.tone == 1) {
            const auto w = wordOf[j];
            // yi1 stays when it is a one-syllable word tagged m; a syllable in no word range has
            // no word and is changed.
            const bool numeralWord = w && wordLength(*w) == 1 && *w < tags.size() && tags[*w] == "m";
            if (!numeralWord) yiBeforeTone(s, t);
        }
    }
    // Word ranges past the syllables are cut to them.
    auto clipped = [&](std::size_t w) {
        const std::size_t begin = std::min(words[w].first, n);
        return WordRange{begin, std::clamp(words[w].second, begin, n)};
    };
    for (std::size_t w = 0; w < words.size(); ++w) {
        const WordRange range = clipped(w);
        thirdTonePass(syllables, range.first, range.second);
    }
    // After the in-word pass, a third tone ending one word before a third tone opening the next
    // becomes second: hen3 hao3 as two words gives hen2 hao3.
    for (std::size_t w = 1; w < words.size(); ++w) {
        const WordRange previous = clipped(w - 1);
        const WordRange current = clipped(w);
        if (previous.first == previous.second || current.first == current.second) continue;
        auto& last = syllables[previous.second - 1];
        if (last.tone == 3 && syllables[current.first].tone == 3) last.tone = 2;
    }
}

}  // namespace sonavera
