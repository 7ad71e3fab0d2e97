// One chunk's work: prompt, request with retries and budget, validation, and cutting
// a chunk in two when the service finds it too large or too slow.
#include "KestovyProofreading/ProofreadingError.hpp"
#include "KestovyProofreading/ProofreadingText.hpp"
#include "KestovyProofreading/RecordingProofreadingService.hpp"
#include "Host/Bundle/Bundle.hpp"
#include "Host/Log/Logger.hpp"

#include <algorithm>
#include <cmath>

namespace kestovy {
namespace {

// Builds the logger once, on first call. When the bundle has no identifier, a fixed identifier is
// used as its subsystem.
const host::Logger& logger() {
    static const host::Logger logger(host::Bundle::main().identifier().value_or("app.kestovy.Kestovy"), "Proofreading");
    return logger;
}

// Lowercases byte by byte. Each byte is cast to unsigned char before std::tolower, because passing
// a negative char is undefined. The marker tests below can therefore compare case-insensitively.
std::string lowercased(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Takes one slot from the shared budget under the mutex. It returns the new running total,
// counting from 1. With a maximum of 3, the calls return 1, 2 and 3, and every later call gets
// nullopt. Retries and split halves all draw on the same counter, so the limit covers a whole run.
std::optional<std::int64_t> ProofreadingRequestCounter::reserve() {
    std::lock_guard lock(mutex_);
    if (value_ >= maximumRequestCount_) return std::nullopt;
    return ++value_;
}

std::int64_t ProofreadingRequestCounter::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

// Case-insensitive substring match against the marker phrases. The match is broad: any detail that
// mentions "context" anywhere counts as a size failure.
bool RecordingProofreadingService::isChunkSizeFailure(std::string_view message) {
    const std::string lower = lowercased(message);
    for (const char* marker : {"max_tokens", "max tokens", "maximum token", "context", "too large", "request entity too large"}) {
        if (contains(lower, marker)) return true;
    }
    return false;
}

// The Japanese marker is looked for in the original message, since lowercasing has no effect on
// it.
bool RecordingProofreadingService::isTimeoutFailure(std::string_view message) {
    const std::string lower = lowercased(message);
    return contains(lower, "timed out") || contains(lower, "timeout") || contains(message, "タイムアウト");
}

// Rethrows to dispatch on the exception's type. The HTTP error is caught first, so it is judged by
// status code alone: 429 or 500–599. A plain request failure is judged by the status text in its
// detail. For example, "HTTP 503" retries, while "HTTP 501", a cancellation or the request-limit
// error does not. An empty response is retried; every other failure is not.
bool RecordingProofreadingService::isRetryable(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ProofreadingProviderHTTPError& error) {
        return error.statusCode() == 429 || (error.statusCode() >= 500 && error.statusCode() <= 599);
    } catch (const ProofreadingError& error) {
        if (error.code() == ProofreadingError::Code::providerRequestFailed) {
            for (const char* status : {"HTTP 429", "HTTP 500", "HTTP 502", "HTTP 503", "HTTP 504"}) {
                if (contains(error.detail(), status)) return true;
            }
            return false;
        }
        if (error.code() == ProofreadingError::Code::invalidProviderResponse) {
            return contains(lowercased(error.detail()), "empty provider response");
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Decides whether halving the chunk might help. Timeouts qualify here even though isRetryable
// rejects them, so a timed-out chunk is split rather than resent at the same size.
bool RecordingProofreadingService::shouldSplitChunk(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ProofreadingProviderHTTPError& error) {
        return error.suggestsChunkSplit();
    } catch (const ProofreadingError& error) {
        if (error.code() == ProofreadingError::Code::providerRequestFailed) {
            return isChunkSizeFailure(error.detail()) || isTimeoutFailure(error.detail());
        }
        if (error.code() == ProofreadingError::Code::invalidProviderResponse) {
            return isChunkSizeFailure(error.detail()) || contains(lowercased(error.detail()), "empty provider response");
        }
        return false;
    } catch (...) {
        return false;
    }
}

// The split point is size/2, so 5 utterances become 2 and 3. Both halves copy every other field of
// the chunk, such as its dictionary terms. With fewer than 2 utterances one half would be empty,
// which is why proofreadChunk never splits such a chunk.
std::vector<ProofreadingChunk> RecordingProofreadingService::splitChunk(const ProofreadingChunk& chunk) {
    const auto middle = static_cast<std::ptrdiff_t>(chunk.targetUtterances.size() / 2);
    ProofreadingChunk first = chunk;
    ProofreadingChunk second = chunk;
    first.targetUtterances.assign(chunk.targetUtterances.begin(), chunk.targetUtterances.begin() + middle);
    second.targetUtterances.assign(chunk.targetUtterances.begin() + middle, chunk.targetUtterances.end());
    return {std::move(first), std::move(second)};
}

// A usable Retry-After value wins: NaN or negative becomes 0, and anything over 60 becomes 60. An
// HTTP error without Retry-After, and every other failure, falls through to exponential backoff.
// The caller has already incremented attempt, so the first retry waits 0.5·2¹ = 1 s, then 2 s and
// 4 s. From attempt 7 on, 0.5·128 = 64 is capped to 60. Jitter scaled by base/4 is then added, and
// the sum is capped at 60 again.
double RecordingProofreadingService::pauseBeforeRetry(const std::exception_ptr& failure, std::int64_t attempt) const {
    try {
        std::rethrow_exception(failure);
    } catch (const ProofreadingProviderHTTPError& error) {
        if (const auto wait = error.retryAfterSeconds()) {
            if (std::isnan(*wait) || *wait < 0) return 0;
            return std::min(*wait, 60.0);
        }
    } catch (...) {
    }
    const double base = std::min(60.0, 0.5 * std::pow(2.0, static_cast<double>(attempt)));
    return std::min(60.0, base + environment_.jitter(base / 4));
}

// attempt counts retries, so maxRetryCount 2 allows up to 3 sends. Each send first reserves a slot
// from the counter, so retries use up the budget too. The failure is captured inside the catch
// block, but the sleep and rethrow happen after it.
ProofreadingProviderResponse RecordingProofreadingService::sendWithRetry(const ProofreadingProviderRequest& request,
                                                                         const std::string& apiKey,
                                                                         std::int64_t maxRetryCount,
                                                                         ProofreadingRequestCounter& counter,
                                                                         std::stop_token stopToken) const {
    std::int64_t attempt = 0;
    while (true) {
        std::exception_ptr failure;
        try {
            // A cancelled run sends nothing more.
            if (stopToken.stop_requested()) throw ProofreadingError::providerRequestFailed("The request was cancelled.");
            // A refused reservation throws a failure with no HTTP status and no size or timeout
            // marker. That failure is neither retried nor split, so an exhausted budget ends the
            // chunk.
            const auto total = counter.reserve();
            if (!total) {
                throw ProofreadingError::providerRequestFailed("provider request limit exceeded (" +
                                                               std::to_string(counter.maximumRequestCount()) + ")");
            }
            logger().info(
                "Proofreading provider request provider=%{public}s model=%{public}s attempt=%{public}ld "
                "total_requests=%{public}ld target_segments=%{public}ld",
                {ProofreadingProviderInfo::id(request.profile.provider), request.profile.model, attempt + 1, *total,
                 static_cast<std::int64_t>(request.prompt.targetSegmentIDs.size())});
            ProofreadingProviderResponse response = providerClient_->proofread(request, apiKey, stopToken);
            // A blank reply becomes an invalid-response error. Both isRetryable and
            // shouldSplitChunk accept that error.
            if (proofreading_text::trimmed(response.rawText).empty()) {
                throw ProofreadingError::invalidProviderResponse("empty provider response");
            }
            return response;
        } catch (...) {
            failure = std::current_exception();
        }
        // Stops retrying once the retries are used up, the run is cancelled, or the failure is not
        // retryable. In each of those cases the last failure propagates.
        if (attempt < maxRetryCount && !stopToken.stop_requested() && isRetryable(failure)) {
            ++attempt;
            environment_.sleeper(pauseBeforeRetry(failure, attempt), stopToken);
            continue;
        }
        std::rethrow_exception(failure);
    }
}

// Builds the prompt, sends it with retries and validates the reply against this chunk's utterances
// and dictionary terms. Errors thrown by validation also reach the split decision below.
ProofreadingChunkRunResult RecordingProofreadingService::proofreadChunk(const ProofreadingChunk& chunk,
                                                                        const ProofreadingProfile& profile,
                                                                        const std::string& apiKey,
                                                                        ProofreadingRequestCounter& counter,
                                                                        std::stop_token stopToken) const {
    std::exception_ptr failure;
    try {
        ProofreadingProviderRequest request{profile, promptBuilder_.makePrompt(chunk, profile)};
        const ProofreadingProviderResponse response =
            sendWithRetry(request, apiKey, profile.maxRetryCount, counter, stopToken);
        auto validated = responseValidator_.validate(response.rawText, chunk.targetUtterances, chunk.dictionaryTerms);
        return {std::move(validated.segments), response.usage};
    } catch (...) {
        failure = std::current_exception();
    }
    // Splitting stops at single-utterance chunks, so the recursion depth is bounded by about log2
    // of the utterance count.
    if (chunk.targetUtterances.size() < 2 || stopToken.stop_requested() || !shouldSplitChunk(failure)) {
        std::rethrow_exception(failure);
    }
    ProofreadingChunkRunResult result;
    std::int64_t input = 0;
    std::int64_t output = 0;
    // Halves run one after another on the same counter. Their segments are appended in order:
    // first half, then second. If either half throws, the whole call throws and the other half's
    // result is discarded.
    for (const ProofreadingChunk& half : splitChunk(chunk)) {
        ProofreadingChunkRunResult part = proofreadChunk(half, profile, apiKey, counter, stopToken);
        result.segments.insert(result.segments.end(), std::make_move_iterator(part.segments.begin()),
                               std::make_move_iterator(part.segments.end()));
        // Missing token counts are summed as 0. The combined usage therefore always holds numbers,
        // even when no half reported any.
        input += part.usage.inputTokens.value_or(0);
        output += part.usage.outputTokens.value_or(0);
    }
    result.usage = {input, output};
    return result;
}

}  // namespace kestovy
