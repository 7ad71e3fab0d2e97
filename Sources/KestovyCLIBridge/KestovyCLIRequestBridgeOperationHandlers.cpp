// The handlers that start long work: microphone-cleaning repair, transcription of a
// stored session, its summary, and transcription of a loose file, with the progress
// notifications of the transcriptions and the summary.

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyCLIBridge/KestovyCLIBridgeError.hpp"
#include "KestovyCLIBridge/KestovyCLIBridgeResponses.hpp"
#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"
#include "KestovyCLIWire/KestovyCLIWireMapper.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingCapture/RecordingAudioTranscodeService.hpp"
#include "KestovyRecordingCapture/RecordingMicCleanRepairService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"
#include "KestovyRecordingTranscribe/TranscriptionTypes.hpp"

#include <cmath>
#include <limits>

namespace kestovy {

using namespace cli;
using bridgeresponse::bridgeLogger;
using bridgeresponse::decodeRequest;

namespace {

// Builds the invalid-params reply with the protocol reason. It is used when a request decodes
// without params, when an ephemeral source path is empty, and when path validation reports an
// invalidRequest error.
std::string missingParams(std::int64_t id, std::string message) {
    return bridgeresponse::failure(id, KestovyCLIErrorCode::invalidParams, std::move(message),
                                   KestovyCLIErrorReason::protocol);
}

// The store's not-found carries the identifier, which is the whole message; every
// other failure is the operation's.
std::string serviceFailure(std::int64_t id, const std::exception& error) {
    const auto* storeError = dynamic_cast<const RecordingStoreError*>(&error);
    if (storeError != nullptr && storeError->errorCase() == RecordingStoreError::Case::notFound) {
        return bridgeresponse::failure(id, KestovyCLIErrorCode::recordingNotFound, storeError->sessionID(),
                                       KestovyCLIErrorReason::notFound);
    }
    // Anything other than a store not-found ends here, including the other RecordingStoreError
    // cases. The error then goes out as a generic operation failure.
    return bridgeresponse::operationFailure(id, error);
}

// Halves away from zero; a fraction that is not finite or out of range has no percent.
std::optional<std::int64_t> percent(std::optional<double> fraction) {
    // Example: 0.456 scales to 45.6 and rounds to 46, and -0.005 scales to -0.5 and rounds to -1.
    // A NaN fraction fails the isfinite test. The ±9.2e18 bound keeps the cast inside the int64
    // range.
    if (!fraction) return std::nullopt;
    const double scaled = std::round(*fraction * 100.0);
    if (!std::isfinite(scaled) || scaled < -9.2e18 || scaled > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(scaled);
}

// The sink is captured by reference, so the returned handler may only be called while the caller's
// sink still exists.
TranscribeEventHandler notifyingHandler(std::int64_t requestID, const KestovyCLIRequestBridge::NotificationSink& sink) {
    return [requestID, &sink](const TranscribeEvent& event) {
        KestovyCLIRequestBridge::sendTranscribeNotification(requestID, event, sink);
    };
}

}  // namespace

// Each transcription event kind becomes a named phase. Kinds that report their own fraction send
// it as a percent. The others send a fixed value: preparing 5, selecting_audio 18, writing 90,
// completed 100. A failed event instead becomes an "error" diagnostic carrying the event's
// message.
void KestovyCLIRequestBridge::sendTranscribeNotification(std::int64_t requestID, const TranscribeEvent& event,
                                                         const NotificationSink& notificationSink) noexcept {
    // With no sink, nothing is encoded or sent.
    if (!notificationSink) return;
    try {
        const auto progress = [&](std::string phase, std::optional<std::int64_t> value,
                                  std::optional<std::string> channel = std::nullopt) {
            return KestovyJSON::makeEncoder(false).encode(KestovyCLIWireCodec::makeTranscribeProgressNotification(
                requestID, std::move(phase), value, std::move(channel)));
        };
        std::string notification;
        switch (event.kind) {
            case TranscribeEvent::Kind::preparing: notification = progress("preparing", 5); break;
            case TranscribeEvent::Kind::preparingSpeechRecognition:
                notification = progress("speech_setup", percent(event.progress));
                break;
            case TranscribeEvent::Kind::selectingAudio: notification = progress("selecting_audio", 18); break;
            case TranscribeEvent::Kind::preprocessingAudio:
                // Only the preprocessing phase forwards the event's channelID; every other
                // progress notification leaves the channel unset.
                notification = progress("preprocessing_audio", percent(event.progress), event.channelID);
                break;
            case TranscribeEvent::Kind::transcribing:
                notification = progress("transcribing", percent(event.progress));
                break;
            case TranscribeEvent::Kind::writingOutput: notification = progress("writing", 90); break;
            case TranscribeEvent::Kind::completed: notification = progress("completed", 100); break;
            case TranscribeEvent::Kind::failed:
                notification = KestovyJSON::makeEncoder(false).encode(
                    KestovyCLIWireCodec::makeTranscribeDiagnosticNotification(requestID, "error", event.message));
                break;
        }
        // Encoding happens inside the try, so an encoder or sink exception is swallowed like a
        // lost write.
        notificationSink(notification);
    } catch (...) {
        // A lost notification must not end the run.
    }
}

// Summary events reuse the transcription progress notification shape, always without a channel.
// They follow the same fixed-percent and failure-as-diagnostic scheme as transcription.
void KestovyCLIRequestBridge::sendSummaryNotification(std::int64_t requestID, const RecordingSummaryEvent& event,
                                                      const NotificationSink& notificationSink) noexcept {
    if (!notificationSink) return;
    try {
        const auto progress = [&](std::string phase, std::optional<std::int64_t> value) {
            return KestovyJSON::makeEncoder(false).encode(KestovyCLIWireCodec::makeTranscribeProgressNotification(
                requestID, std::move(phase), value, std::nullopt));
        };
        using Kind = RecordingSummaryEvent::Kind;
        std::string notification;
        switch (event.kind) {
            case Kind::preparing: notification = progress("preparing", 5); break;
            // Chunk progress is the completed share of all chunks. For example, 3 of 8 gives
            // 0.375, then 37.5, then 38. A total of 0 sends no percent instead of dividing by
            // zero.
            case Kind::generatingChunks:
                notification = progress("summarizing_chunks",
                                        event.total > 0 ? percent(static_cast<double>(event.completed) /
                                                                  static_cast<double>(event.total))
                                                        : std::nullopt);
                break;
            // Composing, validating and retrying have no measurable fraction, so their
            // notifications carry no value.
            case Kind::composingFinal: notification = progress("composing_summary", std::nullopt); break;
            case Kind::validating: notification = progress("validating", std::nullopt); break;
            case Kind::retrying: notification = progress("retrying", std::nullopt); break;
            case Kind::writingOutput: notification = progress("writing", 90); break;
            case Kind::completed: notification = progress("completed", 100); break;
            case Kind::failed:
                notification = KestovyJSON::makeEncoder(false).encode(
                    KestovyCLIWireCodec::makeTranscribeDiagnosticNotification(requestID, "error", event.message));
                break;
        }
        notificationSink(notification);
    } catch (...) {
        // A lost notification must not end the run.
    }
}

// With no output path it returns nullopt, and the caller then puts the transcript inline in the
// reply. Otherwise it creates the parent directories and writes the encoded document atomically
// with mode 0644. It returns the path as a string. Filesystem or write errors propagate to the
// caller.
std::optional<std::string> KestovyCLIRequestBridge::writeEphemeralTranscriptIfNeeded(
    const TranscriptDocument& document, const std::optional<std::filesystem::path>& outputURL) {
    if (!outputURL) return std::nullopt;
    std::filesystem::create_directories(outputURL->parent_path());
    host::writeFileAtomically(*outputURL, KestovyJSON::makeEncoder(true).encode(document), 0644);
    return outputURL->string();
}

std::string KestovyCLIRequestBridge::handleRecordingsRepairMicClean(std::int64_t id, std::string_view line) const {
    const auto request = decodeRequest<KestovyCLIRecordingMicCleanRepairParams>(line);
    if (!request.params) return missingParams(id, "Missing mic-clean repair params.");
    const std::string& sessionID = request.params->sessionID;
    try {
        const RecordingMicCleanRepairResult repaired =
            RecordingMicCleanRepairService::standard(*store_).repairSession(sessionID);
        Recording recording = repaired.recording;
        // Transcoding to ALAC is attempted only when repair metadata exists and its processing
        // finished as completed. Otherwise the reply describes the recording exactly as the repair
        // returned it.
        if (repaired.metadata && repaired.metadata->status == RecordingMicCleanProcessingStatus::completed) {
            // On success the transcoded recording replaces the repaired one, so the reply reflects
            // it. A transcode failure is only logged, and the reply still reports the repaired
            // recording as a success.
            try {
                recording = RecordingAudioTranscodeService(*store_).transcodeSessionAudioToALAC(sessionID,
                                                                                               host::Date::now());
            } catch (const std::exception& failure) {
                bridgeLogger().error(
                    "Audio transcode after mic-clean repair failed for %{public}s: %{public}s. Keeping repaired "
                    "source audio.",
                    {sessionID, failure.what()});
            }
        }
        // The reply carries the session ID, the raw status value, the mic-clean audio path and the
        // mapped mic-clean processing state.
        return bridgeresponse::success(
            id, KestovyCLIRecordingMicCleanRepairResult{
                    recording.sessionID, std::string(enumRawValue(recording.status)),
                    recording.artifacts.micCleanAudioPath,
                    KestovyCLIWireMapper::micCleanProcessing(recording.artifacts.micCleanProcessing)});
    } catch (const std::exception& error) {
        return serviceFailure(id, error);
    }
}

std::string KestovyCLIRequestBridge::handleRecordingsTranscribe(std::int64_t id, std::string_view line,
                                                                const NotificationSink& notificationSink) const {
    const auto request = decodeRequest<KestovyCLIRecordingTranscribeParams>(line);
    if (!request.params) return missingParams(id, "Missing transcription params.");
    const KestovyCLIRecordingTranscribeParams& params = *request.params;
    try {
        std::optional<TranscribeLocale> locale;
        // The locale is optional; when absent, the service receives nullopt.
        if (params.locale) locale = TranscribeLocale{*params.locale};
        // Progress is streamed through notifyingHandler while the call runs. Exceptions go to
        // serviceFailure, so a missing session becomes recordingNotFound.
        const TranscribeRunResult run = transcriptionService_->transcribeSession(
            params.sessionID, locale, std::nullopt, notifyingHandler(id, notificationSink), {});
        return bridgeresponse::success(
            id, KestovyCLIRecordingTranscribeResult{run.document.sessionID,
                                                    KestovyCLIWireMapper::transcriptDocument(run.document)});
    } catch (const std::exception& error) {
        return serviceFailure(id, error);
    }
}

std::string KestovyCLIRequestBridge::handleRecordingsSummarize(std::int64_t id, std::string_view line,
                                                               const NotificationSink& notificationSink) const {
    const auto request = decodeRequest<KestovyCLIRecordingSummarizeParams>(line);
    if (!request.params) return missingParams(id, "Missing summary params.");
    const KestovyCLIRecordingSummarizeParams& params = *request.params;
    try {
        // Existence is checked before any summary work. Only the bridge's notFound case becomes a
        // reply here; other bridge errors are rethrown. Other exception types are not caught and
        // leave this handler.
        loadRecording(params.sessionID);
    } catch (const KestovyCLIBridgeError& error) {
        if (error.errorCase() != KestovyCLIBridgeError::Case::notFound) throw;
        return bridgeresponse::failure(id, KestovyCLIErrorCode::recordingNotFound, error.payload(),
                                       KestovyCLIErrorReason::notFound);
    }
    // Without a summary service the run is a failed status with modelUnavailable rather than an
    // exception. Its message becomes the operationFailed reply below.
    const RecordingSummaryRunResult run =
        summaryService_ ? summaryService_->generateSummary(params.sessionID, params.force, host::Date::now(),
                                                           [&](const RecordingSummaryEvent& event) {
                                                               sendSummaryNotification(id, event, notificationSink);
                                                           })
                        : RecordingSummaryRunResult(
                              RecordingSummaryRunStatus::failed(RecordingSummaryFailureReason::modelUnavailable));
    // A summary counts as answered when it was generated now, or when generation was skipped
    // because one already exists or the existing one was kept after regeneration failed. Any other
    // skip reason or failure is reported as operationFailed.
    const bool answered = run.status.kind() == RecordingSummaryRunStatus::Kind::generated ||
                          run.status.skipReason() == RecordingSummarySkipReason::alreadyExists ||
                          run.status.skipReason() == RecordingSummarySkipReason::keptExistingAfterRegenerationFailure;
    // The time-out test comes before the answered test. A timed-out run is therefore always
    // reported with the timeout reason, and its status message is extended with the endpoint
    // explanation.
    if (run.requestTimedOut) {
        return bridgeresponse::failure(
            id, KestovyCLIErrorCode::operationFailed,
            run.status.message() + ": the language model endpoint did not answer in time.",
            KestovyCLIErrorReason::timeout);
    }
    if (!answered) {
        return bridgeresponse::failure(id, KestovyCLIErrorCode::operationFailed, run.status.message(),
                                       KestovyCLIErrorReason::operation);
    }
    std::optional<KestovyCLISummary> summary;
    // The run may carry no document, for example when one was skipped; the reply then has no
    // summary field.
    if (run.document) summary = KestovyCLIWireMapper::summary(*run.document);
    return bridgeresponse::success(
        id, KestovyCLIRecordingSummarizeResult{params.sessionID, run.status.message(), std::move(summary)});
}

std::string KestovyCLIRequestBridge::handleTranscribeEphemeral(std::int64_t id, std::string_view line,
                                                               const NotificationSink& notificationSink) const {
    const auto request = decodeRequest<KestovyCLITranscribeEphemeralParams>(line);
    // An empty source path is treated the same as absent params.
    if (!request.params || request.params->path.empty()) return missingParams(id, "Missing transcription source path.");
    const KestovyCLITranscribeEphemeralParams& params = *request.params;
    std::filesystem::path source;
    std::optional<std::filesystem::path> output;
    try {
        // Both paths are validated before any transcription starts. An invalidRequest error
        // becomes an invalid-params reply carrying the error's text. Any other bridge error or
        // exception becomes an operation failure.
        source = pathRules_.validatedCLISourceAudioURL(params.path);
        output = pathRules_.validatedCLIEphemeralOutputURL(params.outPath);
    } catch (const KestovyCLIBridgeError& error) {
        if (error.errorCase() != KestovyCLIBridgeError::Case::invalidRequest) {
            return bridgeresponse::operationFailure(id, error);
        }
        return missingParams(id, error.what());
    } catch (const std::exception& error) {
        return bridgeresponse::operationFailure(id, error);
    }
    try {
        // No stored session is involved, so every failure here, including the output write, is
        // reported as a generic operation failure rather than through serviceFailure.
        const TranscriptDocument document = ephemeralTranscriptionService_->transcribeEphemeral(
            source, std::nullopt, std::nullopt, notifyingHandler(id, notificationSink), {});
        KestovyCLITranscribeEphemeralResult result;
        // The output file is written first. When a file was written, the reply omits the full
        // transcript and carries only its path and the counts.
        result.outPath = writeEphemeralTranscriptIfNeeded(document, output);
        // The source path echoes the request's path as given, not the validated one.
        result.sourcePath = params.path;
        result.durationSeconds = document.durationSeconds;
        if (!result.outPath) result.transcript = KestovyCLIWireMapper::transcriptDocument(document);
        result.segmentCount = static_cast<std::int64_t>(document.segments.size());
        result.diagnosticCount = static_cast<std::int64_t>(document.diagnostics.allEntries().size());
        return bridgeresponse::success(id, std::move(result));
    } catch (const std::exception& error) {
        return bridgeresponse::operationFailure(id, error);
    }
}

}  // namespace kestovy
