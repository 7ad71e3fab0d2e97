#pragma once

#include "KestovyRecordingCapture/CaptureController.hpp"
#include "KestovyRecordingCapture/CaptureTrackSessioning.hpp"

#include <filesystem>
#include <memory>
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
    // Told when the track can record no more; empty: nobody is.
    CaptureTrackEndHandler endHandler{};

    // The handlers and the timeline take no part.
    friend bool operator==(const SystemAudioCaptureSessionConfiguration& a,
                           const SystemAudioCaptureSessionConfiguration& b) {
        return a.sessionID == b.sessionID && a.url == b.url && a.relativePath == b.relativePath &&
            a.name == b.name && a.watchdogSeconds == b.watchdogSeconds &&
            a.excludeCurrentProcess == b.excludeCurrentProcess &&
            a.levelSampleIntervalSeconds == b.levelSampleIntervalSeconds;
    }
};

using SystemAudioCaptureSessionResult = CaptureSessionResult;
using SystemAudioCaptureSessioning = CaptureTrackSessioning;
using SystemAudioCaptureSessionFactory = CaptureTrackSessionFactory<SystemAudioCaptureSessionConfiguration>;

}  // namespace kestovy
