#include "KestovyCLICore/UnavailableKestovyCLIStatusClient.hpp"

namespace kestovy::cli {

namespace {
const KestovyCLIStatusConnectError notConnected = KestovyCLIStatusConnectError::notConnected();
}  // namespace

KestovyCLIClientOutcome<KestovyCLIConnectedStatus> UnavailableKestovyCLIStatusClient::status(const std::string&) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLIOpenWindowResult> UnavailableKestovyCLIStatusClient::openLibrary(
    const std::string&) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLIRecordingsListResult> UnavailableKestovyCLIStatusClient::listSessions(
    const std::string&) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLIRecordingsGetResult> UnavailableKestovyCLIStatusClient::getSession(
    const std::string&, const std::string&) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLIRecordingsDeleteResult> UnavailableKestovyCLIStatusClient::deleteSession(
    const std::string&, const std::string&) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLIRecordingImportResult> UnavailableKestovyCLIStatusClient::importRecording(
    const std::string&, const std::string&) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLIRecordingExportResult> UnavailableKestovyCLIStatusClient::exportRecording(
    const std::string&, const std::string&, const std::string&, const std::string&, bool) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLIRecordingMicCleanRepairResult>
UnavailableKestovyCLIStatusClient::repairMicCleanRecording(const std::string&, const std::string&, double) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLIRecordingTranscribeResult> UnavailableKestovyCLIStatusClient::transcribeRecording(
    const std::string&, const std::string&, double, const KestovyCLIProgressHandler&) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLIRecordingSummarizeResult> UnavailableKestovyCLIStatusClient::summarizeRecording(
    const std::string&, const std::string&, bool, double) {
    return notConnected;
}
KestovyCLIClientOutcome<KestovyCLITranscribeEphemeralResult> UnavailableKestovyCLIStatusClient::transcribeEphemeral(
    const std::string&, const std::string&, const std::optional<std::string>&, double,
    const KestovyCLIProgressHandler&) {
    return notConnected;
}

}  // namespace kestovy::cli
