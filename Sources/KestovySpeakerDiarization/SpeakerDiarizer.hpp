#pragma once

#include "KestovySpeakerDiarization/DiarizationRecords.hpp"

#include <filesystem>
#include <string>

namespace kestovy {

// The default diarizer: the library's online diarizer over the file, read in 16 kHz
// mono pieces of at most 900 s into one manager, so speakers persist across pieces.
// Each piece goes to the manager window by window as it is decoded, so a run holds a
// few seconds of samples, whatever the file's length. Immutable; each call makes its
// own models, manager and reader.
class SpeakerDiarizer final : public SpeakerDiarizing {
public:
    static constexpr double maxChunkSeconds = 900;

    SpeakerDiarizer(std::filesystem::path modelsDirectory, std::string modelVersion);

    const std::filesystem::path& modelsDirectory() const noexcept { return modelsDirectory_; }
    const std::string& modelVersion() const noexcept { return modelVersion_; }

    // Throws SpeakerDiarizationError: modelsNotInstalled (checked before the audio is
    // opened), audioUnreadable, modelLoadFailed, processingFailed. Progress is the
    // share of samples processed after each chunk, then exactly 1.0.
    SpeakerDiarizationResult diarize(const std::filesystem::path& audioFile,
                                     const ProgressHandler& progressHandler) override;

private:
    std::filesystem::path modelsDirectory_;
    std::string modelVersion_;
};

}  // namespace kestovy
