/*
 * Rebuilds a stored session's cleaned microphone track. repairSession brackets the work in the
 * store's repairing-mic-clean session operation. repairSessionUnlocked loads the record, probes
 * the speaker and microphone tracks into StoredTrack values, saves a running job record, and hands
 * both tracks to runMicCleanJobAfterRunningRecord. A second update then writes the outcome,
 * clearing any earlier job's warnings first. A level summary is erased only when its path names
 * neither raw track.
 */
#include "KestovyRecordingCapture/RecordingMicCleanRepairService.hpp"

#include "KestovyAudioIO/RecordingAudioProbe.hpp"
#include "KestovyRecordingCapture/FallbackMicCleanProcessor.hpp"
#include "KestovyRecordingCapture/MicCleanArtifactJob.hpp"
#include "KestovyRecordingCapture/MicCleanEchoDetector.hpp"
#include "KestovyRecordingCapture/MicCleanJobSupport.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace kestovy {

namespace {

// Lines an earlier job left that a new job's outcome replaces.
constexpr std::array<std::string_view, 6> replacedWarningPrefixes{
    "Mic-clean generation failed:",
    "Mic-clean was skipped:",
    "Mic-clean regeneration failed:",
    "エコー補正マイク処理が中断されたため",
    "エコー補正マイクは長時間録音のため省略しました",
    "エコー補正マイクは長時間録音のため再生成を省略しました",
};

// A probed track in the shape the cleaning job's capture results take.
struct StoredTrack {
    std::filesystem::path url;
    std::string relativePath;
    WAVAudioInfo info;
    RecordingAudioProbeMetrics metrics;
    std::optional<RecordingAudioLevelSummary> levelSummary;
};

// Throws whatever the probe throws for a missing or unreadable file. The summary is looked up by
// the exact relative path.
StoredTrack storedTrack(RecordingStore& store, const Recording& recording, const std::string& relativePath) {
    StoredTrack track;
    track.relativePath = relativePath;
    track.url = store.artifactURL(recording.sessionID, relativePath);
    if (const auto found = recording.artifacts.audioLevelSummaries.find(relativePath);
        found != recording.artifacts.audioLevelSummaries.end()) {
        track.levelSummary = found->second;
    }
    const RecordingAudioProbeDescriptor header = RecordingAudioProbe::inspectDescriptor(track.url);
    track.info.sampleRate = header.sampleRate;
    track.info.channelCount = static_cast<decltype(track.info.channelCount)>(header.channelCount);
    track.info.bitsPerSample = static_cast<decltype(track.info.bitsPerSample)>(header.bitsPerSample);
    track.info.frameCount = header.frameCount;
    // What a pass-through names as the cleaned track's figures.
    if (track.levelSummary) {
        track.metrics = RecordingAudioProbeMetrics::fromLevelSummary(*track.levelSummary, track.info.bitsPerSample);
    } else {
        track.metrics.durationSeconds =
            track.info.sampleRate > 0 ? static_cast<double>(track.info.frameCount) / track.info.sampleRate : 0;
        track.metrics.sampleRate = track.info.sampleRate;
        track.metrics.channelCount = track.info.channelCount;
        track.metrics.frameCount = track.info.frameCount;
        track.metrics.bitsPerSample = track.info.bitsPerSample;
    }
    return track;
}

// Comparing an empty optional with a string yields false, so an absent track path never matches.
bool namesARawTrack(const RecordingArtifacts& artifacts, const std::string& path) {
    return artifacts.micAudioPath == path || artifacts.speakerAudioPath == path;
}

}  // namespace

RecordingMicCleanRepairService::RecordingMicCleanRepairService(
    RecordingStore& store, std::string micCleanRelativeAudioPath, std::shared_ptr<const MicCleanProcessing> micCleanProcessor,
    std::shared_ptr<const MicCleanEchoDetector> micCleanEchoDetector, std::int64_t maximumPeakByteCount,
    std::function<host::Date()> dateProvider)
    : store_(store), micCleanRelativeAudioPath_(std::move(micCleanRelativeAudioPath)),
      micCleanProcessor_(std::move(micCleanProcessor)), micCleanEchoDetector_(std::move(micCleanEchoDetector)),
      maximumPeakByteCount_(maximumPeakByteCount),
      dateProvider_(dateProvider ? std::move(dateProvider) : [] { return host::Date::now(); }) {}

RecordingMicCleanRepairService RecordingMicCleanRepairService::standard(RecordingStore& store) {
    // The maximum peak byte count and the date provider take their defaults.
    return RecordingMicCleanRepairService(
        store, "mic-clean.wav", std::make_shared<FallbackMicCleanProcessor>(FallbackMicCleanProcessor::standard()),
        std::make_shared<MicCleanEchoDetector>(MicCleanEchoDetectionPolicy::standard()));
}

RecordingMicCleanRepairResult RecordingMicCleanRepairService::repairSession(const std::string& sessionID) {
    // If this throws, nothing was begun, so no end call is made.
    store_.beginSessionOperation(sessionID, RecordingStoreSessionOperation::repairingMicClean);
    RecordingMicCleanRepairResult result;
    try {
        result = repairSessionUnlocked(sessionID);
    } catch (...) {
        // The operation is ended on failure too. A failure to end is swallowed so the job's own
        // exception is what propagates.
        try {
            store_.endSessionOperation(sessionID, RecordingStoreSessionOperation::repairingMicClean);
        } catch (...) {
        }
        throw;
    }
    try {
        store_.endSessionOperation(sessionID, RecordingStoreSessionOperation::repairingMicClean);
    } catch (...) {
        // When ending fails, it is tried once more before the first end failure is rethrown.
        try {
            store_.endSessionOperation(sessionID, RecordingStoreSessionOperation::repairingMicClean);
        } catch (...) {
        }
        throw;
    }
    return result;
}

