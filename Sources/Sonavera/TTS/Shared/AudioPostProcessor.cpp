#include "Sonavera/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace sonavera::AudioPostProcessor {

namespace {

// Single precision throughout, as the filters' coefficients are specified.
constexpr float twoPi = 6.283185f;
constexpr float deEssOmegaNumerator = 37699.11f;  // 2π · 6000

void highShelf(std::vector<float>& samples, float omega0, float reductionDb) {
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float c = std::cos(omega0);
    const float alpha = std::sin(omega0) / 1.414f;
    const float g = 2.0f * std::sqrt(a) * alpha;
    const float a0 = (a + 1) - (a - 1) * c + g;
    const float b0 = a * ((a + 1) + (a - 1) * c + g) / a0;
    const float b1 = -2 * a * ((a - 1) + (a + 1) * c) / a0;
    const float b2 = a * ((a + 1) + (a - 1) * c - g) / a0;
    const float a1 = 2 * ((a - 1) - (a + 1) * c) / a0;
    const float a2 = ((a + 1) - (a - 1) * c - g) / a0;
    float z1 = 0;
    float z2 = 0;
    for (float& x : samples) {
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        x = y;
    }
}

}  // namespace

void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = rc / (rc + dt);
    float previousInput = samples[0];
    float previousOutput = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float y = alpha * ((previousOutput + samples[i]) - previousInput);
        previousInput = samples[i];
        previousOutput = y;
        samples[i] = y;
    }
}

void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float alpha = dt / (dt + rc);
    float running = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        running = (1 - alpha) * running + alpha * samples[i];
        samples[i] = running;
    }
}

void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    highShelf(samples, twoPi * cutoffHz / sampleRate, reductionDb);
}

void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    // NaN compares false and skips the shelf, as 0 and positive amounts do.
    if (deEssAmount < 0 && samples.size() >= 3) highShelf(samples, deEssOmegaNumerator / sampleRate, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

}  // namespace sonavera::AudioPostProcessor
