/*
 * Builds a language model that sends one system-and-user exchange to a chat-completions HTTP
 * endpoint and returns the text of the reply's first choice. parseEndpoint splits a base address
 * into scheme, authority and lower-cased host. chatCompletionsEndpointProblem and the factory both
 * use it to vet the address before a model is built. respond builds the JSON body and sends it
 * through the HttpClient with size, redirect and time limits. It turns network errors into
 * LanguageModelError kinds, and statusError turns any non-2xx answer into either
 * contextWindowExceeded or a short, redacted message.
 */
#include "Host/LanguageModel/LanguageModel.hpp"

#include "Host/Net/SecretRedaction.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace host {

namespace {

// Shared by every address rejection, and also used when building the client fails for any reason
// other than a missing network library.
constexpr const char* endpointAddressProblem = "Language model endpoint must use https, or http on a loopback address.";
// 1 << 20 = 1,048,576 bytes, the largest reply body the client accepts.
constexpr std::int64_t maximumReplyBytes = 1 << 20;
// Counted in Unicode scalars by shortMessage, not in bytes.
constexpr std::size_t maximumServerMessageCharacters = 200;

// Result of parseEndpoint: authority is everything between "://" and the next '/', port included;
// host is the authority without its port.
struct EndpointAddress {
    std::string scheme;  // lower case
    std::string authority;
    std::string host;  // lower case; brackets kept for IPv6
};

// The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Only C0 controls and DEL count, so bytes 0x80 and up (UTF-8 text) pass.
bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

std::optional<EndpointAddress> parseEndpoint(const std::string& baseURL) {
    if (baseURL.empty() || hasControlCharacter(baseURL)) return std::nullopt;
    // respond appends "/chat/completions" to the base, so a query or fragment here would swallow
    // that path; spaces and backslashes are refused as well.
    if (baseURL.find_first_of("?# \\") != std::string::npos) return std::nullopt;
    const auto schemeEnd = baseURL.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    EndpointAddress address;
    address.scheme = lowercase(baseURL.substr(0, schemeEnd));
    if (address.scheme != "https" && address.scheme != "http") return std::nullopt;
    // Skips the three characters of "://".
    const auto authorityStart = schemeEnd + 3;
    const auto authorityEnd = baseURL.find('/', authorityStart);
    address.authority = baseURL.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos
                                                                                         : authorityEnd - authorityStart);
    // A user name or password in the address would travel in the clear or be logged.
    if (address.authority.empty() || address.authority.find('@') != std::string::npos) return std::nullopt;
    std::string hostPart = address.authority;
    std::string portPart;
    // Bracketed IPv6: "[::1]:11434" gives host "[::1]" and port ":11434"; a missing ']' is
    // refused.
    if (hostPart.front() == '[') {
        const auto close = hostPart.find(']');
        if (close == std::string::npos) return std::nullopt;
        portPart = hostPart.substr(close + 1);
        hostPart = hostPart.substr(0, close + 1);
    } else if (const auto colon = hostPart.find(':'); colon != std::string::npos) {
        portPart = hostPart.substr(colon);
        hostPart = hostPart.substr(0, colon);
    }
    if (hostPart.empty() || hostPart == "[]") return std::nullopt;
    if (!portPart.empty()) {
        // Only the form is checked: a colon and one to five digits, so ":0" and ":99999" both
        // pass.
        if (portPart.front() != ':' || portPart.size() < 2 || portPart.size() > 6) return std::nullopt;
        if (!std::all_of(portPart.begin() + 1, portPart.end(), [](unsigned char c) { return std::isdigit(c); })) {
            return std::nullopt;
        }
    }
    address.host = lowercase(hostPart);
    return address;
}

std::string trimmedBase(std::string baseURL) {
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
    return baseURL;
}

// At most `limit` Unicode scalars of `text`, control characters turned into spaces.
std::string shortMessage(const std::string& text, std::size_t limit) {
    std::string out;
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0U) != 0x80U) {
            if (scalars == limit) break;
            ++scalars;
        }
        out.push_back(byte < 0x20 || byte == 0x7F ? ' ' : text[i]);
    }
    return out;
}

