#pragma once

// The one way to the cloud services: one proofreading request becomes one HTTPS POST
// to OpenAI, Anthropic or Google Gemini, and the reply becomes its text and token
// usage. No retries, no logging, no state between calls; the key goes only into its
// header.

#include "KestovyProofreading/ProofreadingModels.hpp"
#include "KestovyProofreading/ProofreadingPromptBuilder.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace host {
class HttpClient;
class Clock;
}  // namespace host

namespace kestovy {

struct ProofreadingProviderRequest {
    ProofreadingProfile profile{};
    ProofreadingPrompt prompt{};
};

struct ProofreadingProviderResponse {
    std::string rawText{};
    ProofreadingUsage usage{};

    friend bool operator==(const ProofreadingProviderResponse&, const ProofreadingProviderResponse&) = default;
};

// A reply whose status lies outside 200-299 (a 3xx included: nothing is followed).
class ProofreadingProviderHTTPError : public std::exception {
public:
    ProofreadingProviderHTTPError(int statusCode, std::string summary, std::optional<double> retryAfterSeconds);

    int statusCode() const noexcept { return statusCode_; }
    const std::string& summary() const noexcept { return summary_; }
    // What "Retry-After" asked for, never negative, not capped; absent when missing or unreadable.
    const std::optional<double>& retryAfterSeconds() const noexcept { return retryAfterSeconds_; }
    // Status 408, 413 or 504, or a summary speaking of the context or of being too large.
    bool suggestsChunkSplit() const;

    // "HTTP <status>: <summary>"
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const ProofreadingProviderHTTPError& a, const ProofreadingProviderHTTPError& b) {
        return a.statusCode_ == b.statusCode_ && a.summary_ == b.summary_ && a.retryAfterSeconds_ == b.retryAfterSeconds_;
    }

private:
    int statusCode_;
    std::string summary_;
    std::optional<double> retryAfterSeconds_;
    std::string message_;
};

// Safe to share between threads. Throws ProofreadingError (providerRequestFailed,
// invalidProviderResponse) or ProofreadingProviderHTTPError. A triggered stop token
// ends the exchange as a transfer failure.
class ProofreadingProviderClient {
public:
    virtual ~ProofreadingProviderClient() = default;
    virtual ProofreadingProviderResponse proofread(const ProofreadingProviderRequest& request, const std::string& apiKey,
                                                   std::stop_token stopToken = {}) const = 0;
};

// Where the services live. The defaults are the services' public hosts; tests point
// them at a loopback server (which the HTTP client must allow).
struct ProofreadingProviderEndpoints {
    std::string openAI = "https://api.openai.com";
    std::string anthropic = "https://api.anthropic.com";
    std::string gemini = "https://generativelanguage.googleapis.com";

    static ProofreadingProviderEndpoints allAt(const std::string& base) { return {base, base, base}; }
};

class DefaultProofreadingProviderClient final : public ProofreadingProviderClient {
public:
    // Replies are capped at this many bytes.
    static constexpr std::int64_t maximumReplyByteCount = 16 * 1024 * 1024;

    explicit DefaultProofreadingProviderClient(std::shared_ptr<const host::HttpClient> http,
                                               ProofreadingProviderEndpoints endpoints = {},
                                               const host::Clock* clock = nullptr);

    ProofreadingProviderResponse proofread(const ProofreadingProviderRequest& request, const std::string& apiKey,
                                           std::stop_token stopToken = {}) const override;

    // The path segment of a Gemini model: trimmed, one leading "models/" dropped,
    // percent-encoded ("/" included). Throws providerRequestFailed "invalid Gemini
    // model" for an empty name, "." or "..".
    static std::string geminiModelPathSegment(std::string_view model);
    // {"thinkingBudget":0}, {"thinkingLevel":"minimal"} or nothing (compact JSON text).
    static std::optional<std::string> geminiThinkingConfig(std::string_view model);
    static std::string providerErrorSummary(std::string_view body);
    // From a "Retry-After" value (decimal seconds or an HTTP date) and the time now.
    static std::optional<double> retryAfterSeconds(std::string_view headerValue, double nowSecondsSince1970);

private:
    std::shared_ptr<const host::HttpClient> http_;
    ProofreadingProviderEndpoints endpoints_;
    const host::Clock* clock_;
};

// Answers every request with a text of its own making; never fails. For tests and demos.
class MockProofreadingProviderClient final : public ProofreadingProviderClient {
public:
    explicit MockProofreadingProviderClient(std::function<std::string(const ProofreadingProviderRequest&)> responseText)
        : responseText_(std::move(responseText)) {}

    ProofreadingProviderResponse proofread(const ProofreadingProviderRequest& request, const std::string&,
                                           std::stop_token = {}) const override {
        return {responseText_(request), {}};
    }

private:
    std::function<std::string(const ProofreadingProviderRequest&)> responseText_;
};

}  // namespace kestovy
