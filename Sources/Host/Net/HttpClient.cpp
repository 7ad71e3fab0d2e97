/*
 * Sends HTTP requests and downloads files through libcurl, which is loaded on first use, and turns
 * every failure into a NetError with a fixed message. Each request runs as one or more Exchange
 * objects, each a single hop without redirects on its own multi handle. RedirectingRun drives the
 * hops: it checks each address against the https-or-loopback rule, adds the bearer token only on
 * the first hop's origin and follows Location headers up to maximumRedirects. send gathers the
 * body in memory under an optional cap, while download writes it to a file and resumes with Range
 * and If-Range when the stored size matches the caller's resume point. The exchanges of one client
 * share connections, DNS results and TLS sessions through a ConnectionCache that is built on the
 * first request.
 */
#include "Host/Net/HttpClient.hpp"

#include "Host/FileSystem/FileSystem.hpp"

#include "LazyLibraries/LazyCURL.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

namespace host {

// A network request without libcurl fails as a request, never the process.
const lazy::LazyCURLFunctions& lazy::LazyCURL() {
    // findLazyCURL fills `reason` only when loading fails, and the throw carries that reason into
    // the NetError message, so every curl call made through the lazy table fails as a request
    // instead of stopping the process.
    std::string reason;
    if (const LazyCURLFunctions* functions = findLazyCURL(reason)) return *functions;
    throw NetError::libraryUnavailable(reason);
}

namespace {

// Gives the fixed user-facing message that NetError stores. Only httpStatus reads the status
// argument: code httpStatus with 404 gives "The server answered with HTTP status 404.". The code
// failed, and any value outside the enum, falls through to the generic text after the switch.
std::string messageFor(NetErrorCode code, int httpStatus) {
    switch (code) {
        case NetErrorCode::cancelled: return "The request was cancelled.";
        case NetErrorCode::notConnected: return "The server's name could not be resolved.";
        case NetErrorCode::cannotConnect: return "The server could not be reached.";
        case NetErrorCode::connectionLost: return "The connection was lost.";
        case NetErrorCode::timedOut: return "The request timed out.";
        case NetErrorCode::tlsFailure: return "The secure connection could not be established or verified.";
        case NetErrorCode::insecureAddress: return "Only secure (https) addresses are allowed.";
        case NetErrorCode::invalidRequest: return "The request is invalid.";
        case NetErrorCode::redirectRefused: return "The server redirected to an address that is not allowed.";
        case NetErrorCode::tooManyRedirects: return "The server redirected too many times.";
        case NetErrorCode::tooLarge: return "The response is larger than allowed.";
        case NetErrorCode::badResponse: return "The server's answer could not be used.";
        case NetErrorCode::httpStatus:
            return "The server answered with HTTP status " + std::to_string(httpStatus) + ".";
        case NetErrorCode::fileError: return "The downloaded data could not be written to disk.";
        case NetErrorCode::libraryUnavailable: return "The network library could not be loaded.";
        case NetErrorCode::failed: break;
    }
    return "The request failed.";
}

// The global set-up runs once for the whole process, whichever thread reaches it first.
// parseAddress, Exchange::run and ConnectionCache call this before they create any curl handle.
// The result of curl_global_init is not checked here.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sorts libcurl results into the NetError categories, and any result not listed becomes failed.
// CURLE_UNSUPPORTED_PROTOCOL counts as insecureAddress because each exchange limits curl to
// "https", or to "http,https" when a loopback base is set, so a refused scheme shows up as this
// result.
NetErrorCode codeForCurl(CURLcode result) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return NetErrorCode::notConnected;
        case CURLE_COULDNT_CONNECT: return NetErrorCode::cannotConnect;
        case CURLE_OPERATION_TIMEDOUT: return NetErrorCode::timedOut;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED: return NetErrorCode::tlsFailure;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return NetErrorCode::connectionLost;
        case CURLE_UNSUPPORTED_PROTOCOL: return NetErrorCode::insecureAddress;
        case CURLE_URL_MALFORMAT: return NetErrorCode::invalidRequest;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING: return NetErrorCode::badResponse;
        default: return NetErrorCode::failed;
    }
}