// Holds the vetted, trimmed endpoint and one HttpClient; respond keeps no state of its own between
// calls.
class ChatCompletionsLanguageModel final : public LanguageModel {
public:
    ChatCompletionsLanguageModel(ChatCompletionsEndpoint endpoint, HttpClient client)
        : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

    // Endpoint problems are caught by the factory before this class is built, so an instance
    // always reports itself available.
    std::optional<std::string> unavailableReason() const override { return std::nullopt; }

    std::string respond(const std::string& instructions, const std::string& prompt, const LanguageModelOptions& options,
                        std::stop_token stopToken) const override {
        // The instructions go in as the system message and the prompt as the user message;
        // "stream" false asks for one whole JSON reply.
        nlohmann::json body = {
            {"model", endpoint_.model},
            {"messages",
             nlohmann::json::array({{{"role", "system"}, {"content", instructions}},
                                    {{"role", "user"}, {"content", prompt}}})},
            {"temperature", options.temperature},
            {"max_tokens", options.maximumResponseTokens},
            {"stream", false},
        };
        HttpRequest request;
        request.method = HttpRequest::Method::post;
        request.url = endpoint_.baseURL + "/chat/completions";
        request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        // The replace handler turns invalid UTF-8 in the instructions or prompt into U+FFFD
        // instead of making dump throw.
        request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // An empty key is treated like no key: no bearer token is sent.
        if (endpoint_.apiKey && !endpoint_.apiKey->empty()) request.bearerToken = endpoint_.apiKey;
        request.followRedirects = false;
        request.maxBodyByteCount = maximumReplyBytes;
        // The seconds timeout becomes milliseconds; the default 300 s becomes 300000 ms.
        request.totalTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(endpoint_.timeout);

        HttpResponse response;
        try {
            response = client_.send(request, stopToken);
        } catch (const NetError& error) {
            using Kind = LanguageModelError::Kind;
            // Only cancelled and timedOut keep their own kinds; every other network error becomes
            // failed, carrying the network error's text.
            const Kind kind = error.code() == NetErrorCode::cancelled  ? Kind::cancelled
                              : error.code() == NetErrorCode::timedOut ? Kind::timedOut
                                                                       : Kind::failed;
            throw LanguageModelError(kind, error.what());
        }
        // Any status outside 200–299 is an error, 3xx included, since redirects are not followed.
        if (response.status < 200 || response.status > 299) throw statusError(response, endpoint_.apiKey);
        return replyText(response.body);
    }

private:
    // The server's own words may echo the request, key and Authorization header
    // included; they are redacted before the text is cut or logged by anyone.
    static LanguageModelError statusError(const HttpResponse& response, const std::optional<std::string>& apiKey) {
        std::string code;
        std::string message;
        // With no callback and exceptions off, invalid JSON yields a discarded value instead of
        // throwing.
        const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
        // Accepted shapes are {"error":{"code","message"}}, {"error":"text"} and
        // {"message":"text"}; a non-JSON body is taken whole as the message, and valid JSON of any
        // other shape leaves the message empty.
        if (parsed.is_object() && parsed.contains("error")) {
            const auto& error = parsed["error"];
            if (error.is_object()) {
                if (error.contains("code") && error["code"].is_string()) code = error["code"].get<std::string>();
                if (error.contains("message") && error["message"].is_string()) {
                    message = error["message"].get<std::string>();
                }
            } else if (error.is_string()) {
                message = error.get<std::string>();
            }
        } else if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("message") &&
                   parsed["message"].is_string()) {
            message = parsed["message"].get<std::string>();
        } else if (parsed.is_discarded()) {
            message = response.body;
        }
        // Only 400 and 413 are tested for overflow. The code must match exactly, while the message
        // is matched case-insensitively on substrings; a 400 saying "maximum Context Length is
        // 4096" becomes contextWindowExceeded.
        if (response.status == 400 || response.status == 413) {
            const std::string lowered = lowercase(message);
            if (code == "context_length_exceeded" || lowered.find("context length") != std::string::npos ||
                lowered.find("context size") != std::string::npos ||
                lowered.find("context window") != std::string::npos ||
                lowered.find("context_length") != std::string::npos) {
                return LanguageModelError::contextWindowExceeded();
            }
        }
        std::string text = "The language model endpoint answered with HTTP status " + std::to_string(response.status);
        std::vector<std::string> secrets;
        if (apiKey) secrets.push_back(*apiKey);
        // Redacting before shortening lets a key that straddles the 200-scalar cut still be found
        // whole.
        const std::string shortened = shortMessage(redactingSecrets(message, secrets), maximumServerMessageCharacters);
        // Gives "...HTTP status 500: Internal error", or "...HTTP status 502." when the server
        // said nothing usable.
        text += shortened.empty() ? "." : ": " + shortened;
        return LanguageModelError(LanguageModelError::Kind::failed, text);
    }

    // Takes choices[0].message.content only when it is a string; empty choices, a null content or
    // a non-JSON body all throw failed.
    static std::string replyText(const std::string& body) {
        const auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (parsed.is_object() && parsed.contains("choices") && parsed["choices"].is_array() &&
            !parsed["choices"].empty()) {
            const auto& choice = parsed["choices"][0];
            if (choice.is_object() && choice.contains("message") && choice["message"].is_object()) {
                const auto& message = choice["message"];
                if (message.contains("content") && message["content"].is_string()) {
                    return message["content"].get<std::string>();
                }
            }
        }
        throw LanguageModelError(LanguageModelError::Kind::failed,
                                 "The language model endpoint's answer could not be used.");
    }

    ChatCompletionsEndpoint endpoint_;
    HttpClient client_;
};

}  // namespace

