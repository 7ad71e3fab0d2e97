#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Support/LoopbackHttpServer.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using nlohmann::json;

ProofreadingProfile profile(ProofreadingProvider provider, std::string model) {
    ProofreadingProfile p;
    p.id = "p";
    p.provider = provider;
    p.model = std::move(model);
    p.temperature = 0.1;
    p.maxOutputTokens = 32768;
    p.requestTimeoutSeconds = 10;
    return p;
}

ProofreadingProviderRequest request(ProofreadingProvider provider, std::string model) {
    return {profile(provider, std::move(model)), ProofreadingPrompt{"SYS", "USER", {"s1"}}};
}

struct Seen {
    std::string path;
    httplib::Headers headers;
    std::string body;
};

struct ProviderServerTest : ::testing::Test {
    test::LoopbackHttpServer server;
    std::mutex mutex;
    std::vector<Seen> seen;
    int status = 200;
    std::string reply = R"({"output_text":"ok"})";
    httplib::Headers replyHeaders;

    void SetUp() override {
        server.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            seen.push_back({req.path, req.headers, req.body});
            res.status = status;
            for (const auto& [name, value] : replyHeaders) res.set_header(name, value);
            res.set_content(reply, "application/json");
        });
    }

    DefaultProofreadingProviderClient client() {
        host::HttpClientOptions options;
        options.insecureLoopbackBase = server.base();
        return DefaultProofreadingProviderClient(std::make_shared<host::HttpClient>(options),
                                                 ProofreadingProviderEndpoints::allAt(server.base()));
    }
};

TEST_F(ProviderServerTest, EachServiceGetsItsPathHeadersAndCompactBody) {
    auto c = client();
    c.proofread(request(ProofreadingProvider::openAI, " gpt-5.5 "), "sk-o");
    c.proofread(request(ProofreadingProvider::anthropic, "claude-sonnet-4-6"), "sk-a");
    reply = R"({"candidates":[]})";
    c.proofread(request(ProofreadingProvider::gemini, " models/gemini-2.5-flash\n"), "sk-g");
    ASSERT_EQ(seen.size(), 3u);

    EXPECT_EQ(seen[0].path, "/v1/responses");
    EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer sk-o");
    EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(json::parse(seen[0].body), json::parse(R"({"model":" gpt-5.5 ","instructions":"SYS","input":"USER",
        "temperature":0.1,"max_output_tokens":32768})"));
    EXPECT_EQ(seen[0].body.find('\n'), std::string::npos);

    EXPECT_EQ(seen[1].path, "/v1/messages");
    EXPECT_EQ(seen[1].headers.find("x-api-key")->second, "sk-a");
    EXPECT_EQ(seen[1].headers.find("anthropic-version")->second, "2023-06-01");
    EXPECT_EQ(seen[1].headers.count("Authorization"), 0u);
    EXPECT_EQ(json::parse(seen[1].body), json::parse(R"({"model":"claude-sonnet-4-6","max_tokens":32768,
        "temperature":0.1,"system":[{"type":"text","text":"SYS"}],"messages":[{"role":"user","content":"USER"}]})"));

    EXPECT_EQ(seen[2].path, "/v1beta/models/gemini-2.5-flash:generateContent");
    EXPECT_EQ(seen[2].headers.find("x-goog-api-key")->second, "sk-g");
    EXPECT_EQ(json::parse(seen[2].body), json::parse(R"({"systemInstruction":{"parts":[{"text":"SYS"}]},
        "contents":[{"role":"user","parts":[{"text":"USER"}]}],
        "generationConfig":{"temperature":0.1,"maxOutputTokens":32768,"thinkingConfig":{"thinkingBudget":0}}})"));
    for (const Seen& s : seen) EXPECT_EQ(s.path.find("sk-"), std::string::npos);
}

