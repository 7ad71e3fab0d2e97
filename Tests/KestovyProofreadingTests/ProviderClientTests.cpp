/*
 * Tests of static helpers on DefaultProofreadingProviderClient and of
 * ProofreadingProviderHTTPError, each called directly with literal input. They cover turning
 * Gemini model names into one URL path segment, choosing a thinking configuration by model name,
 * shortening provider error bodies into summaries, turning Retry-After values into seconds, and
 * deciding which HTTP errors suggest splitting a chunk.
 */
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingProviderClients.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kestovy {
namespace {
namespace KESTOVY_UNITY_ID {

using Client = DefaultProofreadingProviderClient;

TEST(ProviderClientParts, GeminiModelBecomesOnePathSegment) {
    // Whitespace is trimmed and one leading models/ prefix is removed. A second models/ stays and
    // is percent-encoded with the rest, so a slash inside the name becomes %2F.
    EXPECT_EQ(Client::geminiModelPathSegment(" models/gemini-2.5-flash\n"), "gemini-2.5-flash");
    EXPECT_EQ(Client::geminiModelPathSegment("a/b c?d"), "a%2Fb%20c%3Fd");
    EXPECT_EQ(Client::geminiModelPathSegment("models/models/x"), "models%2Fx");
    // Names that are dot segments, or empty after trimming and prefix removal, are all refused
    // with one fixed detail.
    for (const char* bad : {".", "..", " models/.. ", "models/", "  "}) {
        try {
            Client::geminiModelPathSegment(bad);
            ADD_FAILURE() << bad;
        } catch (const ProofreadingError& error) {
            EXPECT_EQ(error.detail(), "invalid Gemini model");
        }
    }
}

TEST(ProviderClientParts, GeminiThinkingConfiguration) {
    // Matching ignores case and the models/ prefix. A 2.5 flash model gets a zero thinking budget
    // and a 3.5 flash model a minimal thinking level; pro models and latest aliases get no
    // configuration.
    EXPECT_EQ(Client::geminiThinkingConfig("models/Gemini-2.5-FLASH"), R"({"thinkingBudget":0})");
    EXPECT_EQ(Client::geminiThinkingConfig("gemini-2.5-pro"), std::nullopt);
    EXPECT_EQ(Client::geminiThinkingConfig("gemini-3.5-Flash"), R"({"thinkingLevel":"minimal"})");
    EXPECT_EQ(Client::geminiThinkingConfig("gemini-flash-latest"), std::nullopt);
}

TEST(ProviderClientParts, ErrorSummaries) {
    // An empty body gives a fixed text. A JSON error object gives status and trimmed message
    // joined by a dash, and one with neither gives an empty string. Any other body is trimmed and
    // kept as it is.
    EXPECT_EQ(Client::providerErrorSummary(""), "empty error response");
    EXPECT_EQ(Client::providerErrorSummary(R"({"error":{"status":"INVALID_ARGUMENT","message":" bad "}})"),
              "INVALID_ARGUMENT - bad");
    EXPECT_EQ(Client::providerErrorSummary(R"({"error":{"code":1}})"), "");
    EXPECT_EQ(Client::providerErrorSummary(" {\"error\":\"oops\"} \n"), "{\"error\":\"oops\"}");
    // Long bodies are cut to 300 characters rather than bytes: 300 three-byte characters give 900
    // bytes.
    EXPECT_EQ(Client::providerErrorSummary(std::string(1000, 'x')), std::string(300, 'x'));
    std::string japanese;
    for (int i = 0; i < 400; ++i) japanese += "語";
    EXPECT_EQ(Client::providerErrorSummary(japanese).size(), 300u * 3);
    // An invalid UTF-8 byte is replaced, not passed through.
    EXPECT_EQ(Client::providerErrorSummary("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

TEST(ProviderClientParts, RetryAfterValues) {
    // A fixed now makes HTTP dates testable. Numbers are seconds, negative ones clamp to 0, text
    // that is neither a number nor a date gives nullopt, and a past date gives 0. An out-of-range
    // number still yields a value above 1e300 instead of failing.
    const double now = 1'700'000'000;
    EXPECT_EQ(Client::retryAfterSeconds("7", now), 7.0);
    EXPECT_EQ(Client::retryAfterSeconds(" 1.5 ", now), 1.5);
    EXPECT_EQ(Client::retryAfterSeconds("-3", now), 0.0);
    EXPECT_EQ(Client::retryAfterSeconds("soon", now), std::nullopt);
    EXPECT_EQ(Client::retryAfterSeconds("", now), std::nullopt);
    // 1700000030 is Tue, 14 Nov 2023 22:13:50 GMT.
    const auto ahead = Client::retryAfterSeconds("Tue, 14 Nov 2023 22:13:50 GMT", now);
    ASSERT_TRUE(ahead);
    EXPECT_NEAR(*ahead, 30.0, 0.001);
    EXPECT_EQ(Client::retryAfterSeconds("Tue, 14 Nov 2023 22:00:00 GMT", now), 0.0);
    const auto huge = Client::retryAfterSeconds("1e400", now);
    ASSERT_TRUE(huge);
    EXPECT_TRUE(*huge > 1e300);
}

TEST(ProviderClientParts, SplitSuggestion) {
    // Status 413 suggests a split. A 400 suggests one when its message mentions context length or
    // entity too large, matched without regard to case. A 429 rate limit does not, and what()
    // reads HTTP, the status and the message.
    EXPECT_TRUE(ProofreadingProviderHTTPError(413, "", std::nullopt).suggestsChunkSplit());
    EXPECT_TRUE(ProofreadingProviderHTTPError(400, "This model's maximum CONTEXT length is", std::nullopt).suggestsChunkSplit());
    EXPECT_TRUE(ProofreadingProviderHTTPError(400, "Request Entity Too Large", std::nullopt).suggestsChunkSplit());
    EXPECT_FALSE(ProofreadingProviderHTTPError(429, "rate limit reached", 3.0).suggestsChunkSplit());
    EXPECT_STREQ(ProofreadingProviderHTTPError(429, "slow down", 3.0).what(), "HTTP 429: slow down");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
}  // namespace kestovy
