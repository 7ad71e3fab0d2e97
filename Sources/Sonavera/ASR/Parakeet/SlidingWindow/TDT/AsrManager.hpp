#pragma once

// The batch recogniser over Parakeet TDT models: samples, an audio file or a PCM buffer
// in, an ASRResult out. Up to 240,000 samples (15 s) take one model window; longer
// input is chunked (ChunkProcessor); a file above the streaming threshold is first
// converted into a private memory-mapped sample file. Thread-safe: one call at a time
// touches its fields, calls may interleave while one waits for a model.
//
// Transcriptions are blocking calls that end with host::CancellationError once their
// stop token is triggered. Nothing runs detached: the start-up and cache tasks belong to
// the recogniser and are joined before it goes away.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavera/Shared/ASRResult.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/ProgressEmitter.hpp"
#include "Sonavera/Shared/TokenLanguageFilter.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonavera {

class AsrManager {
public:
    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(), std::optional<AsrModels> models = std::nullopt);
    AsrManager(ASRConfig config, std::shared_ptr<const AsrModels> models);
    // A chunk run's extra pool member: shares the caller's models and skips the start-up
    // tasks (the caller's recogniser has prewarmed the cache and owns the progress stream).
    struct PoolMember {};
    AsrManager(ASRConfig config, std::shared_ptr<const AsrModels> models, PoolMember);
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    void loadModels(AsrModels models);
    void loadModels(std::shared_ptr<const AsrModels> models);
    bool isAvailable() const;
    std::int64_t decoderLayerCount() const;
    const ASRConfig& config() const { return config_; }
    std::shared_ptr<const AsrModels> models() const;

    // The open progress stream, opening one (which yields 0.0) when none is.
    std::shared_ptr<ProgressStream> transcriptionProgressStream();

    // Throws ASRError (notInitialized, invalidAudioData, processingFailed), the models'
    // errors, the converter's or file errors, host::CancellationError.
    ASRResult transcribe(std::vector<float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
    ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
    ASRResult transcribe(const AudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});
    // Chunked from a private "sonavera-streaming-<UUID>.raw" file, removed on every exit.
    ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt, std::stop_token stopToken = {});

    // Empties the shared model-array cache in the background.
    void reset();
    // Drops the models (the vocabulary stays) and empties the cache in the background.
    void cleanup();

    // The window path: one window for up to 240,000 samples, else the chunk processor.
    ASRResult transcribeWithState(std::vector<float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language, std::stop_token stopToken = {});

    struct WindowResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };
    struct WindowRequest {
        std::optional<std::int64_t> originalLength;
        std::optional<std::int64_t> actualAudioFrames;
        std::int64_t contextFrameAdjustment = 0;
        bool isLastChunk = true;
        std::int64_t globalFrameOffset = 0;
        std::optional<Language> language;
        std::optional<std::int64_t> emitTokensAfterGlobalFrame;
        std::optional<std::int64_t> initialTimeIndexOverride;
    };
    // One window through the preprocessor, the encoder (when separate) and the decoder of
    // the loaded version, continuing the caller's decoder state. An encoder output of
    // another rate than one frame per 1,280 samples (ceil(n / 1280) frames, or one more),
    // or holding NaN or infinity, is ASRError::processingFailed naming its bundle.
    WindowResult executeMLInferenceWithTimings(std::span<const float> samples, TdtDecoderState& decoderState,
                                               const WindowRequest& request, std::stop_token stopToken = {});
    // The same from an "audio_signal" array [1, n] the caller has filled and keeps: no
    // copy, nothing borrowed from the shared cache. The array is not changed.
    WindowResult executeMLInferenceWithTimings(const host::ml::MultiArrayPtr& audioSignal,
                                               TdtDecoderState& decoderState, const WindowRequest& request,
                                               std::stop_token stopToken = {});

    // Pads to the next multiple of 1,280 when allowed and that stays within 240,000.
    static std::pair<std::vector<float>, std::int64_t> frameAlignedAudio(std::span<const float> samples,
                                                                         bool allowAlignment);

    // "audio_signal" [1, n] (borrowed from the shared array cache; hand it back with
    // sharedMLArrayCache().returnArray) and "audio_length" [1].
    struct PreprocessorInput {
        std::shared_ptr<host::ml::DictionaryFeatureProvider> provider;
        host::ml::MultiArrayPtr audioSignal;
    };
    PreprocessorInput preparePreprocessorInput(std::span<const float> samples,
                                               std::optional<std::int64_t> actualLength) const;

    // Token post-processing.
    std::string convertTokensToText(std::span<const std::int64_t> tokenIds) const;
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty, std::span<const float> tokenConfidences) const;
    // With audioEndSeconds, no token ends after the audio does: a last token's duration
    // would otherwise run into the window's zero padding.
    std::vector<TokenTiming> createTokenTimings(std::span<const std::int64_t> tokenIds,
                                                std::span<const std::int64_t> timestamps,
                                                std::span<const float> confidences,
                                                std::span<const std::int64_t> tokenDurations,
                                                std::optional<double> audioEndSeconds = std::nullopt) const;
    std::pair<std::vector<std::int64_t>, std::int64_t> removeDuplicateTokenSequence(
        std::span<const std::int64_t> previous, std::span<const std::int64_t> current, std::int64_t maxOverlap) const;

private:
    WindowResult runWindow(const PreprocessorInput& input, TdtDecoderState& decoderState,
                           const WindowRequest& request, const std::stop_token& stopToken);
    void record(std::shared_ptr<const AsrModels> models);
    void startCacheClearing();
    std::shared_ptr<const TokenVocabulary> vocabulary() const;

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;
    const host::ml::PredictionOptions predictionOptions_;

    mutable std::mutex mutex_;
    std::shared_ptr<const AsrModels> models_;
    std::shared_ptr<const TokenVocabulary> vocabulary_;

    // Last, so they are joined before anything they use goes away.
    std::mutex tasksMutex_;
    std::jthread cacheTask_;
    std::jthread startupTask_;
};

}  // namespace sonavera
