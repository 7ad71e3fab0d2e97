/*
 * Turns one proofreading request into a single HTTP POST to OpenAI, Anthropic or Gemini and turns
 * the reply back into text and token counts. proofread rejects a key containing control
 * characters, builds each service's URL, key header and JSON body from the profile and prompt, and
 * sends it with redirects off and a reply byte cap. Transport failures become
 * providerRequestFailed. A status outside 200-299 becomes ProofreadingProviderHTTPError, carrying
 * a key-redacted summary and any Retry-After wait measured against the injected clock. A
 * successful reply must parse as JSON and is read by a per-service text extractor plus
 * extractUsage; the static helpers keep no state and can be called on their own.
 */
#include "KestovyProofreading/ProofreadingProviderClients.hpp"

#include "KestovyCore/JSON.hpp"
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"
#include "Host/Net/HttpClient.hpp"
#include "Host/Net/SecretRedaction.hpp"
#include "Host/Text/Text.hpp"
#include "Host/Time/Clock.hpp"
#include "Host/Time/LocalTime.hpp"
#include "Host/Time/TimeZone.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace kestovy {
namespace {

// Lowercases byte by byte; in this file it serves only the keyword matching in suggestsChunkSplit,
// where only ASCII letters need folding.
std::string asciiLowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// Flags C0 controls (CR, LF and TAB among them) and DEL; bytes 0x80 and above pass, because the
// cast to unsigned char keeps UTF-8 bytes from comparing as negative.
bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The key must never come back to the user or a log inside a service's echo. The
// body is redacted before the summary cuts it, and the summary once more (JSON escapes).
std::string redactedErrorSummary(std::string_view body, const std::string& apiKey) {
    const std::vector<std::string> secrets{apiKey};
    const std::string summary =
        DefaultProofreadingProviderClient::providerErrorSummary(host::redactingSecrets(body, secrets));
    // The second pass covers text that only shows the key after extraction, such as a JSON message
    // whose escaped form hid it from the first pass but decodes to it.
    return host::redactingSecrets(summary, secrets);
}

// Reads a token count as int64: signed integers as they are, unsigned ones only up to INT64_MAX,
// floats only when finite and integral. For example 1234.0 gives 1234, while 12.5, NaN or 1e19
// give nothing; the 9.2e18 bound keeps the float-to-int cast inside the int64 range.
std::optional<std::int64_t> wholeNumber(const JSON& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9.2e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

// A missing or non-object container yields empty usage. Each count is set on its own, so a reply
// with only an input count leaves outputTokens empty, and a present but unreadable value also
// leaves it empty.
ProofreadingUsage extractUsage(const JSON& object, const char* container, const char* inputKey, const char* outputKey) {
    ProofreadingUsage usage;
    const auto found = object.find(container);
    if (found == object.end() || !found->is_object()) return usage;
    if (const auto input = found->find(inputKey); input != found->end()) usage.inputTokens = wholeNumber(*input);
    if (const auto output = found->find(outputKey); output != found->end()) usage.outputTokens = wholeNumber(*output);
    return usage;
}

// Appends every string "text" of the objects in `array` (an array of objects).
void appendTexts(const JSON& array, std::string& text) {
    // Non-object parts and parts whose text is missing or not a string are skipped; texts are
    // joined with no separator.
    for (const JSON& part : array) {
        if (!part.is_object()) continue;
        if (const auto value = part.find("text"); value != part.end() && value->is_string()) {
            text += value->get_ref<const std::string&>();
        }
    }
}

// An empty array counts as an array of objects, so it passes and simply contributes no text.
bool isArrayOfObjects(const JSON& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const JSON& v) { return v.is_object(); });
}

// A top-level output_text string wins outright. Otherwise the text of every content part of every
// output item is concatenated; a malformed output gives empty text, and an item whose content is
// not an array of objects is skipped.
std::string extractOpenAIText(const JSON& object) {
    if (const auto outputText = object.find("output_text"); outputText != object.end() && outputText->is_string()) {
        return outputText->get<std::string>();
    }
    std::string text;
    const auto output = object.find("output");
    if (output == object.end() || !isArrayOfObjects(*output)) return text;
    for (const JSON& item : *output) {
        const auto content = item.find("content");
        if (content == item.end() || !isArrayOfObjects(*content)) continue;
        appendTexts(*content, text);
    }
    return text;
}

