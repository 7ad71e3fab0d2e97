#pragma once

// A text-in, text-out language model for one exchange at a time: instructions and one
// prompt in, the reply's text out. Every call is a fresh conversation; nothing is kept
// between calls. Backends: none (unavailable), an OpenAI-compatible chat-completions
// endpoint, and a scripted fake for tests.

#include "Host/Net/HttpClient.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace host {

struct LanguageModelOptions {
    double temperature = 0;
    int maximumResponseTokens = 0;

    friend bool operator==(const LanguageModelOptions&, const LanguageModelOptions&) = default;
};

class LanguageModelError : public std::exception {
public:
    // timedOut: the endpoint did not answer within the exchange's time-out.
    enum class Kind { unavailable, contextWindowExceeded, cancelled, timedOut, failed };

    LanguageModelError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // "Exceeded model context window size."
    static LanguageModelError contextWindowExceeded();

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

class LanguageModel {
public:
    virtual ~LanguageModel() = default;

    // None when the model can answer; otherwise why not, in a sentence for the user.
    virtual std::optional<std::string> unavailableReason() const = 0;
    // One exchange. Throws LanguageModelError (contextWindowExceeded when the prompt does
    // not fit, timedOut when no answer came in time). Safe to call from several threads at once.
    virtual std::string respond(const std::string& instructions, const std::string& prompt,
                                const LanguageModelOptions& options, std::stop_token stopToken = {}) const = 0;
};

// Always unavailable with `reason`; respond throws unavailable.
std::shared_ptr<const LanguageModel> makeUnavailableLanguageModel(std::string reason);

struct ChatCompletionsEndpoint {
    std::string baseURL;                // POSTs go to baseURL + "/chat/completions"
    std::string model;
    std::optional<std::string> apiKey;  // sent as a bearer token when present and not empty
    std::chrono::seconds timeout{300};  // for one whole exchange
};

// Why an endpoint cannot be used, or none: https, or http on 127.0.0.0/8, ::1 or
// "localhost" only; no user name or password in the address; a model name; a key
// without control characters.
std::optional<std::string> chatCompletionsEndpointProblem(const ChatCompletionsEndpoint& endpoint);
// The host part of the endpoint's address ("api.example.com"), or empty when unusable.
std::string chatCompletionsEndpointHost(const std::string& baseURL);
// Whether the address is plain http or https on a loopback host.
bool isLoopbackEndpoint(const std::string& baseURL);

// An endpoint with a problem gives a model unavailable for that reason, and so does a
// network library that cannot be loaded (NetError's text, naming it). Requests reuse
// one connection; replies over 1 MiB are refused; redirects are never followed; the
// key, prompts and replies never reach a log or an error text (errors carry the HTTP
// status and at most 200 characters of the server's own message).
// `clientOptions` are for tests (a test certificate authority); the loopback base is
// set here from the endpoint.
std::shared_ptr<const LanguageModel> makeChatCompletionsLanguageModel(ChatCompletionsEndpoint endpoint,
                                                                      HttpClientOptions clientOptions = {});

// Answers from a script and logs every call.
class ScriptedLanguageModel final : public LanguageModel {
public:
    struct Call {
        std::string instructions;
        std::string prompt;
        LanguageModelOptions options;
    };
    using Responder = std::function<std::string(const Call& call, std::size_t index)>;

    explicit ScriptedLanguageModel(Responder responder = {}) : responder_(std::move(responder)) {}

    void setUnavailableReason(std::optional<std::string> reason);
    // Prompts longer than this many Unicode scalars throw contextWindowExceeded (the
    // call is still logged).
    void setOverflowAbove(std::optional<std::size_t> characters);
    void setResponder(Responder responder);

    std::optional<std::string> unavailableReason() const override;
    std::string respond(const std::string& instructions, const std::string& prompt,
                        const LanguageModelOptions& options, std::stop_token stopToken = {}) const override;

    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    Responder responder_;
    std::optional<std::string> unavailableReason_;
    std::optional<std::size_t> overflowAbove_;
    mutable std::vector<Call> calls_;
};

}  // namespace host
