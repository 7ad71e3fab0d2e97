#pragma once

#include "KestovyAudioIO/AudioFileManager.hpp"
#include "KestovyAudioIO/CheckedStreamingWriter.hpp"
#include "KestovyAudioIO/WAVAudioInfo.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace host {
class AudioEncoder;
}

namespace kestovy {

class StreamingALACRecoverySidecar;

// Streams float samples into an Apple Lossless ".m4a" file, optionally keeping WAV
// recovery segments beside it. Samples are stored as 16-bit integers (x × 32768,
// rounded half away from zero, clamped; not finite → 0), so audio decoded from a
// 16-bit file is stored unchanged. The file's index is written at finalize: a file
// cut off before then is unreadable, which is what the recovery segments are for.
class StreamingALACWriter final : public CheckedStreamingWriter {
public:
    static constexpr std::uint32_t defaultBufferFrameCapacity = 16384;
    static constexpr double defaultRecoverySegmentDurationSeconds = 300;

    // Throws AudioIOError for invalid arguments before anything on disk is touched,
    // host::FileSystemError when the folders cannot be made and host::MediaError when the
    // file cannot be created.
    StreamingALACWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount,
                        std::int64_t bitDepthHint = 16, std::uint32_t bufferFrameCapacity = defaultBufferFrameCapacity,
                        bool recoverySidecarEnabled = false,
                        double recoverySegmentDurationSeconds = defaultRecoverySegmentDurationSeconds,
                        AudioFileManager& fileManager = AudioFileManager::standard());
    // Completes the ALAC file without reporting; recovery segments stay as they are.
    ~StreamingALACWriter() override;
    StreamingALACWriter(const StreamingALACWriter&) = delete;
    StreamingALACWriter& operator=(const StreamingALACWriter&) = delete;

    std::uint32_t bufferFrameCapacity() const noexcept { return bufferFrameCapacity_; }

    // In chunks of at most bufferFrameCapacity frames, each to the ALAC file and then to
    // the recovery segments. A failure of either marks the writer failed and is thrown.
    // Completes and closes the ALAC file, then removes the recovery segments (a failure
    // there is ignored). When the file cannot be completed the error is thrown, the
    // segments are kept, and later calls throw writerFailed.
    WAVAudioInfo finalize() override;

private:
    void appendFrames(const audioio_detail::InterleavedFrames& input) override;

    std::uint32_t bufferFrameCapacity_;
    std::unique_ptr<host::AudioEncoder> audioFile_;
    std::unique_ptr<float[]> buffer_;  // one chunk, interleaved
    std::unique_ptr<StreamingALACRecoverySidecar> recoverySidecar_;
};

}  // namespace kestovy
