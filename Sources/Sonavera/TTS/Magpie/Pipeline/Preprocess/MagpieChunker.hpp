#pragma once

// Cuts request text into chunks the model can synthesise in one pass: sentences, short
// ones merged, long ones split at clause marks, then at one conjunction, then between
// words; each chunk carries its estimated code frames and the pause after it.

#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

struct MagpieTextChunk {
    std::string text;
    int estimatedCodes = 0;
    int pauseAfterMs = 0;

    friend bool operator==(const MagpieTextChunk&, const MagpieTextChunk&) = default;
};

struct MagpieChunker {
    static constexpr int maxCodesPerChunk = 220;
    static constexpr int mergeBelowCodes = 30;
    static constexpr int pauseSentenceMs = 250;
    static constexpr int pauseClauseMs = 80;
    static constexpr int pauseParagraphMs = 450;
    static constexpr int pauseDefaultMs = 100;

    // Codec frames per character of the language.
    static double codesPerCharacter(MagpieLanguage language);
    // ceil(factor x grapheme count).
    static int estimate(std::string_view text, MagpieLanguage language);
    static std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language);
};

}  // namespace sonavera
