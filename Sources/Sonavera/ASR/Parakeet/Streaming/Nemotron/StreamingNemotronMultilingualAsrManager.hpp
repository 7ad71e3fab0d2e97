#pragma once

// The multilingual Nemotron cache-aware streaming recogniser. It loads a preprocessor, a
// streaming encoder (explicit cache tensors or a model state) and one or more decoder and
// joint networks from a model folder or a shared model set, takes 16 kHz audio in pieces
// of any length, cuts it into chunks and decodes each greedily with an LSTM transducer
// (at most 10 tokens per encoder frame). A speculative path scores K encoder frames per
// joint call to skip runs of blank frames, and the next chunk's features and encoder
// output are computed while the current chunk is decoded.
//
// Thread safety: every operation may be called from any thread. The streaming calls
// (appendAudio, process, finish) refuse to run while another operation of the same
// manager runs (ASRError::processingFailed "Another streaming call is in progress");
// loading, reset, cleanup and the language setters wait for it. Getters and simple
// setters never wait on a model. The partial callback runs while a chunk completes: it
// may call the getters and simple setters, not the operations that wait.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

using NemotronModelPtr = std::shared_ptr<host::ml::Model>;

// One folder's models, configuration and tokenizer, loaded once and shared read-only by
// any number of recognisers (StreamingNemotronMultilingualAsrManager::preloadShared).
// Invariants: at most one of the three fused decoders; a fused decoder or both bare
// decoder and joint; a batched joint only beside both bare models.
struct SharedNemotronMultilingualModels {
    NemotronModelPtr preprocessor;
    NemotronModelPtr encoder;
    NemotronModelPtr decoder;
    NemotronModelPtr joint;
    NemotronModelPtr decoderJoint;
    NemotronModelPtr decoderJointArgmax;
    NemotronModelPtr decoderJointNoEncProj;
    NemotronModelPtr jointNoEncProjBatched;
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    host::ml::ModelConfiguration mlConfiguration;

private:
    friend class StreamingNemotronMultilingualAsrManager;
    SharedNemotronMultilingualModels() = default;
};