// Passes each byte to std::tolower as unsigned char, so bytes above 127 stay within its defined
// domain. Header names, the scheme and the host go through this function, so later lookups and
// origin checks ignore case.
std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Leading spaces and tabs are dropped, and so are trailing spaces, tabs, CR and LF. curl delivers
// each header line with its line ending, so "  text/html\r\n" becomes "text/html".
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// Accepts only letters, digits and the listed punctuation, and rejects an empty name. "X-Trace"
// passes, while "X Trace" or "Name:" fails, so a caller's header name cannot carry a separator
// into the line "Name: value".
bool isHeaderName(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Header values may hold tabs but no other control character, so nothing can end the
// header early and smuggle another one.
bool isHeaderValue(std::string_view value) {
    // "a\tb" passes, but a value holding CR (0x0d) or LF (0x0a) fails because both are below 0x20.
    // DEL (0x7f) is refused as well.
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Frees the CURLU handle when a CurlUrl goes out of scope, so each early return in parseAddress
// releases it.
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Copies one component into a std::string and frees curl's buffer. The result is nullopt when curl
// reports an error or gives no value for the part, for example the host of an address that has
// none.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// port is always filled, because parseAddress asks with CURLU_DEFAULT_PORT. An https address with
// no explicit port therefore reports "443", and sameOrigin treats it as equal to one that names
// port 443.
struct Address {
    std::string url;  // normalised full text
    std::string scheme;
    std::string host;
    std::string port;
};

// Parses an absolute address, or `reference` relative to `base` when a base is given.
std::optional<Address> parseAddress(const std::string& reference, const std::string* base = nullptr) {
    initializeCurlOnce();
    CurlUrl url(curl_url());
    if (!url) return std::nullopt;
    // The base is set first and the reference is then set on the same handle, so curl resolves the
    // reference against the base. With base path /dir/x, the reference "../y" gives path /y on the
    // base's host. Without a base, the reference must be absolute to parse.
    if (base && curl_url_set(url.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
    // CURLU_NON_SUPPORT_SCHEME lets addresses with any scheme parse here. The scheme is then
    // judged by isAllowedAddress, so an ftp address is refused as insecureAddress rather than
    // invalidRequest.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    Address address;
    auto full = urlPart(url.get(), CURLUPART_URL);
    auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
    auto host = urlPart(url.get(), CURLUPART_HOST);
    auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // All four parts must be present for the address to count as valid. Scheme and host are
    // lowercased below, while the full text is kept as curl normalised it.
    if (!full || !scheme || !host || !port) return std::nullopt;
    address.url = std::move(*full);
    address.scheme = lowercase(*scheme);
    address.host = lowercase(*host);
    address.port = std::move(*port);
    return address;
}

// An origin is the triple of scheme, host and port. It decides where the bearer token goes and
// which http addresses the loopback base admits.
bool sameOrigin(const Address& a, const Address& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Owns one descriptor and closes it on destruction. Copying is deleted so only one owner can close
// it, and close() resets fd to -1, so a later close or the destructor does nothing.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// write may store fewer bytes than asked, so the loop advances and repeats. If 10000 bytes are
// asked and 4096 are written, the next call gets 5904. EINTR is retried, and any other error
// returns false.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// "bytes START-END/TOTAL" or "bytes */TOTAL"; missing parts are -1.
struct ContentRange {
    std::int64_t start = -1;
    std::int64_t end = -1;
    std::int64_t total = -1;
};

// Sizes come from the server: a sum of two of them must not overflow.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    // On overflow the result saturates at the largest int64 instead of wrapping. An offset near
    // 2^62 plus a length near 2^63 therefore gives INT64_MAX, not a negative total that would slip
    // past the size caps.
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
    text = trimmed(text);
    // The unit must be exactly lowercase "bytes" followed by one space.
    if (text.substr(0, 6) != "bytes ") return std::nullopt;
    text.remove_prefix(6);
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    ContentRange range;
    const std::string_view span = text.substr(0, slash);
    const std::string_view total = text.substr(slash + 1);
    if (total != "*") {
        auto [end, error] = std::from_chars(total.data(), total.data() + total.size(), range.total);
        if (error != std::errc() || end != total.data() + total.size()) return std::nullopt;
    }
    if (span != "*") {
        const auto dash = span.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        auto [end, error] = std::from_chars(span.data(), span.data() + dash, range.start);
        if (error != std::errc() || end != span.data() + dash) return std::nullopt;
        const std::string_view last = span.substr(dash + 1);
        auto [lastEnd, lastError] = std::from_chars(last.data(), last.data() + last.size(), range.end);
        if (lastError != std::errc() || lastEnd != last.data() + last.size()) return std::nullopt;
        // Rejects a negative start, an end before the start, and an end at or past a known total.
        // "bytes 0-1000/1000" is refused because the last byte index must be below the total.
        if (range.start < 0 || range.end < range.start || (range.total >= 0 && range.end >= range.total)) {
            return std::nullopt;
        }
    }
    // std::from_chars accepts a leading minus, so a total of "-5" would parse. This check refuses
    // it.
    if (total != "*" && range.total < 0) return std::nullopt;
    return range;
}

// headerCallback stores header names in lowercase, so the lookup uses "content-length". A missing,
// non-numeric, negative or trailing-text value gives nullopt, and callers treat that as an unknown
// length.
std::optional<std::int64_t> parseLength(const std::map<std::string, std::string>& headers) {
    const auto found = headers.find("content-length");
    if (found == headers.end()) return std::nullopt;
    std::int64_t value = 0;
    const std::string& text = found->second;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// Only these five statuses are followed. 300, 304 and every other status go back to the caller
// unchanged.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the body handler of one exchange decides for a chunk: nothing to keep going,
// an error to end the exchange with.
using BodyVerdict = std::optional<NetErrorCode>;
// A handler returns this to accept the chunk. Any NetErrorCode it returns instead ends the
// exchange with that code.
constexpr BodyVerdict keepGoing = std::nullopt;

// A window of zero turns the floor off; both run and download check for that.
struct LowSpeedFloor {
    std::int64_t bytesPerSecond = 0;
    std::chrono::milliseconds window{0};
};

// One HTTP exchange without redirects, run on a private multi handle so a stop request
// can wake the wait at once.
class Exchange {
public:
    // options and url are always dereferenced in run, and body is dereferenced when post is set.
    // All three point into objects owned by the caller, which must outlive run.
    struct Setup {
        const HttpClientOptions* options = nullptr;
        CURLSH* share = nullptr;
        const std::string* url = nullptr;
        bool post = false;
        const std::string* body = nullptr;
        std::vector<std::string> headerLines;
        // The caller's own limit for the whole exchange; when set, it replaces the idle limit.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        // Fails with timedOut when fewer than bytesPerSecond x window bytes arrive in a window.
        std::optional<LowSpeedFloor> lowSpeedFloor;
        // Gets the status and headers with the first body bytes; may be called with an
        // empty chunk once the headers are complete and no body follows.
        std::function<BodyVerdict(int status, const std::map<std::string, std::string>& headers,
                                  std::string_view chunk)>
            onBody;
        // Called after each accepted chunk with the running byte count of this exchange's body. It
        // is not called for a chunk the handler rejected.
        std::function<void(std::int64_t received)> onReceived;
    };

    // Holds the status and headers of this hop's final response, after any interim 1xx answer was
    // dropped.
    struct Outcome {
        int status = 0;
        std::map<std::string, std::string> headers;
    };

    // The fields below build up during run and are never reset, so each Exchange is built for a
    // single run.
    explicit Exchange(Setup setup) : setup_(std::move(setup)) {}

    // Throws NetError for transport failures and for an abort the body handler asked for.
    Outcome run(const std::stop_token& stopToken) {
        initializeCurlOnce();
        CURL* easy = curl_easy_init();
        CURLM* multi = curl_multi_init();
        curl_slist* headers = nullptr;
        // Runs on every exit from run, including each throw. It removes the easy handle from the
        // multi handle before cleaning either one, and its null checks let it run even when
        // creating one of the handles failed.
        struct Cleanup {
            CURL* easy;
            CURLM* multi;
            curl_slist** headers;
            ~Cleanup() {
                if (multi && easy) curl_multi_remove_handle(multi, easy);
                if (easy) curl_easy_cleanup(easy);
                if (multi) curl_multi_cleanup(multi);
                curl_slist_free_all(*headers);
            }
        } cleanup{easy, multi, &headers};
        // This check comes after Cleanup is built, so a pair of handles where only one was created
        // is still freed.
        if (!easy || !multi) throw NetError(NetErrorCode::failed);

        // curl_slist_append returns the new head of the list. On failure the old head stays in
        // `headers`, so Cleanup still frees the lines added so far.
        for (const std::string& line : setup_.headerLines) {
            curl_slist* next = curl_slist_append(headers, line.c_str());
            if (!next) throw NetError(NetErrorCode::failed);
            headers = next;
        }
        const HttpClientOptions& options = *setup_.options;
        curl_easy_setopt(easy, CURLOPT_URL, setup_.url->c_str());
        // curl itself allows only https unless a loopback base is configured. With a base it also
        // allows http, and isAllowedAddress narrows that to the base's own origin.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.insecureLoopbackBase.empty() ? "https" : "http,https");
        // curl never follows Location here. RedirectingRun follows it instead, so each hop's
        // address is checked and the token stays scoped to its origin.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Kestovy");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
        // The string comes from a temporary that lives until the end of this statement. curl
        // stores its own copy of string options.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxyList().c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        if (options.certificateAuthorityFile) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, options.certificateAuthorityFile->c_str());
        }
        if (setup_.share) curl_easy_setopt(easy, CURLOPT_SHARE, setup_.share);
        if (setup_.post) {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup_.body->size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, setup_.body->data());
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        // curl hands `this` back to the static callbacks below. They update the fields of this
        // Exchange on the same thread, from inside curl_multi_perform.
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::headerCallback);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::writeCallback);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        // Progress reports are turned on only so progressCallback can mark activity when bytes
        // move without any header or body callback, such as while a POST body is being sent.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::progressCallback);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        easy_ = easy;

        if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw NetError(NetErrorCode::failed);
        // The stop callback wakes a curl_multi_poll in progress, so cancellation is seen at once
        // and not after the poll timeout. It is declared after cleanup, so it is destroyed first
        // and a late stop cannot wake a multi handle that has already been cleaned up.
        std::stop_callback wake(stopToken, [multi] { curl_multi_wakeup(multi); });

        lastActivity_ = std::chrono::steady_clock::now();
        auto floorWindowStart = lastActivity_;
        std::int64_t floorWindowBytes = 0;
        std::optional<CURLcode> result;
        // Each pass checks for a stop, lets curl work, collects a finished result, checks the time
        // limits and then polls for at most 250 ms.
        while (!result) {
            if (stopToken.stop_requested()) throw NetError(NetErrorCode::cancelled);
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) throw NetError(NetErrorCode::failed);
            int queued = 0;
            // The whole message queue is read. With one easy handle there is at most one DONE
            // message.
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) result = message->data.result;
            }
            if (result) break;
            const auto now = std::chrono::steady_clock::now();
            std::chrono::milliseconds wait{250};
            if (setup_.deadline) {
                // A caller who set a limit knows how long its server may think (a local
                // model may be silent for minutes); the idle limit would cut it short.
                if (now >= *setup_.deadline) throw NetError(NetErrorCode::timedOut);
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*setup_.deadline - now));
            } else {
                // With idleTimeout at 30 s and the last activity 29.9 s ago, the wait shrinks to
                // 100 ms, and the next pass throws timedOut if nothing moved in that time.
                if (now - lastActivity_ >= options.idleTimeout) throw NetError(NetErrorCode::timedOut);
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(options.idleTimeout -
                                                                                             (now - lastActivity_)));
            }
            // Take a floor of 1000 bytes per second over a 10 s window: each window must bring
            // 10000 bytes. If only 8000 arrived, the exchange fails with timedOut. Otherwise a new
            // window starts now and counts from the current total.
            if (const auto& floor = setup_.lowSpeedFloor; floor && floor->window.count() > 0) {
                if (now - floorWindowStart >= floor->window) {
                    const std::int64_t arrived = received_ - floorWindowBytes;
                    const double seconds = std::chrono::duration<double>(floor->window).count();
                    if (static_cast<double>(arrived) < static_cast<double>(floor->bytesPerSecond) * seconds) {
                        throw NetError(NetErrorCode::timedOut);
                    }
                    floorWindowStart = now;
                    floorWindowBytes = received_;
                }
                wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          floor->window - (now - floorWindowStart)));
            }
            // A remaining time below 1 ms casts to 0, and this clamp keeps every wait between 1 ms
            // and 250 ms.
            wait = std::clamp(wait, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
            if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
                throw NetError(NetErrorCode::failed);
            }
        }

        // CURLE_WRITE_ERROR follows when writeCallback returns a short count. abortError_
        // separates that case from other write errors, so the handler's own code, such as
        // tooLarge, is what gets thrown.
        if (*result == CURLE_WRITE_ERROR && abortError_) throw NetError(*abortError_);
        if (*result != CURLE_OK) throw NetError(codeForCurl(*result));
        // A response with no body never reached writeCallback, for example a 204 or a redirect
        // without content. The handler is called once with an empty chunk so it still sees the
        // status and headers.
        if (!bodyStarted_) {
            status_ = responseStatus();
            if (const BodyVerdict verdict = setup_.onBody(status_, headers_, {})) throw NetError(*verdict);
        }
        return Outcome{status_, headers_};
    }

