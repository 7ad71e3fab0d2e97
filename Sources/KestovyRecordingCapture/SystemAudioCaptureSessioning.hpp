#pragma once

#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyAudioIO/WAVAudioInfo.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"
#include "KestovyRecordingCapture/CaptureController.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestovy {

class CaptureTimeline;

struct SystemAudioCaptureSessionConfiguration {
    std::string sessionID;               // names the writer queue; copied into level samples
    std::filesystem::path url;           // the track; its extension picks the format
    std::string relativePath;            // handed back in the result
    std::string name;                    // the stream's name on the sound server
    double watchdogSeconds = 0;          // how long start() waits for audio; 0 or less: no wait
    bool excludeCurrentProcess = false;  // a monitor cannot honour it: logged, not enforced
    RecordingLevelHandler levelHandler;  // empty: no level work at all
    double levelSampleIntervalSeconds = 0;
    // Shared with the recording's other tracks; empty: the track starts at its own first frame.
    std::shared_ptr<CaptureTimeline> timeline;

    // The handler and the timeline take no part.
    friend bool operator==(const SystemAudioCaptureSessionConfiguration& a,
                           const SystemAudioCaptureSessionConfiguration& b) {
        return a.sessionID == b.sessionID && a.url == b.url && a.relativePath == b.relativePath &&
            a.name == b.name && a.watchdogSeconds == b.watchdogSeconds &&
            a.excludeCurrentProcess == b.excludeCurrentProcess &&
            a.levelSampleIntervalSeconds == b.levelSampleIntervalSeconds;
    }
};

struct SystemAudioCaptureSessionResult {
    std::string relativePath;
    std::filesystem::path url;
    WAVAudioInfo info;  // what the writer's finalize() returned
    // Duration, rate, channels and frames from the level summary, bits from `info`.
    RecordingAudioProbeMetrics metrics;
    std::optional<RecordingAudioLevelSummary> levelSummary;

    friend bool operator==(const SystemAudioCaptureSessionResult&, const SystemAudioCaptureSessionResult&) = default;
};

// One recording's system-audio track: started once, stopped once, then discarded.
class SystemAudioCaptureSessioning {
public:
    virtual ~SystemAudioCaptureSessioning() = default;
    // Blocks until the stream runs and, with a watchdog, until the first audio arrived.
    // Throws CaptureControllerError or the writer's error.
    virtual void start() = 0;
    // Blocks until the track is finalised with everything captured before the stream
    // stopped. After a write failure it finalises what was written and throws that
    // failure.
    virtual SystemAudioCaptureSessionResult stop() = 0;
};

// Builds a session; may be called from any thread; may throw.
using SystemAudioCaptureSessionFactory =
    std::function<std::unique_ptr<SystemAudioCaptureSessioning>(const SystemAudioCaptureSessionConfiguration&)>;

}  // namespace kestovy
