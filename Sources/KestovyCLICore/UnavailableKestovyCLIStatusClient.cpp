/*
 * Implements the client that has no connection: the constructor builds one error, and every
 * operation returns a copy of it while ignoring all of its arguments.
 */
#include "KestovyCLICore/UnavailableKestovyCLIStatusClient.hpp"

namespace kestovy::cli {

// A reason becomes the protocol error's detail, so the message reads "Kestovy app protocol error:
// " followed by the reason; with no reason the message is "Kestovy app is not connected."
UnavailableKestovyCLIStatusClient::UnavailableKestovyCLIStatusClient(std::optional<std::string> reason)
    : error_(reason ? KestovyCLIStatusConnectError::protocolError(std::move(*reason))
                    : KestovyCLIStatusConnectError::notConnected()) {}

// Each return turns error_ into a failed outcome through the outcome's converting constructor and
// leaves error_ unchanged, so repeated calls give equal errors.
KestovyCLIClientOutcome<KestovyCLIConnectedStatus> UnavailableKestovyCLIStatusClient::status(const std::string&) {
    return error_;
}
KestovyCLIClientOutcome<KestovyCLIOpenWindowResult> UnavailableKestovyCLIStatusClient::openLibrary(
    const std::string&) {
    return error_;
}
KestovyCLIClientOutcome<KestovyCLIRecordingsListResult> UnavailableKestovyCLIStatusClient::listSessions(
    const std::string&) {
    return error_;
}
KestovyCLIClientOutcome<KestovyCLIRecordingsGetResult> UnavailableKestovyCLIStatusClient::getSession(
    const std::string&, const std::string&) {
    return error_;
}
KestovyCLIClientOutcome<KestovyCLIRecordingsDeleteResult> UnavailableKestovyCLIStatusClient::deleteSession(
    const std::string&, const std::string&) {
    return error_;
}
KestovyCLIClientOutcome<KestovyCLIRecordingImportResult> UnavailableKestovyCLIStatusClient::importRecording(
    const std::string&, const std::string&) {
    return error_;
}
KestovyCLIClientOutcome<KestovyCLIRecordingExportResult> UnavailableKestovyCLIStatusClient::exportRecording(
    const std::string&, const std::string&, const std::string&, const std::string&, bool) {
    return error_;
}
KestovyCLIClientOutcome<KestovyCLIRecordingMicCleanRepairResult>
UnavailableKestovyCLIStatusClient::repairMicCleanRecording(const std::string&, const std::string&, double) {
    return error_;
}
// The progress handler is never called, since no notification can arrive.
KestovyCLIClientOutcome<KestovyCLIRecordingTranscribeResult> UnavailableKestovyCLIStatusClient::transcribeRecording(
    const std::string&, const std::string&, double, const KestovyCLIProgressHandler&) {
    return error_;
}
KestovyCLIClientOutcome<KestovyCLIRecordingSummarizeResult> UnavailableKestovyCLIStatusClient::summarizeRecording(
    const std::string&, const std::string&, bool, double, const KestovyCLIProgressHandler&) {
    return error_;
}
// outPath is ignored too, so no file is written.
KestovyCLIClientOutcome<KestovyCLITranscribeEphemeralResult> UnavailableKestovyCLIStatusClient::transcribeEphemeral(
    const std::string&, const std::string&, const std::optional<std::string>&, double,
    const KestovyCLIProgressHandler&) {
    return error_;
}

}  // namespace kestovy::cli
