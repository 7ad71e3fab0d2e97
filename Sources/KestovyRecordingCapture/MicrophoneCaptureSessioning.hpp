#pragma once

#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyAudioIO/WAVAudioInfo.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestovy {

struct MicrophoneCaptureSessionConfiguration {
    std::string sessionID;               // names the queues; copied into level samples
    std::filesystem::path url;           // the track; its extension picks the format
    std::string relativePath;            // handed back in the result
    std::uint32_t tapBufferSize = 0;     // preferred frames per captured buffer
    bool voiceProcessingEnabled = false;
    RecordingLevelHandler levelHandler;  // empty: no level work at all
    double levelSampleIntervalSeconds = 0;

    // The handler takes no part.
    friend bool operator==(const MicrophoneCaptureSessionConfiguration& a,
                           const MicrophoneCaptureSessionConfiguration& b) {
        return a.sessionID == b.sessionID && a.url == b.url && a.relativePath == b.relativePath &&
            a.tapBufferSize == b.tapBufferSize && a.voiceProcessingEnabled == b.voiceProcessingEnabled &&
            a.levelSampleIntervalSeconds == b.levelSampleIntervalSeconds;
    }
};

struct MicrophoneCaptureSessionResult {
    std::string relativePath;
    std::filesystem::path url;
    WAVAudioInfo info;  // what the writer's finalize() returned
    // Duration, rate, channels and frames from the level summary, bits from `info`.
    RecordingAudioProbeMetrics metrics;
    std::optional<RecordingAudioLevelSummary> levelSummary;

    friend bool operator==(const MicrophoneCaptureSessionResult&, const MicrophoneCaptureSessionResult&) = default;
};

// One recording's microphone track: started once, stopped once, then discarded.
class MicrophoneCaptureSessioning {
public:
    virtual ~MicrophoneCaptureSessioning() = default;
    // Blocks until the input runs. Throws CaptureControllerError or the audio system's
    // or writer's error.
    virtual void start() = 0;
    // Blocks until the track is finalised with everything captured before the input
    // stopped. After a failure during capture it still finalises what was written and
    // then throws that first failure.
    virtual MicrophoneCaptureSessionResult stop() = 0;
};

// Builds a session; may be called from any thread; may throw.
using MicrophoneCaptureSessionFactory =
    std::function<std::unique_ptr<MicrophoneCaptureSessioning>(const MicrophoneCaptureSessionConfiguration&)>;

}  // namespace kestovy
