/*
 * Turns one argument vector into one KestovyCLIResult. run parses the arguments and sends each
 * command variant to one client call, or to two when an import also transcribes, then passes the
 * outcome to a renderer. A success becomes a single JSON line in the output text. A failure
 * becomes an exit code plus terminal-safe error text, chosen by errorResult. Status is the
 * exception: an unreachable application still yields a snapshot. Calls that wait on transcription
 * or a summary get a progress handler, which formats each notification as one line for the
 * injected writer.
 */
#include "KestovyCLICore/KestovyCLI.hpp"

#include "KestovyCLICore/KestovyCLIArgumentParser.hpp"
#include "KestovyCLICore/KestovyCLIStatusSnapshot.hpp"
#include "KestovyCLICore/KestovyCLITerminalText.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRenderer.hpp"
#include "KestovyCLIWire/KestovyCLIOperationRecords.hpp"

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestovy::cli {

namespace {

// A false that depends on the type, so the static_assert in run's last branch fires only if a
// command alternative reaches it, not on every instantiation.
template <class>
[[maybe_unused]] inline constexpr bool alwaysFalse = false;

// Appends the newline that makes encoded JSON one printed line; reserving size plus one avoids a
// second allocation.
KestovyCLIText printedLine(std::string_view json) {
    KestovyCLIText line;
    line.reserve(json.size() + 1);
    line.append(json).push_back('\n');
    return line;
}

}  // namespace

KestovyCLI::KestovyCLI(std::string version, KestovyCLIBuildChannel buildChannel, bool operatingSystemSupported,
                       std::shared_ptr<KestovyCLIStatusConnecting> statusClient, double transcribeWaitTimeout,
                       double summaryWaitTimeout, double micCleanRepairWaitTimeout, ProgressWriter progressWriter,
                       InstallationProbe appInstalled)
    : version_(std::move(version)),
      buildChannel_(buildChannel),
      operatingSystemSupported_(operatingSystemSupported),
      statusClient_(std::move(statusClient)),
      transcribeWaitTimeout_(transcribeWaitTimeout),
      summaryWaitTimeout_(summaryWaitTimeout),
      micCleanRepairWaitTimeout_(micCleanRepairWaitTimeout),
      progressWriter_(std::move(progressWriter)),
      appInstalled_(std::move(appInstalled)) {}

// Defined before its first use so every compiler instantiates it here.
template <class Record>
KestovyCLIResult KestovyCLI::renderJSON(const KestovyCLIClientOutcome<Record>& outcome) const {
    // Any client failure is mapped to an exit code and message without touching the record.
    if (!outcome) return errorResult(outcome.error());
    try {
        // The second slot of the result is the printed output and the third the error text;
        // success fills only the second.
        return {KestovyCLIExitCode::success, printedLine(KestovyCLIJSONRenderer::encodeToString(outcome.value(), false)),
                {}};
    } catch (const std::exception& failure) {
        // An encoder exception is reported as an IPC failure with nothing printed, so a
        // half-rendered line never reaches the output.
        return {KestovyCLIExitCode::ipcFailure, {}, std::string("JSON encode failed: ") + failure.what()};
    }
}

KestovyCLIResult KestovyCLI::run(const std::vector<std::string>& arguments) const {
    // The parser itself turns bad arguments into the Usage alternative, so run has no error path
    // of its own here.
    const KestovyCLICommand command = KestovyCLIArgumentParser(arguments).parse();
    KestovyCLIStatusConnecting& client = *statusClient_;
    // Each branch is picked at compile time from the variant's alternative type; adding a command
    // without a branch hits the static_assert below.
    return std::visit(
        [&](const auto& value) -> KestovyCLIResult {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, KestovyCLICommand::Help>) {
                return {KestovyCLIExitCode::success, KestovyCLIText(kestovyCLIUsageText), {}};
            } else if constexpr (std::is_same_v<T, KestovyCLICommand::Usage>) {
                // The parser's message comes first, then the full usage text, all as error text
                // with the usage exit code.
                return {KestovyCLIExitCode::usage, {}, value.message + "\n" + std::string(kestovyCLIUsageText)};
            } else if constexpr (std::is_same_v<T, KestovyCLICommand::Status>) {
                // Status goes through renderStatus instead of renderJSON so an unconnected
                // application still produces output.
                return renderStatus(client.status(version_));
            } else if constexpr (std::is_same_v<T, KestovyCLICommand::Library>) {
                return renderJSON(client.openLibrary(version_));
            } else if constexpr (std::is_same_v<T, KestovyCLICommand::RecordingsList>) {
                // Listing may come back either as JSON text ready to print or as a structured
                // result; renderList handles both.
                return renderList(client.listSessionsForPrinting(version_));
            } else if constexpr (std::is_same_v<T, RecordingsShowCommandOptions>) {
                return renderJSON(client.getSession(version_, value.id));
            } else if constexpr (std::is_same_v<T, RecordingsDeleteCommandOptions>) {
                return renderJSON(client.deleteSession(version_, value.id));
            } else if constexpr (std::is_same_v<T, RecordingsImportCommandOptions>) {
                return renderImport(value);
            } else if constexpr (std::is_same_v<T, RecordingsExportCommandOptions>) {
                return renderExport(value);
            } else if constexpr (std::is_same_v<T, RecordingsRepairMicCleanCommandOptions>) {
                // Only repair, transcribe and summarize pass a wait limit; the three limits are
                // the constructor's seconds values.
                return renderJSON(client.repairMicCleanRecording(version_, value.id, micCleanRepairWaitTimeout_));
            } else if constexpr (std::is_same_v<T, RecordingsTranscribeCommandOptions>) {
                return renderJSON(
                    client.transcribeRecording(version_, value.id, transcribeWaitTimeout_, progressHandler()));
            } else if constexpr (std::is_same_v<T, RecordingsSummarizeCommandOptions>) {
                return renderJSON(client.summarizeRecording(version_, value.id, value.force, summaryWaitTimeout_,
                                                            progressHandler()));
            } else if constexpr (std::is_same_v<T, TranscribeCommandOptions>) {
                return renderJSON(client.transcribeEphemeral(version_, value.filePath, value.outPath,
                                                             transcribeWaitTimeout_, progressHandler()));
            } else {
                static_assert(alwaysFalse<T>, "every command is handled");
            }
        },
        command.value);
}

