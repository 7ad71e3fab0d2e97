/*
 * Checks that host::redactingSecrets replaces each occurrence of the given key with "<redacted>",
 * including its JSON-escaped form. It also replaces the values of Authorization,
 * Proxy-Authorization, API-key headers and bearer tokens, in plain, JSON and escaped-JSON text.
 * Prose that only names a header, text without secrets, and empty text must come back unchanged.
 */
#include "Host/Net/SecretRedaction.hpp"

#include <gtest/gtest.h>

namespace {
namespace KESTOVY_UNITY_ID {

TEST(SecretRedaction, TakesOutKeysAndCredentialValuesInEveryEchoedForm) {
    const std::vector<std::string> key{"sk-12/34"};
    // The second case writes the key's slash as \/, so the key must also be found in its
    // JSON-escaped spelling.
    const std::pair<std::string, std::string> cases[] = {
        {"bad key sk-12/34!", "bad key <redacted>!"},
        {R"({"key":"sk-12\/34"})", R"({"key":"<redacted>"})"},
        {"Authorization: Bearer abc.def\nNext: 1", "Authorization: <redacted>\nNext: 1"},
        {R"({"authorization":"Bearer abc","accept":"*/*"})", R"({"authorization":"<redacted>","accept":"*/*"})"},
        {R"(headers {\"Authorization\": \"Bearer abc\"})", R"(headers {\"Authorization\": \"<redacted>\"})"},
        {"PROXY-AUTHORIZATION=Basic dXNlcjpwYXNz", "PROXY-AUTHORIZATION=<redacted>"},
        {"x-goog-api-key: g-1, x-api-key: a-2", "x-goog-api-key: <redacted>, x-api-key: <redacted>"},
        {"token bearer qwerty was refused", "token bearer <redacted> was refused"},
        // Prose that only names a header keeps its words.
        {"Authorization failed for this project", "Authorization failed for this project"},
        {"no secrets here", "no secrets here"},
        {"", ""},
    };
    // Each input is streamed into the failure message so a mismatch names its case.
    for (const auto& [input, expected] : cases) EXPECT_EQ(host::redactingSecrets(input, key), expected) << input;
    // Every occurrence of a key is replaced, not only the first.
    EXPECT_EQ(host::redactingSecrets("k k k", {"k"}), "<redacted> <redacted> <redacted>");
    // An empty entry in the key list must not match, so the text comes back unchanged.
    EXPECT_EQ(host::redactingSecrets("abc", {""}), "abc");
}

}  // namespace KESTOVY_UNITY_ID
}  // namespace
