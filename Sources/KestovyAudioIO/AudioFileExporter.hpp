#pragma once

#include "KestovyAudioIO/AudioFileManager.hpp"

#include "Host/Media/AudioEncoder.hpp"

#include <exception>
#include <filesystem>
#include <stop_token>
#include <string>

namespace kestovy {

struct AudioFileExportResult {
    std::filesystem::path outputURL;
    double durationSeconds = 0;  // of the source

    friend bool operator==(const AudioFileExportResult&, const AudioFileExportResult&) = default;
};

class AudioFileExporterError : public std::exception {
public:
    enum class Case { missingAudioTrack, exportFailed, exportSessionUnavailable };

    static AudioFileExporterError missingAudioTrack(std::string sourcePath);
    static AudioFileExporterError exportFailed(std::string reason);
    static AudioFileExporterError exportSessionUnavailable();

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }
    // "Audio track is missing: ...", "Audio export failed: ...", "Audio exporter is unavailable."
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const AudioFileExporterError& lhs, const AudioFileExporterError& rhs) {
        return lhs.case_ == rhs.case_ && lhs.text_ == rhs.text_;
    }

private:
    AudioFileExporterError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
    std::string description_;
};

// Turns any readable audio file into an AAC M4A file at the caller's path, whatever
// that path's extension. Keeps no state between calls; several exports may run at once.
class AudioFileExporter {
public:
    explicit AudioFileExporter(AudioFileManager& fileManager = AudioFileManager::standard(),
                               host::AudioEncoderFactory makeEncoder = host::makeM4AEncoder);

    // Blocking. The source's own loading errors (host::MediaError) and the folder's
    // (host::FileSystemError) pass unchanged; an encoding or placing failure is
    // exportFailed; a requested stop throws host::CancellationError. The output is
    // replaced only by a complete file, and no temporary file outlives the call.
    AudioFileExportResult exportM4A(const std::filesystem::path& sourceURL, const std::filesystem::path& outputURL,
                                    std::stop_token stopToken = {}) const;

private:
    AudioFileManager& fileManager_;
    host::AudioEncoderFactory makeEncoder_;
};

}  // namespace kestovy
