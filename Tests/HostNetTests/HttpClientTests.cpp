/*
 * Tests HttpClient against loopback servers: the support LoopbackHttpServer for ordinary answers,
 * an httplib TLS server with a self-signed certificate, and CannedHttpServer for raw answers. The
 * HttpClientTest fixture's client() opens the server's plain-http origin through
 * insecureLoopbackBase and sets the idle limit. send returns a response or throws NetError with a
 * code. download writes a destination file, reports progress and can resume from a ResumePoint,
 * and errors raised after bytes arrived carry one. Stalling handlers block in waitForRelease until
 * releaseStalls is called.
 */
#include "Host/Net/HttpClient.hpp"

#include "Support/LoopbackHttpServer.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

namespace {
namespace KESTOVY_UNITY_ID {

using host::DownloadRequest;
using host::HttpClient;
using host::HttpClientOptions;
using host::HttpRequest;
using host::NetError;
using host::NetErrorCode;
using host::ResumePoint;
using kestovy::test::LoopbackHttpServer;
using kestovy::test::readFile;
using kestovy::test::TempDirectory;
using kestovy::test::writeFile;

// Bytes cycle through all 26 letters with a step of 7, so a byte taken from the wrong offset shows
// up unless the shift is a multiple of 26.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    return text;
}

// No size cap and no resume point unless the caller gives them.
DownloadRequest downloadTo(std::string url, std::filesystem::path destination,
                           std::optional<std::int64_t> maxByteCount = std::nullopt,
                           std::optional<ResumePoint> resumeFrom = std::nullopt) {
    DownloadRequest request;
    request.url = std::move(url);
    request.destination = std::move(destination);
    request.maxByteCount = maxByteCount;
    request.resumeFrom = resumeFrom;
    return request;
}

HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// Options that allow plain http only to the given base.
HttpClientOptions loopbackOptions(std::string base) {
    HttpClientOptions options;
    options.insecureLoopbackBase = std::move(base);
    return options;
}

template <class Function>
NetErrorCode errorCodeOf(Function function) {
    try {
        function();
    } catch (const NetError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no NetError thrown";
    return NetErrorCode::failed;
}

// Serves `content` with a strong validator, honouring Range and If-Range the way a
// file server does, and records what each request asked for.
struct ResumableResource {
    std::string content;
    std::string entityTag = "\"v1\"";
    // When set, every answer is the whole content with status 200, whatever Range says.
    bool ignoreRange = false;
    // Range and If-Range of each request in arrival order, as empty strings when absent.
    std::vector<std::string> ranges;
    std::vector<std::string> ifRanges;

    // The handler captures this, so the resource must outlive every request sent to path.
    void install(LoopbackHttpServer& server, const std::string& path) {
        server.server().Get(path, [this](const httplib::Request& request, httplib::Response& response) {
            const std::string range = request.get_header_value("Range");
            const std::string ifRange = request.get_header_value("If-Range");
            ranges.push_back(range);
            ifRanges.push_back(ifRange);
            // The server library would slice the body by the request's ranges itself; this
            // handler answers ranges on its own, as the cases need.
            const_cast<httplib::Request&>(request).ranges.clear();
            response.set_header("ETag", entityTag);
            std::size_t start = 0;
            // A range is honoured only when If-Range is absent or names the current tag; otherwise
            // the whole file is sent.
            if (!range.empty() && !ignoreRange && (ifRange.empty() || ifRange == entityTag)) {
                // substr(6) skips "bytes=" and stoul reads the start, so "bytes=40000-" starts at
                // 40000. Any end position is ignored, and the answer always runs to the last byte.
                start = std::stoul(range.substr(6));
                if (start >= content.size()) {
                    // A start at or past the end gets 416 with the full size in Content-Range,
                    // from which the client tells a complete file from a longer one.
                    response.status = 416;
                    response.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
                    return;
                }
                response.status = 206;
                response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                         std::to_string(content.size() - 1) + "/" +
                                                         std::to_string(content.size()));
            } else {
                response.status = 200;
            }
            const std::string body = content.substr(start);
            // body is captured by value because the provider runs after the handler has returned.
            response.set_content_provider(body.size(), "application/octet-stream",
                                          [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                              sink.write(body.data() + offset, length);
                                              return true;
                                          });
        });
    }
};

class HttpClientTest : public ::testing::Test {
protected:
    LoopbackHttpServer server;
    TempDirectory temp;

