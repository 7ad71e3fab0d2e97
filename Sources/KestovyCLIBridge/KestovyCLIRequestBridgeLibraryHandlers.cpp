// The handlers that read the library or move files in and out of it: status,
// app.open_library, recordings.list, .get, .delete, .import and .export.

#include "Host/FileSystem/FileSystem.hpp"
#include "Host/Log/Logger.hpp"
#include "Host/Time/Date.hpp"
#include "KestovyCLIBridge/KestovyCLIBridgeError.hpp"
#include "KestovyCLIBridge/KestovyCLIBridgeResponses.hpp"
#include "KestovyCLIBridge/KestovyCLIRecordingListCache.hpp"
#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"
#include "KestovyCLIWire/KestovyCLIWireMapper.hpp"
#include "KestovyCore/RecordingSummaryDocument.hpp"
#include "KestovyCore/TranscriptDocument.hpp"
#include "KestovyRecordingCapture/RecordingAudioTranscodeService.hpp"
#include "KestovyRecordingImport/RecordingImportExportService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"

#include <set>

namespace kestovy {

using namespace cli;
using bridgeresponse::bridgeLogger;
using bridgeresponse::decodeRequest;

namespace {

// Read as the library window reads them: never through a link, never waiting on a
// FIFO, and never a file larger than any document the application writes.
template <class Document>
Document readSessionDocument(RecordingStore& store, const std::string& sessionID, const std::string& relativePath) {
    // The bytes come from the store's artifact reader; a decode failure throws, and
    // handleRecordingsGet reports it as a failed operation.
    return KestovyJSON::makeDecoder().decode<Document>(store.readArtifact(sessionID, relativePath));
}

// The file extensions an exported artifact may be written with.
std::set<std::string> allowedExportExtensions(RecordingArtifactChannel channel) {
    // Document channels may only be written as JSON. The audio channels leave the switch and share
    // the audio set, so exporting mic to out.json is refused by the path rules.
    switch (channel) {
        case RecordingArtifactChannel::transcript:
        case RecordingArtifactChannel::transcriptSpeakers:
        case RecordingArtifactChannel::summary:
            return {"json"};
        case RecordingArtifactChannel::mic:
        case RecordingArtifactChannel::speaker:
        case RecordingArtifactChannel::micClean:
        case RecordingArtifactChannel::playbackMix:
            break;
    }
    return {"caf", "m4a", "wav"};
}

bool isStoreError(const std::exception& error, RecordingStoreError::Case errorCase) {
    // A pointer dynamic_cast yields null rather than throwing for any other exception type, so a
    // non-store error simply answers false.
    const auto* storeError = dynamic_cast<const RecordingStoreError*>(&error);
    return storeError != nullptr && storeError->errorCase() == errorCase;
}

}  // namespace

std::string KestovyCLIRequestBridge::handleStatus(std::int64_t id) const {
    // Only the count and the folder are asked of the store; no record is loaded here.
    const std::size_t count = store_->sessionCount();
    const std::filesystem::path folder = store_->recordingsDirectory();
    KestovyCLIStatusResult result;
    result.appVersion = options_.appVersion;
    result.appBuild = options_.appBuild;
    result.recordingsDirectory = folder.string();
    result.recordingCount = static_cast<std::int64_t>(count);
    // Without a provider the permissions keep their default; a provider may still return nothing.
    if (options_.permissionStatusProvider) result.permissions = options_.permissionStatusProvider();
    return bridgeresponse::success(id, std::move(result));
}

std::string KestovyCLIRequestBridge::handleOpenLibrary(std::int64_t id) const {
    // A missing action and an action that throws a std::exception give the same failure; anything
    // else thrown reaches respond's catch-all.
    const auto unavailable = [id] {
        return bridgeresponse::failure(id, KestovyCLIErrorCode::operationFailed,
                                       "Recording library window is unavailable.", KestovyCLIErrorReason::operation);
    };
    if (!options_.openLibraryAction) return unavailable();
    // The action throws when no window could be shown (none yet, or the application is busy).
    try {
        options_.openLibraryAction();
    } catch (const std::exception&) {
        return unavailable();
    }
    return bridgeresponse::success(id, KestovyCLIOpenWindowResult{true, "library"});
}

KestovyCLIResponse KestovyCLIRequestBridge::handleRecordingsList(std::int64_t id) const {
    // The snapshot is taken before the cache's lock. The cache reuses its bytes only when this
    // call returns the same snapshot object it last built from.
    return listCache_->response(id, store_->sharedListSnapshot());
}

std::string KestovyCLIRequestBridge::handleRecordingsGet(std::int64_t id, std::string_view line) const {
    const auto request = decodeRequest<KestovyCLIRecordingsGetParams>(line);
    // Absent params become an empty identifier, which goes to the store like any other, so the
    // outcome comes from the load.
    const std::string sessionID = request.params ? request.params->id : std::string();
    try {
        const Recording recording = loadRecording(sessionID);
        KestovyCLIRecordingsGetResult result;
        result.metadata = KestovyCLIWireMapper::recordingMetadata(recording);
        result.micCleanProcessing = KestovyCLIWireMapper::micCleanProcessing(recording.artifacts.micCleanProcessing);
        // Each document is read only when the record lists it; a record without a transcript or
        // summary leaves those result fields unset.
        if (const auto& entry = recording.artifacts.transcript) {
            result.transcript = KestovyCLIWireMapper::transcriptDocument(
                readSessionDocument<TranscriptDocument>(*store_, recording.sessionID, entry->jsonPath));
        }
        if (const auto& entry = recording.artifacts.summary) {
            result.summary = KestovyCLIWireMapper::summary(
                readSessionDocument<RecordingSummaryDocument>(*store_, recording.sessionID, entry->jsonPath));
        }
        return bridgeresponse::success(id, std::move(result));
    } catch (const KestovyCLIBridgeError& error) {
        // A rethrow from here skips the sibling std::exception clause and reaches respond's
        // catch-all.
        if (error.errorCase() != KestovyCLIBridgeError::Case::notFound) throw;
        return bridgeresponse::failure(id, KestovyCLIErrorCode::recordingNotFound, error.payload(),
                                       KestovyCLIErrorReason::notFound);
    } catch (const std::exception& error) {
        // An invalid identifier, a missing or unreadable document: the operation
        // failed, and the client shows why.
        return bridgeresponse::operationFailure(id, error);
    }
}

std::string KestovyCLIRequestBridge::handleRecordingsDelete(std::int64_t id, std::string_view line) const {
    const auto request = decodeRequest<KestovyCLIRecordingsDeleteParams>(line);
    // As in get, absent params send an empty identifier to the store.
    const std::string sessionID = request.params ? request.params->id : std::string();
    try {
        store_->deleteSession(sessionID);
        return bridgeresponse::success(id, KestovyCLIRecordingsDeleteResult{sessionID});
    } catch (const std::exception& error) {
        // A store notFound answers with the identifier as payload; any other failure, from the
        // store or elsewhere, becomes an operation failure.
        if (isStoreError(error, RecordingStoreError::Case::notFound)) {
            return bridgeresponse::failure(id, KestovyCLIErrorCode::recordingNotFound, sessionID,
                                           KestovyCLIErrorReason::notFound);
        }
        return bridgeresponse::operationFailure(id, error);
    }
}

std::string KestovyCLIRequestBridge::handleRecordingsImport(std::int64_t id, std::string_view line) const {
    const auto request = decodeRequest<KestovyCLIRecordingImportParams>(line);
    // This is checked before the path rules, so a missing path is a protocol error with its own
    // message.
    if (!request.params || request.params->path.empty()) {
        return bridgeresponse::failure(id, KestovyCLIErrorCode::invalidParams, "Missing import path.",
                                       KestovyCLIErrorReason::protocol);
    }
    try {
        // A refused path throws KestovyCLIBridgeError, answered below as invalid params; a failing
        // file-system query falls through to operationFailure.
        const std::filesystem::path source = pathRules_.validatedCLIImportSourceURL(request.params->path);
        // The audio is imported into the mic channel, stamped with the request time.
        const RecordingImportResult imported = importExportService_->importAudio(
            source, RecordingArtifactChannel::mic, std::nullopt, std::nullopt, host::Date::now());
        const Recording& recording = imported.recording;
        try {
            // Transcoding is best effort: its failure is only logged, the recording keeps the
            // imported audio, and the request still succeeds.
            RecordingAudioTranscodeService(*store_).transcodeSessionAudioToALAC(recording.sessionID, host::Date::now());
        } catch (const std::exception& failure) {
            bridgeLogger().error("Audio transcode after CLI import failed for %{public}s: %{public}s. Keeping source audio.",
                                 {recording.sessionID, failure.what()});
        }
        // The status is the import result's; the transcode above does not refresh `recording`.
        return bridgeresponse::success(
            id, KestovyCLIRecordingImportResult{recording.sessionID, std::string(enumRawValue(recording.status))});
    } catch (const KestovyCLIBridgeError& error) {
        // Every bridge error in this block is reported as invalid params with its message.
        return bridgeresponse::failure(id, KestovyCLIErrorCode::invalidParams, error.what(),
                                       KestovyCLIErrorReason::protocol);
    } catch (const std::exception& error) {
        return bridgeresponse::operationFailure(id, error);
    }
}

std::string KestovyCLIRequestBridge::handleRecordingsExport(std::int64_t id, std::string_view line,
                                                            const std::stop_token& stop) const {
    const auto request = decodeRequest<KestovyCLIRecordingExportParams>(line);
    // Missing params and an unknown channel value both answer "Invalid export channel."
    const std::optional<RecordingArtifactChannel> channel =
        request.params ? recordingArtifactChannelFromCLIValue(request.params->channel) : std::nullopt;
    if (!channel) {
        return bridgeresponse::failure(id, KestovyCLIErrorCode::invalidParams, "Invalid export channel.",
                                       KestovyCLIErrorReason::protocol);
    }
    const KestovyCLIRecordingExportParams& params = *request.params;
    try {
        const std::filesystem::path destination =
            pathRules_.validatedCLIOutputURL(params.outPath, allowedExportExtensions(*channel), true);
        const RecordingExportResult exported = importExportService_->exportArtifact(
            params.sessionID, *channel, destination, params.overwrite.value_or(false), stop);
        return bridgeresponse::success(
            id, KestovyCLIRecordingExportResult{exported.sessionID, std::string(enumRawValue(exported.channel)),
                                                exported.outputURL.string(), exported.bytesWritten});
    } catch (const RecordingImportExportError& error) {
        // Clause order matters: the specific error types come first, and the last clause takes
        // whatever std::exception is left. A missing artifact answers not found with "session:
        // text".
        if (error.errorCase() == RecordingImportExportError::Case::missingArtifact) {
            return bridgeresponse::failure(id, KestovyCLIErrorCode::recordingNotFound,
                                           error.sessionID() + ": " + error.text(), KestovyCLIErrorReason::notFound);
        }
        return bridgeresponse::operationFailure(id, error);
    } catch (const KestovyCLIBridgeError& error) {
        // Rejected paths are protocol errors; every other bridge error case is answered as not
        // found with its payload.
        if (error.errorCase() == KestovyCLIBridgeError::Case::invalidRequest) {
            return bridgeresponse::failure(id, KestovyCLIErrorCode::invalidParams, error.what(),
                                           KestovyCLIErrorReason::protocol);
        }
        return bridgeresponse::failure(id, KestovyCLIErrorCode::recordingNotFound, error.payload(),
                                       KestovyCLIErrorReason::notFound);
    } catch (const std::exception& error) {
        // A store notFound escaping the service is answered with the session identifier the store
        // names.
        if (isStoreError(error, RecordingStoreError::Case::notFound)) {
            return bridgeresponse::failure(id, KestovyCLIErrorCode::recordingNotFound,
                                           dynamic_cast<const RecordingStoreError&>(error).sessionID(),
                                           KestovyCLIErrorReason::notFound);
        }
        return bridgeresponse::operationFailure(id, error);
    }
}

}  // namespace kestovy
