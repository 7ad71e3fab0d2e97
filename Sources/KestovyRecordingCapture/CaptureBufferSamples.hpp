#pragma once

#include "Host/AudioDevice/AudioCaptureEngine.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestovy {

// The buffer's samples frame after frame; a channel-after-channel buffer is rearranged
// into `scratch`, which grows only when a larger buffer comes.
std::span<const float> interleavedSamples(const host::AudioBufferView& buffer, std::vector<float>& scratch);

// One track's live levels, at most one sample per interval, each measuring the buffer
// that triggered it (all channels together, clamped to full scale). Writer queue only.
class CaptureLevelPublisher {
public:
    CaptureLevelPublisher(std::string sessionID, std::string channelID, RecordingLevelHandler handler,
                          double intervalSeconds)
        : sessionID_(std::move(sessionID)), channelID_(std::move(channelID)), handler_(std::move(handler)),
          intervalSeconds_(intervalSeconds) {}

    void publishIfDue(std::span<const float> samples, host::Date now);

private:
    std::string sessionID_;
    std::string channelID_;
    RecordingLevelHandler handler_;
    double intervalSeconds_;
    std::optional<host::Date> lastSampleAt_;
};

}  // namespace kestovy
