#pragma once

// Live transcription with the 120M real-time end-of-utterance model, which also tells
// when the speaker has finished. Converted audio is buffered and cut into overlapping
// windows (StreamingChunkSize); each window goes through the log-mel front end, the
// cache-aware encoder (carried caches) and the greedy transducer decoder. Tokens, their
// start times and raw pieces accumulate; a partial callback receives the transcript after
// each window with tokens, and an end-of-utterance callback receives it once a run of
// token-free end-of-utterance windows has lasted the debounce time.
//
// Thread-safe as StreamingAsrManager describes: decoding calls run one at a time;
// appendAudio, injectSilence and the getters never wait for a model.

#include "Host/ML/Model.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/PendingAudioBuffer.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Sonavera/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/AudioMelSpectrogram.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavera {

class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
public:
    StreamingEouAsrManager(host::ml::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                           std::int64_t eouDebounceMs = 1280, bool debugFeatures = false);
    ~StreamingEouAsrManager() override;

    void setEouCallback(StreamingTranscriptCallback callback);
    void setPartialCallback(StreamingTranscriptCallback callback);

    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;

    // Loads "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"
    // and "vocab.json" from the folder, all or nothing: on failure the recogniser keeps
    // what it had. Then zero caches, a fresh decoder and an empty pending buffer;
    // accumulated tokens, counters and end-of-utterance state stay.
    void loadModels(const std::filesystem::path& modelFolder);
    // The variant's folder beneath `baseFolder` (default <data home>/Sonavera/Models/
    // parakeet-eou-streaming): loaded when all four entries exist, else the variant is
    // downloaded there first. A given configuration replaces the recogniser's.
    void loadModels(const std::optional<std::filesystem::path>& baseFolder,
                    const std::optional<host::ml::ModelConfiguration>& configuration,
                    const DownloadUtils::ProgressHandler& progress = {}, std::stop_token stopToken = {});
    void loadModels(std::stop_token stopToken = {}) override;

    void appendAudio(const AudioPCMBuffer& buffer) override;
    // Appends, then decodes as processBufferedAudio does; always returns "".
    std::string process(const AudioPCMBuffer& buffer, std::stop_token stopToken = {});
    // Decodes every whole window pending; a buffer shorter than one window is left as it
    // is, even before loading. A failed window stays pending (ASRError(notInitialized)
    // before loading). The encoder caches change only when a window's encoder output is
    // usable; a decoder failure may already have advanced the caches and decoder state.
    void processBufferedAudio(std::stop_token stopToken = {}) override;
    // Pads what is pending with zeros to one window and decodes it (samples beyond one
    // window are dropped), then returns the transcript and clears the token, time, piece
    // and end-of-utterance lists. Counters, caches and decoder state stay: reset() starts
    // an independent stream. "" without a vocabulary.
    std::string finish(std::stop_token stopToken = {}) override;
    void reset() override;
    void cleanup() override;
    // Appends seconds x 16000 zero samples (whole samples). Durations that are not
    // finite, negative or over an hour are ignored with a warning.
    void injectSilence(double seconds);
    // Writes {"mel_features": [...], "count": n} (pretty-printed) of every window's
    // features captured so far; empty unless debug capture is on. Throws the write's
    // error, or nlohmann's type_error for a feature that is not finite.
    void saveDebugFeatures(const std::filesystem::path& file) const;

    void setPartialTranscriptCallback(StreamingTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;
    // "Parakeet EOU 120M (" + window duration + "ms)".
    std::string displayName() const override;

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    bool eouDetected() const;
    host::ml::ModelConfiguration configuration() const;
    std::int64_t eouDebounceMs() const;
    // Applies from the next decoded window.
    void setEouDebounceMs(std::int64_t milliseconds);
    // Windows decoded since the last reset, the samples they moved the stream on by, and
    // the samples waiting for the next window.
    std::int64_t processedChunks() const;
    std::int64_t totalSamplesProcessed() const;
    std::size_t pendingSampleCount() const;

    // <data home>/Sonavera/Models/parakeet-eou-streaming.
    static std::filesystem::path defaultBaseFolder();

private:
    struct Models;
    struct Caches {
        host::ml::MultiArrayPtr preCache;
        host::ml::MultiArrayPtr channel;
        host::ml::MultiArrayPtr time;
        host::ml::MultiArrayPtr channelLen;
    };
    struct WindowOutcome;

    Caches makeCaches() const;
    // Decodes the window at the front of the pending buffer; the caller holds processMutex_.
    void decodeFrontWindow();
    void drainBuffer(const std::stop_token& stopToken);
    void resetLocked();

    const AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    const AudioConverter audioConverter_;

    // Held across model runs: one decoding call at a time.
    std::mutex processMutex_;
    // Guarded by processMutex_: the models and the streaming model state.
    std::shared_ptr<const Models> models_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    Caches caches_;
    AudioMelSpectrogram melProcessor_;
    AudioMelSpectrogram::FlatResult mel_;
    std::vector<float> window_;

    // Never held across a model run or a callback.
    mutable std::mutex stateMutex_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    PendingAudioBuffer audioBuffer_;
    std::int64_t processedChunks_ = 0;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    std::int64_t eouDebounceMs_;
    std::vector<float> debugFeatureBuffer_;
    host::ml::ModelConfiguration configuration_;
    std::shared_ptr<const StreamingTranscriptCallback> eouCallback_;
    std::shared_ptr<const StreamingTranscriptCallback> partialCallback_;
};

}  // namespace sonavera
