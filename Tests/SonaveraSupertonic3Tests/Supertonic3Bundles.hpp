#pragma once

// A Supertonic-3 repository folder of small TorchScript networks with the real feature
// names, types and shapes, whose outputs show what they were given:
// - DurationPredictor: duration = style_dp[0] + style_dp[1] x (text positions in the mask);
// - TextEncoder: text_emb = text_ids x text_mask, [1, 1, 128];
// - vector estimators: denoised = (2 x noisy + current_step + 100 x total_step) x latent_mask,
//   returned flat as [1, C x B] (the bucket models take exactly [1, 144, B]);
// - Vocoder: the latent flattened, then the frame count T as padding up to T x 3072 samples.

#include "Sonavera/TTS/Supertonic3/Assets/Supertonic3Voice.hpp"
#include "Sonavera/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavera/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace sonavera::test {

// Every model of every variant, tts.json (defaults) and a character table of 0x3000
// entries (entry v = v), written once per process and copied to `repo`.
void writeSupertonic3Repository(const std::filesystem::path& repo);

// Replaces a bundle's output name in its description (to take an output away).
void renameOutput(const std::filesystem::path& bundle, const std::string& from, const std::string& to);

// A style in memory whose duration-predictor values start with dp0, dp1.
Supertonic3VoiceStyle testStyle(float dp0, float dp1 = 0.0f);

// Uniform numbers from a seeded generator: the same seed gives the same latent.
Supertonic3LatentSampler::UniformSource seededSource(unsigned seed);

// The estimator's rule applied `steps` times to one value (mask 1).
float denoised(float start, int steps);

// The code of the Supertonic3Error the action throws (a test failure when none).
Supertonic3Error::Code codeOf(const std::function<void()>& action);
// The description of whatever the action throws, or "no error".
std::string textOf(const std::function<void()>& action);

}  // namespace sonavera::test