TEST_F(ProviderServerTest, RepliesBecomeTextAndUsage) {
    struct Case {
        ProofreadingProvider provider;
        std::string reply;
        std::string text;
        ProofreadingUsage usage;
    };
    const std::vector<Case> cases = {
        {ProofreadingProvider::openAI,
         R"({"output_text":"","output":[{"content":[{"text":"x"}]}],"usage":{"input_tokens":5,"output_tokens":7}})", "",
         {5, 7}},
        {ProofreadingProvider::openAI,
         R"({"output":[{"content":[{"text":"a"},{"text":"b"}]},{"type":"x"},{"content":[{"text":"c"},{"text":"d"}]}],
            "usage":{"input_tokens":1.5,"output_tokens":"2"}})",
         "abcd", {}},
        {ProofreadingProvider::anthropic,
         R"({"content":[{"type":"tool"},{"type":"text","text":"A"},{"text":"B"}],"usage":{"input_tokens":3}})", "AB",
         {3, std::nullopt}},
        {ProofreadingProvider::gemini,
         R"({"candidates":[{"content":{"parts":[{"text":"G1"},{"text":"G2"}]},"finishReason":"STOP"}],
            "usageMetadata":{"promptTokenCount":11,"candidatesTokenCount":4}})",
         "G1G2", {11, 4}},
        {ProofreadingProvider::openAI, "[]", "", {}},
    };
    auto c = client();
    for (const Case& k : cases) {
        reply = k.reply;
        const auto response = c.proofread(request(k.provider, "gemini-pro"), "sk");
        EXPECT_EQ(response.rawText, k.text) << k.reply;
        EXPECT_EQ(response.usage, k.usage) << k.reply;
    }
}

TEST_F(ProviderServerTest, FailuresAreClassified) {
    auto c = client();
    auto failure = [&](ProofreadingProvider provider) -> std::string {
        try {
            c.proofread(request(provider, "gemini-3.5-flash"), "sk-secret");
        } catch (const ProofreadingError& error) {
            return std::string("P:") + error.detail();
        } catch (const ProofreadingProviderHTTPError& error) {
            return error.what() + std::string(error.retryAfterSeconds() ? " wait=" + std::to_string(*error.retryAfterSeconds()) : "");
        }
        return "no failure";
    };
    reply = "plain words";
    EXPECT_EQ(failure(ProofreadingProvider::openAI), "P:provider returned non-JSON response");
    reply = R"({"candidates":[{"content":{"parts":[{"text":"x"}]}},{"finishReason":"MAX_TOKENS"}]})";
    EXPECT_EQ(failure(ProofreadingProvider::gemini),
              "P:Gemini stopped before completing the response (MAX_TOKENS). Reduce chunk size or increase "
              "max_output_tokens.");
    status = 400;
    reply = R"({"error":{"status":"INVALID_ARGUMENT","message":" bad "}})";
    EXPECT_EQ(failure(ProofreadingProvider::gemini), "HTTP 400: INVALID_ARGUMENT - bad");
    status = 429;
    replyHeaders = {{"Retry-After", "7"}};
    reply = R"({"error":{"message":"key sk-secret is rate limited"}})";
    EXPECT_EQ(failure(ProofreadingProvider::openAI), "HTTP 429: key <redacted> is rate limited wait=7.000000");
    status = 302;
    replyHeaders = {{"Location", server.url("/elsewhere")}};
    reply = "";
    EXPECT_EQ(failure(ProofreadingProvider::openAI), "HTTP 302: empty error response");
    EXPECT_EQ(seen.back().path, "/v1/responses");  // the redirect was not followed
    const std::size_t sent = seen.size();
    status = 200;
    replyHeaders = {};
    reply = "{}";
    EXPECT_EQ(failure(ProofreadingProvider::openAI), "no failure");
    EXPECT_EQ(c.proofread(request(ProofreadingProvider::openAI, "m"), "").rawText, "");  // empty key: sent as is
    try {
        c.proofread(request(ProofreadingProvider::openAI, "m"), "sk-a\r\nX: 1");
        FAIL();
    } catch (const ProofreadingError& error) {
        EXPECT_EQ(error.detail(), "invalid API key");
    }
    EXPECT_EQ(seen.size(), sent + 2);  // nothing sent for the bad key
}

