// The window schedule, the decoding of one window, confirmation and error recovery.
// Everything here runs on the recogniser task's thread; the lock is taken for each
// touch of the state and released around every model call, so each step reads the
// state afresh.

#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Text/NumberText.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ASRConstants.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sonavera {

namespace {

// At 16 kHz, 1,280 samples per encoder frame is 80 ms.
constexpr std::int64_t samplesPerFrame = 1280;
// Windows shorter than 240,000 samples, which is 15 s at 16 kHz, are zero-padded up to this length
// before decoding.
constexpr std::int64_t minimumWindowSamples = 240000;
constexpr std::int64_t maxOverlapTokens = 12;
// The overlap search reads at most this many of the earlier tokens (its bounded match
// looks at the last 15, its exact match at the last 12).
constexpr std::size_t overlapHistory = 16;

}  // namespace

// For example, a window start of 32,000 gives an offset of 25, so frames [0, 3] become [25, 28]. A
// start of 1,000 gives offset 0 and the frames come back unchanged.
std::vector<std::int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(std::span<const std::int64_t> frames,
                                                                          std::int64_t windowStartSample) {
    std::vector<std::int64_t> global(frames.begin(), frames.end());
    const std::int64_t offset = windowStartSample / samplesPerFrame;
    if (offset == 0) return global;
    for (auto& frame : global) frame += offset;
    return global;
}

double SlidingWindowAsrManager::receivedSeconds() const {
    // bufferStartIndex_ counts trimmed samples, so the sum covers everything received since start
    // or reset. For example, 160,000 samples give 10.0 s.
    return static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) /
           static_cast<double>(SlidingWindowAsrConfig::sampleRate);
}

