#pragma once

#include "KestovyRecordingCapture/CaptureController.hpp"
#include "KestovyRecordingCapture/CaptureTrackSessioning.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace kestovy {

class CaptureTimeline;

struct MicrophoneCaptureSessionConfiguration {
    std::string sessionID;               // names the queues; copied into level samples
    std::filesystem::path url;           // the track; its extension picks the format
    std::string relativePath;            // handed back in the result
    std::uint32_t tapBufferSize = 0;     // preferred frames per captured buffer
    bool voiceProcessingEnabled = false;
    // How long start() waits, once the input runs, for its first audio; 0 or less: no
    // wait. Audio that is late past it is still recorded: the start only stops waiting.
    double firstAudioWaitSeconds = 0;
    RecordingLevelHandler levelHandler;  // empty: no level work at all
    double levelSampleIntervalSeconds = 0;
    // Shared with the recording's other tracks; empty: the track starts at its own first frame.
    std::shared_ptr<CaptureTimeline> timeline;
    // Told when the track can record no more; empty: nobody is.
    CaptureTrackEndHandler endHandler{};

    // The handlers and the timeline take no part.
    friend bool operator==(const MicrophoneCaptureSessionConfiguration& a,
                           const MicrophoneCaptureSessionConfiguration& b) {
        return a.sessionID == b.sessionID && a.url == b.url && a.relativePath == b.relativePath &&
            a.tapBufferSize == b.tapBufferSize && a.voiceProcessingEnabled == b.voiceProcessingEnabled &&
            a.firstAudioWaitSeconds == b.firstAudioWaitSeconds &&
            a.levelSampleIntervalSeconds == b.levelSampleIntervalSeconds;
    }
};

using MicrophoneCaptureSessionResult = CaptureSessionResult;
using MicrophoneCaptureSessioning = CaptureTrackSessioning;
using MicrophoneCaptureSessionFactory = CaptureTrackSessionFactory<MicrophoneCaptureSessionConfiguration>;

}  // namespace kestovy
