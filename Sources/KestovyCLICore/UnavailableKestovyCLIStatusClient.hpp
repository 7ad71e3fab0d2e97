/*
 * Declares the client used when there is no connection. It overrides each pure operation of the
 * interface and keeps a single stored error that all of them return.
 */
#pragma once

#include "KestovyCLICore/KestovyCLIStatusConnecting.hpp"

#include <optional>
#include <string>

namespace kestovy::cli {

// A client without any connection: every operation fails at once with notConnected,
// or, when the client could not be made, with a protocol error naming `reason`, so
// only the commands that need the application report it. It touches neither the
// file system nor a socket.
class UnavailableKestovyCLIStatusClient final : public KestovyCLIStatusConnecting {
public:
    // The constructor is explicit, so a string or optional cannot become a client by implicit
    // conversion; with no argument the stored error is notConnected.
    explicit UnavailableKestovyCLIStatusClient(std::optional<std::string> reason = std::nullopt);

    // The parameters are unnamed because no override reads them.
    KestovyCLIClientOutcome<KestovyCLIConnectedStatus> status(const std::string&) override;
    KestovyCLIClientOutcome<KestovyCLIOpenWindowResult> openLibrary(const std::string&) override;
    // listSessionsForPrinting is not overridden, so the base version runs, calls this method and
    // passes the same error on.
    KestovyCLIClientOutcome<KestovyCLIRecordingsListResult> listSessions(const std::string&) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingsGetResult> getSession(const std::string&, const std::string&) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingsDeleteResult> deleteSession(const std::string&,
                                                                           const std::string&) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingImportResult> importRecording(const std::string&,
                                                                            const std::string&) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingExportResult> exportRecording(const std::string&, const std::string&,
                                                                            const std::string&, const std::string&,
                                                                            bool) override;
    // The wait time-outs passed to the long operations are ignored, and the failure comes at once.
    KestovyCLIClientOutcome<KestovyCLIRecordingMicCleanRepairResult> repairMicCleanRecording(const std::string&,
                                                                                            const std::string&,
                                                                                            double) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingTranscribeResult> transcribeRecording(
        const std::string&, const std::string&, double, const KestovyCLIProgressHandler&) override;
    // summarizeRecording's force flag has no effect here.
    KestovyCLIClientOutcome<KestovyCLIRecordingSummarizeResult> summarizeRecording(
        const std::string&, const std::string&, bool, double, const KestovyCLIProgressHandler&) override;
    KestovyCLIClientOutcome<KestovyCLITranscribeEphemeralResult> transcribeEphemeral(
        const std::string&, const std::string&, const std::optional<std::string>&, double,
        const KestovyCLIProgressHandler&) override;

private:
    // Fixed at construction; no method modifies it, since each return copies it.
    KestovyCLIStatusConnectError error_;
};

}  // namespace kestovy::cli
