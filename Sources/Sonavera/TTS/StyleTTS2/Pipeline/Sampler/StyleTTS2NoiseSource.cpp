#include "Sonavera/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"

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

float StyleTTS2NoiseSource::nextGaussian() {
    // ln 0 would give an infinite radius.
    const double u1 = std::max(nextUniform(), std::numeric_limits<double>::min());
    const double u2 = std::max(nextUniform(), std::numeric_limits<double>::min());
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double theta = 6.283185307179586 * u2;
    return static_cast<float>(r * std::cos(theta));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::int64_t count) {
    if (count < 0) throw std::invalid_argument("nextGaussianArray needs a count of at least 0");
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& value : values) value = nextGaussian();
    return values;
}

}  // namespace sonavera
