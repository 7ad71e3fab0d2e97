#pragma once

#include "KestovyAudioIO/AudioFileManager.hpp"

#include "Host/Media/AudioEncoder.hpp"

#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>

namespace kestovy {

struct PlaybackMixWriterResult {
    std::filesystem::path outputURL;
    double durationSeconds = 0;  // the longer of the two sources

    friend bool operator==(const PlaybackMixWriterResult&, const PlaybackMixWriterResult&) = default;
};

class PlaybackMixWriterError : public std::exception {
public:
    enum class Case { missingAudioTrack, exportFailed, exportSessionUnavailable };

    static PlaybackMixWriterError missingAudioTrack(std::string sourcePath);
    static PlaybackMixWriterError exportFailed(std::string reason);
    static PlaybackMixWriterError exportSessionUnavailable();

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    // "Audio track is missing: ...", "Playback mix export failed: ...",
    // "Playback mix exporter is unavailable."
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const PlaybackMixWriterError& lhs, const PlaybackMixWriterError& rhs) {
        return lhs.case_ == rhs.case_ && lhs.text_ == rhs.text_;
    }

private:
    PlaybackMixWriterError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
    std::string description_;
};

// Mixes a session's system-audio ("speaker") and microphone tracks into one AAC M4A
// file. Both start at zero; the shorter is silent after its end. Each track is scaled
// by its volume as given (no checks, no clamping of the volumes); the sum is limited
// to full scale. The mix has the higher of the two rates and is mono only when both
// tracks are. Keeps no state between calls.
class PlaybackMixWriter {
public:
    PlaybackMixWriter(float speakerVolume, float microphoneVolume,
                      AudioFileManager& fileManager = AudioFileManager::standard(),
                      host::AudioEncoderFactory makeEncoder = host::makeM4AEncoder);

    float speakerVolume() const noexcept { return speakerVolume_; }
    float microphoneVolume() const noexcept { return microphoneVolume_; }

    // Blocking. A source without audio: missingAudioTrack (the speaker's checked first);
    // a source that cannot be loaded: its host::MediaError unchanged; encoding
    // failures: exportFailed; a requested stop: host::CancellationError. The output is
    // replaced only by a complete file, and no temporary file outlives the call.
    PlaybackMixWriterResult write(const std::filesystem::path& speakerURL, const std::filesystem::path& microphoneURL,
                                  const std::filesystem::path& outputURL, std::stop_token stopToken = {}) const;

private:
    float speakerVolume_;
    float microphoneVolume_;
    AudioFileManager& fileManager_;
    host::AudioEncoderFactory makeEncoder_;
};

}  // namespace kestovy
