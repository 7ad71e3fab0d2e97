#pragma once

// Live transcription of one audio source with the batch TDT recogniser over overlapping
// windows (left context + chunk + right context), carrying the decoder state from window
// to window. Keeps a confirmed transcript and a volatile one that the next window may
// replace, publishes an update per decoded window, and, with a custom vocabulary,
// rescores every confirmed window against the CTC keyword spotter.
//
// Thread-safe: one call at a time touches its state; the lock is never held while a
// model runs, so calls made meanwhile (reset, transcripts, a new update stream) go ahead
// and the window's outcome applies to the state found afterwards. streamAudio() may be
// called from any thread and only queues the buffer. The recogniser task is a thread
// owned by the recogniser: destroying the recogniser cancels it and waits for it.
//
// Calling order: construct; optionally configureVocabularyBoosting (at any time); one
// loadModels; startStreaming once; streamAudio from anywhere while consumers read
// transcriptionUpdates() and the transcripts; finish(); cleanup().

#include "Host/Time/Clock.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTypes.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/SlidingWindowQueues.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace sonavera {

class SlidingWindowAsrManager {
public:
    using ProgressHandler = DownloadUtils::ProgressHandler;

    // Throws SlidingWindowAsrError::invalidConfiguration (SlidingWindowAsrConfig::validate).
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = {},
                                     const host::Clock& clock = host::SystemClock::shared());
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const { return config_; }
    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;

    // Stores the vocabulary, a keyword spotter over the CTC models (blank id: the size of
    // their vocabulary) and the size tier, then creates the rescorer with the tokenizer
    // of the models' variant from its default cache folder. Throws
    // SlidingWindowAsrError::invalidConfiguration for CTC models without a vocabulary
    // (nothing changes), or the tokenizer's loading error (the vocabulary, spotter and
    // tier stay; an earlier rescorer stays).
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // Downloads (unless cached) and loads the v3 int8 TDT set, then loadModels(set).
    void loadModels(const std::optional<std::filesystem::path>& to, const ProgressHandler& progress = {},
                    std::stop_token stopToken = {});
    // A new TDT recogniser on the set, replacing any earlier one. The shared form lets
    // several recognisers use one loaded set.
    void loadModels(AsrModels models);
    void loadModels(std::shared_ptr<const AsrModels> models);

    // Starts the recogniser task for the source. Throws ASRError::notInitialized before
    // models are loaded, SlidingWindowAsrError::streamAlreadyExists once a task was
    // started (the audio queue has one reader), or the decoder state's allocation error.
    void startStreaming(AudioSource source);

    // Queues the buffer (any format; converted by the task) and returns at once. Dropped
    // without a trace once the queue was finished by finish() or cancel().
    void streamAudio(AudioPCMBuffer buffer);

    // A new stream; from now on only it receives updates (an earlier one is neither fed
    // nor finished).
    std::shared_ptr<SlidingWindowUpdateStream> transcriptionUpdates();

    // Ends the audio input, waits for the task to decode what remains, and returns the
    // final text: with vocabulary boosting, every window's final text, otherwise the text
    // of all tokens. Rethrows the task's failure. The update stream stays open.
    std::string finish();
    // Forgets the audio and transcripts; the next sample is sample 0 again. The task,
    // queue, update stream and models stay. A window being decoded meanwhile still
    // applies its tokens and text, but no longer moves the restarted schedule. Throws the
    // decoder state's allocation error.
    void reset();
    // Ends the audio input and the update stream and cancels the task, without waiting.
    void cancel();
    // cancel(), then releases the TDT recogniser's models.
    void cleanup();

    // Where the window schedule stands (absolute sample indices), for checks and
    // memory measurements.
    struct Schedule {
        std::int64_t nextWindowCenterStart = 0;
        std::int64_t bufferStartIndex = 0;
        std::int64_t bufferedSamples = 0;
        std::int64_t peakBufferedSamples = 0;  // most held at once since construction
    };
    Schedule schedule() const;

    // Window-relative encoder frames on the stream's time line: shifted by the window
    // start ÷ 1,280 (truncated), unchanged for starts inside (−1,280, 1,280).
    static std::vector<std::int64_t> applyGlobalFrameOffset(std::span<const std::int64_t> frames,
                                                            std::int64_t windowStartSample);

private:
    struct Window {
        std::vector<float> samples;
        std::int64_t startSample = 0;
        bool isLastChunk = false;
        std::uint64_t resetGeneration = 0;
    };
    struct Boosting {
        std::optional<CustomVocabularyContext> vocabulary;
        std::optional<CtcKeywordSpotter> spotter;
        std::shared_ptr<const VocabularyRescorer> rescorer;
        std::optional<ContextBiasingConstants::VocabSizeConfig> sizeConfig;
    };

    // The recogniser task and the scheduling it drives (run on the task's thread).
    void runRecognition(std::stop_token stopToken);
    void appendSamplesAndProcess(std::span<const float> samples, std::stop_token stopToken);
    void flushRemaining(std::stop_token stopToken);
    void processWindow(const Window& window, std::stop_token stopToken);
    void updateTranscriptionState(const ASRResult& result, bool shouldConfirm);  // lock held
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(const std::string& text,
                                                                              const std::vector<TokenTiming>& timings,
                                                                              std::span<const float> windowSamples);
    void trimBuffer();                        // lock held
    double receivedSeconds() const;           // lock held
    std::string joinedTranscripts() const;    // lock held
    void publish(SlidingWindowTranscriptionUpdate update);  // lock held

    // Fixed at construction.
    AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const host::Clock& clock_;
    AudioBufferQueue inputQueue_;

    mutable std::mutex mutex_;
    std::weak_ptr<SlidingWindowUpdateStream> updateStream_;
    std::shared_ptr<AsrManager> asrManager_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<std::int64_t> accumulatedTokens_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::optional<host::Date> startTime_;
    std::int64_t processedChunks_ = 0;
    Boosting boosting_;
    // With boosting, each window's final text, in stream order (see finish()).
    std::vector<std::string> finalWindowTexts_;
    std::int64_t peakBufferedSamples_ = 0;
    std::uint64_t resetGeneration_ = 0;  // counts reset() calls

    // The task's end, for any number of waiters.
    bool taskStarted_ = false;
    bool taskDone_ = false;
    std::exception_ptr taskError_;
    std::condition_variable taskEnded_;

    // Last: joined before anything the task uses goes away.
    std::jthread recognizerTask_;
};

}  // namespace sonavera