private:
    // Adds the loopback names to any list from the environment, so local servers are never reached
    // through a proxy. A list of "*" already covers every host and is returned unchanged.
    static std::string noProxyList() {
        const char* fromEnvironment = std::getenv("no_proxy");
        if (!fromEnvironment) fromEnvironment = std::getenv("NO_PROXY");
        std::string list = fromEnvironment ? fromEnvironment : "";
        if (list == "*") return list;
        if (!list.empty()) list += ',';
        return list + "127.0.0.0/8,localhost,::1";
    }

    // Reads the last response code curl recorded. It stays 0 when no response line arrived.
    int responseStatus() const {
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        return static_cast<int>(status);
    }

    // Each call carries one header line. A status line starting with "HTTP/" clears the map, so
    // only the final response's headers remain. Names are lowercased, a repeated name keeps its
    // last value, and lines without a colon, such as the blank end line, are ignored. Returning
    // the full size lets the transfer go on.
    static size_t headerCallback(char* data, size_t size, size_t count, void* context) {
        auto* self = static_cast<Exchange*>(context);
        const std::string_view line(data, size * count);
        self->lastActivity_ = std::chrono::steady_clock::now();
        if (line.substr(0, 5) == "HTTP/") {
            self->headers_.clear();  // an interim answer (100 Continue) came first
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            self->headers_[lowercase(trimmed(line.substr(0, colon)))] = std::string(trimmed(line.substr(colon + 1)));
        }
        return size * count;
    }

    // The status is read when the first chunk arrives, once the headers are complete. received_ is
    // increased before the handler sees the chunk, so it also counts a chunk the handler then
    // rejects.
    static size_t writeCallback(char* data, size_t size, size_t count, void* context) {
        auto* self = static_cast<Exchange*>(context);
        const std::size_t length = size * count;
        self->lastActivity_ = std::chrono::steady_clock::now();
        if (!self->bodyStarted_) {
            self->bodyStarted_ = true;
            self->status_ = self->responseStatus();
        }
        self->received_ += static_cast<std::int64_t>(length);
        if (const BodyVerdict verdict = self->setup_.onBody(self->status_, self->headers_, std::string_view(data, length))) {
            self->abortError_ = verdict;
            return length == 0 ? 1 : 0;  // any count other than `length` aborts
        }
        if (self->setup_.onReceived) self->setup_.onReceived(self->received_);
        return length;
    }

    // Only a change in the counts refreshes lastActivity_, so repeated reports with the same
    // totals cannot hold off the idle limit. Returning 0 never aborts the transfer.
    static int progressCallback(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
        auto* self = static_cast<Exchange*>(context);
        if (downloaded != self->lastDownloaded_ || uploaded != self->lastUploaded_) {
            self->lastDownloaded_ = downloaded;
            self->lastUploaded_ = uploaded;
            self->lastActivity_ = std::chrono::steady_clock::now();
        }
        return 0;
    }

    Setup setup_;
    // Set just before the handle is added to the multi handle, so the callbacks can query it
    // through responseStatus.
    CURL* easy_ = nullptr;
    std::map<std::string, std::string> headers_;
    int status_ = 0;
    bool bodyStarted_ = false;
    std::int64_t received_ = 0;
    curl_off_t lastDownloaded_ = 0;
    curl_off_t lastUploaded_ = 0;
    // Written by all three callbacks and read by the loop in run. All of them run on the thread
    // that calls run.
    std::chrono::steady_clock::time_point lastActivity_;
    std::optional<NetErrorCode> abortError_;
};

