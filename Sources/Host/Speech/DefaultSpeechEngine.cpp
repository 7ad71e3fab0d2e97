#include "Host/Speech/SpeechEngine.hpp"

namespace host {

std::shared_ptr<SpeechEngine> makeDefaultSpeechEngine() { return nullptr; }

}  // namespace host
