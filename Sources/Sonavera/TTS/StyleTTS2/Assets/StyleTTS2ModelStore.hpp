#pragma once

// The StyleTTS2 engine's models: eight default stage models loaded together, each with
// its own compute units, and the BERT and diffusion-sampler variants of the token
// buckets, fetched and loaded on first use and kept until unload(). Calls are
// serialised; models are handed out and run outside the store.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace sonavera {

class StyleTTS2ModelStore {
public:
    // Touches no file. cpuOnly puts every model on the CPU; any other value selects
    // each model's own units.
    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, host::ml::ComputeUnits computeUnits);

    // Has the downloader make the default models present, then loads them in chain
    // order, keeping each as it loads. Returns at once when the text encoder is loaded.
    // Throws the downloader's errors, StyleTTS2Error::modelFileNotFound or corruptedModel.
    void loadIfNeeded();

    // The default models; StyleTTS2Error::notInitialized when not loaded.
    std::shared_ptr<host::ml::Model> textEncoder() const;
    std::shared_ptr<host::ml::Model> bert() const;
    std::shared_ptr<host::ml::Model> refEncoder() const;
    std::shared_ptr<host::ml::Model> fusedDiffusionSampler() const;
    std::shared_ptr<host::ml::Model> durationPredictor() const;
    std::shared_ptr<host::ml::Model> fusedF0nHarSource() const;
    std::shared_ptr<host::ml::Model> decoderPre() const;
    std::shared_ptr<host::ml::Model> decoderUpsample() const;

    // Up to 57 tokens the default model; otherwise the bucket's, fetched and loaded when
    // first needed. Throws noBucketAvailable above 256 tokens, notInitialized without a
    // repository folder, and the downloader's and loading errors.
    std::shared_ptr<host::ml::Model> bertModel(std::int64_t tokenCount);
    std::shared_ptr<host::ml::Model> samplerModel(std::int64_t tokenCount);

    // The first bucket of at least `tokenCount` tokens; noBucketAvailable when none.
    static int resolveBucket(std::int64_t tokenCount);
    // notInitialized before a loadIfNeeded got the folder.
    std::filesystem::path repoDir() const;
    // Drops every model; the repository folder stays known.
    void unload();

private:
    enum Slot { textEncoderSlot, bertSlot, refEncoderSlot, samplerSlot, durationSlot, f0nSlot, decoderPreSlot,
                decoderUpsampleSlot, slotCount };

    std::shared_ptr<host::ml::Model> defaultModel(Slot slot) const;
    std::shared_ptr<host::ml::Model> bucketModel(std::int64_t tokenCount, bool sampler);
    host::ml::ComputeUnits unitsFor(host::ml::ComputeUnits preferred) const;
    std::shared_ptr<host::ml::Model> loadBundle(const std::filesystem::path& repo, const std::string& name,
                                                host::ml::ComputeUnits units) const;

    AppLogger logger_{"StyleTTS2ModelStore"};
    mutable std::mutex mutex_;
    std::array<std::shared_ptr<host::ml::Model>, slotCount> models_;
    std::map<int, std::shared_ptr<host::ml::Model>> bucketBertModels_;
    std::map<int, std::shared_ptr<host::ml::Model>> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<std::filesystem::path> directory_;
    host::ml::ComputeUnits computeUnits_;
};

}  // namespace sonavera