    // A fresh client on each call, allowed to reach this server's plain-http origin, with the
    // given idle limit.
    HttpClient client(std::chrono::milliseconds idle = std::chrono::milliseconds(10000)) {
        HttpClientOptions options;
        options.insecureLoopbackBase = server.base();
        options.idleTimeout = idle;
        return HttpClient(options);
    }
};

TEST_F(HttpClientTest, SendReturnsEveryAnswerWithItsStatusHeadersAndBody) {
    server.server().Get("/listing", [](const httplib::Request& request, httplib::Response& response) {
        response.set_header("X-Auth", request.get_header_value("Authorization"));
        response.set_content("[{\"path\":\"a\"}]", "application/json");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("not here", "text/plain");
    });

    HttpRequest request;
    request.url = server.url("/listing");
    request.bearerToken = "secret-token";
    const auto response = client().send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "[{\"path\":\"a\"}]");
    // Header names come back lower-cased.
    EXPECT_EQ(response.headers.at("content-type"), "application/json");
    // The handler echoes the Authorization it received, showing the token travels as a Bearer
    // credential.
    EXPECT_EQ(response.headers.at("x-auth"), "Bearer secret-token");

    request.url = server.url("/missing");
    const auto missing = client().send(request);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not here");
}

TEST_F(HttpClientTest, RefusesPlainHttpAndUnsafeRedirectsWithoutContactingThem) {
    std::atomic<int> hits = 0;
    server.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& response) {
        ++hits;
        response.set_redirect("http://example.invalid/x");
    });
    server.server().Get("/to-other-port", [&](const httplib::Request&, httplib::Response& response) {
        ++hits;
        response.set_redirect("http://127.0.0.1:1/x");
    });
    server.server().Get("/loop", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop");
    });
    server.server().Get("/hop", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/final");
    });
    server.server().Get("/final", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Authorization"), "text/plain");
    });

    HttpRequest request;
    request.url = "http://example.invalid/file";
    EXPECT_EQ(errorCodeOf([&] { client().send(request); }), NetErrorCode::insecureAddress);
    request.url = "ftp://127.0.0.1/file";
    EXPECT_EQ(errorCodeOf([&] { client().send(request); }), NetErrorCode::insecureAddress);
    request.url = server.url("/to-http");
    // A default client has no loopback base, so even the loopback URL is refused before
    // connecting; with the two refusals above, hits stays at 0.
    EXPECT_EQ(errorCodeOf([&] { HttpClient().send(request); }), NetErrorCode::insecureAddress);
    EXPECT_EQ(hits, 0);

    // With the origin allowed, the first answer arrives, but its redirect to plain http on another
    // host is refused, as is one to another port on the same address.
    EXPECT_EQ(errorCodeOf([&] { client().send(request); }), NetErrorCode::redirectRefused);
    request.url = server.url("/to-other-port");
    EXPECT_EQ(errorCodeOf([&] { client().send(request); }), NetErrorCode::redirectRefused);
    request.url = server.url("/loop");
    // /loop redirects to itself until the client gives up.
    EXPECT_EQ(errorCodeOf([&] { client().send(request); }), NetErrorCode::tooManyRedirects);

    // A redirect within the allowed origin is followed and keeps the token.
    request.url = server.url("/hop");
    request.bearerToken = "t0k";
    const auto followed = client().send(request);
    EXPECT_EQ(followed.body, "Bearer t0k");
    EXPECT_EQ(followed.url, server.url("/final"));

    request.followRedirects = false;
    // Without following, the redirect's own 302 is returned.
    EXPECT_EQ(client().send(request).status, 302);

    // The loopback base itself must be plain http on loopback: a public host or https is refused
    // at construction.
    EXPECT_THROW(HttpClient(loopbackOptions("http://example.com")), NetError);
    EXPECT_THROW(HttpClient(loopbackOptions("https://127.0.0.1:9")), NetError);
}

