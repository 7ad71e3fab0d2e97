#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonavera {

// Seeded standard normal values: SplitMix64 uniforms through the cosine half of
// Box-Muller, so one seed fixes every value. Copying the value copies the stream.
struct StyleTTS2NoiseSource {
    // Seed 0 stands for this one.
    static constexpr std::uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEull;

    explicit StyleTTS2NoiseSource(std::uint64_t seed) : state(seed == 0 ? zeroSeedReplacement : seed) {}

    // Two uniform draws per value, computed in double and rounded to float.
    float nextGaussian();
    // std::invalid_argument for a negative count.
    std::vector<float> nextGaussianArray(std::int64_t count);

    std::uint64_t state;

private:
    double nextUniform();
    void fill(float* out, std::size_t count);
};

}  // namespace sonavera
