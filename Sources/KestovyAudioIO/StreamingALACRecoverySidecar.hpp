#pragma once

#include "KestovyAudioIO/AudioFileManager.hpp"
#include "KestovyAudioIO/StreamingWAVWriter.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kestovy {

// Plain 16-bit WAV copies of an ALAC track, in a hidden folder beside it
// (`<folder>/.<name>.recovery/segment-000001.wav`, ...), so the audio survives a
// crash that leaves the ALAC file without its index. Every segment but the last is
// complete; the last keeps the header of its creation until it fills. Not
// synchronised: used by its writer's serial queue.
class StreamingALACRecoverySidecar {
public:
    static constexpr std::string_view segmentFilePrefix = "segment-";
    static constexpr std::string_view segmentFileExtension = "wav";

    // Discards whatever is at the recovery folder (segments of an earlier recording of
    // the same name) and creates it empty. Throws AudioIOError for invalid arguments and
    // host::FileSystemError when the folder cannot be replaced.
    StreamingALACRecoverySidecar(const std::filesystem::path& audioURL, double sampleRate, std::int64_t channelCount,
                                 double segmentDurationSeconds,
                                 AudioFileManager& fileManager = AudioFileManager::standard());
    StreamingALACRecoverySidecar(const StreamingALACRecoverySidecar&) = delete;
    StreamingALACRecoverySidecar& operator=(const StreamingALACRecoverySidecar&) = delete;

    const std::filesystem::path& directoryURL() const noexcept { return directoryURL_; }
    double sampleRate() const noexcept { return sampleRate_; }
    std::int64_t channelCount() const noexcept { return channelCount_; }
    std::int64_t maxSegmentFrameCount() const noexcept { return maxSegmentFrameCount_; }

    // Interleaved whole frames; a segment is finalized as soon as it is full, the next
    // one opened only when more samples arrive.
    void appendInterleavedFloat32(std::span<const float> samples);
    // Finalizes the open segment, then deletes the folder with everything in it.
    void finalizeAndRemove();

    // `<folder>/.<file name>.recovery`; touches nothing.
    static std::filesystem::path recoveryDirectory(const std::filesystem::path& audioURL);
    // The segment files of that folder in the order they were written; empty when the
    // folder is missing or unreadable. Never fails.
    static std::vector<std::filesystem::path> segmentURLs(const std::filesystem::path& audioURL);

private:
    std::filesystem::path directoryURL_;
    double sampleRate_;
    std::int64_t channelCount_;
    std::int64_t maxSegmentFrameCount_ = 1;
    AudioFileManager& fileManager_;
    std::unique_ptr<StreamingWAVWriter> currentWriter_;
    std::int64_t currentSegmentIndex_ = 0;
    std::int64_t currentSegmentFrameCount_ = 0;
    bool removed_ = false;
};

}  // namespace kestovy