// Checks every caller header before anything is sent, and one bad name or value makes the whole
// request invalidRequest. Each header becomes the line "Name: value".
std::vector<std::string> headerLines(const std::vector<HttpHeader>& headers) {
    std::vector<std::string> lines;
    for (const HttpHeader& header : headers) {
        if (!isHeaderName(header.name) || !isHeaderValue(header.value)) throw NetError(NetErrorCode::invalidRequest);
        lines.push_back(header.name + ": " + header.value);
    }
    // curl would otherwise send "Expect: 100-continue" for larger bodies and wait.
    lines.emplace_back("Expect:");
    return lines;
}

}  // namespace

// The message is fixed from the code and status when the error is built. resumePoint is set only
// by download failures whose stored bytes can be continued.
NetError::NetError(NetErrorCode code, int httpStatus, std::optional<ResumePoint> resumePoint)
    : code_(code), httpStatus_(httpStatus), resumePoint_(std::move(resumePoint)), message_(messageFor(code, httpStatus)) {}

// Keeps the libraryUnavailable code but swaps the fixed message for one that includes the loader's
// reason.
NetError NetError::libraryUnavailable(const std::string& reason) {
    NetError error(NetErrorCode::libraryUnavailable);
    error.message_ = "The network library could not be loaded: " + reason + ".";
    return error;
}

