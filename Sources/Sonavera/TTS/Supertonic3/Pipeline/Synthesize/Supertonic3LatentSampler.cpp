/*
 * Builds the random starting latent for the denoiser and its per-item frame mask.
 * sampleNoisyLatent turns each duration into a frame count through frames and sizes the latent by
 * the longest. It fills the latent with normal noise drawn from a UniformSource, then zeroes each
 * item's frames past its own count, using mask for the matching 1/0 mask. systemSource supplies
 * the default uniform draws from a per-thread generator, and the five-argument overload passes it
 * on.
 */
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace sonavera::Supertonic3LatentSampler {

namespace {

// Ceiling of the sample count over frameSize, with a negative count taken as 0: for 1 s at 44100
// Hz and a frameSize of 3072, 44100 / 3072 is 14 remainder 1092, so 15 frames. sampleCount throws
// for a non-finite or out-of-range product.
std::int64_t frames(float seconds, std::int64_t sampleRate, std::int64_t frameSize) {
    const std::int64_t w = std::max<std::int64_t>(
        Supertonic3MultiArray::sampleCount(seconds, sampleRate, "duration_predictor"), 0);
    return w / frameSize + (w % frameSize != 0 ? 1 : 0);
}

}  // namespace

UniformSource systemSource() {
    return [] {
        // Seeded once per thread on first use, from eight random_device words through seed_seq;
        // each UniformSource returned here draws from the calling thread's own generator.
        thread_local std::mt19937_64 generator = [] {
            std::random_device device;
            std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
            return std::mt19937_64(seed);
        }();
        // The top 24 bits: every float of [0, 1) on the 2^-24 grid, never 1.
        return static_cast<float>(generator() >> 40) * 0x1p-24f;
    };
}

NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                              std::int64_t chunkCompress, std::int64_t latentDim, const UniformSource& rng) {
    if (sampleRate < 1 || baseChunkSize < 1 || chunkCompress < 1 || latentDim < 1) {
        throw std::invalid_argument("latent geometry must be positive");
    }
    NoisyLatent latent;
    latent.bsz = static_cast<std::int64_t>(durations.size());
    latent.channels = chunkCompress * latentDim;
    const std::int64_t frameSize = baseChunkSize * chunkCompress;
    const float longest = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
    latent.length = frames(longest, sampleRate, frameSize);
    std::vector<std::int64_t> lengths;
    lengths.reserve(durations.size());
    for (const float duration : durations) lengths.push_back(frames(duration, sampleRate, frameSize));

    // Values are laid out item, channel, frame. Before any allocation, the two tests reject a
    // plane whose division by length does not return channels, and a plane whose product with bsz
    // would pass the 64-bit maximum. With length 0, as for empty durations, nothing is allocated.
    const std::int64_t plane = latent.channels * latent.length;
    if (latent.length > 0 && (plane / latent.length != latent.channels ||
                              plane > std::numeric_limits<std::int64_t>::max() / std::max<std::int64_t>(latent.bsz, 1))) {
        throw std::length_error("latent of " + std::to_string(latent.length) + " frames is too large");
    }
    latent.noisyLatent.resize(static_cast<std::size_t>(plane * latent.bsz));
    for (float& value : latent.noisyLatent) {
        // Box–Muller with the cosine branch takes two draws per value to give a standard normal
        // value; u1 is floored at 0.0001 so log never sees 0.
        const float u1 = rng();
        const float u2 = rng();
        value = std::cos(6.283185f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
    }
    latent.latentMask = mask(lengths, latent.length);
    // Each item's frames from its own count up to length are set to 0 on every channel, matching
    // the zeros of its mask row.
    for (std::int64_t b = 0; b < latent.bsz; ++b) {
        const std::int64_t valid = std::min(lengths[static_cast<std::size_t>(b)], latent.length);
        for (std::int64_t c = 0; c < latent.channels; ++c) {
            float* row = latent.noisyLatent.data() + (b * latent.channels + c) * latent.length;
            std::fill(row + valid, row + latent.length, 0.0f);
        }
    }
    return latent;
}

NoisyLatent sampleNoisyLatent(const std::vector<float>& durations, std::int64_t sampleRate, std::int64_t baseChunkSize,
                              std::int64_t chunkCompress, std::int64_t latentDim) {
    return sampleNoisyLatent(durations, sampleRate, baseChunkSize, chunkCompress, latentDim, systemSource());
}

std::vector<float> mask(const std::vector<std::int64_t>& lengths, std::int64_t maxLen) {
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(maxLen, 0));
    std::vector<float> values(lengths.size() * width, 0.0f);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const auto ones = static_cast<std::size_t>(std::clamp<std::int64_t>(lengths[i], 0, static_cast<std::int64_t>(width)));
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(i * width), ones, 1.0f);
    }
    return values;
}

}  // namespace sonavera::Supertonic3LatentSampler