// Checks run in order: a parsable address, then plain http only with a host isLoopbackHostName
// accepts, then a model name with a character other than space or tab, then a key without control
// characters. An empty key passes.
std::optional<std::string> chatCompletionsEndpointProblem(const ChatCompletionsEndpoint& endpoint) {
    const auto address = parseEndpoint(endpoint.baseURL);
    if (!address) return std::string(endpointAddressProblem);
    if (address->scheme == "http" && !isLoopbackHostName(address->host)) return std::string(endpointAddressProblem);
    if (endpoint.model.find_first_not_of(" \t") == std::string::npos) return std::string("No language model name is configured.");
    if (endpoint.apiKey && hasControlCharacter(*endpoint.apiKey)) {
        return std::string("Language model API key contains control characters.");
    }
    return std::nullopt;
}

// The host is lower-cased and keeps IPv6 brackets; an unparsable address gives an empty string.
std::string chatCompletionsEndpointHost(const std::string& baseURL) {
    const auto address = parseEndpoint(baseURL);
    return address ? address->host : std::string{};
}

// True for https as well as http, as long as the host is loopback.
bool isLoopbackEndpoint(const std::string& baseURL) {
    const auto address = parseEndpoint(baseURL);
    return address && isLoopbackHostName(address->host);
}

std::shared_ptr<const LanguageModel> makeChatCompletionsLanguageModel(ChatCompletionsEndpoint endpoint,
                                                                      HttpClientOptions clientOptions) {
    if (auto problem = chatCompletionsEndpointProblem(endpoint)) return makeUnavailableLanguageModel(*problem);
    // The vetting above succeeded, so parseEndpoint yields a value here and the later dereference
    // holds.
    const auto address = parseEndpoint(endpoint.baseURL);
    endpoint.baseURL = trimmedBase(endpoint.baseURL);
    clientOptions.insecureLoopbackBase = address->scheme == "http" ? "http://" + address->authority : std::string{};
    try {
        // Building the client can throw NetError, which is caught below.
        HttpClient client(clientOptions);
        return std::make_shared<ChatCompletionsLanguageModel>(std::move(endpoint), std::move(client));
    } catch (const NetError& error) {
        // Without the network library the address cannot even be read: say so, not that
        // a loopback address is not one.
        return makeUnavailableLanguageModel(error.code() == NetErrorCode::libraryUnavailable ? error.what()
                                                                                            : endpointAddressProblem);
    }
}

}  // namespace host
