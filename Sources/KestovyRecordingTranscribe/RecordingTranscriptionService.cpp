/*
 * Runs the transcription of a stored session and records the outcome. transcribeSession takes the
 * store's transcribing operation and releases it whatever happens. transcribeSessionUnlocked
 * claims the session in the in-memory active set and also always gives it back. Between those two
 * steps, the record is marked transcribing, channels are resolved, the transcriber runs,
 * cross-channel duplicates are filtered and segments coalesced. Then transcript.json is written
 * atomically, and the record is set to transcribed with the new artifact. A std::exception after
 * the mark restores the prior status, appends a "Transcription failed: " warning and sends a
 * failed event.
 */
#include "KestovyRecordingTranscribe/RecordingTranscriptionService.hpp"

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "KestovyCore/KestovyJSON.hpp"
#include "KestovyCore/TranscriptSegmentCoalescer.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscribers.hpp"
#include "KestovyRecordingTranscribe/TranscriptCrossChannelDuplicateFilter.hpp"

#include <algorithm>
#include <string_view>

namespace kestovy {
namespace {

const host::Logger& transcriptionLog() {
    static const host::Logger logger("Kestovy", "Transcription");
    return logger;
}

// The filter policy values are passed to TranscriptCrossChannelDuplicateFilter as they stand.
constexpr TranscriptCrossChannelDuplicateFilterPolicy duplicatePolicy{12, 0.8, 0.92, 0.94};
constexpr const char* transcriptFileName = "transcript.json";
// rollBack writes lines with this prefix, and a successful run erases every line with it, so both
// sides must share this constant.
constexpr std::string_view failureWarningPrefix = "Transcription failed: ";

// A session that is already transcribing, or in any other status not listed, is refused.
bool isTranscribable(RecordingStatus status) {
    return status == RecordingStatus::ready || status == RecordingStatus::transcribed ||
           status == RecordingStatus::summarized;
}

}  // namespace

// The search runs linearly and includes texts pushed earlier in the same call, so a repeated text
// in the input is added only once.
void appendUnique(std::vector<std::string>& list, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    }
}

RecordingTranscriptionService::RecordingTranscriptionService(RecordingStore& store,
                                                             std::shared_ptr<RecordingTranscribing> transcriber,
                                                             const host::Clock& clock)
    : store_(store),
      transcriber_(transcriber ? std::move(transcriber) : DefaultRecordingTranscriberFactory::make()),
      clock_(clock) {}

void RecordingTranscriptionService::removeActive(const std::string& sessionID) {
    const std::lock_guard lock(mutex_);
    activeSessionIDs_.erase(sessionID);
}

TranscribeRunResult RecordingTranscriptionService::transcribeSession(
    const std::string& sessionID, const std::optional<TranscribeLocale>& requestedLocale,
    std::optional<std::int64_t> transcriptionLimitSeconds, const TranscribeEventHandler& eventHandler,
    std::stop_token stop) {
    {
        // This early check fails fast, before the store operation is taken. The binding claim is
        // the insert in transcribeSessionUnlocked.
        const std::lock_guard lock(mutex_);
        if (activeSessionIDs_.contains(sessionID)) throw RecordingTranscriptionError::alreadyTranscribing(sessionID);
    }
    // If this throws, nothing has been taken yet, so there is nothing to release.
    store_.beginSessionOperation(sessionID, RecordingStoreSessionOperation::transcribing);
    try {
        TranscribeRunResult result =
            transcribeSessionUnlocked(sessionID, requestedLocale, transcriptionLimitSeconds, eventHandler, stop);
        // The release is attempted on both the success and the failure path. A release failure is
        // only logged, so the run's own result or error stands.
        endTranscribingOperationLoggingFailure(sessionID);
        return result;
    } catch (...) {
        endTranscribingOperationLoggingFailure(sessionID);
        throw;
    }
}

void RecordingTranscriptionService::endTranscribingOperationLoggingFailure(const std::string& sessionID) noexcept {
    try {
        store_.endSessionOperation(sessionID, RecordingStoreSessionOperation::transcribing);
    } catch (const std::exception& error) {
        transcriptionLog().error("Transcribing operation lock release failed for %{public}s: %{public}s",
                                 {sessionID, error.what()});
    }
}

void RecordingTranscriptionService::rollBack(const std::string& sessionID, RecordingStatus priorStatus,
                                             const std::exception& error,
                                             const TranscribeEventHandler& eventHandler) noexcept {
    const std::string description = error.what();
    try {
        // The prior status is restored and the error text is appended under failureWarningPrefix.
        // The next successful run removes that line.
        store_.update(sessionID, clock_.now(), [&](Recording& recording) {
            recording.status = priorStatus;
            recording.captureDiagnostics.warnings.push_back(std::string(failureWarningPrefix) + description);
        });
    } catch (const std::exception& rollbackError) {
        transcriptionLog().error(
            "Transcription failure rollback did not persist for %{public}s; the session may stay in .transcribing "
            "until relaunch: %{public}s",
            {sessionID, rollbackError.what()});
    }
    try {
        send(eventHandler, TranscribeEvent::failed(description));
    } catch (...) {
        // The caller's handler failing must not replace the run's own error.
    }
}

