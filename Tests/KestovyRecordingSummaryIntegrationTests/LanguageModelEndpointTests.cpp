/*
 * Integration tests that run the chat-completions language model client and the meeting summary
 * generator against a loopback HTTP server. The fixture registers one POST route that records the
 * body, Authorization header and client port of every request under a mutex, then hands off to a
 * replaceable `answer` function so each test can script the server's reply. Tests build models
 * aimed at the server's `/v1/` base, call `respond` or `generateSummary`, then check the recorded
 * exchanges, the returned text and the error messages.
 */
#include "Host/Defaults/UserDefaults.hpp"
#include "Host/Keychain/Keychain.hpp"
#include "Host/Log/LogSink.hpp"
#include "Host/LanguageModel/LanguageModel.hpp"
#include "KestovyRecordingSummary/FoundationModelsMeetingSummaryGenerator.hpp"
#include "Support/LoopbackHttpServer.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using G = FoundationModelsMeetingSummaryGenerator;

// Builds the smallest chat-completions success body, a single choice whose assistant message
// carries `content`, which the client is expected to unwrap and return.
std::string reply(const std::string& content) {
    return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// One request as the server saw it; `hasAuthorization` is kept separately so a missing header can
// be told apart from an empty one.
struct Exchange {
    std::string body;
    std::string authorization;
    bool hasAuthorization = false;
    // The client's source port; two requests with the same port went over one reused connection.
    int remotePort = 0;
};

class EndpointTest : public ::testing::Test {
protected:
    test::LoopbackHttpServer server;
    // The route handler runs on the server's threads, so appends to `exchanges` are serialized
    // here.
    std::mutex mutex;
    std::vector<Exchange> exchanges;
    // Called once per request after it is recorded; the default answers "hello", and tests
    // reassign it before making calls.
    std::function<void(const httplib::Request&, httplib::Response&)> answer =
        [](const httplib::Request&, httplib::Response& res) { res.set_content(reply("hello"), "application/json"); };

    void SetUp() override {
        server.server().Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock is scoped to the push only, so an `answer` that blocks, as in the
                // stop-token test, does not hold the mutex.
                std::lock_guard lock(mutex);
                exchanges.push_back({req.body, req.get_header_value("Authorization"), req.has_header("Authorization"),
                                     req.remote_port});
            }
            answer(req, res);
        });
    }

    // Leaving `key` empty yields a model that sends no Authorization header, as the first test
    // checks.
    std::shared_ptr<const host::LanguageModel> model(std::optional<std::string> key = std::nullopt) {
        return host::makeChatCompletionsLanguageModel({server.base() + "/v1/", "tiny", key, std::chrono::seconds(30)});
    }
    // Returns the exception text from a fixed `respond` call, or the sentinel "no failure" when
    // the call returns normally.
    std::string failureOf(const host::LanguageModel& m) {
        try {
            m.respond("i", "p", {0.15, 420});
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no failure";
    }
};

// The anonymous call shows the request shape, and the two keyed calls on one model show the bearer
// header and connection reuse.
TEST_F(EndpointTest, RequestShapeKeyAndReusedConnection) {
    const auto anonymous = model();
    EXPECT_EQ(anonymous->respond("Be brief.", "Summarize.", {0.15, 420}), "hello");
    const auto keyed = model(std::string("k"));
    EXPECT_EQ(keyed->respond("Be brief.", "Summarize.", {0.45, 700}), "hello");
    EXPECT_EQ(keyed->respond("Be brief.", "Again.", {0.45, 700}), "hello");
    ASSERT_EQ(exchanges.size(), 3U);
    // Compared as parsed JSON, so key order and whitespace in the client's output do not matter.
    EXPECT_EQ(nlohmann::json::parse(exchanges[0].body),
              nlohmann::json::parse(R"({"model":"tiny","messages":[{"role":"system","content":"Be brief."},)"
                                    R"({"role":"user","content":"Summarize."}],"temperature":0.15,"max_tokens":420,)"
                                    R"("stream":false})"));
    EXPECT_FALSE(exchanges[0].hasAuthorization);
    EXPECT_EQ(exchanges[1].authorization, "Bearer k");
    EXPECT_EQ(exchanges[1].remotePort, exchanges[2].remotePort);  // one connection for both
}

