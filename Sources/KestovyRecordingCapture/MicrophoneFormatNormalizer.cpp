/*
 * Converts each microphone buffer to a fixed canonical rate and channel count. A resampler is
 * built lazily and rebuilt only when the incoming format changes. normalize turns the input into
 * planar blocks, runs the resampler into planar output sized from outputCapacity and the
 * resampler's own bound, then interleaves the produced frames into output_. The scratch vectors
 * only grow, so a returned view points into output_ and is overwritten by the next call.
 */
#include "KestovyRecordingCapture/MicrophoneFormatNormalizer.hpp"

#include "Host/Media/AudioResampler.hpp"
#include "Host/Text/NumberText.hpp"
#include "KestovyRecordingCapture/CaptureControllerError.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace kestovy {

namespace {

std::string describe(const host::AudioStreamFormat& format, bool interleaved) {
    return std::to_string(format.channelCount) + " ch, " + host::Text::swiftDescription(format.sampleRate) +
        " Hz, Float32" + (interleaved ? ", interleaved" : ", deinterleaved");
}

constexpr double maximumSampleRate = 1'000'000;
constexpr std::int64_t maximumChannelCount = 64;

}  // namespace

// Rejects a rate outside (0, 1,000,000] Hz or a channel count outside 1…64. A NaN rate fails the
// first test because NaN > 0 is false.
MicrophoneFormatNormalizer::MicrophoneFormatNormalizer(double sampleRate, std::int64_t channelCount) {
    if (!(sampleRate > 0) || sampleRate > maximumSampleRate || channelCount <= 0 ||
        channelCount > maximumChannelCount) {
        throw CaptureControllerError::microphoneReconfigurationFailed(
            "Canonical format was not representable: " + host::Text::swiftDescription(sampleRate) + "Hz/" +
            std::to_string(channelCount) + "ch.");
    }
    canonical_ = {sampleRate, static_cast<std::uint32_t>(channelCount)};
}

MicrophoneFormatNormalizer::~MicrophoneFormatNormalizer() = default;

std::int64_t MicrophoneFormatNormalizer::outputCapacity(double inputRate, double outputRate,
                                                        std::int64_t inputFrames) noexcept {
    // Adds 64 frames of slack over the rate ratio: 4096 frames from 44100 to 48000 Hz give
    // ceil(4458.2) + 64 = 4523.
    return static_cast<std::int64_t>(std::ceil(outputRate / inputRate * static_cast<double>(inputFrames))) + 64;
}

host::AudioBufferView MicrophoneFormatNormalizer::normalize(const host::AudioBufferView& buffer) {
    // An exact format match skips all copying and returns the caller's own view, layout included.
    if (buffer.format == canonical_) return buffer;
    const bool interleaved = buffer.layout == host::AudioSampleLayout::interleaved;
    // The converter is kept across calls for its resampling state and is rebuilt only for a new
    // input format.
    if (!converter_ || converterInput_ != buffer.format) {
        try {
            converter_ = std::make_unique<host::AudioResampler>(buffer.format.sampleRate, buffer.format.channelCount,
                                                                canonical_.sampleRate, canonical_.channelCount);
        } catch (const std::exception&) {
            // The previous converter stays for its own format.
            throw CaptureControllerError::microphoneReconfigurationFailed(
                "Audio converter was not created for " + describe(buffer.format, interleaved) + " -> " +
                describe(canonical_, true) + ".");
        }
        // Set only after construction succeeds, so a failed rebuild is tried again on the next
        // buffer of that format.
        converterInput_ = buffer.format;
        ++convertersCreated_;
    }
    const std::size_t inChannels = buffer.format.channelCount;
    const std::size_t outChannels = canonical_.channelCount;
    const std::size_t frames = buffer.frameCount;
    // Uses the larger of the two bounds, so the planar output can hold whatever the converter says
    // it may write.
    const auto capacity = static_cast<std::size_t>(std::max<std::int64_t>(
        outputCapacity(buffer.format.sampleRate, canonical_.sampleRate, buffer.frameCount),
        converter_->maxOutputFrames(buffer.frameCount)));

    const float* planar = buffer.samples;
    // Interleaved multichannel input is transposed into channel blocks: stereo L0 R0 L1 R1 becomes
    // L0 L1 R0 R1. Mono and deinterleaved buffers are read in place as blocks of frameCount
    // samples per channel.
    if (interleaved && inChannels > 1) {
        if (planarInput_.size() < frames * inChannels) planarInput_.resize(frames * inChannels);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            for (std::size_t channel = 0; channel < inChannels; ++channel) {
                planarInput_[channel * frames + frame] = buffer.samples[frame * inChannels + channel];
            }
        }
        planar = planarInput_.data();
    }
    if (planarOutput_.size() < capacity * outChannels) planarOutput_.resize(capacity * outChannels);
    if (output_.size() < capacity * outChannels) output_.resize(capacity * outChannels);

    const float* inputs[maximumChannelCount];
    float* outputs[maximumChannelCount];
    // Output channels are spaced by capacity, not by the produced count.
    for (std::size_t channel = 0; channel < inChannels; ++channel) inputs[channel] = planar + channel * frames;
    for (std::size_t channel = 0; channel < outChannels; ++channel) {
        outputs[channel] = planarOutput_.data() + channel * capacity;
    }
    std::int64_t converted = 0;
    try {
        converted = converter_->convert({inputs, inChannels}, buffer.frameCount, {outputs, outChannels});
    } catch (const std::exception& error) {
        throw CaptureControllerError::microphoneReconfigurationFailed(std::string("Audio conversion failed: ") +
                                                                      error.what());
    }
    const auto produced = static_cast<std::size_t>(converted);
    // Only the frames the converter reports are interleaved back; stale samples left in output_
    // from earlier calls sit past the view's end.
    for (std::size_t frame = 0; frame < produced; ++frame) {
        for (std::size_t channel = 0; channel < outChannels; ++channel) {
            output_[frame * outChannels + channel] = outputs[channel][frame];
        }
    }
    host::AudioBufferView view{canonical_, host::AudioSampleLayout::interleaved, static_cast<std::uint32_t>(produced),
                               output_.data()};
    // The capture time is carried over unchanged from the input buffer.
    view.captureTime = buffer.captureTime;
    view.hasCaptureTime = buffer.hasCaptureTime;
    return view;
}

}  // namespace kestovy
