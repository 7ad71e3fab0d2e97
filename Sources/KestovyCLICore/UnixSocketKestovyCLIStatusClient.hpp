#pragma once

#include "KestovyCLICore/KestovyCLIAppLauncher.hpp"
#include "KestovyCLICore/KestovyCLIBuildChannel.hpp"
#include "KestovyCLICore/KestovyCLIStatusConnecting.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestovy::cli {

// Talks to the application over its Unix-domain socket: every operation opens a
// connection of its own, writes one request line, reads lines until the response
// (handing transcription notifications to the progress callback on the way) and
// closes the connection. When nobody listens and a launcher is set, the operations
// other than status start the application once and retry until the policy's wait
// has passed. Status only reports: it never starts the application.
//
// No threads of its own; one object may serve several threads at once (the mutex
// guards only the request counter).
class UnixSocketKestovyCLIStatusClient final : public KestovyCLIStatusConnecting {
public:
    UnixSocketKestovyCLIStatusClient(std::string socketPath, double timeout,
                                     std::shared_ptr<KestovyCLIAppLaunching> appLauncher,
                                     KestovyCLIConnectionRetryPolicy retryPolicy);
    // The socket of `buildChannel` in the process's support folder. Throws
    // host::FileSystemError only when that location cannot be determined.
    UnixSocketKestovyCLIStatusClient(KestovyCLIBuildChannel buildChannel, double timeout,
                                     std::shared_ptr<KestovyCLIAppLaunching> appLauncher,
                                     KestovyCLIConnectionRetryPolicy retryPolicy);

    const std::string& socketPath() const { return socketPath_; }
    double timeout() const { return timeout_; }

    KestovyCLIClientOutcome<KestovyCLIConnectedStatus> status(const std::string& clientVersion) override;
    KestovyCLIClientOutcome<KestovyCLIOpenWindowResult> openLibrary(const std::string& clientVersion) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingsListResult> listSessions(const std::string& clientVersion) override;
    // The application's own bytes of the result when they are already the printed
    // form (see KestovyCLIListResponseText), else the decoded result.
    KestovyCLIClientOutcome<KestovyCLIRecordingsListOutput> listSessionsForPrinting(
        const std::string& clientVersion) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingsGetResult> getSession(const std::string& clientVersion,
                                                                     const std::string& id) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingsDeleteResult> deleteSession(const std::string& clientVersion,
                                                                           const std::string& id) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingImportResult> importRecording(const std::string& clientVersion,
                                                                            const std::string& path) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingExportResult> exportRecording(const std::string& clientVersion,
                                                                            const std::string& sessionID,
                                                                            const std::string& channel,
                                                                            const std::string& outPath,
                                                                            bool overwrite) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingMicCleanRepairResult> repairMicCleanRecording(
        const std::string& clientVersion, const std::string& sessionID, double waitTimeout) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingTranscribeResult> transcribeRecording(
        const std::string& clientVersion, const std::string& sessionID, double waitTimeout,
        const KestovyCLIProgressHandler& progressHandler) override;
    KestovyCLIClientOutcome<KestovyCLIRecordingSummarizeResult> summarizeRecording(const std::string& clientVersion,
                                                                                  const std::string& sessionID,
                                                                                  bool force,
                                                                                  double waitTimeout,
                                                                                  const KestovyCLIProgressHandler&
                                                                                      progressHandler) override;
    KestovyCLIClientOutcome<KestovyCLITranscribeEphemeralResult> transcribeEphemeral(
        const std::string& clientVersion, const std::string& path, const std::optional<std::string>& outPath,
        double waitTimeout, const KestovyCLIProgressHandler& progressHandler) override;

private:
    // Offered each response line (without its "\n") before it is parsed, with the
    // request's id; a value it returns ends the exchange. It may take the line's bytes.
    template <class Result>
    using LineShortcut = std::optional<Result> (*)(KestovyCLIText& line, std::int64_t id);

    // One exchange, wrapped in launch and retry when `mayLaunch`. The response's
    // result is decoded as `Decoded` and converted to `Result`.
    template <class Result, class Params, class Decoded = Result>
    KestovyCLIClientOutcome<Result> request(std::string_view method, const Params& params, double timeout,
                                            const KestovyCLIProgressHandler& progressHandler, bool mayLaunch = true,
                                            LineShortcut<Result> shortcut = nullptr);
    // One exchange on one connection.
    template <class Result, class Params, class Decoded = Result>
    KestovyCLIClientOutcome<Result> sendRequest(std::string_view method, const Params& params, double timeout,
                                                const KestovyCLIProgressHandler& progressHandler,
                                                LineShortcut<Result> shortcut);
    std::int64_t takeRequestID();

    const std::string socketPath_;
    const double timeout_;
    std::mutex idLock_;
    const std::shared_ptr<KestovyCLIAppLaunching> appLauncher_;
    const KestovyCLIConnectionRetryPolicy retryPolicy_;
    std::int64_t nextRequestID_ = 1;
};

}  // namespace kestovy::cli
