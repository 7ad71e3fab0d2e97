#pragma once

#include "Host/Time/Date.hpp"

#include <string>

namespace kestovy {

// One live level measurement of one captured buffer.
struct RecordingLevelSample {
    std::string sessionID;
    std::string channelID;  // "mic" or "speaker"
    float rms = 0;          // 0 to 1
    float peak = 0;         // 0 to 1
    host::Date capturedAt;

    friend bool operator==(const RecordingLevelSample&, const RecordingLevelSample&) = default;
};

}  // namespace kestovy
