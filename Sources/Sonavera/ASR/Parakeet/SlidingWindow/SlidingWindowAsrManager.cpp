// Loading, the streaming lifecycle and audio intake; the windows are in
// SlidingWindowAsrManagerWindows.cpp, vocabulary boosting in ...Boosting.cpp.

#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Host/Concurrency/Cancellation.hpp"
#include "Host/Text/NumberText.hpp"
#include "Host/Text/Text.hpp"
#include "Sonavera/Shared/ASRError.hpp"
#include "Sonavera/Shared/ErrorDescription.hpp"

namespace sonavera {

// The comma expression runs validate() on the argument before it is moved into config_. An invalid
// configuration therefore throws from the constructor, and config_, which is const, only ever
// holds a validated value.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config, const host::Clock& clock)
    : audioConverter_(std::nullopt, false), config_((config.validate(), std::move(config))), clock_(clock) {
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" +
                 host::Text::swiftDescription(config_.chunkSeconds) + "s left=" +
                 host::Text::swiftDescription(config_.leftContextSeconds) + "s right=" +
                 host::Text::swiftDescription(config_.rightContextSeconds) + "s");
}

// Finishing the queue first lets the task's pop() loop end. request_stop() reaches a model call
// already running. The update stream is finished only after the join, so no update can be yielded
// into a finished stream.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    inputQueue_.finish();
    if (recognizerTask_.joinable()) {
        recognizerTask_.request_stop();
        recognizerTask_.join();
    }
    // A reader never waits on a recogniser that is gone.
    if (auto stream = updateStream_.lock()) stream->finish();
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

// All four values are read under one lock, so they describe the same moment of the schedule.
SlidingWindowAsrManager::Schedule SlidingWindowAsrManager::schedule() const {
    std::lock_guard lock(mutex_);
    return {nextWindowCenterStart_, bufferStartIndex_, static_cast<std::int64_t>(sampleBuffer_.size()),
            peakBufferedSamples_};
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const ProgressHandler& progress, std::stop_token stopToken) {
    logger_.info("Loading ASR models...");
    // Download, load or cancellation errors propagate to the caller before any recogniser is
    // created.
    AsrModels models = AsrModels::downloadAndLoad(to, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                                  std::nullopt, progress, std::move(stopToken));
    loadModels(std::move(models));
}

void SlidingWindowAsrManager::loadModels(AsrModels models) {
    loadModels(std::make_shared<const AsrModels>(std::move(models)));
}

void SlidingWindowAsrManager::loadModels(std::shared_ptr<const AsrModels> models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // The new recogniser replaces asrManager_ under the lock. Its models load outside the lock, so
    // transcript readers and other calls are not blocked meanwhile.
    auto manager = std::make_shared<AsrManager>(config_.asrConfig());
    {
        std::lock_guard lock(mutex_);
        asrManager_ = manager;
    }
    manager->loadModels(std::move(models));
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

// taskStarted_ is set here and nothing clears it, not reset() and not finish(). Any second call
// throws streamAlreadyExists, even after the first stream has finished.
void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    std::unique_lock lock(mutex_);
    if (!asrManager_) throw ASRError::notInitialized();
    if (taskStarted_) throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
    logger_.info(std::string("Starting sliding-window ASR engine for source: ") + audioSourceName(source) + "...");
    audioSource_ = source;
    // A fresh decoder state and empty token history mean the first window decodes with no carried
    // context. If make() throws, taskStarted_ is still false and no task runs.
    decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    startTime_ = clock_.now();
    taskStarted_ = true;
    // The lambda captures this. recognizerTask_ is the last member, so it is joined before
    // anything the task reads is destroyed.
    recognizerTask_ = std::jthread([this](std::stop_token stopToken) { runRecognition(std::move(stopToken)); });
    lock.unlock();
    logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::runRecognition(std::stop_token stopToken) {
    std::exception_ptr failure;
    try {
        logger_.info("Recognition task started, waiting for audio...");
        bool cancelled = false;
        // Each popped buffer is converted to the fixed sample rate, appended, and decoded as far
        // as complete windows allow.
        while (auto buffer = inputQueue_.pop(stopToken)) {
            std::vector<float> samples;
            try {
                samples = audioConverter_.resampleBuffer(*buffer);
            } catch (const host::CancellationError&) {
                cancelled = true;
            } catch (...) {
                if (stopToken.stop_requested()) {
                    cancelled = true;
                } else {
                    // Any other conversion error is wrapped, logged and passed to recovery, which
                    // only logs for this case. That buffer's audio is dropped and the loop goes on
                    // with the next.
                    const auto error = std::make_exception_ptr(
                        SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception()));
                    logger_.error("Audio buffer processing error: " + localizedDescription(error));
                    attemptErrorRecovery(error);
                    continue;
                }
            }
            if (cancelled) break;
            appendSamplesAndProcess(samples, stopToken);
        }
        if (!cancelled) {
            // Only a normal end of input decodes the remaining partial window.
            flushRemaining(stopToken);
            logger_.info("Recognition task completed");
        }
    } catch (...) {
        // Errors escaping the loop or the flush are stored rather than thrown, because an
        // exception leaving a jthread's function would terminate the program. finish() rethrows
        // the stored error on its caller's thread.
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        // The flag and error are written under the lock before notify_all(), so a waiter checking
        // the predicate cannot miss the end.
        taskDone_ = true;
        taskError_ = failure;
    }
    taskEnded_.notify_all();
}