TEST_F(EndpointTest, FailuresAreShortAndCarryNoSecrets) {
    answer = [](const httplib::Request&, httplib::Response& res) {
        // A 300-character error message must come back cut to 200 characters after the status
        // text.
        res.status = 500;
        res.set_content(R"({"error":{"message":")" + std::string(300, 'x') + R"("}})", "application/json");
    };
    const auto text = failureOf(*model(std::string("secret-key")));
    EXPECT_EQ(text, "The language model endpoint answered with HTTP status 500: " + std::string(200, 'x'));

    answer = [](const httplib::Request&, httplib::Response& res) {
        // A redirect is not followed; the error reports only the status because the body is empty.
        res.status = 307;
        res.set_header("Location", "/elsewhere");
    };
    EXPECT_EQ(failureOf(*model()), "The language model endpoint answered with HTTP status 307.");

    answer = [](const httplib::Request&, httplib::Response& res) {
        // `2 << 20` is 2,097,152 bytes of content, which must exceed the client's response size
        // limit.
        res.set_content(reply(std::string(2 << 20, 'a')), "application/json");
    };
    EXPECT_EQ(failureOf(*model()), "The response is larger than allowed.");

    // A key with a line break is refused before anything is sent.
    const auto broken = model(std::string("k\r\nX-Injected: 1"));
    EXPECT_EQ(broken->unavailableReason(), "Language model API key contains control characters.");
    // Counting requests before and after shows the refused key never produced a request.
    const auto before = exchanges.size();
    EXPECT_NE(failureOf(*broken), "no failure");
    EXPECT_EQ(exchanges.size(), before);
}

// Servers that echo the request back into their refusal: the key must not reach the
// error, the generator's error or any log line, however it is echoed or cut.
TEST_F(EndpointTest, AnEchoedKeyIsRedactedBeforeTheTextIsCutOrLogged) {
    // Long enough that several 8-byte windows exist, and the slash tests that redaction does not
    // stop at punctuation.
    const std::string key = "sk-live-0123456789abcdefghijklmnopqrstuvwxyz/ABCDEFGHIJ";
    using Echo = std::function<std::string(const httplib::Request&)>;
    const std::vector<std::pair<std::string, Echo>> echoes = {
        {"headers as JSON",
         [](const httplib::Request& req) {
             nlohmann::json headers;
             for (const auto& [name, value] : req.headers) headers[name] = value;
             return nlohmann::json{{"error", {{"message", "unauthorized, you sent " + headers.dump()}}}}.dump();
         }},
        {"raw header line",
         [](const httplib::Request& req) {
             return "401 Unauthorized\nAuthorization: " + req.get_header_value("Authorization") + "\n";
         }},
        {"key cut at the message limit",
         [](const httplib::Request& req) {
             // `substr(7)` drops "Bearer " and leaves the bare key; after 180 x's, a cut at 200
             // characters would leave the key's first 20 characters if redaction ran after the
             // cut.
             const std::string value = req.get_header_value("Authorization").substr(7);
             return nlohmann::json{{"error", {{"message", std::string(180, 'x') + value}}}}.dump();
         }},
        {"bearer in prose",
         [](const httplib::Request& req) {
             return nlohmann::json{{"message", "invalid token " + req.get_header_value("Authorization")}}.dump();
         }},
    };
    for (const auto& [name, echo] : echoes) {
        // Each echo variant gets a fresh `answer`, generator, log capture and stderr capture, so
        // one variant's output cannot hide another's.
        answer = [&echo](const httplib::Request& req, httplib::Response& res) {
            res.status = 401;
            res.set_content(echo(req), "application/json");
        };
        host::LogCapture logs;
        testing::internal::CaptureStderr();
        // The language callback always reports "en" so that generation goes straight to the
        // failing model call.
        G generator(model(key), 0.15, std::nullopt,
                    [](const TranscriptDocument&) { return std::optional<std::string>("en"); });
        TranscriptSegment segment;
        segment.id = "1";
        segment.channelID = "mic";
        segment.endTime = 1;
        segment.text = "hello";
        TranscriptDocument transcript;
        transcript.sessionID = "s";
        transcript.segments = {segment};
        std::string failure;
        try {
            // A single chunk spanning seconds 0 to 1 that holds the one segment.
            generator.generateSummary(transcript, {{"chunk-1", 0, 1, {segment}}}, host::Date{});
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Must be read before the next loop iteration starts another capture.
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_NE(failure.find("HTTP status 401"), std::string::npos) << name << ": " << failure;
        // No piece of the key long enough to matter, anywhere.
        for (std::size_t start = 0; start + 8 <= key.size(); ++start) {
            const std::string piece = key.substr(start, 8);
            EXPECT_EQ(failure.find(piece), std::string::npos) << name << ": " << failure;
            EXPECT_EQ(stderrText.find(piece), std::string::npos) << name;
            for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(piece), std::string::npos) << name;
        }
    }
}

