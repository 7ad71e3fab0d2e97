/*
 * Decides whether transcription can run by asking a speech engine, either the one passed in or the
 * default one. When the engine is available, it also lists which of the selectable locales that
 * engine supports.
 */
#include "KestovyUI/Model/SpeechTranscriptionAvailability.hpp"

#include "Host/Speech/SpeechEngine.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

namespace kestovy {

SpeechTranscriptionAvailability SpeechTranscriptionAvailability::requiresSpeechEngine() {
    return {false, std::string("文字起こしには音声認識エンジンが必要です")};
}

SpeechTranscriptionAvailability SpeechTranscriptionAvailability::current(host::SpeechEngine& engine) {
    // An unavailable engine leaves the locale list absent.
    if (!engine.isAvailable()) return requiresSpeechEngine();
    SpeechTranscriptionAvailability availability = supported();
    // Engaging the optional before the loop means an available engine that supports no locale
    // reports an empty list, not an absent "not known" one.
    availability.transcribableLocaleIdentifiers.emplace();
    for (const TranscribeLocale& locale : TranscribeLocale::selectableLocales()) {
        if (engine.supportedLocale(locale.rawValue)) availability.transcribableLocaleIdentifiers->push_back(locale.rawValue);
    }
    return availability;
}

SpeechTranscriptionAvailability SpeechTranscriptionAvailability::current() {
    const auto engine = host::makeDefaultSpeechEngine();
    // A null default engine is treated the same as an unavailable one.
    return engine ? current(*engine) : requiresSpeechEngine();
}

}  // namespace kestovy