// Made on the first request, not with the client: curl's global set-up (its TLS
// libraries among it) is no cost to a start that asks nothing of the network, and a
// program that never asks anything does not load libcurl (which is opened on first use).
struct ConnectionCache {
    ConnectionCache() = default;
    ~ConnectionCache() {
        if (share) curl_share_cleanup(share);
    }

    // Builds the share handle once, thread-safely through call_once, and returns the same pointer
    // on every later call. If curl_share_init fails, share stays null, and exchanges then run
    // without sharing because they set CURLOPT_SHARE only when it is non-null.
    CURLSH* shared() {
        std::call_once(made, [this] {
            initializeCurlOnce();
            share = curl_share_init();
            if (!share) return;
            // curl calls these with the kind of data it is about to touch. Each kind has its own
            // mutex, so exchanges on different threads can use the cache at the same time, and
            // USERDATA lets the static callbacks reach this object.
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionCache::lock);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::unlock);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        });
        return share;
    }
    ConnectionCache(const ConnectionCache&) = delete;
    ConnectionCache& operator=(const ConnectionCache&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
        static_cast<ConnectionCache*>(context)->mutexes[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* context) {
        static_cast<ConnectionCache*>(context)->mutexes[index(data)].unlock();
    }
    // A kind at or beyond CURL_LOCK_DATA_LAST falls back to slot 0, so the array index always
    // stays in range.
    static std::size_t index(curl_lock_data data) {
        return static_cast<std::size_t>(data) < mutexes_count ? static_cast<std::size_t>(data) : 0;
    }

    static constexpr std::size_t mutexes_count = CURL_LOCK_DATA_LAST;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
    std::once_flag made;
    CURLSH* share = nullptr;
};

// The loopback base is checked when the client is built. It must parse, use http and name a
// loopback host, or construction throws insecureAddress before any request is made.
HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), connections_(std::make_shared<ConnectionCache>()) {
    if (!options_.insecureLoopbackBase.empty()) {
        const auto base = parseAddress(options_.insecureLoopbackBase);
        if (!base || base->scheme != "http" || !isLoopbackHostName(base->host)) {
            throw NetError(NetErrorCode::insecureAddress);
        }
    }
}

bool HttpClient::isAllowedAddress(const std::string& url) const {
    const auto address = parseAddress(url);
    if (!address) return false;
    if (address->scheme == "https") return true;
    if (options_.insecureLoopbackBase.empty() || address->scheme != "http") return false;
    const auto base = parseAddress(options_.insecureLoopbackBase);
    return base && sameOrigin(*address, *base);
}

namespace {

// Runs an exchange and follows redirects under the client's rules. `makeExchange`
// builds the hop's setup for an address; the bearer token is added here, only for the
// first hop's origin.
struct RedirectingRun {
    // All four members are references or copies taken for a single call to run, and the objects
    // they refer to must outlive it.
    const HttpClient& client;
    const HttpClientOptions& options;
    bool followRedirects;
    const std::optional<std::string>& bearerToken;

