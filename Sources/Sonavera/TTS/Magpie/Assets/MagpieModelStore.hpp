#pragma once

// Everything the Magpie engine loads from its repository folder: the text encoder, the
// decoder step, a codec decoder chosen by precision with a fixed fallback order, the
// optional batched prefill, the constants and the local-transformer weights. Each model
// carries the compute units it was loaded with. Calls are serialised; loaded items are
// handed out shared and used outside the store.

#include "Host/ML/Model.hpp"
#include "Sonavera/Shared/AppLogger.hpp"
#include "Sonavera/TTS/Magpie/Assets/MagpieConstantsLoader.hpp"
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalTransformer.hpp"
#include "Sonavera/TTS/Magpie/MagpieTypes.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavera {

enum class MagpieNanocodecPrecision { fp16, fp32, fp32Pal };

struct MagpieNanocodecPrecisions {
    static std::string_view rawValue(MagpieNanocodecPrecision precision);
    // Exactly "fp16", "fp32" or "fp32Pal".
    static std::optional<MagpieNanocodecPrecision> fromRawValue(std::string_view raw);
    // "nanocodec_decoder_v2.mlmodelc", "..._v3...", "..._v4...".
    static std::string modelFile(MagpieNanocodecPrecision precision);
    // The requested variant first, then the fixed fallbacks.
    static std::vector<MagpieNanocodecPrecision> candidates(MagpieNanocodecPrecision requested);
};

// What the synthesizer reads. Each accessor throws notInitialized when its item is absent.
class MagpieModelSource {
public:
    virtual ~MagpieModelSource() = default;
    virtual std::shared_ptr<const MagpieConstantsBundle> constants() const = 0;
    virtual std::shared_ptr<const MagpieLocalTransformerWeights> localTransformer() const = 0;
    virtual std::shared_ptr<host::ml::Model> textEncoder() const = 0;
    virtual std::shared_ptr<host::ml::Model> decoderStep() const = 0;
    virtual std::shared_ptr<host::ml::Model> nanocodecDecoder() const = 0;
    virtual std::shared_ptr<host::ml::Model> decoderPrefill() const = 0;
    virtual bool hasDecoderPrefill() const = 0;
};

class MagpieModelStore final : public MagpieModelSource {
public:
    MagpieModelStore(std::optional<std::filesystem::path> directory, host::ml::ComputeUnits computeUnits,
                     std::set<MagpieLanguage> preferredLanguages, MagpieNanocodecPrecision nanocodecPrecision);

    // Once: the downloader makes the repository present (its errors pass through), then
    // the models, constants and weights load in order. A required model absent throws
    // modelFileNotFound, one that fails to load corruptedModel; what loaded before a
    // failure stays. Returns at once while the text encoder is loaded.
    void loadIfNeeded();

    std::shared_ptr<const MagpieConstantsBundle> constants() const override;
    std::shared_ptr<const MagpieLocalTransformerWeights> localTransformer() const override;
    std::shared_ptr<host::ml::Model> textEncoder() const override;
    std::shared_ptr<host::ml::Model> decoderStep() const override;
    std::shared_ptr<host::ml::Model> nanocodecDecoder() const override;
    std::shared_ptr<host::ml::Model> decoderPrefill() const override;
    bool hasDecoderPrefill() const override;
    // The folder of the last load; notInitialized before the first.
    std::filesystem::path repoDir() const;
    // Drops the models, constants and weights; the repository folder is kept.
    void unload();

private:
    std::shared_ptr<host::ml::Model> loadModel(const std::filesystem::path& repo, const std::string& file,
                                               host::ml::ComputeUnits units, bool required) const;

    AppLogger logger_{"MagpieModelStore"};
    mutable std::mutex mutex_;
    std::shared_ptr<host::ml::Model> textEncoder_;
    std::shared_ptr<host::ml::Model> decoderPrefill_;
    std::shared_ptr<host::ml::Model> decoderStep_;
    std::shared_ptr<host::ml::Model> nanocodecDecoder_;
    std::shared_ptr<const MagpieConstantsBundle> constants_;
    std::shared_ptr<const MagpieLocalTransformerWeights> weights_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<std::filesystem::path> directory_;
    host::ml::ComputeUnits computeUnits_;
    std::set<MagpieLanguage> preferredLanguages_;
    MagpieNanocodecPrecision nanocodecPrecision_;
};

}  // namespace sonavera