class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string&)>;
    using ArrayPtr = host::ml::MultiArrayPtr;

    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;
    };

    // Lifetime sums, never reset.
    struct Statistics {
        std::uint64_t prepNanos = 0;
        std::uint64_t encNanos = 0;
        std::uint64_t decNanos = 0;
        std::int64_t chunkCount = 0;
        std::int64_t vadSkipCount = 0;
        std::int64_t specWindowsTotal = 0;
        std::int64_t specWindowsAllBlank = 0;
        std::int64_t specWindowsHitNonBlank = 0;
    };

    // The stream's arrays and decoder state as they stand, for inspection.
    struct StreamSnapshot {
        ArrayPtr cacheChannel, cacheTime, cacheLen, melCache, hState, cState;
        ArrayPtr prefetchedEncoded, prefetchedEncoderProj;
        ArrayPtr audioInputBuf, audioLenBuf, encoderStepBuf, encoderProjStepBuf, tokenInputBuf, tokenLenBuf;
        std::shared_ptr<host::ml::State> encoderState;
        std::int32_t lastToken = 0;
        std::int32_t currentPromptId = 0;
        std::int64_t jointNoEncProjBatchedK = 0;
        std::int64_t processedChunks = 0;
        std::int64_t vadConsecutiveLowChunks = 0;
        std::vector<std::int64_t> accumulatedTokenIds;
        std::size_t bufferedSamples = 0;  // at or after the offset
        std::size_t audioBufferOffset = 0;
        std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
        NemotronModelPtr preprocessor, encoder, decoder, joint, decoderJoint, decoderJointArgmax,
            decoderJointNoEncProj, jointNoEncProjBatched;
        // Which models have stored prediction options, by model field name.
        std::set<std::string> modelsWithOptions;
        // Every preallocated output array of those options.
        std::vector<ArrayPtr> optionBackings;
    };

    // Without a configuration: CPU and Neural Engine, low-precision GPU accumulation on.
    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<host::ml::ModelConfiguration> configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // --- Loading ---------------------------------------------------------------------
    // Reads "metadata.json", loads the models (packages compiled once and kept beside
    // them), the tokenizer, resets the stream and warms the models up.
    void loadModels(const std::filesystem::path& folder);
    // Takes a shared set's models, configuration and tokenizer; allocates this stream's
    // own caches, states, options and step arrays. No file access, no warm-up.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& folder, std::optional<host::ml::ModelConfiguration> configuration = std::nullopt);

    // "latin" for codes beginning (any case) with en, es, fr, it, pt or de; else
    // "multilingual".
    static std::string languageDirectory(std::string_view languageCode);
    // <base>/nemotron-multilingual/<languageDirectory>/<chunkMs>ms, fetched (compiled
    // models only) unless its "metadata.json" is there. Base defaults to the library's
    // model cache.
    static std::filesystem::path downloadVariant(std::string_view languageCode, std::int64_t chunkMs,
                                                 std::optional<std::filesystem::path> base = std::nullopt,
                                                 const DownloadUtils::ProgressHandler& progress = {});
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        std::string_view languageCode, std::int64_t chunkMs, std::optional<std::filesystem::path> base = std::nullopt,
        std::optional<host::ml::ModelConfiguration> configuration = std::nullopt,
        const DownloadUtils::ProgressHandler& progress = {});

    // --- Streaming ---------------------------------------------------------------------
    void appendAudio(const AudioPCMBuffer& buffer);
    std::string process(const AudioPCMBuffer& buffer);
    // Appends and processes every complete chunk; returns "".
    std::string process(std::span<const float> samples);
    // Processes the remainder (padded to one chunk) and returns the utterance's text.
    std::string finish();
    std::string getPartialTranscript();
    void setPartialCallback(PartialCallback callback);
    DecodeStats lastDecodeStats() const;
    std::optional<std::string> detectedLanguage() const;

    void setLanguage(std::optional<std::string> languageCode);
    // ASRError::processingFailed for an id outside the signed 32-bit range.
    void setPromptId(std::int64_t promptId);
    std::int32_t promptId() const;
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;

    void reset();
    void cleanup();
    // Fresh caches (cache length 1), encoder state, zero h/c, blank last token; no mel
    // cache or prefetched outputs.
    void resetStates();

    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool on);
    NemotronMultilingualStreamingConfig config() const;
    host::ml::ModelConfiguration mlConfiguration() const;
    Statistics statistics() const;
    StreamSnapshot snapshot() const;

    // Capitalises the first character and closes the text with "." (or "。" for zh/ja)
    // unless it already ends with terminal punctuation; blank text comes back unchanged.
    static std::string tidyTerminalPunctuation(std::string_view text, std::optional<std::string_view> language);

    // --- Model bundles and options ----------------------------------------------------
    // The compiled bundle, else the package prepared once into a bundle kept beside it.
    std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                            const std::string& uncompiled);
    static host::ml::ModelConfiguration computeUnitOverride(const std::string& name,
                                                            const host::ml::ModelConfiguration& base,
                                                            const AppLogger& logger);
    static std::optional<host::ml::PredictionOptions> makePredictionOptions(const NemotronModelPtr& model);
    static const std::set<std::string, std::less<>>& loopbackOutputNames();

    // Whether models may keep a state between predictions; on by default. Off, every
    // encoder runs with explicit cache tensors.
    static bool modelStatesSupported();
    static void setModelStatesSupported(bool supported);

    // --- Gate settings and array operations --------------------------------------------
    // Read once per process from SONAVERA_VAD_RMS_THRESHOLD / SONAVERA_VAD_HANGOVER_CHUNKS.
    static float vadRmsThreshold();
    static std::int64_t vadHangoverChunks();
    // The parsing rules behind them (null: the key is absent).
    static float parseVadRmsThreshold(const char* text);
    static std::int64_t parseVadHangoverChunks(const char* text);

    static ArrayPtr prependMelCachePure(const ArrayPtr& melCache, const host::ml::MultiArray& chunkMel,
                                        std::int64_t totalMelFrames, std::int64_t melFeatures,
                                        std::int64_t preEncodeCache);
    static ArrayPtr extractMelCachePure(const host::ml::MultiArray& chunkMel, std::int64_t melFeatures,
                                        std::int64_t preEncodeCache);
    static ArrayPtr createAudioArray(std::span<const float> samples);
    static ArrayPtr runPreprocessorPure(std::span<const float> samples, const host::ml::Model& preprocessor,
                                        const ArrayPtr& audioInputBuf, const ArrayPtr& audioLenBuf);
    static void fillEncoderStep(host::ml::MultiArray& into, const host::ml::MultiArray& encoded, std::int64_t t);
    static void fillEncoderProjStep(host::ml::MultiArray& into, const host::ml::MultiArray& encoderProj,
                                    std::int64_t t);
    static ArrayPtr extractEncoderStep(const host::ml::MultiArray& encoded, std::int64_t t);
    static ArrayPtr extractEncoderProjStep(const host::ml::MultiArray& encoderProj, std::int64_t t);
    static ArrayPtr sliceDecoderOutput(const host::ml::MultiArray& decoderOut);
    static std::int64_t findMaxIndex(const host::ml::MultiArray& logits);

