#pragma once

#include "KestovyRecordingCapture/SystemAudioWithMicrophoneCaptureController.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestovy {

class MicCleanEchoDetector;

struct MicCleanArtifactJobConfiguration {
    RecordingMicProcessingMode mode = RecordingMicProcessingMode::automatic;
    std::string micCleanRelativeAudioPath;               // "mic-clean.wav" in the application
    std::shared_ptr<const MicCleanProcessing> processor;  // no job without one
    std::shared_ptr<const MicCleanEchoDetector> detector;
    std::function<host::Date()> dateProvider;            // the system clock when empty
    std::int64_t memoryLimitByteCount = 1'500'000'000;
};

inline constexpr std::string_view micCleanTooLargeWarning =
    "エコー補正マイクは長時間録音のため省略しました。文字起こしは通常マイク音声を使用します。";

// The cleaning step of a speaker-and-microphone stop. In automatic mode it measures
// the echo first and, finding none (or a speaker too quiet to judge), names the raw
// microphone track as the cleaned one; otherwise the processor writes the cleaned
// track into a hidden folder beside its final path, which is checked for residual
// echo and committed. Progress goes out as cleaningMicrophone fractions; the record
// shows the job as running meanwhile; every ending is a terminal job record.
MicCleanStopJob makeMicCleanArtifactJob(MicCleanArtifactJobConfiguration configuration);

}  // namespace kestovy
