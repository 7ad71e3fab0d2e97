#pragma once

// Stateless in-place filters for synthesised mono speech: rumble removal (one-pole
// high-pass), high-frequency smoothing (one-pole low-pass), de-essing (high shelf) and
// the post-synthesis chain of the three. Each starts from rest on every call.

#include <vector>

namespace sonavera::AudioPostProcessor {

// 80 Hz rumble removal; a 6 kHz de-ess shelf of `deEssAmount` dB when it is below 0;
// 10 kHz smoothing when `smoothing`.
void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing);
void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);
void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);

}  // namespace sonavera::AudioPostProcessor
