#pragma once

// The speech backend over pocketsphinx with Debian's US English model: "en-US" only.

#include "Host/Speech/SpeechEngine.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace host {

// The model folder pocketsphinx was built with (holding en-us/, en-us.lm.bin and
// cmudict-en-us.dict).
std::filesystem::path pocketSphinxModelDirectory();

// The decoder's settings as pocketsphinx command-line pairs, and the level (a share of
// full scale) it hears audio at: what a comparison with the bare decoder must repeat.
std::vector<std::string> pocketSphinxDecoderArguments(const std::filesystem::path& modelDirectory =
                                                          pocketSphinxModelDirectory());
inline constexpr float pocketSphinxInputLevel = 0.125f;

// Assets are installed when the model files exist; there is nothing to download.
// Recognition is always allowed; context terms are ignored.
std::shared_ptr<SpeechEngine> makePocketSphinxSpeechEngine(std::filesystem::path modelDirectory =
                                                               pocketSphinxModelDirectory());

}  // namespace host