KestovyCLIResult KestovyCLI::renderList(KestovyCLIClientOutcome<KestovyCLIRecordingsListOutput> outcome) const {
    if (!outcome) return errorResult(outcome.error());
    // Already-printed JSON is passed through as is, with only the trailing newline added.
    if (auto* printed = std::get_if<KestovyCLIPrintedJSON>(&outcome.value())) {
        KestovyCLIText text = std::move(printed->text);
        text.push_back('\n');
        return {KestovyCLIExitCode::success, std::move(text), {}};
    }
    // Otherwise the structured result is rewrapped as a successful outcome so the shared JSON
    // renderer can encode it.
    return renderJSON(KestovyCLIClientOutcome<KestovyCLIRecordingsListResult>(
        std::get<KestovyCLIRecordingsListResult>(std::move(outcome).value())));
}

KestovyCLIResult KestovyCLI::renderImport(const RecordingsImportCommandOptions& options) const {
    auto imported = statusClient_->importRecording(version_, options.filePath);
    if (!imported) return errorResult(imported.error());
    // Without the transcribe option the output is just the import record.
    if (!options.transcribe) return renderJSON(imported);
    // The imported recording stays in the library even when its transcription fails.
    auto transcribed =
        statusClient_->transcribeRecording(version_, imported.value().id, transcribeWaitTimeout_, progressHandler());
    // A transcription failure reports only that error; the import record is not printed even
    // though the recording exists.
    if (!transcribed) return errorResult(transcribed.error());
    // Both records are encoded together as one JSON object on one line.
    return renderJSON(KestovyCLIClientOutcome<KestovyCLITranscribeWaitPayload>(
        KestovyCLITranscribeWaitPayload{std::move(imported).value(), std::move(transcribed).value()}));
}

KestovyCLIResult KestovyCLI::renderExport(const RecordingsExportCommandOptions& options) const {
    auto exported =
        statusClient_->exportRecording(version_, options.sessionID, options.channel, options.outPath, options.overwrite);
    // The application answers a track the recording lacks as not found, with the
    // identifier and the channel: say that the recording has no such track, not that
    // there is no recording.
    if (!exported && exported.error().kind() == KestovyCLIStatusConnectError::Kind::resourceNotFound) {
        // Uses the channel's canonical spelling when it has one, else the channel as typed, so the
        // comparison below matches what the application sent.
        const std::string channel(KestovyCLIExportChannel::canonicalName(options.channel).value_or(options.channel));
        // For id "abc" and channel "mic", the application's detail would be "abc: mic"; any other
        // not-found detail falls through to the generic message.
        if (exported.error().detail() == options.sessionID + ": " + channel) {
            return {KestovyCLIExitCode::resourceNotFound, {},
                    terminalSafeText("Recording " + options.sessionID + " does not have a " + channel + " artifact.")};
        }
    }
    // Successes and every other error go through the shared renderer.
    return renderJSON(exported);
}