// The caller's time-out governs, not the client's idle limit: a model that thinks in
// silence for longer than the idle limit still answers.
TEST_F(EndpointTest, ASlowReplyWithinTheCallersTimeOutSucceeds) {
    answer = [](const httplib::Request&, httplib::Response& res) {
        // 400 ms is four times the 100 ms idle limit set below but far below the 30-second call
        // timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the server thinking
        res.set_content(reply("late but whole"), "application/json");
    };
    host::HttpClientOptions options;
    options.idleTimeout = std::chrono::milliseconds(100);
    const auto slow = host::makeChatCompletionsLanguageModel(
        {server.base() + "/v1/", "tiny", std::nullopt, std::chrono::seconds(30)}, options);
    EXPECT_EQ(slow->respond("i", "p", {0.15, 420}), "late but whole");
}

TEST_F(EndpointTest, LoopbackIgnoresProxiesAndPlainHttpElsewhereIsRefused) {
    // Proxy variables point elsewhere and `no_proxy` is unset, so the request reaching the fixture
    // shows that loopback traffic bypasses proxies.
    test::ScopedEnvironment env{{"http_proxy", std::string("http://127.0.0.1:9")},
                                {"HTTP_PROXY", std::string("http://127.0.0.1:9")},
                                {"no_proxy", std::nullopt}};
    EXPECT_EQ(model()->respond("i", "p", {0.15, 420}), "hello");
    // A documentation-range address over plain http must be refused through `unavailableReason`.
    const auto remote = host::makeChatCompletionsLanguageModel({"http://198.51.100.7:" + std::to_string(server.port()),
                                                                "tiny", std::nullopt, std::chrono::seconds(1)});
    EXPECT_EQ(remote->unavailableReason(), "Language model endpoint must use https, or http on a loopback address.");
}

TEST_F(EndpointTest, StopTokenEndsAHungRequest) {
    // Makes sure stop is requested only after the request is already being handled.
    std::latch arrived(1);
    answer = [&](const httplib::Request&, httplib::Response& res) {
        arrived.count_down();
        // Blocks the handler until `releaseStalls`, simulating a server that never answers.
        server.waitForRelease();
        res.set_content(reply("late"), "application/json");
    };
    std::stop_source stop;
    const auto m = model();
    // Returns the error kind; returning `failed` when `respond` succeeds makes the cancellation
    // check fail.
    auto pending = std::async(std::launch::async, [&] {
        try {
            m->respond("i", "p", {0.15, 420}, stop.get_token());
        } catch (const host::LanguageModelError& error) {
            return error.kind();
        }
        return host::LanguageModelError::Kind::failed;
    });
    arrived.wait();
    stop.request_stop();
    // The one-second bound shows that the stop ends the call promptly instead of waiting for the
    // server.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(pending.get(), host::LanguageModelError::Kind::cancelled);
    // Frees the stalled handler thread so the server can shut down.
    server.releaseStalls();
}

