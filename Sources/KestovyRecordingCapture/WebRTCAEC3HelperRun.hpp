#pragma once

// One run of the echo-cancellation program: launch with three pipes, stream both
// tracks to it, check and write what it sends back, keep the tail of its standard
// error, and supervise the exchange with two stall limits and an overall deadline.

#include "KestovyAudioIO/AudioFloatReader.hpp"
#include "KestovyRecordingCapture/MicCleanProcessing.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace host {
class SteadyClock;
}

namespace kestovy {
class StreamingAudioWriting;
}

namespace kestovy::webrtcaec3 {

struct HelperRunInputs {
    std::filesystem::path helperURL;
    std::shared_ptr<const AudioFloatReader> speakerReader;
    AudioFloatDescriptor speakerDescriptor;
    std::shared_ptr<const AudioFloatReader> microphoneReader;
    AudioFloatDescriptor microphoneDescriptor;
    std::int64_t validOutputFrameCount = 0;  // V: frames of the cleaned track at the processing rate
    std::int64_t helperFrameCount = 0;       // P: V rounded up to whole 10 ms frames
    std::int64_t streamDelayMilliseconds = 0;
    std::optional<MicCleanAlignmentDriftCorrection> alignmentDriftCorrection;
    // The share of V cleaned so far, from the supervising (calling) thread; optional.
    std::function<void(double)> progress{};
};

// Runs the program to the end and appends every cleaned sample to `writer` (left
// open). Throws MicCleanProcessingError, host::ProcessError when the program cannot
// start, std::system_error when its output cannot be read, or the writer's error. No
// child process, thread or descriptor of the run outlives the call. The supervision
// sleeps and reads time on `clock`.
void runStreamingHelper(const WebRTCAEC3ProcessingPolicy& policy, const HelperRunInputs& inputs,
                        StreamingAudioWriting& writer, const host::SteadyClock& clock);

// Keeps the last `maximumByteCount` bytes; true when bytes were dropped.
bool appendToRingBuffer(std::span<const std::byte> data, std::string& buffer, std::int64_t maximumByteCount);
// The ring as trimmed UTF-8, or `fallback` when it is not UTF-8 or trims to nothing;
// preceded by "[stderr truncated]\n" when bytes were dropped.
std::string helperFailureMessage(const std::string& stderrData, bool wasTruncated, const std::string& fallback);
// max(P / processing rate × 0.25, 600) seconds.
double deadlineSeconds(std::int64_t helperFrameCount, double processingSampleRate);

// The input side's pieces.
// The handshake for these figures; invalidHelperOutput when a figure does not fit.
std::vector<std::byte> makeHandshake(std::int64_t sampleRate, std::int64_t channelCount, std::int64_t frameSampleCount);
// How far the speaker reads are shifted for a chunk starting at processing frame
// `chunkStartFrame`; saturates.
std::int64_t driftShiftFrames(std::int64_t chunkStartFrame, double processingSampleRate,
                              const std::optional<MicCleanAlignmentDriftCorrection>& correction);
// `targetFrameCount` frames of the track at `targetSampleRate` from `targetStartFrame`
// (may be negative), mixed to mono, linearly interpolated; 0 outside the track.
std::vector<float> readResampledMonoWindow(const AudioFloatReader& reader, const AudioFloatDescriptor& descriptor,
                                           std::int64_t targetStartFrame, std::int64_t targetFrameCount,
                                           double targetSampleRate);

}  // namespace kestovy::webrtcaec3
