#pragma once

// The Sortformer network and the six input arrays every chunk reuses. One run takes a
// chunk's log-mel features with the speaker cache's and the FIFO's embeddings and gives
// speaker probabilities for every frame of that sequence (cache frames, FIFO frames,
// then the chunk's frames, with no gaps) and the chunk's pre-encoder embeddings.
//
// Inputs: "chunk" [1, chunkMelFrames, melFeatures], "spkcache" [1, spkcacheLen,
// preEncoderDims], "fifo" [1, fifoLen, preEncoderDims] (float32, zero-padded) and
// "chunk_lengths", "spkcache_lengths", "fifo_lengths" [1] (int32). Outputs, each by its
// first name present: "speaker_preds_out" / "speaker_preds", "chunk_pre_encoder_lengths_out"
// / "chunk_pre_encoder_lengths" (int32 or int64, not empty), "chunk_pre_encoder_embs_out"
// / "chunk_pre_encoder_embs" (float32, else float16 widened).
//
// One run at a time per models value: the input arrays and the output storage are shared.

#include "Host/ML/Model.hpp"
#include "Sonavera/Diarizer/Sortformer/SortformerTypes.hpp"
#include "Sonavera/Shared/ANEMemory.hpp"
#include "Sonavera/Shared/DownloadUtils.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace sonavera {

class SortformerModels {
public:
    struct MainModelOutput {
        std::vector<float> predictions;      // frame-major, numSpeakers per frame
        std::vector<float> chunkEmbeddings;  // preEncoderDims per frame, whole output
        int chunkLength = 0;                 // valid chunk frames as the model reports them
    };

    // Throws DiarizerError(memoryAllocationFailed) when an input array cannot be made.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<host::ml::Model> main,
                     double compilationDuration);

    // A bundle on disk, loaded with `configuration` (compute units `all` when absent).
    // host::ml::MLError passes through.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<host::ml::ModelConfiguration> configuration = std::nullopt);
    // The configuration's variant bundle from the model hub (fetched into
    // cacheDirectory, default the library's model folder, when missing). A configuration
    // without a variant fails with modelLoadFailed "Unsupported Sortformer configuration"
    // before anything is read or requested; the loading layer's errors pass through.
    static SortformerModels loadFromHub(const SortformerConfig& config,
                                        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                                        host::ml::ComputeUnits computeUnits = host::ml::ComputeUnits::all,
                                        const DownloadUtils::ProgressHandler& progress = {});
    // Low-precision accumulation allowed; cpuAndNeuralEngine when the environment holds
    // CI (any value), else all.
    static host::ml::ModelConfiguration defaultConfiguration();

    // Runs one chunk. The three lengths are frame counts (within int32). Throws the
    // prediction's error unchanged, or SortformerError(inferenceFailed) for a missing
    // output or one whose last dimension is not numSpeakers (predictions) or
    // preEncoderDims (embeddings), for predictions or embeddings holding NaN or infinity,
    // and for a chunk length outside 0 ... the embedding frames returned or other than
    // ceil(chunkLength / subsamplingFactor), naming the bundle.
    MainModelOutput runMainModel(std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
                                 int spkcacheLength, std::span<const float> fifo, int fifoLength);
    // The same into an output whose storage is reused.
    void runMainModel(std::span<const float> chunk, int chunkLength, std::span<const float> spkcache,
                      int spkcacheLength, std::span<const float> fifo, int fifoLength, MainModelOutput& into);

    const std::shared_ptr<host::ml::Model>& mainModel() const { return main_; }
    double compilationDuration() const { return compilationDuration_; }

private:
    struct Buffers;
    std::shared_ptr<host::ml::Model> main_;
    double compilationDuration_ = 0;
    std::shared_ptr<Buffers> buffers_;
};

}  // namespace sonavera
