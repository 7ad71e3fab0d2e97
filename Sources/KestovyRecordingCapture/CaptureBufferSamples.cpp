/*
 * Gives a capture buffer's samples in frame order, and derives throttled peak and RMS level
 * samples from them for a track's level handler.
 */
#include "KestovyRecordingCapture/CaptureBufferSamples.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy {

std::span<const float> interleavedSamples(const host::AudioBufferView& buffer, std::vector<float>& scratch) {
    const std::size_t count = buffer.sampleCount();
    // Interleaved and mono buffers are returned without copying.
    if (buffer.layout == host::AudioSampleLayout::interleaved || buffer.format.channelCount <= 1) {
        return {buffer.samples, count};
    }
    // For example, planar stereo with 512 frames needs 1024 floats, and sample frame of channel
    // goes to index frame × 2 + channel.
    if (scratch.size() < count) scratch.resize(count);
    const std::size_t channels = buffer.format.channelCount;
    const std::size_t frames = buffer.frameCount;
    for (std::size_t channel = 0; channel < channels; ++channel) {
        const float* source = buffer.samples + channel * frames;
        for (std::size_t frame = 0; frame < frames; ++frame) scratch[frame * channels + channel] = source[frame];
    }
    return {scratch.data(), count};
}

void CaptureLevelPublisher::publishIfDue(std::span<const float> samples, host::Date now) {
    if (!handler_) return;
    // The first buffer always publishes; later ones wait for the interval, and an empty buffer
    // leaves the timer alone.
    if (lastSampleAt_ && now.timeIntervalSince(*lastSampleAt_) < intervalSeconds_) return;
    if (samples.empty()) return;
    float peak = 0;
    double sumOfSquares = 0;
    for (const float sample : samples) {
        peak = std::max(peak, std::fabs(sample));
        sumOfSquares += static_cast<double>(sample * sample);
    }
    // The RMS is taken over all channels together, and clamping applies only to the published
    // values.
    const auto rms = static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(samples.size())));
    lastSampleAt_ = now;
    handler_(RecordingLevelSample{sessionID_, channelID_, std::min(rms, 1.0f), std::min(peak, 1.0f), now});
}

}  // namespace kestovy
