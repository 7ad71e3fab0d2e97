#pragma once

#include "KestovyAudioIO/AudioFileManager.hpp"
#include "KestovyAudioIO/CheckedStreamingWriter.hpp"
#include "KestovyAudioIO/WAVAudioInfo.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace kestovy {

// Streams 16-bit little-endian integer PCM into a CAF file ("caff", "desc", "data").
// The data chunk's size stays "unknown" (−1, to the end of the file) until finalize
// writes the real one, so the file of a killed capture stays readable.
class StreamingCAFWriter final : public CheckedStreamingWriter {
public:
    static constexpr std::uint32_t defaultBufferFrameCapacity = 16384;
    // Layout of the file this writer makes: the data chunk's size field and its
    // first sample byte (after the 4-byte edit count).
    static constexpr std::uint64_t dataChunkSizeOffset = 56;
    static constexpr std::uint64_t audioDataOffset = 68;

    // Throws AudioIOError for invalid arguments, before anything on disk is touched;
    // only a bit depth of 16 is stored. Throws host::FileSystemError when the folder
    // or file cannot be made.
    StreamingCAFWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount,
                       std::int64_t bitDepth = 16, std::uint32_t bufferFrameCapacity = defaultBufferFrameCapacity,
                       AudioFileManager& fileManager = AudioFileManager::standard());
    // Completes the file as finalize would, without reporting a failure.
    ~StreamingCAFWriter() override;
    StreamingCAFWriter(const StreamingCAFWriter&) = delete;
    StreamingCAFWriter& operator=(const StreamingCAFWriter&) = delete;

    std::int64_t bitDepth() const noexcept { return bitDepth_; }
    std::uint32_t bufferFrameCapacity() const noexcept { return bufferFrameCapacity_; }

    // Written in chunks of at most bufferFrameCapacity frames. When a chunk cannot be
    // written the file is cut back to the chunks before it, which stay counted, the
    // writer refuses further appends with writerFailed, and the error is thrown.
    // Writes the data chunk's size, flushes and closes. A failure is thrown (the file
    // is then not reported complete); when the size cannot be written the writer stays
    // open and finalize may be tried again.
    WAVAudioInfo finalize() override;

private:
    void appendFrames(const audioio_detail::InterleavedFrames& input) override;

    std::int64_t bitDepth_;
    std::uint32_t bufferFrameCapacity_;
    std::unique_ptr<AudioOutputFile> file_;
    std::unique_ptr<std::uint8_t[]> buffer_;     // one chunk as stored
    std::unique_ptr<float[]> interleaveBuffer_;  // per-channel input, interleaved for measuring
    std::int64_t interleaveFrames_ = 0;
};

}  // namespace kestovy
