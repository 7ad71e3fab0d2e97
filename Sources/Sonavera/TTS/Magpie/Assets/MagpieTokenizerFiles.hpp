#pragma once

// Names of the tokenizer files of each language, in download order.

#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <string>
#include <vector>

namespace sonavera {

struct MagpieTokenizerFiles {
    static std::string tokenizerName(MagpieLanguage language);
    static std::vector<std::string> files(MagpieLanguage language);
};

}  // namespace sonavera
