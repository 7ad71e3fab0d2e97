/*
 * Turns the per-channel chunks of AVAudioSampleReader into interleaved float buffers, and derives
 * mono, RMS and waveform-bucket views from them. Each AudioFloatReader call opens its own
 * AVAudioSampleReader::File, takes the shape from that file's descriptor, and checks every chunk
 * against that shape's channel count before interleaving it with appendInterleaved. The whole-file
 * views (mono frames, RMS, buckets) all start from read(), so each one first reads the entire file
 * into memory.
 */
#include "KestovyAudioIO/AudioFloatReader.hpp"

#include "KestovyAudioIO/AVAudioSampleReader.hpp"
#include "KestovyAudioIO/AudioIOError.hpp"
#include "KestovyAudioIO/WaveformBuckets.hpp"
#include "KestovyAudioIO/WaveformDisplayBuckets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace kestovy {

namespace {

AudioFloatDescriptor describe(const AVAudioSampleReader::Descriptor& descriptor) {
    return {descriptor.sampleRate, descriptor.channelCount, descriptor.frameCount, descriptor.bitsPerSample};
}

// Appends `frameCount` frames given per channel to `out`, frame by frame.
void appendInterleaved(AVAudioSampleReader::ChannelViews channels, std::int64_t frameCount, std::vector<float>& out) {
    const std::size_t channelCount = channels.size();
    const std::size_t base = out.size();
    // Grows the vector once, then fills it channel by channel: with 2 channels and 3 frames,
    // channel 0 lands at 0, 2, 4 and channel 1 at 1, 3, 5, giving a0 b0 a1 b1 a2 b2. Each channel
    // view must hold at least frameCount samples.
    out.resize(base + static_cast<std::size_t>(frameCount) * channelCount);
    float* const target = out.data() + base;
    for (std::size_t c = 0; c < channelCount; ++c) {
        const float* in = channels[c].data();
        for (std::int64_t i = 0; i < frameCount; ++i) {
            target[static_cast<std::size_t>(i) * channelCount + c] = in[i];
        }
    }
}

// The file's chunks must keep the shape its descriptor announced (the file could be
// replaced between the two opens).
void requireChannelCount(AVAudioSampleReader::ChannelViews channels, std::int64_t expected) {
    if (static_cast<std::int64_t>(channels.size()) != expected) {
        throw AudioIOError::invalidChannelCount(static_cast<std::int64_t>(channels.size()));
    }
}

}  // namespace

// --- AudioFloatBuffer -----------------------------------------------------------

std::int64_t AudioFloatBuffer::frameCount() const noexcept {
    // Integer division drops a trailing partial frame: 5 samples over 2 channels give 2 frames.
    return channelCount > 0 ? static_cast<std::int64_t>(frames.size()) / channelCount : 0;
}

double AudioFloatBuffer::durationSeconds() const noexcept {
    return sampleRate > 0 ? static_cast<double>(frameCount()) / sampleRate : 0;
}

std::vector<float> AudioFloatBuffer::monoFrames() const {
    if (channelCount < 2) {
        return frames;
    }
    const auto channels = static_cast<std::size_t>(channelCount);
    // Frames are averaged in float, so stereo [0.2, 0.4, 1.0, 0.0] becomes [0.3, 0.5]; a trailing
    // partial frame is dropped here too.
    const std::size_t count = frames.size() / channels;
    const auto divisor = static_cast<float>(channelCount);
    std::vector<float> mono(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float* frame = frames.data() + i * channels;
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += frame[c];
        }
        mono[i] = sum / divisor;
    }
    return mono;
}

// --- AudioFloatReader -----------------------------------------------------------

AudioFloatDescriptor AudioFloatReader::descriptor() const { return describe(AVAudioSampleReader::descriptor(url_)); }

AudioFloatBuffer AudioFloatReader::read() const {
    AVAudioSampleReader::File file(url_);
    const AudioFloatDescriptor shape = describe(file.descriptor());
    AudioFloatBuffer buffer{shape.sampleRate, shape.channelCount, {}};
    try {
        if (shape.frameCount > 0 && shape.channelCount > 0) {
            // The reservation is only a hint taken from the descriptor; appendInterleaved grows
            // the vector further if more frames arrive.
            buffer.frames.reserve(static_cast<std::size_t>(shape.frameCount * shape.channelCount));
        }
        file.forEachChunk(
            defaultChunkFrames,
            [&](AVAudioSampleReader::ChannelViews channels, std::int64_t frameCount, std::int64_t) {
                requireChannelCount(channels, shape.channelCount);
                appendInterleaved(channels, frameCount, buffer.frames);
            });
    } catch (const std::bad_alloc&) {
        // Running out of memory, whether in the reservation or while chunks are appended, is
        // reported as an AudioIOError rather than escaping as bad_alloc.
        throw AudioIOError::unsupportedFormat("Could not allocate an audio read buffer.");
    }
    return buffer;
}

