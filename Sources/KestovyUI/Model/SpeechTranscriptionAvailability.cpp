#include "KestovyUI/Model/SpeechTranscriptionAvailability.hpp"

#include "Host/Speech/SpeechEngine.hpp"

namespace kestovy {

SpeechTranscriptionAvailability SpeechTranscriptionAvailability::requiresSpeechEngine() {
    return {false, std::string("文字起こしには音声認識エンジンが必要です")};
}

SpeechTranscriptionAvailability SpeechTranscriptionAvailability::current(host::SpeechEngine& engine) {
    return engine.isAvailable() ? supported() : requiresSpeechEngine();
}

SpeechTranscriptionAvailability SpeechTranscriptionAvailability::current() {
    const auto engine = host::makeDefaultSpeechEngine();
    return engine ? current(*engine) : requiresSpeechEngine();
}

}  // namespace kestovy
