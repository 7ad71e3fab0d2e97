/*
 * Feeds the echo-cancellation program's standard input: a handshake, then speaker and microphone
 * audio resampled to the processing rate in mono and cut into one-frame packets. streamInput works
 * in chunks of 100 frames. For each chunk it reads both windows, shifting the speaker window by
 * the drift correction, encodes each packet's header and 16-bit samples, and writes the chunk in
 * one call. Before each chunk it checks the parser for an output error under outputMutex, and
 * after each write it publishes progress under inputMutex; the two locks are never held together.
 * Any exception becomes the run's first input error and a termination request.
 */
#include "KestovyRecordingCapture/MicCleanArithmetic.hpp"
#include "KestovyRecordingCapture/MicCleanSignal.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3Protocol.hpp"
#include "KestovyRecordingCapture/WebRTCAEC3RunState.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kestovy::webrtcaec3 {

using micclean::clampedInt64;
using micclean::isUsable;
using micclean::saturatingAdd;

// The limits match the handshake field widths (u32 rate, u16 channels and frame size), so
// out-of-range values throw instead of being truncated.
std::vector<std::byte> makeHandshake(std::int64_t sampleRate, std::int64_t channelCount,
                                     std::int64_t frameSampleCount) {
    if (sampleRate < 1 || sampleRate > 0xFFFFFFFF || channelCount < 1 || channelCount > 65535 ||
        frameSampleCount < 1 || frameSampleCount > 65535) {
        throw MicCleanProcessingError::invalidHelperOutput();
    }
    const auto bytes = encodeHandshake({static_cast<std::uint32_t>(sampleRate), static_cast<std::uint16_t>(channelCount),
                                        static_cast<std::uint16_t>(frameSampleCount)});
    return {bytes.begin(), bytes.end()};
}

// The predicted delay at the chunk start is intercept + slope × seconds. Its gap to the reference
// delay is clamped to ±maximum and converted to frames. At 48000 Hz with reference 50 ms,
// predicted 48 ms and bound 5 ms, the gap is 2 ms, which gives round(96.0) = 96 frames. The result
// is 0 when there is no correction, the rate is unusable or the prediction is not finite.
std::int64_t driftShiftFrames(std::int64_t chunkStartFrame, double processingSampleRate,
                              const std::optional<MicCleanAlignmentDriftCorrection>& correction) {
    if (!correction || !isUsable(processingSampleRate)) return 0;
    const double seconds = static_cast<double>(chunkStartFrame) / processingSampleRate;
    const double predicted = correction->delayInterceptMilliseconds + correction->delaySlopeMillisecondsPerSecond * seconds;
    if (!std::isfinite(predicted)) return 0;
    const double bound = correction->maximumCorrectionMilliseconds;
    const double difference = std::clamp(correction->referenceDelayMilliseconds - predicted, -bound, bound);
    return clampedInt64(std::round(processingSampleRate * (difference / 1000)));
}

std::vector<float> readResampledMonoWindow(const AudioFloatReader& reader, const AudioFloatDescriptor& descriptor,
                                           std::int64_t targetStartFrame, std::int64_t targetFrameCount,
                                           double targetSampleRate) {
    if (targetFrameCount < 1) return {};
    const double sourceRate = descriptor.sampleRate;
    if (!isUsable(sourceRate) || !isUsable(targetSampleRate)) throw MicCleanProcessingError::invalidSampleRate(sourceRate);
    // saturatingAdd keeps a huge start from overflowing.
    const double lastTarget = static_cast<double>(saturatingAdd(targetStartFrame, targetFrameCount - 1));
    // This maps the target span onto source frames. At source 44100, target 48000, start 0 and
    // count 480, the last target is 479 → ceil(440.08) = 441.
    const std::int64_t first = clampedInt64(std::floor(sourceRate * static_cast<double>(targetStartFrame) / targetSampleRate));
    const std::int64_t last = clampedInt64(std::ceil(sourceRate * lastTarget / targetSampleRate));
    const std::int64_t start = std::max<std::int64_t>(first, 0);
    // Two frames past the last are read so interpolation has a right neighbour, capped at the file
    // length; in the example end = min(443, frameCount).
    const std::int64_t end = std::min(std::max(start, saturatingAdd(last, 2)), descriptor.frameCount);

    std::vector<float> source;
    if (end - start >= 1) source = reader.readWindow(start, end - start).monoFrames();
    // The window starts as silence, so targets before the file's start or past what was read stay
    // zero.
    std::vector<float> window(static_cast<std::size_t>(targetFrameCount), 0.0f);
    const auto count = static_cast<std::int64_t>(source.size());
    if (count == 0) return window;
    for (std::int64_t i = 0; i < targetFrameCount; ++i) {
        const double position = sourceRate * (static_cast<double>(targetStartFrame) + static_cast<double>(i)) /
                                     targetSampleRate -
                                 static_cast<double>(start);
        const double whole = std::floor(position);
        // A negative drift shift puts early targets before source frame 0; they stay silent.
        if (whole < 0) continue;
        // Positions only grow with i, so once one passes the read data, all later ones do too.
        if (whole >= static_cast<double>(count)) break;
        window[static_cast<std::size_t>(i)] =
            micclean::interpolate(source, static_cast<std::int64_t>(whole), static_cast<float>(position - whole));
    }
    return window;
}