    template <class MakeSetup>
    Exchange::Outcome run(const std::string& url, const std::stop_token& stopToken, MakeSetup makeSetup,
                          std::string& finalURL) const {
        // Addresses are checked in curl's normalised form, and that same text is what each hop
        // requests.
        auto first = parseAddress(url);
        if (!first) throw NetError(NetErrorCode::invalidRequest);
        if (!client.isAllowedAddress(first->url)) throw NetError(NetErrorCode::insecureAddress);
        // A token that is empty or holds a control character is refused before any connection,
        // since it would otherwise go straight into a header line.
        if (bearerToken && (bearerToken->empty() || !isHeaderValue(*bearerToken))) {
            throw NetError(NetErrorCode::invalidRequest);
        }
        Address current = *first;
        for (int hop = 0;; ++hop) {
            Exchange::Setup setup = makeSetup(current.url);
            // The token goes only to hops on the first hop's origin. A redirect to another host
            // drops it, and a later redirect back to the first origin adds it again.
            if (bearerToken && sameOrigin(current, *first)) {
                setup.headerLines.push_back("Authorization: Bearer " + *bearerToken);
            }
            // The wrapper below captures this local by reference. That works because the wrapper
            // is used only inside exchange.run in the same pass of the loop.
            const bool mayRedirect = followRedirects;
            auto deliver = std::move(setup.onBody);
            // Wraps the caller's handler so that a redirect's body is skipped. send's buffer and
            // download's file then receive only the final response's body.
            setup.onBody = [&, deliver](int status, const std::map<std::string, std::string>& headers,
                                        std::string_view chunk) {
                // A redirect's own body is never handed on.
                if (mayRedirect && isRedirect(status) && headers.count("location")) return keepGoing;
                return deliver(status, headers, chunk);
            };
            Exchange exchange(std::move(setup));
            Exchange::Outcome outcome = exchange.run(stopToken);
            const auto location = outcome.headers.find("location");
            // The hop's outcome is returned as it is when redirects are off, when the status is
            // not a redirect, or when Location is missing. A 3xx without Location is therefore
            // returned to the caller.
            if (!followRedirects || !isRedirect(outcome.status) || location == outcome.headers.end()) {
                finalURL = current.url;
                return outcome;
            }
            // With maximumRedirects 2, the redirects at hops 0 and 1 are followed, and a third
            // redirect at hop 2 throws tooManyRedirects.
            if (hop + 1 > options.maximumRedirects) throw NetError(NetErrorCode::tooManyRedirects);
            // A relative Location is resolved against the current hop's address. A result that
            // fails to parse or is not allowed is refused.
            auto next = parseAddress(location->second, &current.url);
            if (!next || !client.isAllowedAddress(next->url)) throw NetError(NetErrorCode::redirectRefused);
            current = *next;
        }
    }
};

}  // namespace

// Headers are checked once, and the deadline is computed once, so the total limit covers all hops
// together. A POST never follows redirects, so its body is sent once and only to the address the
// caller gave.
HttpResponse HttpClient::send(const HttpRequest& request, std::stop_token stopToken, const NetProgress& progress) const {
    const std::vector<std::string> lines = headerLines(request.headers);
    const auto deadline = request.totalTimeout
                              ? std::optional(std::chrono::steady_clock::now() + *request.totalTimeout)
                              : std::nullopt;
    HttpResponse response;
    std::optional<std::int64_t> announced;
    const bool post = request.method == HttpRequest::Method::post;
    RedirectingRun runner{*this, options_, request.followRedirects && !post, request.bearerToken};
    Exchange::Outcome outcome = runner.run(
        request.url, stopToken,
        [&](const std::string& url) {
            // The buffer and announced length are reset for each hop, so the response holds only
            // the last hop's body.
            response.body.clear();
            announced.reset();
            Exchange::Setup setup;
            setup.options = &options_;
            setup.share = connections_->shared();
            setup.url = &url;
            setup.post = post;
            setup.body = &request.body;
            setup.headerLines = lines;
            setup.deadline = deadline;
            setup.onBody = [&](int, const std::map<std::string, std::string>& headers, std::string_view chunk) {
                // The announced length is fixed from the first call's headers, and a missing
                // Content-Length counts as 0. With a cap of 1000 and a Content-Length of 5000, the
                // first call fails with tooLarge before storing anything. With no length given,
                // chunks build up until the total passes 1000.
                if (!announced) announced = parseLength(headers).value_or(0);
                if (request.maxBodyByteCount &&
                    (static_cast<std::int64_t>(response.body.size() + chunk.size()) > *request.maxBodyByteCount ||
                     *announced > *request.maxBodyByteCount)) {
                    return BodyVerdict(NetErrorCode::tooLarge);
                }
                response.body.append(chunk);
                return keepGoing;
            };
            if (progress) {
                // Reports the bytes received in this exchange and the announced length, or 0 when
                // the length is unknown.
                setup.onReceived = [&](std::int64_t received) { progress(received, announced.value_or(0)); };
            }
            return setup;
        },
        response.url);
    response.status = outcome.status;
    response.headers = std::move(outcome.headers);
    return response;
}

namespace {
struct DownloadFile {
    FileDescriptor file;
    // Includes any resumed prefix, so it is the file's full length as far as the download knows.
    std::int64_t stored = 0;  // bytes in the file that belong to `entityTag`'s answer
    std::string entityTag;
    bool valid = false;  // the stored bytes are a prefix of the current answer
};
}  // namespace

