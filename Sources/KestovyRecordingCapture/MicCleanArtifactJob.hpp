#pragma once

#include "KestovyRecordingCapture/MicCleanJobSupport.hpp"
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
    MicCleanJobOwner owner = MicCleanJobOwner::stop;
};

inline constexpr std::string_view micCleanTooLargeWarning =
    "エコー補正マイクは長時間録音のため省略しました。文字起こしは通常マイク音声を使用します。";
inline constexpr std::string_view micCleanRepairTooLargeWarning =
    "エコー補正マイクは長時間録音のため再生成を省略しました。文字起こしは通常マイク音声を使用します。";

// The cleaning step of a speaker-and-microphone stop. In automatic mode it measures
// the echo first and, finding none (or a speaker too quiet to judge), names the raw
// microphone track as the cleaned one; otherwise the processor writes the cleaned
// track into a hidden folder beside its final path, which is checked for residual
// echo and committed. Progress goes out as cleaningMicrophone fractions; the record
// shows the job as running meanwhile; every ending is a terminal job record.
MicCleanStopJob makeMicCleanArtifactJob(MicCleanArtifactJobConfiguration configuration);

// The job after its running record was written (the repair's entry): no progress
// reports, no early estimate, and a missing processor fails the job unless it passes
// through. The monitor starts here.
MicCleanArtifactOutcome runMicCleanJobAfterRunningRecord(const MicCleanArtifactJobConfiguration& configuration,
                                                         RecordingStore& store, const std::string& sessionID,
                                                         const SystemAudioCaptureSessionResult& speaker,
                                                         const MicrophoneCaptureSessionResult& mic,
                                                         const MicCleanOutputTarget& target, host::Date startedAt);

}  // namespace kestovy
