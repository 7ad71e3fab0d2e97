#pragma once

// The speech backend over pocketsphinx with Debian's US English model: "en-US" only.

#include "Host/Speech/SpeechEngine.hpp"

#include <filesystem>

namespace host {

// The model folder pocketsphinx was built with (holding en-us/, en-us.lm.bin and
// cmudict-en-us.dict).
std::filesystem::path pocketSphinxModelDirectory();

// Assets are installed when the model files exist; there is nothing to download.
// Recognition is always allowed; context terms are ignored.
std::shared_ptr<SpeechEngine> makePocketSphinxSpeechEngine(std::filesystem::path modelDirectory =
                                                               pocketSphinxModelDirectory());

}  // namespace host
