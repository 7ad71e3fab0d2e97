#pragma once

// The configuration and tables of the Magpie "constants" folder.

#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace sonavera {

struct MagpieModelConfig {
    int dModel = MagpieConstants::dModel;
    int numDecoderLayers = MagpieConstants::numDecoderLayers;
    int numHeads = MagpieConstants::numHeads;
    int headDim = MagpieConstants::headDim;
    int numCodebooks = MagpieConstants::numCodebooks;
    int numCodesPerCodebook = MagpieConstants::numCodesPerCodebook;
    int maxCacheLength = MagpieConstants::maxCacheLength;
    int maxTextLength = MagpieConstants::maxTextLength;
    std::int32_t audioBosId = MagpieConstants::audioBosId;
    std::int32_t audioEosId = MagpieConstants::audioEosId;
    int speakerContextLength = MagpieConstants::speakerContextLength;

    friend bool operator==(const MagpieModelConfig&, const MagpieModelConfig&) = default;
};

struct MagpieConstantsBundle {
    MagpieModelConfig config;
    std::vector<std::vector<float>> speakerEmbeddings;  // 5 x [speakerContextLength, dModel]
    std::vector<std::vector<float>> audioEmbeddings;    // numCodebooks x [numCodesPerCodebook, dModel]
    std::int32_t textEosId = 0;
};

struct MagpieConstantsLoader {
    // Each key of constants.json is read on its own: absent, null, mistyped or beyond its
    // field's range gives the default. A decoded value outside the model's domain (a size
    // <= 0, more codebooks than local positions, more layers than cache names) throws
    // invalidConstants before it sizes anything.
    static MagpieModelConfig readConfig(const std::filesystem::path& constantsDir);
    // eos_token_id, then text_eos_id (each only as a signed 32-bit integer), else 0.
    static std::int32_t readTextEosId(const std::filesystem::path& constantsDir);
    static MagpieConstantsBundle load(const std::filesystem::path& constantsDir);
};

}  // namespace sonavera