TEST_F(HttpClientTest, RefusesHeadersAndTokensThatCouldInjectLines) {
    std::atomic<int> hits = 0;
    server.server().Get("/x", [&](const httplib::Request&, httplib::Response& response) {
        ++hits;
        response.set_content("x", "text/plain");
    });
    HttpRequest request;
    request.url = server.url("/x");
    request.headers = {{"X-Test", "a\r\nX-Injected: 1"}};
    // A CR LF in a value, a space in a name and a newline in the token are each refused before
    // anything is sent, so hits stays at 0.
    EXPECT_EQ(errorCodeOf([&] { client().send(request); }), NetErrorCode::invalidRequest);
    request.headers = {{"Bad Name", "a"}};
    EXPECT_EQ(errorCodeOf([&] { client().send(request); }), NetErrorCode::invalidRequest);
    request.headers.clear();
    request.bearerToken = "abc\ndef";
    try {
        client().send(request);
        ADD_FAILURE();
    } catch (const NetError& error) {
        EXPECT_EQ(error.code(), NetErrorCode::invalidRequest);
        // The message must not quote the token's content.
        EXPECT_EQ(std::string(error.what()).find("abc"), std::string::npos);
    }
    EXPECT_EQ(hits, 0);
}

TEST_F(HttpClientTest, PostSendsTheBodyFollowsNoRedirectAndHonoursCapsAndTimeLimits) {
    server.server().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Content-Type") + "|" + request.body, "text/plain");
    });
    server.server().Post("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/echo", 307);
    });
    server.server().Post("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'x'), "text/plain");
    });
    server.server().Post("/stall", [this](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
            sink.write("x", 1);
            server.waitForRelease();
            sink.done();
            return true;
        });
    });

    HttpRequest request;
    request.method = HttpRequest::Method::post;
    request.url = server.url("/echo");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"q":1})";
    EXPECT_EQ(client().send(request).body, R"(application/json|{"q":1})");

    request.url = server.url("/moved");
    // A POST's 307 comes back as is, not followed.
    EXPECT_EQ(client().send(request).status, 307);

    request.url = server.url("/big");
    // The cap is inclusive: the 5000-byte body fails at 4999 and passes at 5000.
    request.maxBodyByteCount = 4999;
    EXPECT_EQ(errorCodeOf([&] { client().send(request); }), NetErrorCode::tooLarge);
    request.maxBodyByteCount = 5000;
    EXPECT_EQ(client().send(request).body.size(), 5000u);

    request.url = server.url("/stall");
    // The stall sends one byte and then blocks. First the 150 ms total limit ends the call; with
    // no total limit, the 150 ms idle limit does.
    request.totalTimeout = std::chrono::milliseconds(150);
    EXPECT_EQ(errorCodeOf([&] { client().send(request); }), NetErrorCode::timedOut);
    request.totalTimeout.reset();
    EXPECT_EQ(errorCodeOf([&] { client(std::chrono::milliseconds(150)).send(request); }), NetErrorCode::timedOut);
    // Unblocks the stalled handlers so the server can shut down.
    server.releaseStalls();
}

TEST_F(HttpClientTest, DownloadsFreshThenResumesWithRangeAndValidator) {
    ResumableResource resource;
    resource.content = pattern(100000);
    resource.install(server, "/model.bin");
    const auto destination = temp / "model.bin.download";

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    DownloadRequest request = downloadTo(server.url("/model.bin"), destination);
    const auto fresh = client().download(request, {}, [&](std::int64_t received, std::int64_t total) {
        progress.emplace_back(received, total);
    });
    EXPECT_EQ(fresh.byteCount, 100000);
    EXPECT_EQ(fresh.entityTag, "\"v1\"");
    EXPECT_FALSE(fresh.resumed);
    EXPECT_TRUE(readFile(destination) == resource.content);
    ASSERT_FALSE(progress.empty());
    // The last report carries the full size as both received and total.
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{100000}, std::int64_t{100000}));

    // Keep the first 40000 bytes, as an interrupted download would.
    writeFile(destination, resource.content.substr(0, 40000));
    request.resumeFrom = ResumePoint{40000, "\"v1\""};
    progress.clear();
    const auto resumed = client().download(request, {}, [&](std::int64_t received, std::int64_t total) {
        progress.emplace_back(received, total);
    });
    EXPECT_TRUE(resumed.resumed);
    EXPECT_EQ(resumed.byteCount, 100000);
    EXPECT_TRUE(readFile(destination) == resource.content);
    // The resumed request asks for the rest from the stored size and sends the recorded tag as
    // If-Range.
    EXPECT_EQ(resource.ranges.back(), "bytes=40000-");
    EXPECT_EQ(resource.ifRanges.back(), "\"v1\"");
    EXPECT_EQ(progress.back().second, 100000);
    // Progress includes the stored prefix, so even the first report exceeds 40000.
    EXPECT_GT(progress.front().first, 40000);

    // A stored prefix that does not have the recorded size is not trusted.
    writeFile(destination, resource.content.substr(0, 10));
    // The resume point still says 40000 but only 10 bytes are stored, so the request goes out
    // without Range and the file is rewritten whole.
    client().download(request);
    EXPECT_EQ(resource.ranges.back(), "");
    EXPECT_TRUE(readFile(destination) == resource.content);
}

