/*
 * Turns one request line into one JSON-RPC response. The line is first decoded only for its id and
 * method; the chosen handler decodes it again for its own params. Any exception, including one
 * from a line that cannot be decoded, becomes an error response through the catch-all. Requests
 * that may change the library call the storeChanged callback when they end, and transcriptions
 * call it once more at their second event. The constructor supplies default services over the same
 * store when none are given.
 */
#include "KestovyCLIBridge/KestovyCLIRequestBridge.hpp"

#include "KestovyCLIBridge/KestovyCLIBridgeError.hpp"
#include "KestovyCLIBridge/KestovyCLIBridgeResponses.hpp"
#include "KestovyCLIBridge/KestovyCLIRecordingListCache.hpp"
#include "KestovyCLIWire/KestovyCLIWireCodec.hpp"
#include "KestovyCore/JSON.hpp"
#include "KestovyRecordingImport/RecordingImportExportService.hpp"
#include "KestovyRecordingStore/RecordingStore.hpp"
#include "KestovyRecordingSummary/MeetingSummaryRecords.hpp"
#include "KestovyRecordingTranscribe/EphemeralRecordingTranscriptionService.hpp"
#include "KestovyRecordingTranscribe/RecordingTranscriptionService.hpp"

#include <exception>
#include <utility>

namespace kestovy {

using namespace cli;

namespace {

// The first view of every line: only "id" and "method" count here.
struct KestovyCLIRequestEnvelope {
    std::int64_t id = 0;
    std::string method;

    // Other fields of the line, such as params, are ignored here and read later by the handler.
    static KestovyCLIRequestEnvelope decode(const ObjectReader& reader) {
        return {.id = reader.required<std::int64_t>("id"), .method = reader.required<std::string>("method")};
    }
};

// The methods whose requests may change the library.
bool changesStore(std::string_view method) {
    // Hello, status, the window, list, get, export and the ephemeral transcription are absent, so
    // their requests notify no one.
    return method == KestovyCLIMethod::recordingsDelete || method == KestovyCLIMethod::recordingsImport ||
           method == KestovyCLIMethod::recordingsRepairMicClean || method == KestovyCLIMethod::recordingsTranscribe ||
           method == KestovyCLIMethod::recordingsSummarize;
}

// Tells the handler once the request ends, however it ends.
class StoreChangeNotice {
public:
    // A null handler makes a notice that never calls anything.
    explicit StoreChangeNotice(const KestovyCLIRequestBridge::StoreChangeHandler* handler) : handler_(handler) {}
    StoreChangeNotice(const StoreChangeNotice&) = delete;
    StoreChangeNotice& operator=(const StoreChangeNotice&) = delete;
    // Sending from the destructor covers every return and every exception from the handler, since
    // the notice is destroyed before respond's catch block runs.
    ~StoreChangeNotice() { send(); }