TranscribeRunResult RecordingTranscriptionService::transcribeSessionUnlocked(
    const std::string& sessionID, const std::optional<TranscribeLocale>& requestedLocale,
    std::optional<std::int64_t> transcriptionLimitSeconds, const TranscribeEventHandler& eventHandler,
    std::stop_token stop) {
    {
        const std::lock_guard lock(mutex_);
        // The insert is the atomic claim: a false second member means another run already holds
        // this session.
        if (!activeSessionIDs_.insert(sessionID).second) {
            throw RecordingTranscriptionError::alreadyTranscribing(sessionID);
        }
    }
    RecordingStatus priorStatus = RecordingStatus::ready;
    try {
        // Failures before the transcribing mark only release the claim, because the stored status
        // is still unchanged.
        const Recording loaded = store_.load(sessionID);
        priorStatus = loaded.status;
        if (!isTranscribable(priorStatus)) {
            throw RecordingTranscriptionError::recordingNotTranscribable(sessionID, priorStatus);
        }
        // The preparing event is sent before the status changes.
        send(eventHandler, TranscribeEvent::preparing());
        store_.update(sessionID, clock_.now(),
                      [](Recording& recording) { recording.status = RecordingStatus::transcribing; });
    } catch (...) {
        removeActive(sessionID);
        throw;
    }

    try {
        // The timestamp is taken once and becomes the document's creation time and the artifact's
        // date.
        const host::Date createdAt = clock_.now();
        // The record is reloaded so that channel resolution sees it after the transcribing update.
        const Recording recording = store_.load(sessionID);
        send(eventHandler, TranscribeEvent::selectingAudio());
        const TranscriptionChannelSelection selection = resolveAudioChannels(recording);
        send(eventHandler, TranscribeEvent::preparingSpeechRecognition(std::nullopt));
        const TranscriptDocument transcribed = transcriber_->transcribe(
            recording, selection.channels, requestedLocale, transcriptionLimitSeconds, createdAt, eventHandler, stop);

        TranscriptCrossChannelDuplicateFilterResult filtered =
            TranscriptCrossChannelDuplicateFilter::filter(transcribed, duplicatePolicy);
        TranscriptDocument document = std::move(filtered.document);
        // Segments are coalesced after duplicate filtering, so merging works on the segments that
        // remain.
        document.segments = TranscriptSegmentCoalescer::coalesce(std::move(document.segments),
                                                                 TranscriptSegmentCoalescingPolicy::display);
        send(eventHandler, TranscribeEvent::writingOutput());

        const std::filesystem::path jsonURL = store_.artifactURL(sessionID, transcriptFileName);
        try {
            // The document is written atomically, so a failed write leaves no partial
            // transcript.json. Such a failure is rewrapped as transcriptWriteFailed.
            host::writeFileAtomically(jsonURL, KestovyJSON::makeEncoder(true).encode(document));
        } catch (const std::exception& error) {
            throw RecordingTranscriptionError::transcriptWriteFailed(sessionID, error.what());
        }

        const RecordingTranscriptArtifacts artifacts{transcriptFileName, document.createdAt};
        std::vector<std::string> notes = selection.notes;
        notes.insert(notes.end(), filtered.notes.begin(), filtered.notes.end());
        // One update sets the status to transcribed, replaces the transcript artifact, clears any
        // summary and merges the selection and filter notes without duplicates.
        store_.update(sessionID, clock_.now(), [&](Recording& stored) {
            stored.status = RecordingStatus::transcribed;
            stored.artifacts.transcript = artifacts;
            stored.artifacts.summary.reset();
            appendUnique(stored.captureDiagnostics.notes, notes);
            // A run that succeeds answers the failures of earlier runs: their lines go.
            std::erase_if(stored.captureDiagnostics.warnings,
                          [](const std::string& warning) { return warning.starts_with(failureWarningPrefix); });
        });
        // completed is sent only after the record has been persisted.
        send(eventHandler, TranscribeEvent::completed());
        removeActive(sessionID);
        return TranscribeRunResult{std::move(document), jsonURL, RecordingStatus::transcribed, artifacts};
    } catch (const std::exception& error) {
        // std::exception failures roll back the status and send failed. Other exceptions only
        // release the claim, leaving the status transcribing.
        rollBack(sessionID, priorStatus, error, eventHandler);
        removeActive(sessionID);
        throw;
    } catch (...) {
        removeActive(sessionID);
        throw;
    }
}

}  // namespace kestovy