TEST_F(HttpClientTest, DownloadStartsOverWhenTheServerIgnoresOrRefusesTheRange) {
    ResumableResource resource;
    resource.content = pattern(5000);
    resource.install(server, "/f");
    const auto destination = temp / "f";
    DownloadRequest request = downloadTo(server.url("/f"), destination, std::nullopt, ResumePoint{1000, "\"v1\""});

    // The file changed on the server: If-Range fails and the answer is the whole file.
    writeFile(destination, std::string(1000, 'Z'));
    resource.entityTag = "\"v2\"";
    // The request carries If-Range v1 while the server now tags v2, so the answer is 200 with all
    // 5000 bytes, replacing the stored 'Z' bytes.
    auto result = client().download(request);
    EXPECT_FALSE(result.resumed);
    EXPECT_EQ(result.entityTag, "\"v2\"");
    EXPECT_TRUE(readFile(destination) == resource.content);

    // Everything was already stored: 416 naming that size completes the download.
    request.resumeFrom = ResumePoint{5000, "\"v2\""};
    // bytes=5000- is unsatisfiable, and the 416 names 5000, the stored size, so the download is
    // complete as stored.
    result = client().download(request);
    EXPECT_EQ(result.byteCount, 5000);
    EXPECT_TRUE(readFile(destination) == resource.content);

    // A 416 for a stored file longer than the resource: one fresh attempt.
    writeFile(destination, std::string(6000, 'Z'));
    request.resumeFrom = ResumePoint{6000, "\"v2\""};
    // The 416 names 5000 but 6000 bytes are stored, so one retry without Range rewrites the file.
    result = client().download(request);
    EXPECT_EQ(result.byteCount, 5000);
    EXPECT_TRUE(readFile(destination) == resource.content);
    EXPECT_EQ(resource.ranges.back(), "");
}

TEST_F(HttpClientTest, DownloadFailuresKeepOrDropTheStoredBytesAsTheirKindRequires) {
    ResumableResource resource;
    resource.content = pattern(3000);
    resource.install(server, "/f");
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("gone", "text/plain");
    });
    server.server().Get("/unannounced", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= 4000) {
                sink.done();
                return true;
            }
            const std::string chunk(1000, 'q');
            sink.write(chunk.data(), chunk.size());
            return true;
        });
    });
    const auto destination = temp / "f";

    writeFile(destination, "previous");
    try {
        client().download(downloadTo(server.url("/missing"), destination));
        ADD_FAILURE();
    } catch (const NetError& error) {
        EXPECT_EQ(error.code(), NetErrorCode::httpStatus);
        EXPECT_EQ(error.httpStatus(), 404);
        EXPECT_STREQ(error.what(), "The server answered with HTTP status 404.");
    }
    // An HTTP error status leaves the earlier file at the destination untouched.
    EXPECT_EQ(readFile(destination), "previous");

    // Announced too large: refused before a byte is stored.
    EXPECT_EQ(errorCodeOf([&] {
                  // 3000 bytes announced against a cap of 2999; afterwards the destination is
                  // gone, the earlier "previous" bytes included.
                  client().download(downloadTo(server.url("/f"), destination, 2999));
              }),
              NetErrorCode::tooLarge);
    EXPECT_FALSE(std::filesystem::exists(destination));
    // Not announced: aborted once the bytes pass the cap, and nothing stays.
    EXPECT_EQ(errorCodeOf([&] {
                  // Chunked with no length: 1000-byte chunks pass the 2500 cap with the third, and
                  // the partial file is removed.
                  client().download(downloadTo(server.url("/unannounced"), destination, 2500));
              }),
              NetErrorCode::tooLarge);
    EXPECT_FALSE(std::filesystem::exists(destination));

    // A symlink at the destination is never written through.
    const auto elsewhere = temp / "elsewhere";
    writeFile(elsewhere, "keep");
    // The destination becomes a symlink to a file the download must leave alone.
    std::filesystem::create_symlink(elsewhere, destination);
    EXPECT_EQ(errorCodeOf([&] { client().download(downloadTo(server.url("/f"), destination)); }),
              NetErrorCode::fileError);
    EXPECT_EQ(readFile(elsewhere), "keep");
}