KestovyCLIResult KestovyCLI::renderStatus(const KestovyCLIClientOutcome<KestovyCLIConnectedStatus>& outcome) const {
    // Only notConnected is turned into a snapshot; every other client error is reported as a
    // failure.
    if (!outcome && outcome.error().kind() != KestovyCLIStatusConnectError::Kind::notConnected) {
        return errorResult(outcome.error());
    }
    KestovyCLIStatusSnapshot snapshot;
    snapshot.schemaVersion = 1;
    snapshot.cli.version = version_;
    // Every channel other than debug is reported as release.
    snapshot.cli.channel = buildChannel_ == KestovyCLIBuildChannel::debug ? "debug" : "release";
    snapshot.voice.osSupported = operatingSystemSupported_;

    if (!outcome) {
        // Not running: "installed" tells whether the client could start it at all.
        snapshot.app.installed = appInstalled_ ? appInstalled_() : false;
        snapshot.app.reachable = false;
    } else {
        const KestovyCLIConnectedStatus& connected = outcome.value();
        snapshot.app.installed = true;
        snapshot.app.reachable = true;
        snapshot.app.version = connected.helloResult.appVersion;
        snapshot.app.build = connected.helloResult.appBuild;
        const std::optional<KestovyCLIPermissionStatus> permissions =
            connected.statusResult ? connected.statusResult->permissions : std::nullopt;
        // Without status data the recording count stays at the snapshot's default.
        if (connected.statusResult) snapshot.voice.recordingCount = connected.statusResult->recordingCount;
        if (permissions) {
            snapshot.voice.permissions = KestovyCLIStatusSnapshot::Voice::Permissions{
                permissions->microphone, permissions->speechRecognition, permissions->systemAudioCapture};
            // Speech recognition is required, plus at least one audio source: "authorized" speech
            // with a "denied" microphone but "ready" system capture still gives true.
            snapshot.voice.captureEnabled =
                permissions->speechRecognition == "authorized" &&
                (permissions->microphone == "granted" || permissions->systemAudioCapture == "ready");
        } else {
            // With no permission report from the application, capture is assumed to be enabled,
            // not disabled.
            snapshot.voice.captureEnabled = true;
        }
    }

    try {
        return {KestovyCLIExitCode::success, printedLine(KestovyCLIJSONRenderer::encodeToString(snapshot, false)), {}};
    } catch (const std::exception& failure) {
        // Unlike renderJSON, the encoder's message is returned without a prefix.
        return {KestovyCLIExitCode::ipcFailure, {}, failure.what()};
    }
}

KestovyCLIResult KestovyCLI::errorResult(const KestovyCLIStatusConnectError& error) {
    using Kind = KestovyCLIStatusConnectError::Kind;
    // The initial value also covers any kind the switch does not list.
    std::int32_t code = KestovyCLIExitCode::ipcFailure;
    switch (error.kind()) {
        case Kind::protocolError:
        case Kind::notConnected:
            code = KestovyCLIExitCode::ipcFailure;
            break;
        case Kind::resourceNotFound:
            code = KestovyCLIExitCode::resourceNotFound;
            break;
        case Kind::operationFailed:
            code = KestovyCLIExitCode::sessionStoreFailure;
            break;
        case Kind::timeout:
            code = KestovyCLIExitCode::appLaunchTimeout;
            break;
    }
    // The error message comes from the application and is passed through terminalSafeText before
    // it reaches the terminal.
    return {code, {}, terminalSafeText(error.message())};
}

std::string KestovyCLI::renderProgress(const KestovyCLITranscribeNotification& notification) {
    if (const auto* progress = std::get_if<KestovyCLITranscribeProgressParams>(&notification)) {
        // The line is the phase, then " N%" when a percent is present (N via std::to_string), then
        // the channel in square brackets when present.
        std::string line = progress->phase;
        if (progress->percent) {
            line.append(" ").append(std::to_string(*progress->percent)).append("%");
        }
        if (progress->channel) line.append(" [").append(*progress->channel).append("]");
        return terminalSafeText(line);
    }
    // Any notification that is not progress is read as a diagnostic and printed as "severity:
    // message".
    const auto& diagnostic = std::get<KestovyCLITranscribeDiagnosticParams>(notification);
    return terminalSafeText(diagnostic.severity + ": " + diagnostic.message);
}

KestovyCLIProgressHandler KestovyCLI::progressHandler() const {
    // With no writer, a do-nothing handler is returned so client calls can invoke it without
    // checking.
    if (!progressWriter_) return [](const KestovyCLITranscribeNotification&) {};
    // The writer is copied into the handler, which may be called from any thread while the client
    // waits.
    return [writer = progressWriter_](const KestovyCLITranscribeNotification& notification) {
        writer(renderProgress(notification));
    };
}

}  // namespace kestovy::cli
