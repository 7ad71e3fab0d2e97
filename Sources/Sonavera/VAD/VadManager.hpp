#pragma once

// The voice activity detector: runs the Silero VAD network over 16 kHz mono audio in
// chunks of 4,096 samples with the recurrent state of the previous chunk, one speech
// probability per chunk; turns probabilities into speech segments (batch) or into start
// and end events (streaming). All continuity between chunks travels in the states the
// caller passes back, so one detector serves any number of streams. Calls are
// serialised by the detector's own lock (its input arrays are reused for every chunk).

#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/Shared/AudioConverter.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"
#include "Sonavera/VAD/VadTypes.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sonavera {

class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr std::int64_t chunkSize = 4096;

    // Loads "silero-vad-unified-256ms-v6.0.0.mlmodelc" of the VAD repository through the
    // model store beneath <modelDirectory or $XDG_DATA_HOME/Sonavera>/Models, downloading
    // it when missing. Throws the store's errors unchanged, or
    // VadError(modelLoadingFailed) when the store returns no such model. Both take the
    // cache route, `modelDirectory` too: it is a cache root, read as
    // <modelDirectory>/Models/silero-vad/, and a bundle there that fails to load is
    // replaced by the published model (see DownloadUtils::loadModels). A bundle of one's
    // own is loaded with host::ml::Model::load and handed to the form below.
    explicit VadManager(VadConfig config = {}, const DownloadUtils::ProgressHandler& progress = {});
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const DownloadUtils::ProgressHandler& progress = {});
    // A detector over a model the caller loaded. A null model gives a detector whose
    // chunk calls throw VadError(notInitialized).
    VadManager(VadConfig config, std::shared_ptr<host::ml::Model> model);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const { return model_ != nullptr; }
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }

    // One result per chunk. The file and buffer forms convert to 16 kHz mono first (the
    // converter's errors pass through); sample arrays are taken as they are. Empty input
    // gives no results, model or not. The first error aborts the call.
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const AudioPCMBuffer& buffer);
    std::vector<VadResult> process(std::span<const float> samples);
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);

    // One model call. The chunk is fitted to 4,096 samples (cut, or extended with its
    // last sample; empty: zeros) behind the state's 64 context samples. State arrays
    // shorter than 128/128/64 values are zero-filled. Throws VadError: notInitialized,
    // or modelProcessingFailed for any failure of the model call (an output missing, too
    // short, or a prediction error).
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);

    // Batch segmentation (VadManagerSpeechSegmentation.cpp).
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = {});
    // Never fails; empty results or totalSamples < 1 give no segments.
    std::vector<VadSegment> segmentSpeech(std::span<const VadResult> results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config = {}) const;
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config = {});
    // The range finder behind segmentSpeech: (start, end) sample pairs, end exclusive.
    struct SampleRange {
        std::int64_t start;
        std::int64_t end;
        friend bool operator==(const SampleRange&, const SampleRange&) = default;
    };
    static std::vector<SampleRange> speechRanges(std::span<const float> probabilities, std::int64_t totalSamples,
                                                 float speechThreshold, const VadSegmentationConfig& config);

    // Streaming detection (VadManagerStreaming.cpp). Errors leave the caller's state
    // untouched.
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = {}, bool returnSeconds = false,
                                          int timeResolution = 1);

private:
    void loadModel(const std::filesystem::path& base, const DownloadUtils::ProgressHandler& progress);
    void bindInputs();
    void runModel(const VadState& state, float& probability, std::vector<float>& hidden,
                  std::vector<float>& cell);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<host::ml::Model> model_;

    std::mutex callLock_;  // one chunk at a time: the inputs and outputs below are reused
    MultiArrayPtr audioInput_;
    MultiArrayPtr hiddenInput_;
    MultiArrayPtr cellInput_;
    std::optional<ZeroCopyFeatureProvider> inputs_;
    host::ml::PredictionOptions outputBackings_;
    host::ml::OutputFeatures outputs_;
    bool warnedNonFinite_ = false;  // once per detector, under callLock_
};

}  // namespace sonavera
