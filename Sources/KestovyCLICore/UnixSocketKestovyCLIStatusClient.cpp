/*
 * Implements the client over a Unix-domain socket using line-delimited JSON-RPC. Each operation
 * names a method and its params, and request hands them to sendRequest, which opens a new
 * connection, writes one request line and reads reply lines until a result or an error arrives.
 * Notifications read along the way go to the progress handler. When the application cannot be
 * reached and launching is allowed, request starts it through the launcher and retries until the
 * launch wait runs out.
 */
#include "KestovyCLICore/UnixSocketKestovyCLIStatusClient.hpp"

#include "KestovyCLICore/KestovyCLISocketConnection.hpp"
#include "KestovyCLICore/KestovyCLISocketLocator.hpp"
#include "KestovyCLIWire/KestovyCLIJSONRPC.hpp"
#include "KestovyCLIWire/KestovyCLIListResponseText.hpp"
#include "KestovyCore/JSON.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

namespace kestovy::cli {

namespace {

using Error = KestovyCLIStatusConnectError;

// The first reading of every line: is it a notification, an error or a result?
struct IncomingMessage {
    // All three are optional, so any JSON object decodes, and only their presence is used to sort
    // the line.
    std::optional<std::int64_t> id;
    std::optional<std::string> method;
    std::optional<KestovyCLIJSONRPCError> error;