RecordingMicCleanRepairResult RecordingMicCleanRepairService::repairSessionUnlocked(const std::string& sessionID) {
    const Recording recording = store_.load(sessionID);
    const auto& artifacts = recording.artifacts;
    if (!artifacts.speakerAudioPath) throw RecordingMicCleanRepairError::missingSpeakerAudio(sessionID);
    if (!artifacts.micAudioPath) throw RecordingMicCleanRepairError::missingMicrophoneAudio(sessionID);
    const StoredTrack speaker = storedTrack(store_, recording, *artifacts.speakerAudioPath);
    const StoredTrack mic = storedTrack(store_, recording, *artifacts.micAudioPath);
    // Both tracks are probed before either is checked for being empty, so a probe error takes
    // precedence over an emptyAudio error.
    if (speaker.info.frameCount < 1) throw RecordingMicCleanRepairError::emptyAudio(speaker.relativePath);
    if (mic.info.frameCount < 1) throw RecordingMicCleanRepairError::emptyAudio(mic.relativePath);

    // WebRTC AEC3 is kept only when the last job used it, and every other case runs in automatic
    // mode.
    const RecordingMicProcessingMode mode =
        artifacts.micCleanProcessing && artifacts.micCleanProcessing->mode == RecordingMicProcessingMode::webRTCAEC3
        ? RecordingMicProcessingMode::webRTCAEC3
        : RecordingMicProcessingMode::automatic;
    const host::Date startedAt = dateProvider_();
    // The target is made before the running record, so the record can carry its jobID.
    const MicCleanOutputTarget target = makeMicCleanOutputTarget(store_.artifactURL(sessionID, micCleanRelativeAudioPath_));

    RecordingMicCleanProcessingMetadata running;
    running.mode = mode;
    running.sourceMicAudioPath = mic.relativePath;
    running.sourceSpeakerAudioPath = speaker.relativePath;
    running.status = RecordingMicCleanProcessingStatus::running;
    running.jobID = target.jobID;
    running.startedAt = startedAt;
    try {
        store_.update(sessionID, startedAt, [&](Recording& r) {
            // The stale summary for the cleaned path is dropped unless that path is also a raw
            // track's, whose summary must stay.
            if (!namesARawTrack(r.artifacts, micCleanRelativeAudioPath_)) {
                r.artifacts.audioLevelSummaries.erase(micCleanRelativeAudioPath_);
            }
            r.artifacts.micCleanProcessing = running;
        });
    } catch (...) {
        cleanupMicCleanOutput(target);  // nothing will write into it
        throw;
    }

    MicCleanArtifactJobConfiguration configuration{mode,          micCleanRelativeAudioPath_, micCleanProcessor_,
                                                   micCleanEchoDetector_, dateProvider_,     maximumPeakByteCount_,
                                                   MicCleanJobOwner::repair};
    const MicCleanArtifactOutcome outcome = runMicCleanJobAfterRunningRecord(
        configuration, store_, sessionID,
        SystemAudioCaptureSessionResult{speaker.relativePath, speaker.url, speaker.info, speaker.metrics,
                                        speaker.levelSummary},
        MicrophoneCaptureSessionResult{mic.relativePath, mic.url, mic.info, mic.metrics, mic.levelSummary}, target,
        startedAt);

    std::optional<std::string> note;
    if (outcome.result) note = micCleanDiagnosticSummary(*outcome.result, MicCleanJobOwner::repair);
    // Read from the loaded snapshot, from before the job replaced the cleaned path.
    const std::optional<std::string> previousMicCleanPath = artifacts.micCleanAudioPath;
    const host::Date now = dateProvider_();
    Recording updated = store_.update(sessionID, now, [&](Recording& r) {
        auto& warnings = r.captureDiagnostics.warnings;
        r.artifacts.micCleanProcessing = outcome.metadata;
        // Earlier jobs' warnings are removed before the new outcome's warning is appended, so a
        // new warning with one of these prefixes survives.
        std::erase_if(warnings, [](const std::string& line) {
            return std::any_of(replacedWarningPrefixes.begin(), replacedWarningPrefixes.end(),
                               [&](std::string_view prefix) { return line.starts_with(prefix); });
        });
        if (const auto& result = outcome.result) {
            r.artifacts.micCleanAudioPath = result->relativePath;
            // An earlier pass-through named a raw track: its summary stays with it.
            if (previousMicCleanPath && *previousMicCleanPath != result->relativePath &&
                !namesARawTrack(r.artifacts, *previousMicCleanPath)) {
                r.artifacts.audioLevelSummaries.erase(*previousMicCleanPath);
            }
            if (result->levelSummary) r.artifacts.audioLevelSummaries[result->relativePath] = *result->levelSummary;
            if (note) r.captureDiagnostics.notes.push_back(*note);
        }
        if (outcome.warning) warnings.push_back(*outcome.warning);
    });
    // Every field comes from the record as this final update saved it.
    return {updated, updated.artifacts.micCleanAudioPath, updated.artifacts.micCleanProcessing};
}

}  // namespace kestovy