// The key is redacted before the error body is cut to its 300 characters, so a key
// straddling the cut leaves no prefix behind; echoed headers are redacted too.
TEST_F(ProviderServerTest, AnEchoedKeyLeavesNoPieceInTheError) {
    const std::string key = "sk-ant-0123456789abcdefghijklmnopqrstuvwxyz";
    const std::vector<std::string> bodies = {
        std::string(290, 'x') + key,                              // across the cut, plain text
        std::string(298, 'y') + " " + key + " tail",              // cut right after its first byte
        R"({"error":{"message":")" + std::string(280, 'z') + key + R"("}})",
        "you sent x-api-key: " + key + " and Authorization: Bearer " + key,
    };
    auto c = client();
    status = 401;
    for (const std::string& body : bodies) {
        reply = body;
        for (const auto provider : {ProofreadingProvider::openAI, ProofreadingProvider::anthropic,
                                    ProofreadingProvider::gemini}) {
            std::string text;
            try {
                c.proofread(request(provider, "m"), key);
            } catch (const ProofreadingProviderHTTPError& error) {
                text = error.what();
            }
            ASSERT_FALSE(text.empty()) << body;
            for (std::size_t length = 4; length <= key.size(); ++length) {
                EXPECT_EQ(text.find(key.substr(0, length)), std::string::npos) << text;
            }
        }
    }
}

TEST(ProviderTimeoutTest, AWholeExchangeLongerThanTheTimeOutFails) {
    test::LoopbackHttpServer server;
    server.server().Post("/v1/responses", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
            // A byte every 100 ms: never idle, but never done in time either.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (offset > 40) {
                sink.done();
                return true;
            }
            sink.write(" ", 1);
            return true;
        });
    });
    host::HttpClientOptions options;
    options.insecureLoopbackBase = server.base();
    DefaultProofreadingProviderClient c(std::make_shared<host::HttpClient>(options),
                                        ProofreadingProviderEndpoints::allAt(server.base()));
    auto slow = request(ProofreadingProvider::openAI, "m");
    slow.profile.requestTimeoutSeconds = 0.5;
    try {
        c.proofread(slow, "sk");
        FAIL();
    } catch (const ProofreadingError& error) {
        EXPECT_EQ(error.code(), ProofreadingError::Code::providerRequestFailed);
        EXPECT_NE(error.detail().find("timed out"), std::string::npos) << error.detail();
    }
}

TEST(ProviderTimeoutTest, AnAnswerLaterThanTheTimeOutFails) {
    test::LoopbackHttpServer server;
    server.server().Post("/v1/responses", [&server](const httplib::Request&, httplib::Response& res) {
        server.waitForRelease();
        res.set_content("{}", "application/json");
    });
    host::HttpClientOptions options;
    options.insecureLoopbackBase = server.base();
    DefaultProofreadingProviderClient c(std::make_shared<host::HttpClient>(options),
                                        ProofreadingProviderEndpoints::allAt(server.base()));
    auto late = request(ProofreadingProvider::openAI, "m");
    late.profile.requestTimeoutSeconds = 0.5;
    try {
        c.proofread(late, "sk");
        FAIL();
    } catch (const ProofreadingError& error) {
        EXPECT_EQ(error.detail(), "The request timed out.");
    }
    server.releaseStalls();
}

TEST(ProviderProxyTest, AnHttpsProxySeesOnlyTheTunnelRequest) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string received;
    std::thread proxy([&] {
        const int connection = accept(listener, nullptr, nullptr);
        char buffer[4096];
        while (received.find("\r\n\r\n") == std::string::npos) {
            const ssize_t count = read(connection, buffer, sizeof buffer);
            if (count <= 0) break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
        const char refusal[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        (void)!write(connection, refusal, sizeof refusal - 1);
        close(connection);
    });
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    test::ScopedEnvironment environment{{"https_proxy", proxyURL}, {"HTTPS_PROXY", proxyURL}, {"no_proxy", std::nullopt},
                                        {"NO_PROXY", std::nullopt}};
    DefaultProofreadingProviderClient c(std::make_shared<host::HttpClient>());
    EXPECT_THROW(c.proofread(request(ProofreadingProvider::openAI, "m"), "sk-proxy-secret"), ProofreadingError);
    proxy.join();
    close(listener);
    EXPECT_EQ(received.rfind("CONNECT api.openai.com:443 ", 0), 0u) << received;
    EXPECT_EQ(received.find("sk-proxy-secret"), std::string::npos);
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