    static IncomingMessage decode(const ObjectReader& reader) {
        return IncomingMessage{
            .id = reader.optional<std::int64_t>("id"),
            .method = reader.optional<std::string>("method"),
            .error = reader.optional<KestovyCLIJSONRPCError>("error"),
        };
    }
};

// The client decides by the reason alone; the code is not consulted.
Error mapRemoteError(const std::optional<KestovyCLIJSONRPCError>& error) {
    // A missing error object is treated as a malformed reply, not as a remote failure.
    if (!error) return Error::protocolError("JSON-RPC response contained an empty error.");
    // A reply without data, or with data but no reason, leaves reason empty; every comparison
    // below then fails, and the error maps to operationFailed, whose message is the remote text
    // alone.
    const std::optional<std::string> reason = error->data ? error->data->reason : std::nullopt;
    if (reason == KestovyCLIErrorReason::notFound) return Error::resourceNotFound(error->message);
    // A remote time-out keeps the application's own text, so it is not shown as the fixed
    // connection time-out message.
    if (reason == KestovyCLIErrorReason::timeout) return Error::timeout(error->message);
    if (reason == KestovyCLIErrorReason::protocol) return Error::protocolError(error->message);
    return Error::operationFailed(error->message);
}

// Progress and diagnostics go to the callback; any other notification is dropped.
// A notification that does not fit its record throws, failing the exchange.
void handleNotification(const std::string& method, JSONView message,
                        const KestovyCLIProgressHandler& progressHandler) {
    // Each notification is decoded only as the record its method names, and one with no params
    // object delivers nothing.
    if (method == KestovyCLINotificationMethod::transcribeProgress) {
        auto notification = fromJSON<KestovyCLIJSONRPCNotification<KestovyCLITranscribeProgressParams>>(message);
        // The empty noProgressHandler is skipped here, so operations that report no progress read
        // these lines and drop them.
        if (notification.params && progressHandler) progressHandler(std::move(*notification.params));
    } else if (method == KestovyCLINotificationMethod::transcribeDiagnostic) {
        auto notification = fromJSON<KestovyCLIJSONRPCNotification<KestovyCLITranscribeDiagnosticParams>>(message);
        if (notification.params && progressHandler) progressHandler(std::move(*notification.params));
    }
}

// A duration for sleeping and deadlines; nonsense (negative, NaN) counts as none and
// the span is capped at a day so the clock arithmetic cannot overflow.
std::chrono::steady_clock::duration boundedSeconds(double seconds) {
    // Written as !(seconds > 0) so that NaN, which fails every comparison, also gives zero: -1 and
    // NaN give zero, while 1e9 gives one day.
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 86'400.0)));
}

// A shared empty handler for operations that report no progress; handleNotification tests it and
// never calls it.
const KestovyCLIProgressHandler noProgressHandler;

// The line becomes the printed text in place, so a large list is not copied again.
std::optional<KestovyCLIRecordingsListOutput> printedListResult(KestovyCLIText& line, std::int64_t id) {
    // The returned view must point into line itself, since its offset is taken from the two data
    // pointers; nullopt makes sendRequest fall back to full decoding.
    const std::optional<std::string_view> result = KestovyCLIListResponseText::printedResult(line, id);
    if (!result) return std::nullopt;
    const auto offset = static_cast<std::size_t>(result->data() - line.data());
    // The tail is trimmed first and then the head, inside the same buffer: a result starting at
    // offset 30 with 500 bytes leaves 530 bytes, and erasing the first 30 leaves just the 500
    // bytes of result text.
    line.resize(offset + result->size());
    line.erase(0, offset);
    // The line is moved into the output, so the caller must not use it afterwards; sendRequest
    // returns at once.
    return KestovyCLIRecordingsListOutput(KestovyCLIPrintedJSON{std::move(line)});
}

}  // namespace

UnixSocketKestovyCLIStatusClient::UnixSocketKestovyCLIStatusClient(std::string socketPath, double timeout,
                                                                   std::shared_ptr<KestovyCLIAppLaunching> appLauncher,
                                                                   KestovyCLIConnectionRetryPolicy retryPolicy)
    : socketPath_(std::move(socketPath)),
      timeout_(timeout),
      appLauncher_(std::move(appLauncher)),
      retryPolicy_(retryPolicy) {}

// Resolves the channel's socket path through the locator and delegates to the path constructor.
UnixSocketKestovyCLIStatusClient::UnixSocketKestovyCLIStatusClient(KestovyCLIBuildChannel buildChannel, double timeout,
                                                                   std::shared_ptr<KestovyCLIAppLaunching> appLauncher,
                                                                   KestovyCLIConnectionRetryPolicy retryPolicy)
    : UnixSocketKestovyCLIStatusClient(KestovyCLISocketLocator::socketURL(buildChannel).string(), timeout,
                                       std::move(appLauncher), retryPolicy) {}

// The lock gives concurrent operations on one client distinct ids, increasing by one per request.
std::int64_t UnixSocketKestovyCLIStatusClient::takeRequestID() {
    std::lock_guard lock(idLock_);
    return nextRequestID_++;
}

template <class Result, class Params, class Decoded>
KestovyCLIClientOutcome<Result> UnixSocketKestovyCLIStatusClient::sendRequest(
    std::string_view method, const Params& params, double timeout, const KestovyCLIProgressHandler& progressHandler,
    LineShortcut<Result> shortcut) {
    // The id is taken before connecting, so a failed connection still uses up an id.
    const std::int64_t id = takeRequestID();
    // Every request gets its own connection; a connect failure is returned unchanged, and in
    // request its kind decides whether to launch the application.
    auto connected = KestovyCLISocketConnection::connect(socketPath_, timeout);
    if (!connected) return connected.error();
    KestovyCLISocketConnection& connection = connected.value();

    std::string requestLine;
    try {
        const KestovyCLIJSONRPCRequest<Params> request{
            .jsonrpc = std::string(kestovyCLIJSONRPCVersion),
            .id = id,
            .method = std::string(method),
            .params = params,
        };
        // An encoding error becomes a protocol error carrying the encoder's text, so this method
        // throws nothing.
        requestLine = KestovyJSON::makeEncoder(false).encode(request);
    } catch (const std::exception& failure) {
        return Error::protocolError(failure.what());
    }
    // The line feed ends the request, and replies are read back one line at a time.
    requestLine.push_back('\n');
    // writeAll returns an error only on failure; nullopt means the whole line was written.
    if (auto failure = connection.writeAll(requestLine)) return *failure;

    while (true) {
        auto line = connection.readLine();
        if (!line) return line.error();
        // The shortcut sees the raw line before any parsing; if it takes the line, its result is
        // returned without decoding, and otherwise the line is parsed below unchanged.
        if (shortcut != nullptr) {
            if (std::optional<Result> taken = shortcut(line.value(), id)) return std::move(*taken);
        }
        try {
            // Parse failures, decode failures and an exception thrown by the progress handler all
            // land in the catch below.
            const JSONDocument document = JSONDocument::parse(line.value());
            const JSONView message = document.root();
            const auto incoming = fromJSON<IncomingMessage>(message);
            // A line with a method is a notification even if it also carries an error, and reading
            // continues with the next line.
            if (incoming.method) {
                handleNotification(*incoming.method, message, progressHandler);
                continue;
            }
            if (incoming.error) {
                // The id of an error response is not compared with the request's.
                return mapRemoteError(fromJSON<KestovyCLIJSONRPCErrorResponse>(message).error);
            }
            auto response = fromJSON<KestovyCLIJSONRPCResponse<Decoded>>(message);
            // A result for another id ends the exchange rather than being skipped.
            if (response.id != id) return Error::protocolError("Mismatched JSON-RPC response id.");
            if (!response.result) return Error::protocolError("JSON-RPC response did not contain result.");
            // Result is built from Decoded; for the printed list this wraps the plain list result
            // in the output variant.
            return Result(std::move(*response.result));
        } catch (const std::exception& failure) {
            return Error::protocolError(failure.what());
        }
    }
}

// Wraps sendRequest with launch-and-retry, which only a notConnected failure can trigger, and only
// when a launcher exists and mayLaunch is set.
template <class Result, class Params, class Decoded>
KestovyCLIClientOutcome<Result> UnixSocketKestovyCLIStatusClient::request(
    std::string_view method, const Params& params, double timeout, const KestovyCLIProgressHandler& progressHandler,
    bool mayLaunch, LineShortcut<Result> shortcut) {
    auto outcome = sendRequest<Result, Params, Decoded>(method, params, timeout, progressHandler, shortcut);
    if (outcome || outcome.error().kind() != Error::Kind::notConnected || !appLauncher_ || !mayLaunch) {
        return outcome;
    }
    // launchApp returns nullopt on success and a failure otherwise.
    if (const auto failure = appLauncher_->launchApp()) {
        // A missing application is reported as plain notConnected rather than as a launch failure.
        if (failure->kind() == KestovyCLIAppLauncherError::Kind::missingApp) return Error::notConnected();
        return Error::operationFailed("Kestovy app launch failed: " + failure->reason());
    }
    // For example, a launch wait of 10 s with a retry interval of 0.25 s allows about 40 attempts
    // at most, fewer when each attempt itself takes time; a wait of 0 or less makes the launch
    // moment itself the deadline.
    const auto deadline = std::chrono::steady_clock::now() + boundedSeconds(retryPolicy_.launchWaitTimeout);
    while (std::chrono::steady_clock::now() <= deadline) {
        auto attempt = sendRequest<Result, Params, Decoded>(method, params, timeout, progressHandler, shortcut);
        // Any error other than notConnected, including a remote time-out or a protocol error,
        // stops the retries at once.
        if (attempt || attempt.error().kind() != Error::Kind::notConnected) return attempt;
        // An interval of 0 or less, or NaN, retries without pausing.
        std::this_thread::sleep_for(boundedSeconds(retryPolicy_.retryInterval));
    }
    // The wait ran out while the socket still refused; the error carries no detail, so its message
    // is the fixed connection time-out text.
    return Error::timeout();
}

// Hello must succeed before status is asked; the two run on separate connections with distinct
// ids, and the result always carries a status.
KestovyCLIClientOutcome<KestovyCLIConnectedStatus> UnixSocketKestovyCLIStatusClient::status(
    const std::string& clientVersion) {
    // A status query reports what is running; it does not start the application.
    auto hello = request<KestovyCLIHelloResult>(KestovyCLIMethod::hello, KestovyCLIHelloParams{clientVersion},
                                                timeout_, noProgressHandler, false);
    if (!hello) return hello.error();
    auto status = request<KestovyCLIStatusResult>(KestovyCLIMethod::status, KestovyCLINoParams{}, timeout_,
                                                  noProgressHandler, false);
    if (!status) return status.error();
    return KestovyCLIConnectedStatus{std::move(hello).value(), std::move(status).value()};
}

KestovyCLIClientOutcome<KestovyCLIOpenWindowResult> UnixSocketKestovyCLIStatusClient::openLibrary(
    const std::string&) {
    return request<KestovyCLIOpenWindowResult>(KestovyCLIMethod::openLibrary, KestovyCLINoParams{}, timeout_,
                                               noProgressHandler);
}

KestovyCLIClientOutcome<KestovyCLIRecordingsListResult> UnixSocketKestovyCLIStatusClient::listSessions(
    const std::string&) {
    return request<KestovyCLIRecordingsListResult>(KestovyCLIMethod::recordingsList, KestovyCLINoParams{}, timeout_,
                                                   noProgressHandler);
}

KestovyCLIClientOutcome<KestovyCLIRecordingsListOutput> UnixSocketKestovyCLIStatusClient::listSessionsForPrinting(
    const std::string&) {
    // The template arguments are spelled out because Result differs from Decoded here;
    // printedListResult is tried on each line, and launching is allowed explicitly.
    return request<KestovyCLIRecordingsListOutput, KestovyCLINoParams, KestovyCLIRecordingsListResult>(
        KestovyCLIMethod::recordingsList, KestovyCLINoParams{}, timeout_, noProgressHandler, true, printedListResult);
}

KestovyCLIClientOutcome<KestovyCLIRecordingsGetResult> UnixSocketKestovyCLIStatusClient::getSession(
    const std::string&, const std::string& id) {
    return request<KestovyCLIRecordingsGetResult>(KestovyCLIMethod::recordingsGet, KestovyCLIRecordingsGetParams{id},
                                                  timeout_, noProgressHandler);
}

KestovyCLIClientOutcome<KestovyCLIRecordingsDeleteResult> UnixSocketKestovyCLIStatusClient::deleteSession(
    const std::string&, const std::string& id) {
    return request<KestovyCLIRecordingsDeleteResult>(KestovyCLIMethod::recordingsDelete,
                                                     KestovyCLIRecordingsDeleteParams{id}, timeout_,
                                                     noProgressHandler);
}

KestovyCLIClientOutcome<KestovyCLIRecordingImportResult> UnixSocketKestovyCLIStatusClient::importRecording(
    const std::string&, const std::string& path) {
    return request<KestovyCLIRecordingImportResult>(KestovyCLIMethod::recordingsImport,
                                                    KestovyCLIRecordingImportParams{path}, timeout_,
                                                    noProgressHandler);
}

KestovyCLIClientOutcome<KestovyCLIRecordingExportResult> UnixSocketKestovyCLIStatusClient::exportRecording(
    const std::string&, const std::string& sessionID, const std::string& channel, const std::string& outPath,
    bool overwrite) {
    return request<KestovyCLIRecordingExportResult>(
        KestovyCLIMethod::recordingsExport, KestovyCLIRecordingExportParams{sessionID, channel, outPath, overwrite},
        timeout_, noProgressHandler);
}

KestovyCLIClientOutcome<KestovyCLIRecordingMicCleanRepairResult>
UnixSocketKestovyCLIStatusClient::repairMicCleanRecording(const std::string&, const std::string& sessionID,
                                                          double waitTimeout) {
    // The long operations bound each socket call by the caller's waitTimeout instead of timeout_,
    // which can give more time to wait for a reply line.
    return request<KestovyCLIRecordingMicCleanRepairResult>(KestovyCLIMethod::recordingsRepairMicClean,
                                                            KestovyCLIRecordingMicCleanRepairParams{sessionID},
                                                            waitTimeout, noProgressHandler);
}

KestovyCLIClientOutcome<KestovyCLIRecordingTranscribeResult> UnixSocketKestovyCLIStatusClient::transcribeRecording(
    const std::string&, const std::string& sessionID, double waitTimeout,
    const KestovyCLIProgressHandler& progressHandler) {
    return request<KestovyCLIRecordingTranscribeResult>(KestovyCLIMethod::recordingsTranscribe,
                                                        KestovyCLIRecordingTranscribeParams{sessionID, std::nullopt},
                                                        waitTimeout, progressHandler);
}

KestovyCLIClientOutcome<KestovyCLIRecordingSummarizeResult> UnixSocketKestovyCLIStatusClient::summarizeRecording(
    const std::string&, const std::string& sessionID, bool force, double waitTimeout,
    const KestovyCLIProgressHandler& progressHandler) {
    return request<KestovyCLIRecordingSummarizeResult>(KestovyCLIMethod::recordingsSummarize,
                                                       KestovyCLIRecordingSummarizeParams{sessionID, force},
                                                       waitTimeout, progressHandler);
}

KestovyCLIClientOutcome<KestovyCLITranscribeEphemeralResult> UnixSocketKestovyCLIStatusClient::transcribeEphemeral(
    const std::string&, const std::string& path, const std::optional<std::string>& outPath, double waitTimeout,
    const KestovyCLIProgressHandler& progressHandler) {
    return request<KestovyCLITranscribeEphemeralResult>(KestovyCLIMethod::transcribeEphemeral,
                                                        KestovyCLITranscribeEphemeralParams{path, outPath},
                                                        waitTimeout, progressHandler);
}

}  // namespace kestovy::cli
