#pragma once

#include "KestovyAudioIO/AudioFileManager.hpp"
#include "KestovyAudioIO/CheckedStreamingWriter.hpp"
#include "KestovyAudioIO/WAVAudioInfo.hpp"
#include "KestovyAudioIO/WAVUtilities.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace kestovy {

// Streams 16-bit PCM into a WAV file with the canonical 44-byte header. Until
// finalize the header on disk says data size 0, which WAV repair fixes after an
// interruption. Data beyond `maximumDataByteCount` is dropped whole frames at a time
// and counted, never raised as an error.
class StreamingWAVWriter final : public CheckedStreamingWriter {
public:
    // Throws AudioIOError for invalid arguments (before anything on disk is touched)
    // and host::FileSystemError when the folder or file cannot be made.
    StreamingWAVWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount,
                       std::int64_t maximumDataByteCount = WAVUtilities::maximumDataByteCount,
                       AudioFileManager& fileManager = AudioFileManager::standard());
    // Closes the file without rewriting the header.
    ~StreamingWAVWriter() override;
    StreamingWAVWriter(const StreamingWAVWriter&) = delete;
    StreamingWAVWriter& operator=(const StreamingWAVWriter&) = delete;

    std::int64_t maximumDataByteCount() const noexcept { return maximumDataByteCount_; }

    // One append is all or nothing on disk: when a write fails the file is cut back to
    // the previous append, the writer refuses further appends with writerFailed, and
    // the error is thrown.
    // Rewrites the header with the real sizes, flushes and closes. A failure is thrown
    // and the writer stays unfinalized.
    WAVAudioInfo finalize() override;

private:
    void appendFrames(const audioio_detail::InterleavedFrames& input) override;
    std::int64_t writableSampleCount(std::int64_t requestedSampleCount) const noexcept;

    std::int64_t maximumDataByteCount_;
    std::int64_t sampleRateInteger_ = 0;
    std::unique_ptr<AudioOutputFile> file_;
    std::int64_t dataByteCount_ = 0;
    bool isTruncated_ = false;
    std::int64_t droppedFrameCount_ = 0;
    std::optional<WAVAudioInfo> finalInfo_;
    // Conversion buffers, allocated once so appends allocate nothing.
    std::int64_t chunkFrames_ = 0;
    std::unique_ptr<std::uint8_t[]> byteBuffer_;
    std::unique_ptr<float[]> floatBuffer_;
};

}  // namespace kestovy