DownloadResult HttpClient::download(const DownloadRequest& request, std::stop_token stopToken,
                                    const NetProgress& progress) const {
    // Headers are checked before the destination, so a request that is bad in both ways reports
    // invalidRequest either way.
    std::vector<std::string> baseLines = headerLines(request.headers);
    if (request.destination.empty()) throw NetError(NetErrorCode::invalidRequest);

    DownloadFile target;
    std::optional<ResumePoint> resumeFrom;
    // Resuming happens only when the destination's reported status is a regular file whose size
    // equals the caller's byte count. In every other case the download starts from zero, and a
    // filesystem error while checking is reported as fileError.
    if (request.resumeFrom && request.resumeFrom->byteCount > 0) {
        std::optional<FileStatus> status;
        try {
            status = fileStatusNoFollow(request.destination);
        } catch (const FileSystemError&) {
            throw NetError(NetErrorCode::fileError);
        }
        if (status && status->type == FileType::regular &&
            static_cast<std::int64_t>(status->size) == request.resumeFrom->byteCount) {
            resumeFrom = request.resumeFrom;
            target.stored = resumeFrom->byteCount;
            target.entityTag = resumeFrom->entityTag;
            target.valid = true;
        }
    }

    // A resume point is offered only while the stored bytes are still a valid prefix and there is
    // at least one of them.
    auto resumePointOnFailure = [&]() -> std::optional<ResumePoint> {
        if (!target.valid || target.stored <= 0) return std::nullopt;
        return ResumePoint{target.stored, target.entityTag};
    };
    // Closes the file before reporting a failure. tooLarge and badResponse also delete the
    // destination and clear the valid flag, so no resume point comes back with them. Other codes
    // keep the file and report how much of it can be continued.
    auto fail = [&](NetErrorCode code, int status = 0) -> NetError {
        target.file.close();
        if (code == NetErrorCode::tooLarge || code == NetErrorCode::badResponse) {
            target.valid = false;
            ::unlink(request.destination.c_str());
        }
        return NetError(code, status, resumePointOnFailure());
    };

    // There are at most two attempts. A second one starts only from the first, after a 416 that
    // does not mean the file is complete or after a changed entity, and it runs without Range.
    for (int attempt = 0;; ++attempt) {
        const bool ranged = resumeFrom.has_value();
        const std::int64_t offset = ranged ? resumeFrom->byteCount : 0;
        std::vector<std::string> lines = baseLines;
        if (ranged) {
            // The open-ended Range asks for everything from the stored size onward. The If-Range
            // tag asks the server to send the whole entity instead if it changed, and the non-206
            // branch below then truncates the file.
            lines.push_back("Range: bytes=" + std::to_string(offset) + "-");
            if (!resumeFrom->entityTag.empty() && isHeaderValue(resumeFrom->entityTag)) {
                lines.push_back("If-Range: " + resumeFrom->entityTag);
            }
        }

        std::int64_t total = 0;
        bool resumed = false;
        bool entityChanged = false;
        int finalStatus = 0;
        std::string finalURL;
        RedirectingRun runner{*this, options_, true, request.bearerToken};
        try {
            const Exchange::Outcome outcome = runner.run(
                request.url, stopToken,
                [&](const std::string& url) {
                    Exchange::Setup setup;
                    setup.options = &options_;
                    setup.share = connections_->shared();
                    setup.url = &url;
                    setup.headerLines = lines;
                    if (options_.downloadLowSpeedWindow.count() > 0) {
                        setup.lowSpeedFloor =
                            LowSpeedFloor{options_.downloadLowSpeedLimit, options_.downloadLowSpeedWindow};
                    }
                    setup.onBody = [&](int status, const std::map<std::string, std::string>& headers,
                                       std::string_view chunk) {
                        // Updated on every call, so the error path can report the status the
                        // handler actually saw.
                        finalStatus = status;
                        // A 416 to a ranged request is kept going so the exchange can end
                        // normally. The code after run then reads its Content-Range.
                        if (status == 416 && ranged) return keepGoing;  // judged once the exchange ends
                        if (status < 200 || status > 299) return BodyVerdict(NetErrorCode::httpStatus);
                        // The file is opened only once a 2xx body or its empty end call arrives.
                        // An error status or a transport failure before that leaves an existing
                        // file untouched.
                        if (target.file.fd < 0) {
                            int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
                            const auto length = parseLength(headers);
                            // A 206 counts as a resume only for a ranged request, and the range
                            // must start at the stored size. For Range bytes=500-, "bytes
                            // 500-999/1000" is accepted while "bytes 0-999/1000" is badResponse. A
                            // 206 to a request with no Range goes to the truncating branch.
                            if (status == 206 && ranged) {
                                const auto found = headers.find("content-range");
                                const auto range = found == headers.end() ? std::nullopt
                                                                          : parseContentRange(found->second);
                                if (!range || range->start != offset) {
                                    return BodyVerdict(NetErrorCode::badResponse);
                                }
                                const auto tag = headers.find("etag");
                                if (!resumeFrom->entityTag.empty() && tag != headers.end() &&
                                    tag->second != resumeFrom->entityTag) {
                                    // Another version of the file: its bytes must not follow
                                    // the stored ones.
                                    entityChanged = true;
                                    return BodyVerdict(NetErrorCode::badResponse);
                                }
                                resumed = true;
                                flags |= O_APPEND;
                                // The total comes from the Content-Range total, then from offset
                                // plus Content-Length, and is otherwise 0 for unknown. For
                                // example, offset 500 with total "*" and a Content-Length of 500
                                // gives 1000.
                                total = range->total > 0 ? range->total
                                                         : (length ? saturatingSum(offset, *length) : 0);
                            } else {
                                // Any other 2xx starts the file again from empty. That includes a
                                // full entity sent because If-Range no longer matched.
                                flags |= O_TRUNC;
                                total = length.value_or(0);
                            }
                            // An announced total over the cap fails before the file is opened, so
                            // the stored file is not changed.
                            if (request.maxByteCount && total > *request.maxByteCount) {
                                return BodyVerdict(NetErrorCode::tooLarge);
                            }
                            // O_NOFOLLOW makes the open fail when the destination is a symbolic
                            // link. A new file gets mode 0600.
                            target.file.fd = ::open(request.destination.c_str(), flags, 0600);
                            if (target.file.fd < 0) {
                                return BodyVerdict(NetErrorCode::fileError);
                            }
                            // The descriptor must refer to a regular file. When appending, its
                            // size must still equal the offset, which catches a change to the file
                            // since the size check at the start.
                            struct stat info {};
                            if (::fstat(target.file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
                                (resumed && info.st_size != offset)) {
                                return BodyVerdict(NetErrorCode::fileError);
                            }
                            const auto tag = headers.find("etag");
                            // The tag recorded is the one from this response, and it is empty when
                            // the server sent none. It is what a later resume will send in
                            // If-Range.
                            target.entityTag = tag == headers.end() ? std::string() : tag->second;
                            target.stored = resumed ? offset : 0;
                            target.valid = true;
                        }
                        // The cap applies to the whole file, resumed prefix included. With a cap
                        // of 1000, 900 bytes stored and a chunk of 200, the download fails with
                        // tooLarge and nothing from that chunk is written.
                        if (request.maxByteCount && target.stored + static_cast<std::int64_t>(chunk.size()) >
                                                        *request.maxByteCount) {
                            return BodyVerdict(NetErrorCode::tooLarge);
                        }
                        if (!writeAll(target.file.fd, chunk.data(), chunk.size())) {
                            return BodyVerdict(NetErrorCode::fileError);
                        }
                        target.stored += static_cast<std::int64_t>(chunk.size());
                        return keepGoing;
                    };
                    if (progress) {
                        // Progress starts once the file is open and reports the stored bytes,
                        // prefix included, against the total, which is 0 when unknown.
                        setup.onReceived = [&](std::int64_t) {
                            if (target.file.fd >= 0) progress(target.stored, total);
                        };
                    }
                    return setup;
                },
                finalURL);
            finalStatus = outcome.status;
            // A 416 whose Content-Range total equals the stored size means every byte was already
            // stored, so the download succeeds as resumed without writing anything. Any other 416
            // starts again without Range.
            if (outcome.status == 416 && ranged) {
                const auto found = outcome.headers.find("content-range");
                const auto range = found == outcome.headers.end() ? std::nullopt : parseContentRange(found->second);
                if (range && range->total == offset) {
                    // Everything was stored before: the download is complete.
                    return DownloadResult{offset, resumeFrom->entityTag, true};
                }
                if (attempt == 0) {
                    resumeFrom.reset();
                    target.valid = false;
                    continue;
                }
            }
            if (outcome.status < 200 || outcome.status > 299) throw fail(NetErrorCode::httpStatus, outcome.status);
        } catch (const NetError& error) {
            // A tag mismatch on a resumed answer makes the download start again from zero without
            // Range. That happens before the file was opened, so the stored bytes are replaced
            // only once the new answer arrives.
            if (entityChanged && attempt == 0) {
                resumeFrom.reset();
                target.valid = false;
                continue;
            }
            // An httpStatus raised inside the body handler carries no status number, so the status
            // last seen is supplied here.
            if (error.code() == NetErrorCode::httpStatus) throw fail(NetErrorCode::httpStatus, finalStatus);
            throw fail(error.code());
        }
        if (target.file.fd < 0) {
            // A 2xx answer without a body: an empty file.
            target.file.fd = ::open(request.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                    0600);
            if (target.file.fd < 0) throw fail(NetErrorCode::fileError);
            target.stored = 0;
        }
        // The data is flushed to disk before success is reported, so the byte count returned
        // matches what is stored.
        if (::fsync(target.file.fd) != 0) throw fail(NetErrorCode::fileError);
        target.file.close();
        // The result carries the file length, the tag to send in a later If-Range, and whether
        // this run continued earlier bytes.
        return DownloadResult{target.stored, target.entityTag, resumed};
    }
}

bool isLoopbackHostName(const std::string& host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 2;  // "127." is the first
    std::size_t digits = 0;
    int value = 0;
    for (std::size_t i = 4; i < host.size(); ++i) {
        if (host[i] == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
            value = 0;
        } else if (host[i] >= '0' && host[i] <= '9' && digits < 3) {
            value = value * 10 + (host[i] - '0');
            if (value > 255) return false;
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

}  // namespace host
