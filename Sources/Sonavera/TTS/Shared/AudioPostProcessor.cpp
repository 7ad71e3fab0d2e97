#include "Sonavera/TTS/Shared/AudioPostProcessor.hpp"

#include <cmath>

namespace sonavera::AudioPostProcessor {

namespace {

// Single precision throughout, as the filters' coefficients are specified.
constexpr float twoPi = 6.283185f;
constexpr float deEssOmegaNumerator = 37699.11f;  // 2π · 6000

struct ShelfCoefficients {
    float b0, b1, b2, a1, a2;
};

ShelfCoefficients highShelf(float omega0, float reductionDb) {
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float c = std::cos(omega0);
    const float alpha = std::sin(omega0) / 1.414f;
    const float g = 2.0f * std::sqrt(a) * alpha;
    const float a0 = (a + 1) - (a - 1) * c + g;
    return {a * ((a + 1) + (a - 1) * c + g) / a0, -2 * a * ((a - 1) + (a + 1) * c) / a0,
            a * ((a + 1) + (a - 1) * c - g) / a0, 2 * ((a - 1) - (a + 1) * c) / a0, ((a + 1) - (a - 1) * c - g) / a0};
}

// One filter's running state; each step takes one input sample and gives one output.
struct Rumble {
    float alpha, previousInput, previousOutput = 0;
    float step(float x) {
        const float y = alpha * ((previousOutput + x) - previousInput);
        previousInput = x;
        previousOutput = y;
        return y;
    }
};
struct Smoothing {
    float alpha, running;
    float step(float x) { return running = (1 - alpha) * running + alpha * x; }
};
struct Shelf {
    ShelfCoefficients k;
    float z1 = 0, z2 = 0;
    float step(float x) {
        const float y = k.b0 * x + z1;
        z1 = k.b1 * x - k.a1 * y + z2;
        z2 = k.b2 * x - k.a2 * y;
        return y;
    }
};

float rumbleAlpha(float sampleRate, float cutoffHz) {
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    return rc / (rc + dt);
}

float smoothingAlpha(float sampleRate, float cutoffHz) {
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    return dt / (dt + rc);
}

}  // namespace

void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    Rumble rumble{rumbleAlpha(sampleRate, cutoffHz), samples[0]};
    for (std::size_t i = 1; i < samples.size(); ++i) samples[i] = rumble.step(samples[i]);
}

void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    Smoothing smoothing{smoothingAlpha(sampleRate, cutoffHz), samples[0]};
    for (std::size_t i = 1; i < samples.size(); ++i) samples[i] = smoothing.step(samples[i]);
}

void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    Shelf shelf{highShelf(twoPi * cutoffHz / sampleRate, reductionDb)};
    for (float& x : samples) x = shelf.step(x);
}

void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing) {
    if (samples.empty()) return;
    // The three filters run in one pass: each is causal, so feeding sample i through all
    // of them in turn gives what three passes give, and their recurrences overlap.
    // NaN compares false and skips the shelf, as 0 and positive amounts do.
    const bool shelfOn = deEssAmount < 0 && samples.size() >= 3;
    Rumble rumble{rumbleAlpha(sampleRate, 80.0f), samples[0]};
    Shelf shelf{shelfOn ? highShelf(deEssOmegaNumerator / sampleRate, deEssAmount) : ShelfCoefficients{}};
    if (shelfOn) samples[0] = shelf.step(samples[0]);
    Smoothing smooth{smoothingAlpha(sampleRate, 10000.0f), samples[0]};
    for (std::size_t i = 1; i < samples.size(); ++i) {
        float x = rumble.step(samples[i]);
        if (shelfOn) x = shelf.step(x);
        if (smoothing) x = smooth.step(x);
        samples[i] = x;
    }
}

}  // namespace sonavera::AudioPostProcessor
