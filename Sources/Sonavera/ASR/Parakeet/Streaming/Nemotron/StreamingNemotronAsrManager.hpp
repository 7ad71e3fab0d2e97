#pragma once

// Live English transcription with the Nemotron 0.6B cache-aware streaming models. Audio
// is converted, buffered and cut into chunks of the length the model variant was exported
// for; each chunk runs through the preprocessor, the encoder (fed the last mel frames of
// the previous chunk in front of its own, and carried caches) and a greedy transducer
// decoder (at most 10 tokens a frame, fused decoder_joint when present). The transcript
// of every token since the last finish() or reset() goes to the partial callback after
// each chunk that produced tokens.
//
// Thread-safe as StreamingAsrManager describes. A chunk is all or nothing: its tokens,
// caches, carried mel frames and decoder state are stored only when the whole chunk
// succeeded, so a failed chunk stays pending and its retry repeats it exactly.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/PendingAudioBuffer.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavera {

class StreamingNemotronAsrManager final : public StreamingAsrManager {
public:
    // Without a configuration: CPU and Neural Engine, low-precision GPU accumulation allowed.
    explicit StreamingNemotronAsrManager(std::optional<host::ml::ModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;

    // Reads "metadata.json" when present (else the configuration stays), then
    // "preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
    // "joint.mlmodelc", the optional "decoder_joint.mlmodelc" and "tokenizer.json", all or
    // nothing: on failure the recogniser keeps what it had. Fresh streaming state after.
    void loadModels(const std::filesystem::path& modelFolder);
    // The requested variant (2240 ms without one) beneath `baseFolder` (default
    // <data home>/Sonavera/Models): loaded when its int8 encoder exists, else downloaded
    // there first. A given configuration replaces the recogniser's.
    void loadModels(const std::optional<std::filesystem::path>& baseFolder,
                    const std::optional<host::ml::ModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progress = {}, std::stop_token stopToken = {});
    void loadModels(std::stop_token stopToken = {}) override;

    void appendAudio(const AudioPCMBuffer& buffer) override;
    // ASRError(notInitialized) before loading (nothing appended); else appends and decodes
    // as processBufferedAudio does. Always returns "".
    std::string process(const AudioPCMBuffer& buffer, std::stop_token stopToken = {});
    // Decodes every whole chunk pending; fewer samples stay. ASRError(notInitialized)
    // before loading.
    void processBufferedAudio(std::stop_token stopToken = {}) override;
    // Pads what is pending with zeros to one chunk and decodes it (samples beyond one chunk
    // are dropped), then returns the transcript and clears the tokens; the model state
    // carries on. ASRError(notInitialized) without models or vocabulary.
    std::string finish(std::stop_token stopToken = {}) override;
    void reset() override;
    void cleanup() override;
    // Decodes one chunk of samples (normally chunkSamples long) without touching the
    // pending buffer. Throws ASRError (notInitialized; processingFailed for an output that
    // is absent or of the wrong form), the models' errors; nothing is stored on failure.
    void processChunk(std::span<const float> samples);

    void setPartialCallback(StreamingTranscriptCallback callback);
    void setPartialTranscriptCallback(StreamingTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;
    // "Nemotron 0.6B (" + config().chunkMs + "ms)".
    std::string displayName() const override;

    NemotronStreamingConfig config() const;
    host::ml::ModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
    std::int64_t processedChunks() const;
    std::size_t pendingSampleCount() const;

    static constexpr int maxSymbolsPerFrame = 10;

private:
    struct Models;
    struct StreamState {
        host::ml::MultiArrayPtr cacheChannel;
        host::ml::MultiArrayPtr cacheTime;
        host::ml::MultiArrayPtr cacheLen;
        host::ml::MultiArrayPtr melCache;
        host::ml::MultiArrayPtr hState;
        host::ml::MultiArrayPtr cState;
        std::int32_t lastToken = 1024;
    };

    StreamState freshStreamState(const NemotronStreamingConfig& config) const;
    void resetStreamStateLogged();
    void requireModels() const;
    // Decodes `samples` and, on success, drops `consumed` samples from the pending buffer
    // in the same step that stores the chunk's tokens. The caller holds processMutex_.
    void decodeChunk(std::span<const float> samples, std::size_t consumed);
    void drainBuffer(const std::stop_token& stopToken);
    host::ml::MultiArrayPtr prependMelCache(const host::ml::MultiArray& mel, const host::ml::MultiArrayPtr& melCache,
                                            const NemotronStreamingConfig& config) const;
    host::ml::MultiArrayPtr extractMelCache(const host::ml::MultiArray& mel, const NemotronStreamingConfig& config) const;

    const AppLogger logger_{"NemotronStreaming"};
    const AudioConverter audioConverter_;
    const std::optional<NemotronChunkSize> requestedChunkSize_;

    // Held across model runs: one decoding call at a time.
    std::mutex processMutex_;
    // Guarded by processMutex_.
    std::shared_ptr<const Models> models_;
    StreamState stream_;
    std::vector<float> chunk_;
    std::vector<float> logitScratch_;

    // Never held across a model run or a callback.
    mutable std::mutex stateMutex_;
    NemotronStreamingConfig config_;
    host::ml::ModelConfiguration mlConfiguration_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    PendingAudioBuffer audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::int64_t processedChunks_ = 0;
    std::shared_ptr<const StreamingTranscriptCallback> partialCallback_;
};

}  // namespace sonavera