void SlidingWindowAsrManager::streamAudio(AudioPCMBuffer buffer) { inputQueue_.push(std::move(buffer)); }

// Only a weak pointer is kept: the caller owns the stream, and once it drops it, updates are
// discarded.
std::shared_ptr<SlidingWindowUpdateStream> SlidingWindowAsrManager::transcriptionUpdates() {
    auto stream = std::make_shared<SlidingWindowUpdateStream>();
    std::lock_guard lock(mutex_);
    updateStream_ = stream;
    return stream;
}

void SlidingWindowAsrManager::publish(SlidingWindowTranscriptionUpdate update) {
    if (auto stream = updateStream_.lock()) stream->yield(std::move(update));
}

// A space is added only when both parts are non-empty. For example, "a" and "b" give "a b", while
// "" and "b" give "b".
std::string SlidingWindowAsrManager::joinedTranscripts() const {
    if (confirmedTranscript_.empty()) return volatileTranscript_;
    if (volatileTranscript_.empty()) return confirmedTranscript_;
    return confirmedTranscript_ + " " + volatileTranscript_;
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    // The queue is finished before waiting, so the task sees the end of input and can flush.
    // Without this, the wait below would never end.
    inputQueue_.finish();
    std::unique_lock lock(mutex_);
    if (taskStarted_) {
        taskEnded_.wait(lock, [this] { return taskDone_; });
        // taskError_ is never cleared, so every later finish() rethrows the same failure. The lock
        // is released before logging and rethrowing.
        if (taskError_) {
            const auto error = taskError_;
            lock.unlock();
            logger_.error("Recognition task failed: " + localizedDescription(error));
            std::rethrow_exception(error);
        }
    }
    std::string text;
    // This branch reads finalWindowTexts_ under the lock. Empty window texts are skipped so no
    // double spaces appear.
    if (boosting_.vocabulary && boosting_.rescorer) {
        // Every window's own final text: the two transcripts would lose each window that
        // an unconfirmed window followed, and with it any term rescored into it.
        for (const auto& windowText : finalWindowTexts_) {
            if (windowText.empty()) continue;
            if (!text.empty()) text += ' ';
            text += windowText;
        }
    } else if (!accumulatedTokens_.empty() && asrManager_) {
        // The manager and the tokens are copied, and the lock is dropped before detokenising,
        // keeping the lock off model work.
        const auto manager = asrManager_;
        const auto tokens = accumulatedTokens_;
        lock.unlock();
        text = manager->convertTokensToText(tokens);
    } else {
        text = joinedTranscripts();
    }
    // Only the token branch has already released the lock.
    if (lock.owns_lock()) lock.unlock();
    logger_.info("Final transcription: " + std::to_string(host::Text::graphemeCount(text)) + " characters");
    return text;
}

void SlidingWindowAsrManager::reset() {
    std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    finalWindowTexts_.clear();
    processedChunks_ = 0;
    startTime_ = clock_.now();
    sampleBuffer_.clear();
    // shrink_to_fit returns the buffer's memory instead of keeping its peak capacity.
    // peakBufferedSamples_ is left unchanged.
    sampleBuffer_.shrink_to_fit();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    // A window decoded during the reset sees a different generation, and so does not advance the
    // restarted schedule.
    ++resetGeneration_;
    if (asrManager_) decoderState_ = TdtDecoderState::make(asrManager_->decoderLayerCount());
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    logger_.info(std::string("SlidingWindowAsrManager reset for source: ") + audioSourceName(audioSource_));
}

void SlidingWindowAsrManager::cancel() {
    // No wait happens here. The task may still be finishing its current window, and a later
    // finish() still waits for it.
    inputQueue_.finish();
    {
        std::lock_guard lock(mutex_);
        if (recognizerTask_.joinable()) recognizerTask_.request_stop();
        if (auto stream = updateStream_.lock()) stream->finish();
    }
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<AsrManager> manager;
    {
        std::lock_guard lock(mutex_);
        // The recogniser is taken out under the lock and cleaned up outside it. A window decoding
        // meanwhile finds asrManager_ empty afterwards and drops its result.
        manager = std::move(asrManager_);
        asrManager_.reset();
    }
    if (manager) manager->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

}  // namespace sonavera
