#pragma once

#include "Host/Time/Date.hpp"
#include "KestovyCore/Recording.hpp"
#include "KestovyRecordingCapture/MicCleanProcessing.hpp"
#include "KestovyRecordingCapture/RecordingMicCleanRepairError.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestovy {

class MicCleanEchoDetector;
class RecordingStore;

struct RecordingMicCleanRepairResult {
    Recording recording;  // as the final update saved it
    std::optional<std::string> micCleanAudioPath;
    std::optional<RecordingMicCleanProcessingMetadata> metadata;

    friend bool operator==(const RecordingMicCleanRepairResult&, const RecordingMicCleanRepairResult&) = default;
};

// Builds the cleaned microphone track of a stored session again, whatever its earlier
// cleaning did, under the store's "repairing-mic-clean" session operation. The job is
// the stop's, run without progress and with the repair's texts; its mode is WebRTC
// AEC3 when the last job was, else automatic. A job that ends without a track still
// returns normally: the caller reads metadata.status.
class RecordingMicCleanRepairService {
public:
    static constexpr std::int64_t defaultMaximumPeakByteCount = 1'500'000'000;

    RecordingMicCleanRepairService(RecordingStore& store, std::string micCleanRelativeAudioPath,
                                   std::shared_ptr<const MicCleanProcessing> micCleanProcessor,
                                   std::shared_ptr<const MicCleanEchoDetector> micCleanEchoDetector,
                                   std::int64_t maximumPeakByteCount = defaultMaximumPeakByteCount,
                                   std::function<host::Date()> dateProvider = {});

    // The command line's configuration: "mic-clean.wav", the WebRTC AEC3 processor
    // falling back to reference subtraction, and the standard echo detector.
    static RecordingMicCleanRepairService standard(RecordingStore& store);

    // Throws the store's errors (busy, not found), RecordingMicCleanRepairError and the
    // probe's errors; the record is untouched by any failure before the job starts.
    RecordingMicCleanRepairResult repairSession(const std::string& sessionID);

private:
    RecordingMicCleanRepairResult repairSessionUnlocked(const std::string& sessionID);

    RecordingStore& store_;
    std::string micCleanRelativeAudioPath_;
    std::shared_ptr<const MicCleanProcessing> micCleanProcessor_;
    std::shared_ptr<const MicCleanEchoDetector> micCleanEchoDetector_;
    std::int64_t maximumPeakByteCount_;
    std::function<host::Date()> dateProvider_;
};

}  // namespace kestovy