    // It is noexcept and swallows failures because it runs in a destructor, possibly during
    // unwinding, where an escaping exception would end the program; an empty std::function is
    // skipped.
    void send() const noexcept {
        if (handler_ == nullptr || !*handler_) return;
        try {
            (*handler_)();
        } catch (...) {
            // A listener's failure is not the request's.
        }
    }

private:
    const KestovyCLIRequestBridge::StoreChangeHandler* handler_;
};

}  // namespace

// Members are built in declaration order, so store_ and options_ are ready before the services; a
// default service dereferences store_, which must then be non-null.
KestovyCLIRequestBridge::KestovyCLIRequestBridge(std::shared_ptr<RecordingStore> store, Options options)
    : store_(std::move(store)),
      options_(std::move(options)),
      importExportService_(options_.importExportService
                               ? std::move(options_.importExportService)
                               : std::make_shared<RecordingImportExportService>(*store_)),
      transcriptionService_(options_.transcriptionService
                                ? std::move(options_.transcriptionService)
                                : std::make_shared<RecordingTranscriptionService>(*store_)),
      ephemeralTranscriptionService_(options_.ephemeralTranscriptionService
                                         ? std::move(options_.ephemeralTranscriptionService)
                                         : std::make_shared<EphemeralRecordingTranscriptionService>()),
      summaryService_(std::move(options_.summaryService)),
      pathRules_(std::move(options_.allowedCLIOutputDirectories), std::move(options_.allowedCLISourceAudioDirectories)),
      listCache_(std::make_unique<KestovyCLIRecordingListCache>()) {
    // A moved-from optional stays engaged, so clearing these leaves options_ holding just the
    // callbacks and version strings, with no second owner of any service.
    options_.importExportService.reset();
    options_.transcriptionService.reset();
    options_.ephemeralTranscriptionService.reset();
    options_.summaryService.reset();
    options_.allowedCLIOutputDirectories.reset();
    options_.allowedCLISourceAudioDirectories.reset();
}

KestovyCLIRequestBridge::~KestovyCLIRequestBridge() = default;

// This is rvalue-only because it moves `text` out, after appending a copy of the shared bytes when
// there are any.
std::string KestovyCLIResponse::joined() && {
    if (shared) text.append(*shared);
    return std::move(text);
}

std::string KestovyCLIRequestBridge::handleRequest(std::string_view line, const NotificationSink& notificationSink,
                                                   const std::stop_token& stop) const {
    return respond(line, notificationSink, stop).joined();
}

KestovyCLIResponse KestovyCLIRequestBridge::respond(std::string_view line, const NotificationSink& notificationSink,
                                                   const std::stop_token& stop) const {
    try {
        const auto envelope = KestovyJSON::makeDecoder().decode<KestovyCLIRequestEnvelope>(line);
        const std::int64_t id = envelope.id;
        const std::string& method = envelope.method;
        // The notice is built right after the envelope decodes, so a line whose id or method
        // cannot be read throws first and notifies no one.
        const StoreChangeNotice ended(changesStore(method) ? &options_.storeChanged : nullptr);
        if (method == KestovyCLIMethod::hello) {
            return bridgeresponse::success(id, KestovyCLIHelloResult{options_.appVersion, options_.appBuild});
        }
        if (method == KestovyCLIMethod::status) return handleStatus(id);
        if (method == KestovyCLIMethod::openLibrary) return handleOpenLibrary(id);
        if (method == KestovyCLIMethod::recordingsList) return handleRecordingsList(id);
        if (method == KestovyCLIMethod::recordingsGet) return handleRecordingsGet(id, line);
        if (method == KestovyCLIMethod::recordingsDelete) return handleRecordingsDelete(id, line);
        if (method == KestovyCLIMethod::recordingsImport) return handleRecordingsImport(id, line);
        if (method == KestovyCLIMethod::recordingsExport) return handleRecordingsExport(id, line, stop);
        if (method == KestovyCLIMethod::recordingsRepairMicClean) return handleRecordingsRepairMicClean(id, line);
        if (method == KestovyCLIMethod::recordingsTranscribe) {
            // The record says `transcribing` from the run's second event on.
            int sent = 0;
            // The counter lives on this frame, which outlasts the handler call. The store change
            // is announced before the event that reveals it is forwarded, and the notice still
            // sends again when the request ends.
            const NotificationSink noticing = [&](std::string_view notification) {
                if (++sent == 2) ended.send();
                if (notificationSink) notificationSink(notification);
            };
            return handleRecordingsTranscribe(id, line, noticing);
        }
        if (method == KestovyCLIMethod::recordingsSummarize) return handleRecordingsSummarize(id, line, notificationSink);
        if (method == KestovyCLIMethod::transcribeEphemeral) {
            return handleTranscribeEphemeral(id, line, notificationSink);
        }
        // This is reached only when no method above matched; the requested name is echoed in the
        // message.
        return bridgeresponse::failure(id, KestovyCLIErrorCode::methodNotFound, "Unknown method: " + method,
                                       KestovyCLIErrorReason::protocol);
    } catch (...) {
        // The envelope is out of scope here, so the response is built from the exception alone.
        return bridgeresponse::catchAll(std::current_exception());
    }
}

Recording KestovyCLIRequestBridge::loadRecording(std::string_view id) const {
    try {
        return store_->load(id);
    } catch (const RecordingStoreError& error) {
        if (error.errorCase() == RecordingStoreError::Case::notFound) {
            throw KestovyCLIBridgeError::notFound(std::string(id));
        }
        // A bare throw rethrows the same object, keeping its dynamic type for the callers' catch
        // clauses.
        throw;
    }
}

}  // namespace kestovy
