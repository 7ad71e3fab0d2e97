#include "Sonavera/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"

#include "Host/DSP/VectorOps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonavera {

double StyleTTS2NoiseSource::nextUniform() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

void StyleTTS2NoiseSource::fill(float* out, std::size_t count) {
    // Blocks of draws whose logarithms and cosines are taken together; a single value
    // goes the same way, so an array and single draws agree to the bit.
    constexpr std::size_t block = 256;
    double radius[block];
    double angle[block];
    for (std::size_t done = 0; done < count; done += block) {
        const std::size_t n = std::min(block, count - done);
        for (std::size_t i = 0; i < n; ++i) {
            // ln 0 would give an infinite radius.
            radius[i] = std::max(nextUniform(), std::numeric_limits<double>::min());
            angle[i] = 6.283185307179586 * std::max(nextUniform(), std::numeric_limits<double>::min());
        }
        host::dsp::naturalLog(radius, radius, n);
        host::dsp::cosine(angle, angle, n);
        for (std::size_t i = 0; i < n; ++i) out[done + i] = static_cast<float>(std::sqrt(-2.0 * radius[i]) * angle[i]);
    }
}

float StyleTTS2NoiseSource::nextGaussian() {
    float value = 0;
    fill(&value, 1);
    return value;
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::int64_t count) {
    if (count < 0) throw std::invalid_argument("nextGaussianArray needs a count of at least 0");
    std::vector<float> values(static_cast<std::size_t>(count));
    fill(values.data(), values.size());
    return values;
}

}  // namespace sonavera
