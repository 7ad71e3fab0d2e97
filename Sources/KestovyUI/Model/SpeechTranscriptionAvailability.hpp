#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {
class SpeechEngine;
}

namespace kestovy {

// Whether on-device speech transcription can run, and why not when it cannot.
struct SpeechTranscriptionAvailability {
    bool isSupported = true;
    std::optional<std::string> unavailableMessage{};
    // Which of the selectable transcription locales (TranscribeLocale::selectableLocales)
    // the recogniser transcribes, by identifier; absent when not known (every one is tried).
    std::optional<std::vector<std::string>> transcribableLocaleIdentifiers{};

    static SpeechTranscriptionAvailability supported() { return {true, std::nullopt}; }
    // "文字起こしには音声認識エンジンが必要です"
    static SpeechTranscriptionAvailability requiresSpeechEngine();
    // supported when the default speech engine is available, with the selectable
    // locales it transcribes; else requiresSpeechEngine(). Asks the engine each time.
    static SpeechTranscriptionAvailability current();
    static SpeechTranscriptionAvailability current(host::SpeechEngine& engine);

    friend bool operator==(const SpeechTranscriptionAvailability&, const SpeechTranscriptionAvailability&) = default;
};

}  // namespace kestovy
