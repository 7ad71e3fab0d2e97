#pragma once

// The fixed numbers of the StyleTTS2 engine, read by every part of it.

#include <array>
#include <cstdint>

namespace sonavera::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;
// Samples per acoustic frame, for callers; the engine itself does not read it.
inline constexpr int hopSamples = 300;
inline constexpr int tailTrimSamples = 50;

// Up to this many tokens the default BERT and sampler run, padded to this length;
// longer inputs take the first bucket that holds them.
inline constexpr int defaultBertTokens = 57;
inline constexpr std::array<int, 3> bucketTokenSizes{64, 128, 256};

// The reference mel's filterbank is laid out for 16 kHz although the audio is 24 kHz.
inline constexpr int melFilterSampleRate = 16000;
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 1e-5f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;

inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 1e-4;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr int styleDim = 256;
inline constexpr int refSplit = 128;
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace sonavera::StyleTTS2Constants
