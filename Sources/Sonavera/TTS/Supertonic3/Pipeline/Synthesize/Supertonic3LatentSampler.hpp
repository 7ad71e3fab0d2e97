#pragma once

// The starting latent of the denoising and its frame mask.

#include <cstdint>
#include <functional>
#include <vector>

namespace sonavera::Supertonic3LatentSampler {

// Uniform numbers in [0, 1).
using UniformSource = std::function<float()>;

// The default: a generator per thread seeded once from the system's entropy, so two
// syntheses of the same text differ in detail. No seed is taken or kept.
UniformSource systemSource();

struct NoisyLatent {
    std::vector<float> noisyLatent;  // bsz x channels x length, batch item, channel, frame
    std::vector<float> latentMask;   // bsz x length
    std::int64_t bsz = 0;
    std::int64_t channels = 0;
    std::int64_t length = 0;
};

// Frames: W = largest duration x sampleRate (32-bit, truncated), length = ceil(W / F)
// with F = baseChunkSize x chunkCompress; channels = chunkCompress x latentDim. Each
// value is cos(6.283185 u2) sqrt(-2 ln max(u1, 0.0001)) of two fresh draws u1, u2; item
// i is masked to zero from its own length on. Throws Supertonic3Error::inferenceFailed
// ("duration_predictor") for a duration whose sample count is not finite or leaves
// the 64-bit range, and std::invalid_argument for geometry below 1.
NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate,
                              std::int64_t baseChunkSize, std::int64_t chunkCompress, std::int64_t latentDim,
                              const UniformSource& rng);
NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate,
                              std::int64_t baseChunkSize, std::int64_t chunkCompress, std::int64_t latentDim);

// lengths.size() x maxLen values: for item i the first min(lengths[i], maxLen) are 1.
std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen);

}  // namespace sonavera::Supertonic3LatentSampler