TEST_F(HttpClientTest, CancellingOrStallingADownloadKeepsWhatArrivedAsAResumePoint) {
    server.server().Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
        response.set_header("ETag", "\"s\"");
        // Announces 8192 bytes but sends only the first 4096, then blocks until released and
        // aborts the answer.
        response.set_content_provider(8192, "application/octet-stream",
                                      [this](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset >= 4096) {
                                              server.waitForRelease();
                                              return false;
                                          }
                                          const std::string chunk(4096, 's');
                                          sink.write(chunk.data(), chunk.size());
                                          return true;
                                      });
    });
    const auto destination = temp / "slow";

    std::stop_source stop;
    try {
        client().download(downloadTo(server.url("/slow"), destination), stop.get_token(),
                          [&](std::int64_t received, std::int64_t) {
                              // Once 4096 bytes have arrived, the callback requests a stop; the
                              // resulting cancelled error carries those bytes and the server's tag
                              // as a resume point.
                              if (received >= 4096) stop.request_stop();
                          });
        ADD_FAILURE();
    } catch (const NetError& error) {
        EXPECT_EQ(error.code(), NetErrorCode::cancelled);
        ASSERT_TRUE(error.resumePoint());
        EXPECT_EQ(*error.resumePoint(), (ResumePoint{4096, "\"s\""}));
    }
    EXPECT_EQ(readFile(destination), std::string(4096, 's'));

    try {
        // No stop this time: the 150 ms idle limit ends the download while the handler blocks,
        // again keeping 4096 bytes.
        client(std::chrono::milliseconds(150)).download(downloadTo(server.url("/slow"), destination));
        ADD_FAILURE();
    } catch (const NetError& error) {
        EXPECT_EQ(error.code(), NetErrorCode::timedOut);
        ASSERT_TRUE(error.resumePoint());
        EXPECT_EQ(error.resumePoint()->byteCount, 4096);
    }

    // A stop requested before the call ends it at once.
    stop.request_stop();
    // The token was stopped before send began, so the call is cancelled at once.
    EXPECT_EQ(errorCodeOf([&] { client().send(get(server.url("/slow")), stop.get_token()); }),
              NetErrorCode::cancelled);
    // Frees both handlers still blocked in waitForRelease.
    server.releaseStalls();
}

