/*
 * Implements the shared half of the streaming writers. The two append entry points pass the input
 * and the writer's current finalised and failed flags to InterleavedFrames, which checks them and
 * builds a view; they then hand the accepted frames to the subclass's appendFrames. The level
 * summary and the finalize description are read from state that the subclass keeps current.
 */
#include "KestovyAudioIO/CheckedStreamingWriter.hpp"

#include "KestovyAudioIO/InterleavedFrames.hpp"

#include <utility>

namespace kestovy {

CheckedStreamingWriter::CheckedStreamingWriter(std::filesystem::path url, double sampleRate, std::int64_t channelCount)
    : url_(std::move(url)), sampleRate_(sampleRate), channelCount_(channelCount),
      levelAccumulator_(sampleRate, channelCount) {}

void CheckedStreamingWriter::appendInterleavedFloat32(std::span<const float> samples) {
    appendFrames(audioio_detail::InterleavedFrames::acceptInterleaved(samples, channelCount_, finalized_, failed_));
}

void CheckedStreamingWriter::appendNonInterleavedFloat32(std::span<const std::span<const float>> channels) {
    appendFrames(audioio_detail::InterleavedFrames::acceptPerChannel(channels, channelCount_, finalized_, failed_));
}

RecordingAudioLevelSummary CheckedStreamingWriter::levelSummary(std::optional<std::int64_t> audioFileByteCount) const {
    return levelAccumulator_.makeSummary(audioFileByteCount);
}

WAVAudioInfo CheckedStreamingWriter::writtenInfo(std::int64_t bitsPerSample, bool isTruncated,
                                                 std::int64_t droppedFrameCount) const noexcept {
    // frameCount is framesWritten_, which only the subclass's appendFrames advances, so this
    // reports exactly what the writer has counted.
    return WAVAudioInfo{
        .sampleRate = sampleRate_,
        .channelCount = channelCount_,
        .bitsPerSample = bitsPerSample,
        .frameCount = framesWritten_,
        .isTruncated = isTruncated,
        .droppedFrameCount = droppedFrameCount,
    };
}

}  // namespace kestovy
