#pragma once

#include "KestovyCLIBridge/KestovyCLIPathRules.hpp"
#include "KestovyCLIWire/KestovyCLIHandshakeRecords.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovy {

class EphemeralRecordingTranscriptionServicing;
class KestovyCLIRecordingListCache;
class RecordingImportExportService;
class RecordingStore;
class RecordingSummaryServicing;
class RecordingTranscriptionServicing;
struct Recording;
struct RecordingSummaryEvent;
struct TranscribeEvent;
struct TranscriptDocument;

// One response line as it is sent: `text`, then the bytes of `shared` when there are
// any (bytes kept between requests, such as a listing's records, so a large reply is
// neither made nor copied per request); without the "\n".
struct KestovyCLIResponse {
    KestovyCLIResponse(std::string text) : text(std::move(text)) {}  // not explicit: a handler's plain reply converts
    KestovyCLIResponse(std::string text, std::shared_ptr<const std::string> shared)
        : text(std::move(text)), shared(std::move(shared)) {}

    // The line in one string.
    std::string joined() &&;

    std::string text;
    std::shared_ptr<const std::string> shared;
};

// The application's end of the command-line protocol: one request line in, one
// encoded response object out. Every outcome, a line that is not JSON included, is
// a JSON-RPC response; handleRequest never throws.
//
// Holds no lock and no state between requests: its fields are fixed at
// construction, any number of connections may call it at once, and conflicting
// work on one session is refused by the store's per-session operation lock.
class KestovyCLIRequestBridge {
public:
    // Receives one encoded notification object (no line terminator). Thread-safe;
    // the bridge waits for each call, so notifications leave in order and before
    // the response.
    using NotificationSink = std::function<void(std::string_view)>;
    // Brings up the library window; the caller's thread waits until it has. Throws
    // when no window could be shown: the client hears that it is unavailable.
    using OpenLibraryAction = std::function<void()>;
    using PermissionStatusProvider = std::function<std::optional<cli::KestovyCLIPermissionStatus>()>;
    // Told that a request may have changed the library (a record, a document, a
    // session added or removed), so that what a window shows follows. Called on the
    // request's thread, without waiting for anything; thread-safe.
    using StoreChangeHandler = std::function<void()>;

    struct Options {
        // Absent: the bridge's own, over the same store.
        std::shared_ptr<RecordingImportExportService> importExportService;
        // Absent: the services over the same store with the default transcriber.
        std::shared_ptr<RecordingTranscriptionServicing> transcriptionService;
        std::shared_ptr<EphemeralRecordingTranscriptionServicing> ephemeralTranscriptionService;
        // Absent: every summary run ends as if the model were unavailable.
        std::shared_ptr<RecordingSummaryServicing> summaryService;
        std::optional<std::string> appVersion;
        std::optional<std::string> appBuild;
        OpenLibraryAction openLibraryAction;                // absent: the window cannot be opened
        PermissionStatusProvider permissionStatusProvider;  // absent: "status" reports none
        // Absent: nobody is told. Called when a request that changes the store ends,
        // whatever its outcome, and once more while a transcription runs (when the
        // record has been marked as being transcribed).
        StoreChangeHandler storeChanged;
        std::optional<std::vector<std::filesystem::path>> allowedCLIOutputDirectories;       // absent: Downloads
        std::optional<std::vector<std::filesystem::path>> allowedCLISourceAudioDirectories;  // absent: Downloads
    };

    KestovyCLIRequestBridge(std::shared_ptr<RecordingStore> store, Options options);
    ~KestovyCLIRequestBridge();

    KestovyCLIRequestBridge(const KestovyCLIRequestBridge&) = delete;
    KestovyCLIRequestBridge& operator=(const KestovyCLIRequestBridge&) = delete;

    // `line` is one request without its "\n". Without a sink no notification is made.
    // A stop requested through `stop` (the application quitting) ends an export early:
    // its partial file is removed and the request answers that it failed.
    std::string handleRequest(std::string_view line, const NotificationSink& notificationSink = {},
                              const std::stop_token& stop = {}) const;
    // The same response in the parts it is sent in.
    KestovyCLIResponse respond(std::string_view line, const NotificationSink& notificationSink = {},
                               const std::stop_token& stop = {}) const;

    const KestovyCLIPathRules& pathRules() const { return pathRules_; }
    const std::optional<std::string>& appVersion() const { return options_.appVersion; }
    const std::optional<std::string>& appBuild() const { return options_.appBuild; }

    // The store's record; the store's notFound becomes KestovyCLIBridgeError::notFound
    // with the identifier asked for, every other failure passes through.
    Recording loadRecording(std::string_view id) const;

private:
    std::string handleStatus(std::int64_t id) const;
    std::string handleOpenLibrary(std::int64_t id) const;
    KestovyCLIResponse handleRecordingsList(std::int64_t id) const;
    std::string handleRecordingsGet(std::int64_t id, std::string_view line) const;
    std::string handleRecordingsDelete(std::int64_t id, std::string_view line) const;
    std::string handleRecordingsImport(std::int64_t id, std::string_view line) const;
    std::string handleRecordingsExport(std::int64_t id, std::string_view line, const std::stop_token& stop) const;
    std::string handleRecordingsRepairMicClean(std::int64_t id, std::string_view line) const;
    std::string handleRecordingsTranscribe(std::int64_t id, std::string_view line,
                                           const NotificationSink& notificationSink) const;
    std::string handleRecordingsSummarize(std::int64_t id, std::string_view line,
                                          const NotificationSink& notificationSink) const;
    std::string handleTranscribeEphemeral(std::int64_t id, std::string_view line,
                                          const NotificationSink& notificationSink) const;

public:
    // The notification for one event, handed to the sink; nothing without a sink.
    // Never throws: a notification that cannot be made or sent is dropped.
    static void sendTranscribeNotification(std::int64_t requestID, const TranscribeEvent& event,
                                           const NotificationSink& notificationSink) noexcept;
    // A summary's events go out as the same progress and diagnostic notifications, so
    // every client shows them: "summarizing_chunks" carries the share of chunks done.
    static void sendSummaryNotification(std::int64_t requestID, const RecordingSummaryEvent& event,
                                        const NotificationSink& notificationSink) noexcept;
    // Writes the transcript's JSON atomically, making missing parent folders; the
    // path written, or nothing without a location.
    static std::optional<std::string> writeEphemeralTranscriptIfNeeded(
        const TranscriptDocument& document, const std::optional<std::filesystem::path>& outputURL);

private:

    std::shared_ptr<RecordingStore> store_;
    Options options_;
    std::shared_ptr<RecordingImportExportService> importExportService_;
    std::shared_ptr<RecordingTranscriptionServicing> transcriptionService_;
    std::shared_ptr<EphemeralRecordingTranscriptionServicing> ephemeralTranscriptionService_;
    std::shared_ptr<RecordingSummaryServicing> summaryService_;
    KestovyCLIPathRules pathRules_;
    std::unique_ptr<KestovyCLIRecordingListCache> listCache_;
};

}  // namespace kestovy
