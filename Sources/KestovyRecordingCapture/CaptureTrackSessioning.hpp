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
#include <vector>

namespace kestovy {

// What the stop of one capture track (microphone or system audio) hands back.
struct CaptureSessionResult {
    std::string relativePath;
    std::filesystem::path url;
    WAVAudioInfo info;  // what the writer's finalize() returned
    // Duration, rate, channels and frames from the level summary, bits from `info`.
    RecordingAudioProbeMetrics metrics;
    std::optional<RecordingAudioLevelSummary> levelSummary;
    // Capture warnings for the recording's record, in the order they arose.
    std::vector<std::string> warnings{};
    // False when the source handed over nothing: every frame is silence the session
    // wrote itself (the track's opening offset, a bridged gap).
    bool sourceDelivered = true;

    friend bool operator==(const CaptureSessionResult&, const CaptureSessionResult&) = default;
};

// One recording's track of one source: started once, stopped once, then discarded.
class CaptureTrackSessioning {
public:
    virtual ~CaptureTrackSessioning() = default;
    // Blocks until the source runs and, where the configuration asks for it, until its
    // first audio arrived. Throws CaptureControllerError or the audio system's or
    // writer's error.
    virtual void start() = 0;
    // Blocks until the track is finalised with everything captured before the source
    // stopped. After a failure during capture it still finalises what was written and
    // then throws that first failure.
    virtual CaptureSessionResult stop() = 0;
};

// Called at most once, on any thread, when a running track ends before its stop (its
// stop() still finalises what was written); must return quickly.
using CaptureTrackEndHandler = std::function<void(CaptureEndReason)>;

// Builds a session from its configuration; may be called from any thread; may throw.
template <class Configuration>
using CaptureTrackSessionFactory = std::function<std::unique_ptr<CaptureTrackSessioning>(const Configuration&)>;

}  // namespace kestovy
