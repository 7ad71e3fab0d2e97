#pragma once

#include "KestovyAudioIO/WAVAudioInfo.hpp"
#include "KestovyCore/RecordingAudioLevelSummary.hpp"
#include "KestovyCore/RecordingMicCleanProcessing.hpp"
#include "KestovyRecordingCapture/MicCleanProcessing.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestovy {

class MicCleanEchoDetector;

// The two places a cleaning job runs from; they differ only in their texts.
enum class MicCleanJobOwner { stop, repair };

struct MicCleanRuntimeMeasurement {
    std::optional<std::int64_t> observedPeakResidentMemoryByteCount;
    std::optional<std::int64_t> observedPeakResidentMemoryDeltaByteCount;  // never below 0
    double processingWallClockDurationSeconds = 0;

    friend bool operator==(const MicCleanRuntimeMeasurement&, const MicCleanRuntimeMeasurement&) = default;
};

// The process's resident size now (from /proc/self/statm); absent when unreadable.
std::optional<std::int64_t> currentResidentMemoryByteCount();

// Samples the process's resident size on a thread of its own from construction until
// finish(), and times the job on the monotonic clock.
class MicCleanRuntimeMonitor {
public:
    explicit MicCleanRuntimeMonitor(double sampleIntervalSeconds = 0.25);
    // Finishes when nobody did.
    ~MicCleanRuntimeMonitor();
    MicCleanRuntimeMonitor(const MicCleanRuntimeMonitor&) = delete;
    MicCleanRuntimeMonitor& operator=(const MicCleanRuntimeMonitor&) = delete;

    // One reading; ignored once finished.
    void sample();
    // Stops sampling (after one last reading) and returns the measurement; later calls
    // return the same one.
    MicCleanRuntimeMeasurement finish();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::int64_t> baseline_;
    std::optional<std::int64_t> peak_;
    std::optional<MicCleanRuntimeMeasurement> finished_;
    bool stopping_ = false;
    std::thread thread_;
};

// Where a job writes: a hidden folder beside the final file, named
// "." + final stem + ".tmp-" + jobID, holding a file of the final file's name.
struct MicCleanOutputTarget {
    std::string jobID;
    std::filesystem::path finalURL;
    std::filesystem::path temporaryDirectoryURL;
    std::filesystem::path temporaryURL;
};

// Creates the hidden folder (its parent must exist); throws the file system's error.
MicCleanOutputTarget makeMicCleanOutputTarget(const std::filesystem::path& finalURL);
// Removes the hidden folder without following links; never fails; the final file stays.
void cleanupMicCleanOutput(const MicCleanOutputTarget& target) noexcept;
// The header of a written output with the truncation of `preserving`; empty or
// unreadable output throws MicCleanProcessingError::invalidOutput.
WAVAudioInfo probeMicCleanOutput(const std::filesystem::path& url, const WAVAudioInfo& preserving);
// Moves the output onto the final path in one rename (replacing a file there) after
// checking it; a final file that then fails its check is removed. The hidden folder is
// gone after a success.
WAVAudioInfo commitMicCleanOutput(const MicCleanOutputTarget& target, const WAVAudioInfo& preserving);
std::optional<std::int64_t> fileByteCount(const std::filesystem::path& url) noexcept;
// The processor's result described by the committed file; `relativePath`, when given,
// replaces the result's.
MicCleanProcessingResult finalizedMicCleanResult(MicCleanProcessingResult result, const WAVAudioInfo& committedInfo,
                                                 const std::filesystem::path& finalURL,
                                                 const std::optional<std::string>& relativePath = std::nullopt);

// The processor's own estimate when it offers one, else the conservative full-buffer one.
std::int64_t estimatedMicCleanProcessingPeakByteCount(const MicCleanProcessing* processor, const WAVAudioInfo& speaker,
                                                      const WAVAudioInfo& microphone);

struct MicCleanMemoryGuardVerdict {
    bool tooLarge = false;
    std::int64_t estimatedPeakByteCount = 0;
};
// Equal to the limit passes.
MicCleanMemoryGuardVerdict checkMicCleanMemory(const MicCleanProcessing* processor, std::int64_t limit,
                                               const std::filesystem::path& speakerURL, const WAVAudioInfo& speaker,
                                               const std::filesystem::path& microphoneURL,
                                               const WAVAudioInfo& microphone);

std::optional<double> strongestEchoScore(const RecordingMicCleanEchoAnalysisMetadata& analysis);
// A warning when the cleaned file still carries strong echo (or cannot be checked).
std::optional<std::string> residualEchoValidationWarning(const MicCleanEchoDetector& detector,
                                                         const std::filesystem::path& speakerURL,
                                                         const std::filesystem::path& micCleanURL,
                                                         const std::optional<RecordingAudioLevelSummary>& speakerSummary,
                                                         const std::optional<RecordingMicCleanEchoAnalysisMetadata>& rawEchoAnalysis);

std::string micCleanFailureMessage(const std::exception_ptr& failure);
RecordingMicCleanProcessingReasonCode micCleanFailureReasonCode(const std::exception_ptr& failure);

std::string micCleanDiagnosticSummary(const MicCleanProcessingResult& result, MicCleanJobOwner owner);
std::string passThroughDiagnosticSummary(const MicCleanEchoDetectionResult& detection, MicCleanJobOwner owner);

}  // namespace kestovy