private:
    struct ChunkState;
    struct PrefetchResult;
    struct Impl;

    void requireReady(bool withTokenizer) const;
    void processBufferedChunks();
    void processChunk(std::span<const float> samples, std::optional<std::vector<float>> nextChunkSamples);
    void decodeFrames(ChunkState& chunk);
    void runSpeculativeBlankDecode(ChunkState& chunk);
    void drainFrame(ChunkState& chunk, std::int64_t frame);
    void emit(ChunkState& chunk, std::int64_t token, ArrayPtr h, ArrayPtr c);
    void completeChunk(ChunkState& chunk);
    void resetStatesLocked();
    void resetLocked();
    void applyForcedPrefixIfNeeded();
    void seedWithLogging();
    void warmupModels();
    void makeOptionsAndBuffers(bool withAudioBuffers);
    NemotronModelPtr loadOptional(const std::filesystem::path& folder, const std::string& name,
                                  const char* environmentKey);
    ArrayPtr prependMelCache(const host::ml::MultiArray& chunkMel) const;
    ArrayPtr extractMelCache(const host::ml::MultiArray& chunkMel) const;

    const AppLogger logger_{"NemotronMultilingualStreaming"};
    // Held for the whole of an operation that touches the stream or the models.
    mutable std::mutex operation_;
    // Guards the fields getters and setters read without waiting (marked below).
    mutable std::mutex mutex_;

    NemotronModelPtr preprocessor_, encoder_, decoder_, joint_, decoderJoint_, decoderJointArgmax_,
        decoderJointNoEncProj_, jointNoEncProjBatched_;
    std::int64_t jointNoEncProjBatchedK_ = 8;
    AudioConverter audioConverter_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;  // mutex_
    NemotronMultilingualStreamingConfig config_;                     // mutex_
    bool appendTerminalPunctuation_ = false;                          // mutex_
    std::vector<float> audioBuffer_;
    std::size_t audioBufferOffset_ = 0;
    std::vector<std::int64_t> accumulatedTokenIds_;       // mutex_
    std::optional<std::string> firstDetectedLanguage_;    // mutex_
    ArrayPtr cacheChannel_, cacheTime_, cacheLen_;
    std::shared_ptr<host::ml::State> encoderState_;
    ArrayPtr melCache_;
    std::optional<host::ml::PredictionOptions> encoderOptions_, decoderOptions_, jointOptions_, decoderJointOptions_,
        decoderJointArgmaxOptions_, decoderJointNoEncProjOptions_, jointNoEncProjBatchedOptions_;
    ArrayPtr encoderStepBuf_, encoderProjStepBuf_, encProjBatchReusable_, tokenInputBuf_, tokenLenBuf_,
        audioInputBuf_, audioLenBuf_;
    ArrayPtr prefetchedEncoded_, prefetchedEncoderProj_;
    Statistics statistics_;                      // mutex_
    std::int64_t vadConsecutiveLowChunks_ = 0;
    ArrayPtr hState_, cState_;
    std::int32_t lastToken_;
    std::int32_t currentPromptId_;                // mutex_
    std::optional<std::string> currentLanguageCode_;  // mutex_
    bool useForcedPrefix_ = false;                    // mutex_
    PartialCallback partialCallback_;                 // mutex_
    std::int64_t processedChunks_ = 0;
    DecodeStats lastFinish_;                          // mutex_
    host::ml::ModelConfiguration mlConfiguration_;    // mutex_
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonavera
