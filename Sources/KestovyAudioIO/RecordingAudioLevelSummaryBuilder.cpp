/*
 * Measures a whole file chunk by chunk. Each chunk's per-channel views are interleaved into one
 * reused buffer and fed to an accumulator with the default floor and bucket length, whose summary
 * is returned.
 */
#include "KestovyAudioIO/RecordingAudioLevelSummaryBuilder.hpp"

#include "KestovyAudioIO/AVAudioSampleReader.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/RecordingAudioLevelAccumulator.hpp"

#include <vector>

namespace kestovy::RecordingAudioLevelSummaryBuilder {

RecordingAudioLevelSummary makeSummary(const std::filesystem::path& url, std::optional<std::int64_t> audioFileByteCount,
                                       std::int64_t framesPerChunk) {
    AVAudioSampleReader::File file(url);
    const AVAudioSampleReader::Descriptor descriptor = file.descriptor();
    RecordingAudioLevelAccumulator accumulator(descriptor.sampleRate, descriptor.channelCount,
                                               RecordingAudioLevelAccumulator::defaultActiveRMSFloor,
                                               RecordingAudioLevelAccumulator::defaultProfileBucketDurationSeconds);
    // One interleaving buffer for the whole pass.
    std::vector<float> interleaved;
    file.forEachChunk(
        framesPerChunk, [&](AVAudioSampleReader::ChannelViews channels, std::int64_t frameCount, std::int64_t) {
            const auto channelCount = static_cast<std::int64_t>(channels.size());
            // A chunk whose channel count differs from the descriptor ends the pass, since the
            // accumulator would misread the interleaving.
            if (channelCount != descriptor.channelCount) {
                throw AudioIOError::invalidChannelCount(channelCount);
            }
            interleaved.resize(static_cast<std::size_t>(frameCount * channelCount));
            for (std::int64_t c = 0; c < channelCount; ++c) {
                const float* in = channels[static_cast<std::size_t>(c)].data();
                float* out = interleaved.data() + c;
                for (std::int64_t i = 0; i < frameCount; ++i) {
                    // Channel c of frame i goes to index i · channelCount + c; in stereo, frame
                    // 3's second sample lands at 7.
                    out[i * channelCount] = in[i];
                }
            }
            accumulator.appendInterleavedFloat32(interleaved);
        });
    return accumulator.makeSummary(audioFileByteCount);
}

}  // namespace kestovy::RecordingAudioLevelSummaryBuilder