// A self-signed certificate for 127.0.0.1, trusted by nobody.
struct SelfSignedIdentity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;

    SelfSignedIdentity() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context, NID_X9_62_prime256v1);
        EVP_PKEY_keygen(context, &key);
        EVP_PKEY_CTX_free(context);
        certificate = X509_new();
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate, name);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
        X509_add_ext(certificate, san, -1);
        X509_EXTENSION_free(san);
        X509_sign(certificate, key, EVP_sha256());
    }
    // The object owns both the certificate and the key.
    ~SelfSignedIdentity() {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

TEST(HttpClient, RefusesAServerWhoseCertificateIsNotTrusted) {
    SelfSignedIdentity identity;
    httplib::SSLServer server(identity.certificate, identity.key);
    std::atomic<int> hits = 0;
    server.Get("/x", [&](const httplib::Request&, httplib::Response& response) {
        ++hits;
        response.set_content("secret", "text/plain");
    });
    // Binds a free loopback port, listens on a separate thread, and spins until the server runs.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    HttpRequest request = get("https://127.0.0.1:" + std::to_string(port) + "/x");
    request.bearerToken = "never-sent";
    // A default client allows https, so the failure comes from the certificate check; hits at 0
    // shows the request and its token never reached the handler.
    EXPECT_EQ(errorCodeOf([&] { HttpClient().send(request); }), NetErrorCode::tlsFailure);
    EXPECT_EQ(hits, 0);
    // stop ends listen_after_bind so the thread can be joined.
    server.stop();
    thread.join();
}

// A server that answers every connection with the same raw bytes, for answers a
// well-behaved server library would refuse to send.
class CannedHttpServer {
public:
    // Port 0 lets the system pick a free loopback port, which getsockname then reads back.
    explicit CannedHttpServer(std::string answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Serves one connection at a time: reads until the blank line ending the headers or until
        // the peer closes, sends the whole canned answer, then closes.
        thread_ = std::thread([this] {
            while (true) {
                const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
                    if (count <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(count));
                }
                // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE.
                [[maybe_unused]] const ssize_t sent = ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                ::close(connection);
            }
        });
    }
    // shutdown makes the blocked accept4 fail and ends the loop; it must come before join, which
    // would otherwise wait forever.
    ~CannedHttpServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Resuming from 1000 stored bytes of "v1": each answer below must neither mix bytes
// nor overflow the size arithmetic; the stored prefix is never extended by them.
TEST(HttpClient, HostileRangeAnswersAreRefusedWithoutOverflow) {
    TempDirectory temp;
    const auto destination = temp / "f";
    // The largest int64 value; one case appends a 0 to go past it.
    const std::string huge = "9223372036854775807";
    struct Case {
        const char* name;
        std::string headers;
        NetErrorCode expected;
    };
    // Each answer is a 206 for the stored tag. The cases cover lengths and totals beyond any cap,
    // an end before the start or at the total, a negative total, and a start other than the stored
    // 1000.
    const std::vector<Case> cases = {
        {"huge length, unknown total", "Content-Range: bytes 1000-1999/*\r\nContent-Length: " + huge,
         NetErrorCode::tooLarge},
        {"huge total", "Content-Range: bytes 1000-1999/" + huge + "\r\nContent-Length: 1000", NetErrorCode::tooLarge},
        {"end before start", "Content-Range: bytes 1000-10/5000\r\nContent-Length: 1000", NetErrorCode::badResponse},
        {"end beyond total", "Content-Range: bytes 1000-5000/5000\r\nContent-Length: 1000", NetErrorCode::badResponse},
        {"overflowing end", "Content-Range: bytes 1000-" + huge + "0/*\r\nContent-Length: 1000",
         NetErrorCode::badResponse},
        {"negative total", "Content-Range: bytes 1000-1999/-5\r\nContent-Length: 1000", NetErrorCode::badResponse},
        {"other start", "Content-Range: bytes 0-999/5000\r\nContent-Length: 1000", NetErrorCode::badResponse},
    };
    for (const Case& c : cases) {
        CannedHttpServer server("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\n" + c.headers +
                                "\r\nConnection: close\r\n\r\n" + std::string(1000, 'n'));
        writeFile(destination, std::string(1000, 'o'));
        HttpClient client(loopbackOptions(server.base()));
        // A cap of 1 << 20 = 1048576 bytes, so the huge sizes must fail as tooLarge rather than
        // wrap around.
        DownloadRequest request = downloadTo(server.base() + "/f", destination, 1 << 20, ResumePoint{1000, "\"v1\""});
        EXPECT_EQ(errorCodeOf([&] { client.download(request); }), c.expected) << c.name;
        // The file may have been removed; if it is still there, it must hold exactly the 1000 'o'
        // bytes and none of the 'n' body.
        if (std::filesystem::exists(destination)) {
            EXPECT_EQ(readFile(destination), std::string(1000, 'o')) << c.name;
        }
    }
}

// A 206 from another version of the file (its ETag differs from the stored bytes')
// restarts from the first byte instead of appending that version's tail.
TEST_F(HttpClientTest, ARangeAnswerOfAnotherVersionStartsTheFileOver) {
    std::vector<std::string> ranges;
    const std::string content = pattern(5000);
    server.server().Get("/f", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string range = request.get_header_value("Range");
        ranges.push_back(range);
        const_cast<httplib::Request&>(request).ranges.clear();
        response.set_header("ETag", "\"v2\"");  // ignores If-Range, as broken caches do
        if (!range.empty()) {
            response.status = 206;
            // Always the tail from 1000, tagged v2, whatever If-Range said.
            response.set_header("Content-Range", "bytes 1000-4999/5000");
            response.set_content(content.substr(1000), "application/octet-stream");
        } else {
            response.set_content(content, "application/octet-stream");
        }
    });
    const auto destination = temp / "f";
    writeFile(destination, std::string(1000, 'O'));  // bytes of version "v1"
    const auto result =
        client().download(downloadTo(server.url("/f"), destination, std::nullopt, ResumePoint{1000, "\"v1\""}));
    EXPECT_FALSE(result.resumed);
    EXPECT_EQ(result.entityTag, "\"v2\"");
    EXPECT_TRUE(readFile(destination) == content);
    // First the range request, then after the tag mismatch a second request without Range.
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1000-", ""}));
}

