/*
 * Fixed sizes, token ids and thresholds that the Paraformer models and the integrate-and-fire step
 * are built around, plus the precision choice.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace sonavera {

// Constants of the Paraformer Chinese recogniser.
namespace ParaformerConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float waveformScale = 32768.0F;
inline constexpr int featureDim = 560;
inline constexpr int encoderDim = 512;
// Encoder input lengths in frames; the speech input is padded up to one of these.
inline constexpr std::array<int, 5> encoderBuckets = {128, 256, 512, 1024, 1800};
inline constexpr int decoderEncFrames = 512;
inline constexpr int decoderMaxTokens = 128;
// Ids 0 to 2 are the ones decode drops before looking up text.
inline constexpr int blankId = 0;
inline constexpr int sosId = 1;
inline constexpr int eosId = 2;
inline constexpr float cifThreshold = 1.0F;
inline constexpr float cifTailThreshold = 0.45F;

// The first bucket that holds `frames`; the largest above it.
constexpr int pickEncoderBucket(int frames) {
    // For example, 300 frames picks 512, 128 picks 128, and 2000 falls back to 1800.
    for (const int bucket : encoderBuckets) {
        if (bucket >= frames) return bucket;
    }
    return encoderBuckets.back();
}

}  // namespace ParaformerConfig

enum class ParaformerPrecision { fp16, int8 };

std::string_view rawValue(ParaformerPrecision precision);
std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw);

}  // namespace sonavera
