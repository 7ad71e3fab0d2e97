/*
 * Starts a local HTTPS echo server whose certificate is freshly generated and self-signed. It
 * checks that host::HttpClient refuses that server with a tlsFailure NetError by default. Once the
 * same certificate is given as certificateAuthorityFile, the client accepts the server and the
 * posted body comes back unchanged. The openssl command-line tool must be installed.
 */
#include "Host/Net/HttpClient.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace {
namespace KESTOVY_UNITY_ID {

// A certificate for 127.0.0.1 that no system store trusts.
void makeSelfSignedCertificate(const std::filesystem::path& folder) {
    // -nodes leaves the key unencrypted so the server loads it without a passphrase, and the IP
    // subjectAltName lets the certificate match a URL that names 127.0.0.1.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                (folder / "key.pem").string() + "' -out '" + (folder / "cert.pem").string() +
                                "' >/dev/null 2>&1";
    // A nonzero exit status means openssl failed or could not be run.
    ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST(HttpsTrust, ASelfSignedServerIsRefusedUnlessItsCertificateIsTrusted) {
    kestovy::test::TempDirectory temp;
    makeSelfSignedCertificate(temp.path());
    httplib::SSLServer server((temp.path() / "cert.pem").c_str(), (temp.path() / "key.pem").c_str());
    server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body, "text/plain");
    });
    // The server picks a free port, and that port goes into the request URL.
    const int port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread, and the loop below waits until the
    // server is running before the client connects.
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    host::HttpRequest request;
    request.method = host::HttpRequest::Method::post;
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/echo";
    request.body = "hello";
    try {
        host::HttpClient().send(request);
        ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const host::NetError& error) {
        // Only a TLS failure passes; any other NetError code, such as a connection error, fails
        // the test.
        EXPECT_EQ(error.code(), host::NetErrorCode::tlsFailure);
    }
    host::HttpClientOptions options;
    options.certificateAuthorityFile = temp.path() / "cert.pem";
    EXPECT_EQ(host::HttpClient(options).send(request).body, "hello");

    // The server is stopped first because listen_after_bind only returns after a stop, so join
    // would otherwise wait forever.
    server.stop();
    serving.join();
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
