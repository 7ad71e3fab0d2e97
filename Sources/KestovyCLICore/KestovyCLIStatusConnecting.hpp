#pragma once

#include "KestovyCLICore/KestovyCLIStatusConnectError.hpp"
#include "KestovyCLICore/KestovyCLIText.hpp"
#include "KestovyCLIWire/KestovyCLIHandshakeRecords.hpp"
#include "KestovyCLIWire/KestovyCLIOperationRecords.hpp"
#include "KestovyCLIWire/KestovyCLIRecordingRecords.hpp"
#include "KestovyCLIWire/KestovyCLITranscribeNotificationRecords.hpp"
#include "KestovyCore/JSONFwd.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestovy::cli {

// The outcome of the status operation: the handshake and, from the socket client
// always, the application's status.
struct KestovyCLIConnectedStatus {
    KestovyCLIHelloResult helloResult;
    std::optional<KestovyCLIStatusResult> statusResult;

    friend bool operator==(const KestovyCLIConnectedStatus&, const KestovyCLIConnectedStatus&) = default;
};

// What a progress callback receives while a transcription runs.
using KestovyCLITranscribeNotification =
    std::variant<KestovyCLITranscribeProgressParams, KestovyCLITranscribeDiagnosticParams>;

// Called on the operation's own thread, in arrival order, before the next line is read.
using KestovyCLIProgressHandler = std::function<void(const KestovyCLITranscribeNotification&)>;

// The JSON output of an import followed by its transcription.
struct KestovyCLITranscribeWaitPayload {
    KestovyCLIRecordingImportResult importResult;          // "import_result"
    KestovyCLIRecordingTranscribeResult transcribeResult;  // "transcribe_result"

    static KestovyCLITranscribeWaitPayload decode(const ObjectReader& reader);
    void encode(ObjectWriter& writer) const;
    friend bool operator==(const KestovyCLITranscribeWaitPayload&, const KestovyCLITranscribeWaitPayload&) = default;
};

// The list result ready for printing: its compact JSON text as the encoder writes it
// (no line feed), or the decoded result when the reply did not carry that text.
struct KestovyCLIPrintedJSON {
    KestovyCLIText text;

    friend bool operator==(const KestovyCLIPrintedJSON&, const KestovyCLIPrintedJSON&) = default;
};
using KestovyCLIRecordingsListOutput = std::variant<KestovyCLIPrintedJSON, KestovyCLIRecordingsListResult>;

// The client's eleven operations against the running application. Each blocks the
// calling thread until it has an outcome and reports failures as values; none throws.
// `clientVersion` is sent only by status (in the handshake). Time-outs are seconds
// and bound each single socket call; 0 means no limit.
class KestovyCLIStatusConnecting {
public:
    virtual ~KestovyCLIStatusConnecting() = default;

    virtual KestovyCLIClientOutcome<KestovyCLIConnectedStatus> status(const std::string& clientVersion) = 0;
    virtual KestovyCLIClientOutcome<KestovyCLIOpenWindowResult> openLibrary(const std::string& clientVersion) = 0;
    virtual KestovyCLIClientOutcome<KestovyCLIRecordingsListResult> listSessions(const std::string& clientVersion) = 0;
    // The same list for the command to print. A client that can hand over the text
    // the application sent, when it is already the printed form, overrides this; the
    // default gives the decoded result.
    virtual KestovyCLIClientOutcome<KestovyCLIRecordingsListOutput> listSessionsForPrinting(
        const std::string& clientVersion) {
        auto list = listSessions(clientVersion);
        if (!list) return list.error();
        return KestovyCLIRecordingsListOutput(std::move(list).value());
    }
    virtual KestovyCLIClientOutcome<KestovyCLIRecordingsGetResult> getSession(const std::string& clientVersion,
                                                                             const std::string& id) = 0;
    virtual KestovyCLIClientOutcome<KestovyCLIRecordingsDeleteResult> deleteSession(const std::string& clientVersion,
                                                                                   const std::string& id) = 0;
    virtual KestovyCLIClientOutcome<KestovyCLIRecordingImportResult> importRecording(
        const std::string& clientVersion, const std::string& path) = 0;
    virtual KestovyCLIClientOutcome<KestovyCLIRecordingExportResult> exportRecording(
        const std::string& clientVersion, const std::string& sessionID, const std::string& channel,
        const std::string& outPath, bool overwrite) = 0;
    virtual KestovyCLIClientOutcome<KestovyCLIRecordingMicCleanRepairResult> repairMicCleanRecording(
        const std::string& clientVersion, const std::string& sessionID, double waitTimeout) = 0;
    virtual KestovyCLIClientOutcome<KestovyCLIRecordingTranscribeResult> transcribeRecording(
        const std::string& clientVersion, const std::string& sessionID, double waitTimeout,
        const KestovyCLIProgressHandler& progressHandler) = 0;
    virtual KestovyCLIClientOutcome<KestovyCLIRecordingSummarizeResult> summarizeRecording(
        const std::string& clientVersion, const std::string& sessionID, bool force, double waitTimeout,
        const KestovyCLIProgressHandler& progressHandler) = 0;
    virtual KestovyCLIClientOutcome<KestovyCLITranscribeEphemeralResult> transcribeEphemeral(
        const std::string& clientVersion, const std::string& path, const std::optional<std::string>& outPath,
        double waitTimeout, const KestovyCLIProgressHandler& progressHandler) = 0;
};

}  // namespace kestovy::cli