void SlidingWindowAsrManager::trimBuffer() {
    // Everything before the next window's left context is no longer needed. For example, with the
    // default chunk of 240,000 and left context of 160,000, the next center 240,000 keeps samples
    // from 80,000 onward.
    const std::int64_t keepFrom = std::max<std::int64_t>(0, nextWindowCenterStart_ - config_.leftContextSamples());
    const std::int64_t drop = keepFrom - bufferStartIndex_;
    // The size check stops erase() from running past the buffer's end.
    if (drop > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= drop) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

// Every complete window in the buffer is decoded in turn. With the defaults, the first window
// needs 272,000 samples (chunk plus right context) and covers [0, 272,000) with no left context.
// The second needs 512,000 and covers [80,000, 512,000).
void SlidingWindowAsrManager::appendSamplesAndProcess(std::span<const float> samples, std::stop_token stopToken) {
    const std::int64_t chunk = config_.chunkSamples();
    const std::int64_t left = config_.leftContextSamples();
    const std::int64_t right = config_.rightContextSamples();
    {
        std::lock_guard lock(mutex_);
        sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
        peakBufferedSamples_ = std::max(peakBufferedSamples_, static_cast<std::int64_t>(sampleBuffer_.size()));
    }
    while (true) {
        Window window;
        {
            std::lock_guard lock(mutex_);
            const std::int64_t end = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
            const std::int64_t center = nextWindowCenterStart_;
            const std::int64_t windowEnd = center + chunk + right;
            if (end < windowEnd) return;
            window.startSample = std::max<std::int64_t>(0, center - left);
            const std::int64_t from = std::max<std::int64_t>(0, window.startSample - bufferStartIndex_);
            const std::int64_t to = windowEnd - bufferStartIndex_;
            if (to <= from) return;
            // The samples are copied so decoding can run with the lock released while audio keeps
            // arriving.
            window.samples.assign(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
            window.resetGeneration = resetGeneration_;
        }
        processWindow(window, stopToken);
        std::lock_guard lock(mutex_);
        // A reset while the window was decoded has started the schedule over; moving it on
        // by this window would skip the first audio after the reset.
        if (window.resetGeneration != resetGeneration_) continue;
        // The schedule moves on even when processWindow dropped the window after an error or
        // cancellation, so that audio is not retried.
        nextWindowCenterStart_ += chunk;
        trimBuffer();
    }
}

// The tail is decoded without right context, in windows of at most one chunk. For example, with
// end 300,000 and center 240,000, the length is 60,000, the window covers [80,000, 300,000), and
// isLastChunk is true.
void SlidingWindowAsrManager::flushRemaining(std::stop_token stopToken) {
    const std::int64_t chunk = config_.chunkSamples();
    const std::int64_t left = config_.leftContextSamples();
    while (true) {
        Window window;
        std::int64_t length = 0;
        {
            std::lock_guard lock(mutex_);
            const std::int64_t end = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
            const std::int64_t center = nextWindowCenterStart_;
            if (center >= end) return;
            length = std::min(end - center, chunk);
            window.startSample = std::max<std::int64_t>(0, center - left);
            const std::int64_t windowEnd = center + length;
            const std::int64_t from = std::max<std::int64_t>(0, window.startSample - bufferStartIndex_);
            const std::int64_t to = windowEnd - bufferStartIndex_;
            if (to <= from || to > static_cast<std::int64_t>(sampleBuffer_.size())) return;
            window.samples.assign(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
            window.isLastChunk = windowEnd >= end;
            window.resetGeneration = resetGeneration_;
        }
        processWindow(window, stopToken);
        std::lock_guard lock(mutex_);
        if (window.resetGeneration != resetGeneration_) continue;
        // Advancing by the actual length brings the center to the end, so the next pass returns.
        nextWindowCenterStart_ += length;
        trimBuffer();
    }
}

void SlidingWindowAsrManager::processWindow(const Window& window, std::stop_token stopToken) {
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<AsrManager> manager;
    std::optional<TdtDecoderState> state;
    bool allowAlignment = false;
    {
        std::lock_guard lock(mutex_);
        // Without a decoder state or models, the window is skipped, and the caller still advances
        // the schedule.
        if (!decoderState_) {
            logger_.error("Decoder state not initialized");
            return;
        }
        if (!asrManager_) return;
        manager = asrManager_;
        // The decoder state is copied so inference can update it unlocked. It is written back only
        // after a successful decode.
        state = decoderState_;
        // Alignment is allowed only while no tokens have accumulated since start or reset.
        allowAlignment = accumulatedTokens_.empty();
    }

    // Decoding, on the TDT recogniser.
    TdtHypothesis hypothesis;
    try {
        auto [samples, realLength] = AsrManager::frameAlignedAudio(window.samples, allowAlignment);
        if (static_cast<std::int64_t>(samples.size()) < minimumWindowSamples) {
            // realLength still carries the unpadded length into request.originalLength.
            samples.resize(static_cast<std::size_t>(minimumWindowSamples), 0.0f);
        }
        AsrManager::WindowRequest request;
        request.originalLength = realLength;
        request.isLastChunk = window.isLastChunk;
        hypothesis = manager->executeMLInferenceWithTimings(samples, *state, request, stopToken).hypothesis;
    } catch (const host::CancellationError&) {
        return;
    } catch (...) {
        // An error after stop was requested counts as cancellation and is neither logged nor
        // recovered.
        if (stopToken.stop_requested()) return;
        const auto error =
            std::make_exception_ptr(SlidingWindowAsrError::modelProcessingFailed(std::current_exception()));
        logger_.error("Model processing error: " + localizedDescription(error));
        // Recovery installs a fresh decoder state. The failed window produces no text and no
        // update.
        attemptErrorRecovery(error);
        return;
    }

    std::vector<std::int64_t> tokens = std::move(hypothesis.ySequence);
    std::vector<std::int64_t> frames = std::move(hypothesis.timestamps);
    std::vector<float> confidences = std::move(hypothesis.tokenConfidences);
    std::vector<std::int64_t> previous;
    {
        std::lock_guard lock(mutex_);
        // Only the last 16 accumulated tokens are offered to the overlap search.
        const std::size_t keep = std::min(accumulatedTokens_.size(), overlapHistory);
        previous.assign(accumulatedTokens_.end() - static_cast<std::ptrdiff_t>(keep), accumulatedTokens_.end());
    }
    if (!previous.empty() && !tokens.empty()) {
        // The search returns the trimmed tokens and the number removed from the front. Frames and
        // confidences lose the same count, clamped to their own lengths, so the three lists stay
        // aligned.
        auto deduplicated = manager->removeDuplicateTokenSequence(previous, tokens, maxOverlapTokens);
        tokens = std::move(deduplicated.first);
        const std::int64_t removed = deduplicated.second;
        if (removed >= 1) {
            const auto drop = [removed](auto& list) {
                list.erase(list.begin(), list.begin() + std::min<std::ptrdiff_t>(removed, std::ssize(list)));
            };
            drop(frames);
            drop(confidences);
        }
    }
    {
        std::lock_guard lock(mutex_);
        // The state advanced by this window is stored for the next window.
        decoderState_ = std::move(state);
    }
    const std::vector<std::int64_t> globalFrames = applyGlobalFrameOffset(frames, window.startSample);
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    {
        std::lock_guard lock(mutex_);
        // If cleanup() released the models during decoding, the window is dropped before
        // detokenising.
        if (!asrManager_) return;
    }

    ASRResult result;
    result.text = manager->convertTokensToText(tokens);
    const double windowSeconds =
        static_cast<double>(window.samples.size()) / static_cast<double>(SlidingWindowAsrConfig::sampleRate);
    const double windowStartSeconds =
        static_cast<double>(window.startSample) / static_cast<double>(SlidingWindowAsrConfig::sampleRate);
    // Timings use the global frames, so they count from the stream's first sample and end at the
    // window's end in seconds.
    result.tokenTimings = manager->createTokenTimings(tokens, globalFrames, confidences, {},
                                                      windowStartSeconds + windowSeconds);
    result.confidence = manager->calculateConfidence(
        std::ssize(tokens), host::Text::trimmingWhitespaceAndNewlines(result.text).empty(), confidences);
    // The duration divides by the recogniser's own configured sample rate, not by
    // SlidingWindowAsrConfig::sampleRate.
    result.duration = static_cast<double>(window.samples.size()) / static_cast<double>(manager->config().sampleRate);
    result.processingTime = processingTime;

    bool confirmed = false;
    bool boost = false;
    {
        std::lock_guard lock(mutex_);
        accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
        if (!globalFrames.empty()) {
            lastProcessedFrame_ = std::max(lastProcessedFrame_, *std::max_element(globalFrames.begin(), globalFrames.end()));
        }
        ++segmentIndex_;
        ++processedChunks_;
        logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text +
                      "', time: " + host::Text::formatFixed(processingTime, 3) + "s)");
        // For example, confidence 0.9 against threshold 0.85 confirms at 12.0 s received. At 8.0 s
        // received, with the 10 s minimum, the window stays volatile.
        confirmed = static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
                    receivedSeconds() >= config_.minContextForConfirmation;
        // Only confirmed windows are rescored, and only when the vocabulary, the rescorer and the
        // models are all present.
        boost = confirmed && boosting_.vocabulary && boosting_.rescorer && asrManager_;
    }

    if (boost) {
        // The spotter hears the window from its first sample, so the timings it is
        // matched against count from there too.
        const auto windowTimings = manager->createTokenTimings(tokens, frames, confidences, {}, windowSeconds);
        if (auto output = applyVocabularyRescoring(result.text, windowTimings, window.samples)) {
            std::vector<std::string> detected;
            std::vector<std::string> applied;
            for (const auto& replacement : output->replacements) {
                // detected lists every candidate that has a replacement word, while applied lists
                // only those that were substituted. Empty lists become nullopt.
                if (!replacement.replacementWord) continue;
                detected.push_back(*replacement.replacementWord);
                if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
            }
            result.text = output->text;
            result.ctcDetectedTerms = detected.empty() ? std::nullopt : std::optional(std::move(detected));
            result.ctcAppliedTerms = applied.empty() ? std::nullopt : std::optional(std::move(applied));
        }
    }

    // The state change and the publish share one lock, so published updates follow the same order
    // as the transcripts.
    std::lock_guard lock(mutex_);
    updateTranscriptionState(result, confirmed);
    SlidingWindowTranscriptionUpdate update;
    update.text = result.text;
    update.isConfirmed = confirmed;
    update.confidence = result.confidence;
    update.timestamp = clock_.now();
    update.tokenIds = std::move(tokens);
    update.tokenTimings = result.tokenTimings.value_or(std::vector<TokenTiming>{});
    publish(std::move(update));
}

// Every window's text goes to finalWindowTexts_. On confirmation, the old volatile text is
// promoted: confirmed "a" with volatile "b", followed by a confirmed "c", gives confirmed "a b"
// and volatile "c". An unconfirmed window replaces the volatile text, so "b" would be lost from
// both transcripts.
void SlidingWindowAsrManager::updateTranscriptionState(const ASRResult& result, bool shouldConfirm) {
    const double received = receivedSeconds();
    finalWindowTexts_.push_back(result.text);
    if (shouldConfirm) {
        if (!volatileTranscript_.empty()) confirmedTranscript_ = joinedTranscripts();
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + host::Text::swiftDescription(result.confidence) + ", " + host::Text::formatFixed(received, 1) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
        return;
    }
    volatileTranscript_ = result.text;
    // The reason follows the same context rule as confirmation. For example, 8.0 s against 10 s
    // reports insufficient context, and any longer context reports low confidence.
    const bool tooEarly = !(received >= config_.minContextForConfirmation);
    const std::string reason =
        tooEarly ? "insufficient context (" + host::Text::formatFixed(received, 1) + "s)" : std::string("low confidence");
    logger_.debug("VOLATILE (" + host::Text::swiftDescription(result.confidence) + "): " + reason + " - updated volatile '" +
                  result.text + "'");
}

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    try {
        // The error is rethrown to dispatch on its type. Only modelProcessingFailed and errors of
        // any other type reset the decoder; every other case only logs.
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& e) {
        logger_.warning("Attempting error recovery for: " + e.plainDescription());
        using Case = SlidingWindowAsrError::Case;
        switch (e.errorCase()) {
            case Case::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
            case Case::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
            case Case::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
            case Case::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                resetDecoderForRecovery();
                break;
            case Case::invalidConfiguration:
                logger_.error("Configuration error cannot be recovered automatically");
                break;
            case Case::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
            case Case::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
        }
    } catch (...) {
        logger_.warning("Attempting error recovery for: " + localizedDescription(error));
        resetDecoderForRecovery();
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    std::lock_guard lock(mutex_);
    if (!asrManager_) return;
    try {
        // The fresh state uses the current recogniser's layer count. This runs under the lock, so
        // it cannot interleave with a window storing its own state.
        decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
    } catch (const std::exception& e) {
        // Recovery never fails: the next window decodes from the state it finds.
        logger_.error(std::string("Could not reset decoder state during error recovery: ") + e.what());
        return;
    }
    logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace sonavera