namespace {

// sampleFromFloat clamps each float to int16, which is then stored as two little-endian bytes.
void appendSamples(std::vector<std::byte>& buffer, std::span<const float> samples) {
    for (float sample : samples) {
        std::array<std::byte, 2> bytes;
        storeLittleEndian<std::int16_t>(bytes.data(), sampleFromFloat(sample));
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }
}

}  // namespace

void streamInput(const InputSide& side, std::stop_token stop) {
    RunState& state = *side.state;
    host::ChildProcess& process = *side.process;
    const HelperRunInputs& inputs = side.inputs;
    const std::int64_t frame = side.frameSampleCount;
    const std::int64_t total = inputs.helperFrameCount;
    const std::int64_t valid = inputs.validOutputFrameCount;
    // Each write carries up to 100 packets.
    const std::int64_t chunkFrames = 100 * frame;
    // Each published change also refreshes lastInputTime under the same lock.
    auto publish = [&](auto&& change) {
        std::lock_guard lock(state.inputMutex);
        change();
        state.lastInputTime = side.clock->now();
    };
    try {
        const std::vector<std::byte> handshake = makeHandshake(side.sampleRate, 1, frame);
        // A false return ends streaming quietly, with no input error and no termination request.
        if (!process.writeInput(handshake, stop)) return;
        std::vector<std::byte> packets;
        // 100 packets, each a header plus two channels of 2-byte samples.
        packets.reserve(static_cast<std::size_t>(100 * (inputHeaderByteCount + 4 * static_cast<std::size_t>(frame))));
        std::uint64_t sequence = 0;
        for (std::int64_t chunkStart = 0; chunkStart < total; chunkStart += chunkFrames) {
            {
                // The block scope releases outputMutex before any other lock is taken. A rethrown
                // output error then takes the catch path like any input failure.
                std::lock_guard lock(state.outputMutex);
                if (state.parser.error()) std::rethrow_exception(state.parser.error());
            }
            const std::int64_t length = std::min(total - chunkStart, chunkFrames);
            const std::int64_t speakerStart =
                saturatingAdd(chunkStart, driftShiftFrames(chunkStart, side.processingSampleRate,
                                                           inputs.alignmentDriftCorrection));
            const std::vector<float> speaker = readResampledMonoWindow(
                *inputs.speakerReader, inputs.speakerDescriptor, speakerStart, length, side.processingSampleRate);
            const std::vector<float> microphone = readResampledMonoWindow(
                *inputs.microphoneReader, inputs.microphoneDescriptor, chunkStart, length, side.processingSampleRate);
            // Every chunk must hold whole frames, which keeps the subspans below in range; this
            // requires total to be a multiple of frame.
            if (speaker.size() != microphone.size() || static_cast<std::int64_t>(speaker.size()) % frame != 0) {
                throw MicCleanProcessingError::invalidHelperOutput();
            }
            packets.clear();
            for (std::int64_t offset = 0; offset < length; offset += frame) {
                const std::int64_t packetStart = chunkStart + offset;
                // This is how many samples of the packet count as real output. With valid 1000,
                // frame 480 and packetStart 960 it is 40; a packet wholly past valid gives less
                // than 1 and throws.
                const std::int64_t validCount = std::min(valid - packetStart, frame);
                if (valid - packetStart < 0 || validCount < 1 || packetStart >= total || validCount > 65535) {
                    throw MicCleanProcessingError::invalidHelperOutput();
                }
                std::array<std::byte, inputHeaderByteCount> header;
                // The last-packet flag is set on the packet that reaches total.
                encodeInputPacketHeader({sequence, packetStart, static_cast<std::uint16_t>(validCount),
                                         static_cast<std::uint16_t>(packetStart + frame >= total ? 1 : 0)},
                                        header.data());
                packets.insert(packets.end(), header.begin(), header.end());
                const auto from = static_cast<std::size_t>(offset);
                const auto count = static_cast<std::size_t>(frame);
                appendSamples(packets, std::span(speaker).subspan(from, count));
                appendSamples(packets, std::span(microphone).subspan(from, count));
                ++sequence;
            }
            // Progress is published only after the whole chunk has been written.
            if (!process.writeInput(packets, stop)) return;
            publish([&] { state.inputFrame = chunkStart + length; });
        }
        // Closing stdin tells the program that no packets follow.
        process.closeInput();
        publish([&] { state.inputFinished = true; });
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        publish([&] {
            // Only the first input error is kept.
            if (!state.inputError) state.inputError = error;
        });
        // Stops the program so the output side does not wait for data that will not come.
        process.requestTermination();
    }
}

}  // namespace kestovy::webrtcaec3