AudioFloatBuffer AudioFloatReader::readWindow(std::int64_t startFrame, std::int64_t frameCount) const {
    AVAudioSampleReader::File file(url_);
    const AudioFloatDescriptor shape = describe(file.descriptor());
    AudioFloatBuffer buffer{shape.sampleRate, shape.channelCount, {}};
    if (frameCount <= 0 || shape.frameCount <= 0) {
        return buffer;
    }
    // For a 1000-frame file, start 900 with count 500 reads frames 900 to 999. A negative start
    // reads from 0, and a start past the end clamps to 1000 and returns an empty buffer.
    const std::int64_t start = std::clamp<std::int64_t>(startFrame, 0, shape.frameCount);
    const std::int64_t available = shape.frameCount - start;
    if (available <= 0) {
        return buffer;
    }
    const AVAudioSampleReader::Window window = file.readWindow(start, std::min(frameCount, available));
    std::vector<std::span<const float>> views(window.channels.begin(), window.channels.end());
    // A window with no channel views skips the check and appends nothing.
    if (!views.empty()) {
        requireChannelCount(views, shape.channelCount);
    }
    appendInterleaved(views, window.frameCount, buffer.frames);
    return buffer;
}

AudioFloatBuffer AudioFloatReader::readPrefix(double durationSeconds) const {
    // The file is opened once here for its shape and again inside readWindow.
    const AudioFloatDescriptor shape = descriptor();
    if (!std::isfinite(durationSeconds) || !(durationSeconds > 0) || !(shape.sampleRate > 0)) {
        return AudioFloatBuffer{shape.sampleRate, shape.channelCount, {}};
    }
    // ceil rounds up to a whole frame: 0.5 s at 44100 Hz gives 22050 frames, and 0.00001 s gives
    // 1. readWindow then clamps the count to the file's length.
    const double wanted = std::ceil(durationSeconds * shape.sampleRate);
    // 2^63 as a double; anything at or above it does not fit a frame count.
    constexpr double frameCountLimit = 9223372036854775808.0;
    const std::int64_t frames = wanted < frameCountLimit ? static_cast<std::int64_t>(wanted) : shape.frameCount;
    return readWindow(0, frames);
}

void AudioFloatReader::forEachChunk(std::int64_t framesPerChunk, const ChunkBody& body) const {
    AVAudioSampleReader::File file(url_);
    const AudioFloatDescriptor shape = describe(file.descriptor());
    file.forEachChunk(
        framesPerChunk,
        [&](AVAudioSampleReader::ChannelViews channels, std::int64_t frameCount, std::int64_t startFrame) {
            requireChannelCount(channels, shape.channelCount);
            // Each chunk gets a fresh buffer carrying the file's rate and channel count, and
            // startFrame is passed through from the file's own chunk loop.
            AudioFloatBuffer chunk{shape.sampleRate, shape.channelCount, {}};
            appendInterleaved(channels, frameCount, chunk.frames);
            body(chunk, startFrame);
        });
}

AudioFloatMonoFrames AudioFloatReader::readMonoFrames() const {
    const AudioFloatBuffer buffer = read();
    return {buffer.monoFrames(), buffer.sampleRate};
}

AudioFloatMonoRMS AudioFloatReader::readMonoRMS(std::uint32_t) const {
    const AudioFloatBuffer buffer = read();
    const std::vector<float> mono = buffer.monoFrames();
    // An empty file yields an RMS of 0 instead of dividing by zero.
    if (mono.empty()) {
        return {0, buffer.sampleRate, 0};
    }
    double sum = 0;
    for (const float sample : mono) {
        // Each sample is squared in float and summed in double: [0.6, -0.8] gives 0.36 + 0.64 =
        // 1.0, a mean of 0.5 and an rms of about 0.707.
        const float square = sample * sample;
        sum += static_cast<double>(square);
    }
    return {std::sqrt(sum / static_cast<double>(mono.size())), buffer.sampleRate,
            static_cast<std::int64_t>(mono.size())};
}

std::vector<float> AudioFloatReader::readPeakBuckets(std::int64_t bucketCount) const {
    // Peak buckets are built from the mono mix.
    return WaveformBucketBuilder::peakBuckets(readMonoFrames().frames, bucketCount);
}

std::vector<float> AudioFloatReader::readDisplayBuckets(std::int64_t bucketCount,
                                                        WaveformDisplayBucketProfile profile) const {
    const AudioFloatBuffer buffer = read();
    // Display buckets start from the interleaved frames with their channel count rather than the
    // mono mix, grouped at the builder's default bucket duration before being reduced to
    // bucketCount.
    const std::vector<AmplitudeBucket> buckets = WaveformBucketBuilder::buildBuckets(
        buffer.frames, buffer.sampleRate, buffer.channelCount, WaveformBucketBuilder::defaultBucketDurationSeconds);
    return WaveformBucketBuilder::displayBuckets(buckets, bucketCount, profile);
}

}  // namespace kestovy