// The caller's total time-out replaces the idle limit; the idle limit still ends a
// request that set none, and a download that trickles below the floor for a whole
// window fails, keeping what arrived as a resume point.
TEST_F(HttpClientTest, TimeLimitsFollowTheCallerAndDownloadsHaveASpeedFloor) {
    server.server().Get("/thinking", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a model that answers late
        response.set_content("answer", "text/plain");
    });
    server.server().Get("/drip", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("ETag", "\"d\"");
        response.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            // One byte every 20 ms: 50 bytes a second, for 0.6 s.
            if (offset >= 30) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sink.write("d", 1);
            return true;
        });
    });

    HttpRequest request = get(server.url("/thinking"));
    request.totalTimeout = std::chrono::seconds(30);
    // The 400 ms answer passes because the 30 s total limit replaces the 100 ms idle limit;
    // without it, the idle limit ends the call.
    EXPECT_EQ(client(std::chrono::milliseconds(100)).send(request).body, "answer");
    request.totalTimeout.reset();
    EXPECT_EQ(errorCodeOf([&] { client(std::chrono::milliseconds(100)).send(request); }), NetErrorCode::timedOut);

    HttpClientOptions options = loopbackOptions(server.base());
    // The floor is 1024 bytes a second over a 300 ms window. The drip's 50 bytes a second stays
    // below it, so the download fails and keeps what arrived.
    options.downloadLowSpeedLimit = 1024;
    options.downloadLowSpeedWindow = std::chrono::milliseconds(300);
    const auto destination = temp / "drip";
    try {
        HttpClient(options).download(downloadTo(server.url("/drip"), destination));
        ADD_FAILURE() << "a download at 50 bytes/s passed a floor of 1 KB/s";
    } catch (const NetError& error) {
        EXPECT_EQ(error.code(), NetErrorCode::timedOut);
        ASSERT_TRUE(error.resumePoint());
        EXPECT_GT(error.resumePoint()->byteCount, 0);
        EXPECT_EQ(error.resumePoint()->entityTag, "\"d\"");
    }
    // A floor the trickle meets lets it finish.
    options.downloadLowSpeedLimit = 1;
    // All 30 bytes arrive once the floor drops to 1 byte a second.
    EXPECT_EQ(HttpClient(options).download(downloadTo(server.url("/drip"), destination)).byteCount, 30);
}

TEST(HttpClient, ReportsAnUnreachableServer) {
    // Port 1 on loopback: nothing listens, the connection is refused.
    HttpClient client(loopbackOptions("http://127.0.0.1:1"));
    // The refused connection must be reported as cannotConnect.
    EXPECT_EQ(errorCodeOf([&] { client.send(get("http://127.0.0.1:1/x")); }), NetErrorCode::cannotConnect);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