TEST_F(EndpointTest, OverflowAnswersDriveTheBudgets) {
    // Context overflow for every chunk prompt above 900 bytes, then good replies.
    answer = [](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body);
        const std::string prompt = body["messages"][1]["content"];
        if (body["max_tokens"] == 420 && prompt.size() > 900) {
            res.status = 400;
            res.set_content(R"({"error":{"code":"context_length_exceeded","message":"too long"}})", "application/json");
            return;
        }
        res.set_content(reply(body["max_tokens"] == 420 ? "KEY POINTS:\n- budget" : "TITLE: Budget\nOVERVIEW:\nBudget."),
                        "application/json");
    };
    std::vector<TranscriptSegment> segments;
    // Twenty segments of 80 characters each give 1,600 characters of text, spanning seconds 0 to
    // 199.
    for (int i = 0; i < 20; ++i) {
        TranscriptSegment s;
        s.id = std::to_string(i);
        s.channelID = "mic";
        s.startTime = i * 10;
        s.endTime = i * 10 + 9;
        s.text = std::string(80, 'a');
        segments.push_back(s);
    }
    TranscriptDocument transcript;
    transcript.sessionID = "s";
    transcript.segments = segments;
    G generator(model(), 0.15, std::nullopt, [](const TranscriptDocument&) { return std::optional<std::string>("en"); });
    const auto document = generator.generateSummary(transcript, {{"chunk-1", 0, 199, segments}}, host::Date{});
    EXPECT_EQ(document.title, "Budget");
    // The first two chunk prompts overflow, and each retry's body is smaller than the one before,
    // until the third fits and the final call follows.
    ASSERT_EQ(exchanges.size(), 4U);  // 2000, 1000, 700, final
    EXPECT_GT(exchanges[0].body.size(), exchanges[1].body.size());
    EXPECT_GT(exchanges[1].body.size(), exchanges[2].body.size());

    // A second run where every call fails with an error body that has no message.
    answer = [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("{}", "application/json");
    };
    try {
        generator.generateSummary(transcript, {{"chunk-1", 0, 199, segments}}, host::Date{});
        // Reached only when generation did not throw.
        FAIL();
    } catch (const MeetingSummaryGenerationError& error) {
        // The generator prefixes the endpoint error, and because there is no message the error
        // ends at the status.
        EXPECT_STREQ(error.what(),
                     "Summary generation failed: The language model endpoint answered with HTTP status 500.");
    }
}

TEST_F(EndpointTest, DefaultGeneratorFromSettingsUsesTheKeychainKey) {
    host::InMemoryUserDefaults defaults;
    host::InMemoryKeychain keychain;
    // The base URL has no trailing slash here, yet requests still reach the `/v1/chat/completions`
    // route.
    defaults.setString("settings.summaryModelBaseURL", server.base() + "/v1");
    defaults.setString("settings.summaryModelName", "tiny");
    // The key is stored under a query derived from the same base URL, which is how `make` finds
    // it.
    keychain.putItem(DefaultMeetingSummaryGenerator::apiKeyQuery(server.base() + "/v1"), "k");
    // `make` returns a generic generator, so the cast checks that settings produced the
    // chat-completions generator.
    auto generator = std::dynamic_pointer_cast<const G>(DefaultMeetingSummaryGenerator::make(defaults, keychain));
    ASSERT_TRUE(generator);
    EXPECT_EQ(generator->model()->respond("i", "p", {0.15, 420}), "hello");
    ASSERT_EQ(exchanges.size(), 1U);
    EXPECT_EQ(exchanges[0].authorization, "Bearer k");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