// Joins the text of every content block; blocks without a string text field add nothing.
std::string extractAnthropicText(const JSON& object) {
    std::string text;
    const auto content = object.find("content");
    if (content != object.end() && isArrayOfObjects(*content)) appendTexts(*content, text);
    return text;
}

std::string extractGeminiText(const JSON& object) {
    std::string text;
    const auto candidates = object.find("candidates");
    if (candidates == object.end() || !isArrayOfObjects(*candidates)) return text;
    for (const JSON& candidate : *candidates) {
        // Any candidate stopped at MAX_TOKENS fails the whole reply. This check runs before any
        // text is gathered, so a truncated correction is never returned as if it were complete.
        const auto reason = candidate.find("finishReason");
        if (reason != candidate.end() && reason->is_string() && reason->get_ref<const std::string&>() == "MAX_TOKENS") {
            throw ProofreadingError::invalidProviderResponse(
                "Gemini stopped before completing the response (MAX_TOKENS). Reduce chunk size or increase "
                "max_output_tokens.");
        }
    }
    // The parts of all candidates are concatenated in candidate order.
    for (const JSON& candidate : *candidates) {
        const auto content = candidate.find("content");
        if (content == candidate.end() || !content->is_object()) continue;
        const auto parts = content->find("parts");
        if (parts != content->end() && isArrayOfObjects(*parts)) appendTexts(*parts, text);
    }
    return text;
}

}  // namespace

// message_ is built once here so what() can hand out a pointer that stays valid as long as the
// exception exists.
ProofreadingProviderHTTPError::ProofreadingProviderHTTPError(int statusCode, std::string summary,
                                                             std::optional<double> retryAfterSeconds)
    : statusCode_(statusCode),
      summary_(std::move(summary)),
      retryAfterSeconds_(retryAfterSeconds),
      message_("HTTP " + std::to_string(statusCode) + ": " + summary_) {}

bool ProofreadingProviderHTTPError::suggestsChunkSplit() const {
    // Timeout and payload-too-large statuses, or a summary that mentions the context or being too
    // large (case-insensitive), hint that a smaller chunk might succeed. For example status 400
    // with "Context length exceeded" returns true.
    if (statusCode_ == 408 || statusCode_ == 413 || statusCode_ == 504) return true;
    const std::string lower = asciiLowercase(summary_);
    return lower.find("context") != std::string::npos || lower.find("too large") != std::string::npos;
}

DefaultProofreadingProviderClient::DefaultProofreadingProviderClient(std::shared_ptr<const host::HttpClient> http,
                                                                     ProofreadingProviderEndpoints endpoints,
                                                                     const host::Clock* clock)
    : http_(std::move(http)), endpoints_(std::move(endpoints)), clock_(clock ? clock : &host::SystemClock::shared()) {}

std::string DefaultProofreadingProviderClient::geminiModelPathSegment(std::string_view model) {
    std::string name = proofreading_text::trimmed(model);
    // Only one leading "models/" is dropped: "models/models/x" keeps "models/x", whose slash is
    // then percent-encoded.
    if (name.rfind("models/", 0) == 0) name.erase(0, 7);
    // These are rejected because "." and ".." would act as dot segments in the URL path rather
    // than as a model name.
    if (name.empty() || name == "." || name == "..") {
        throw ProofreadingError::providerRequestFailed("invalid Gemini model");
    }
    // Letters, digits and these marks stay as they are. Every other byte, including "/", space and
    // each byte of a multi-byte UTF-8 character, becomes %XX in uppercase hex, e.g. "a b" ->
    // "a%20b".
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : name) {
        if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return encoded;
}

