#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace host {

// Why a request failed. Texts are fixed English sentences; they never carry an
// address, a header or a body, so no secret can reach a log or a dialog through them.
enum class NetErrorCode {
    cancelled,         // "The request was cancelled."
    notConnected,      // "The server's name could not be resolved." (no network or no such host)
    cannotConnect,     // "The server could not be reached."
    connectionLost,    // "The connection was lost."
    timedOut,          // "The request timed out."
    tlsFailure,        // "The secure connection could not be established or verified."
    insecureAddress,   // "Only secure (https) addresses are allowed."
    invalidRequest,    // "The request is invalid."
    redirectRefused,   // "The server redirected to an address that is not allowed."
    tooManyRedirects,  // "The server redirected too many times."
    tooLarge,          // "The response is larger than allowed."
    badResponse,       // "The server's answer could not be used."
    httpStatus,        // "The server answered with HTTP status <n>." (downloads only)
    fileError,         // "The downloaded data could not be written to disk."
    libraryUnavailable,  // "The network library could not be loaded: <why>." (libcurl missing or too old)
    failed,            // "The request failed."
};

// Where an interrupted download can go on: the bytes already in the destination file
// and the validator (ETag) of the answer they came from.
struct ResumePoint {
    std::int64_t byteCount = 0;
    std::string entityTag;

    friend bool operator==(const ResumePoint&, const ResumePoint&) = default;
};

class NetError : public std::exception {
public:
    explicit NetError(NetErrorCode code, int httpStatus = 0, std::optional<ResumePoint> resumePoint = std::nullopt);
    // libraryUnavailable, saying which library and why.
    static NetError libraryUnavailable(const std::string& reason);

    NetErrorCode code() const noexcept { return code_; }
    int httpStatus() const noexcept { return httpStatus_; }  // for httpStatus, else 0
    // Set when a download failed after bytes of a resumable answer were stored: pass it
    // back as DownloadRequest::resumeFrom to go on where it stopped.
    const std::optional<ResumePoint>& resumePoint() const noexcept { return resumePoint_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    NetErrorCode code_;
    int httpStatus_;
    std::optional<ResumePoint> resumePoint_;
    std::string message_;
};

// Called from the transfer's thread with the bytes received so far and the total the
// server announced (both counting bytes resumed from disk); total is 0 when unknown.
using NetProgress = std::function<void(std::int64_t received, std::int64_t total)>;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    enum class Method { get, post };

    Method method = Method::get;
    std::string url;
    std::vector<HttpHeader> headers;  // names and values must hold no control characters
    std::string body;                 // sent for post
    // Sent as "Authorization: Bearer <token>" only over https (or the test base) and
    // only to the host and port of `url`; a redirect to any other host drops it.
    std::optional<std::string> bearerToken;
    // GET only: a post never follows a redirect. When not followed, a 3xx answer is
    // returned as it is.
    bool followRedirects = true;
    // The body is refused (tooLarge) once it would pass this many bytes.
    std::optional<std::int64_t> maxBodyByteCount;
    // Limit for the whole exchange, redirects included; when set, the client's idle
    // limit does not apply (a slow local model may be silent for minutes). None means
    // only the idle limit.
    std::optional<std::chrono::milliseconds> totalTimeout;
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; of repeats the last
    std::string body;
    std::string url;  // the address that answered, after redirects
};

struct DownloadRequest {
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> bearerToken;  // as for HttpRequest
    // The file the body goes to: created 0600 without following a symlink; truncated for
    // a fresh answer, appended to for a resumed one.
    std::filesystem::path destination;
    // The download fails (tooLarge) and the file is removed as soon as more bytes arrive.
    std::optional<std::int64_t> maxByteCount;
    // Asks for the rest with "Range" (and "If-Range" when the point has a validator) when
    // the destination holds exactly byteCount bytes; otherwise the download starts over.
    std::optional<ResumePoint> resumeFrom;
};

struct DownloadResult {
    std::int64_t byteCount = 0;  // size of the complete file
    std::string entityTag;       // of the answer, empty when none
    bool resumed = false;        // the server continued the stored bytes
};

struct HttpClientOptions {
    // Plain http is refused except for addresses on this loopback base (scheme, host
    // and port), which tests use for their local servers. Empty in the application.
    std::string insecureLoopbackBase;
    std::chrono::milliseconds connectTimeout{30000};
    // A transfer that receives no byte for this long fails with timedOut, unless the
    // request has a totalTimeout of its own: the caller's limit then governs alone.
    std::chrono::milliseconds idleTimeout{60000};
    // A download that receives fewer than downloadLowSpeedLimit bytes per second over
    // a whole downloadLowSpeedWindow fails with timedOut (keeping its resume point),
    // so a server that trickles cannot hold it for ever. A zero window turns it off.
    std::int64_t downloadLowSpeedLimit = 1024;
    std::chrono::milliseconds downloadLowSpeedWindow{60000};
    int maximumRedirects = 10;
    // Trust anchors used instead of the system's (PEM file); for tests that serve https
    // with a certificate of their own. Verification itself is never switched off.
    std::optional<std::filesystem::path> certificateAuthorityFile;
};

struct ConnectionCache;

// HTTPS requests and streamed downloads, the application's single way onto the network.
// Immutable after construction; every call may run on any thread at once.
//
// What every call guarantees:
// - Only https addresses are contacted, redirects included (and http only on the test
//   base). TLS peer and host verification stay on. Proxies come from the environment
//   (https_proxy, http_proxy, no_proxy), as with any command-line tool; loopback
//   addresses never go through a proxy.
// - A triggered stop token ends the call promptly with cancelled.
// - Failures throw NetError; nothing is retried except what the resume rules say.
// "localhost", "::1" (bracketed or not) or a dotted quad in 127.0.0.0/8; lower case.
bool isLoopbackHostName(const std::string& host);

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    const HttpClientOptions& options() const { return options_; }

    // Sends the request and returns the final answer whatever its status: 3xx only when
    // redirects are not followed, 4xx and 5xx with their bodies.
    HttpResponse send(const HttpRequest& request, std::stop_token stopToken = {},
                      const NetProgress& progress = {}) const;

    // Streams a GET's body into request.destination. A status outside 200-299 fails with
    // httpStatus and leaves the file as it was. A 200 to a Range request starts the file
    // afresh, and so does a 206 whose ETag differs from the resume point's (asked again
    // without Range, the stored bytes never mixed with another version's); a 416
    // finishes when the stored bytes are the whole file and otherwise starts over once
    // without Range. Sizes the server announces are summed without overflow. On
    // cancellation, a lost connection or a time-out the stored bytes stay and the error
    // carries their ResumePoint. The file is flushed to disk before the call returns.
    DownloadResult download(const DownloadRequest& request, std::stop_token stopToken = {},
                            const NetProgress& progress = {}) const;

    // Whether an address may be contacted under these options (https, or the test base).
    bool isAllowedAddress(const std::string& url) const;

private:
    HttpClientOptions options_;
    // Open connections kept between calls (and shared by copies of this client), so a
    // run of requests to one host does not pay a new TLS handshake each time.
    std::shared_ptr<ConnectionCache> connections_;
};

}  // namespace host
