#pragma once

#include "Sonavera/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace sonavera {

// Token id to sentence-piece text ("▁" starts a word).
using TokenVocabulary = std::unordered_map<int, std::string>;

// Settings of one batch recogniser.
struct ASRConfig {
    std::int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    std::int64_t encoderHiddenSize = 1024;
    std::int64_t parallelChunkConcurrency = 4;  // never below 1 when built through the constructor
    bool streamingEnabled = true;               // lets files take the disk-backed path
    std::int64_t streamingThreshold = 480000;   // samples above which a file goes disk-backed
    bool melChunkContext = true;
    bool dualDecodeArbitration = false;

    ASRConfig() = default;
    ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
              std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
              bool melChunkContext, bool dualDecodeArbitration);

    static const ASRConfig& defaultConfig();
};

}  // namespace sonavera
