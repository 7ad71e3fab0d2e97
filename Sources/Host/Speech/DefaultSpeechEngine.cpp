/*
 * Makes the default speech engine a pocketsphinx one, creating a new engine on each call.
 */
#include "Host/Speech/PocketSphinxSpeechEngine.hpp"

namespace host {

std::shared_ptr<SpeechEngine> makeDefaultSpeechEngine() { return makePocketSphinxSpeechEngine(); }

}  // namespace host