std::optional<std::string> DefaultProofreadingProviderClient::geminiThinkingConfig(std::string_view model) {
    std::string name = proofreading_text::trimmed(model);
    if (name.rfind("models/", 0) == 0) name.erase(0, 7);
    const std::string lower = host::Text::lowercased(name);
    // The match is on the lowercased name after trimming and dropping "models/", and "2.5" is
    // tested before "3.". For example "gemini-2.5-flash" gets a zero thinking budget, a flash name
    // containing "3." gets the minimal level, and a non-flash name gets nothing.
    const bool flash = lower.find("flash") != std::string::npos;
    if (flash && lower.find("2.5") != std::string::npos) return std::string(R"({"thinkingBudget":0})");
    if (flash && lower.find("3.") != std::string::npos) return std::string(R"({"thinkingLevel":"minimal"})");
    return std::nullopt;
}

std::string DefaultProofreadingProviderClient::providerErrorSummary(std::string_view body) {
    if (body.empty()) return "empty error response";
    // The parse is lenient and throws nothing. For an object with an error object, the trimmed
    // non-empty status and message are joined with " - ", e.g. status "INVALID" and message "bad"
    // give "INVALID - bad". The result is empty when neither field is a non-empty string.
    const JSON parsed = JSON::parse(body.begin(), body.end(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        if (const auto error = parsed.find("error"); error != parsed.end() && error->is_object()) {
            std::string summary;
            for (const char* key : {"status", "message"}) {
                const auto member = error->find(key);
                if (member == error->end() || !member->is_string()) continue;
                const std::string text = proofreading_text::trimmed(member->get_ref<const std::string&>());
                if (text.empty()) continue;
                if (!summary.empty()) summary += " - ";
                summary += text;
            }
            return summary;
        }
    }
    // Any other body is repaired to valid UTF-8, trimmed and cut to 300 graphemes.
    const std::string text = proofreading_text::trimmed(host::Text::repairedUTF8(body));
    return host::Text::graphemePrefix(text, 300);
}

std::optional<double> DefaultProofreadingProviderClient::retryAfterSeconds(std::string_view headerValue,
                                                                           double nowSecondsSince1970) {
    const std::string text = proofreading_text::trimmed(headerValue);
    if (text.empty()) return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole trimmed value must be a number, read as seconds, with negatives and NaN clamped to
    // 0: "2.5" gives 2.5 and "-3" gives 0. A value like "5s" is only partly consumed and falls
    // through to date parsing, which then fails.
    if (error == std::errc() && end == text.data() + text.size()) {
        return (std::isnan(number) || number < 0) ? 0.0 : number;
    }
    // An out-of-range number gives 0 when negative and otherwise infinity, left uncapped for the
    // caller.
    if (error == std::errc::result_out_of_range) return text[0] == '-' ? 0.0 : HUGE_VAL;
    // Otherwise the value is read as an HTTP date in UTC and becomes the seconds from now until
    // then. A past date gives 0 and an unreadable value gives nothing.
    const auto date = host::parseDate(text, "EEE',' dd MMM yyyy HH':'mm':'ss zzz", "en_US_POSIX", host::TimeZone::utc());
    if (!date) return std::nullopt;
    return std::max(0.0, date->secondsSince1970 - nowSecondsSince1970);
}

ProofreadingProviderResponse DefaultProofreadingProviderClient::proofread(const ProofreadingProviderRequest& request,
                                                                          const std::string& apiKey,
                                                                          std::stop_token stopToken) const {
    // A control character would end the header early and could smuggle another one.
    if (hasControlCharacter(apiKey)) throw ProofreadingError::providerRequestFailed("invalid API key");
    const ProofreadingProfile& profile = request.profile;
    const ProofreadingPrompt& prompt = request.prompt;

    host::HttpRequest http;
    http.method = host::HttpRequest::Method::post;
    // With redirects off, a 3xx reply comes back as a status and ends as
    // ProofreadingProviderHTTPError instead of being followed.
    http.followRedirects = false;
    http.maxBodyByteCount = maximumReplyByteCount;
    // Only a finite positive timeout is applied, capped at one day, e.g. 30.5 s -> 30500 ms;
    // otherwise totalTimeout stays as the request initialized it.
    if (std::isfinite(profile.requestTimeoutSeconds) && profile.requestTimeoutSeconds > 0) {
        http.totalTimeout = std::chrono::milliseconds(
            static_cast<std::int64_t>(std::min(profile.requestTimeoutSeconds, 86400.0) * 1000.0));
    }
    http.headers.push_back({"Content-Type", "application/json"});
    JSON body = JSON::object();
    // Each service has its own path, key header and body shape; for Gemini the model travels in
    // the URL rather than in the body.
    switch (profile.provider) {
        case ProofreadingProvider::openAI:
            http.url = endpoints_.openAI + "/v1/responses";
            http.headers.push_back({"Authorization", "Bearer " + apiKey});
            body["model"] = profile.model;
            body["instructions"] = prompt.systemInstructions;
            body["input"] = prompt.userInput;
            body["temperature"] = profile.temperature;
            body["max_output_tokens"] = profile.maxOutputTokens;
            break;
        case ProofreadingProvider::anthropic:
            http.url = endpoints_.anthropic + "/v1/messages";
            http.headers.push_back({"x-api-key", apiKey});
            http.headers.push_back({"anthropic-version", "2023-06-01"});
            body["model"] = profile.model;
            body["max_tokens"] = profile.maxOutputTokens;
            body["temperature"] = profile.temperature;
            body["system"] = JSON::array({JSON{{"type", "text"}, {"text", prompt.systemInstructions}}});
            body["messages"] = JSON::array({JSON{{"role", "user"}, {"content", prompt.userInput}}});
            break;
        case ProofreadingProvider::gemini: {
            // An invalid Gemini model throws providerRequestFailed here, before anything is sent.
            http.url = endpoints_.gemini + "/v1beta/models/" + geminiModelPathSegment(profile.model) + ":generateContent";
            http.headers.push_back({"x-goog-api-key", apiKey});
            body["systemInstruction"] = JSON{{"parts", JSON::array({JSON{{"text", prompt.systemInstructions}}})}};
            body["contents"] =
                JSON::array({JSON{{"role", "user"}, {"parts", JSON::array({JSON{{"text", prompt.userInput}}})}}});
            JSON config{{"temperature", profile.temperature}, {"maxOutputTokens", profile.maxOutputTokens}};
            // The config is stored as parsed JSON so it nests as an object rather than as a
            // string.
            if (const auto thinking = geminiThinkingConfig(profile.model)) config["thinkingConfig"] = JSON::parse(*thinking);
            body["generationConfig"] = std::move(config);
            break;
        }
    }
    http.body = body.dump();

    host::HttpResponse response;
    try {
        response = http_->send(http, stopToken);
    } catch (const host::NetError& error) {
        // The net error's message becomes the failure text.
        throw ProofreadingError::providerRequestFailed(error.what());
    }
    if (response.status < 200 || response.status > 299) {
        std::optional<double> wait;
        // A wait is attached only when a retry-after header is present. The summary is redacted
        // before it can reach the exception's message.
        if (const auto header = response.headers.find("retry-after"); header != response.headers.end()) {
            wait = retryAfterSeconds(header->second, clock_->now().secondsSince1970);
        }
        throw ProofreadingProviderHTTPError(response.status, redactedErrorSummary(response.body, apiKey), wait);
    }
    const JSON parsed = JSON::parse(response.body, nullptr, false);
    // Invalid JSON or a bare scalar throws. A top-level array passes this check but is read as an
    // empty object below, so every extractor returns empty text and empty usage.
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
        throw ProofreadingError::invalidProviderResponse("provider returned non-JSON response");
    }
    static const JSON emptyObject = JSON::object();
    const JSON& object = parsed.is_object() ? parsed : emptyObject;
    switch (profile.provider) {
        case ProofreadingProvider::openAI:
            return {extractOpenAIText(object), extractUsage(object, "usage", "input_tokens", "output_tokens")};
        case ProofreadingProvider::anthropic:
            return {extractAnthropicText(object), extractUsage(object, "usage", "input_tokens", "output_tokens")};
        case ProofreadingProvider::gemini:
            return {extractGeminiText(object),
                    extractUsage(object, "usageMetadata", "promptTokenCount", "candidatesTokenCount")};
    }
    // Reached only if provider holds a value outside the three handled cases.
    return {};
}

}  // namespace kestovy
