/*
 * Fixes the audio and model dimensions shared by the recognition code. It declares two helpers
 * that turn sample counts and rates into encoder frames and minimum input sizes. The timing
 * constants agree with one another by arithmetic, so changing one of them means checking the
 * others.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sonavera::ASRConstants {

inline constexpr int sampleRate = 16000;
inline constexpr int melHopSize = 160;
inline constexpr int encoderSubsampling = 8;
// Equals melHopSize × encoderSubsampling (160 × 8); at sampleRate this is 1280 / 16000 = 0.08 s,
// the value of secondsPerEncoderFrame.
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
// Equals sampleRate × maxDurationSeconds (16000 × 15.0).
inline constexpr int maxModelSamples = 240000;
inline constexpr double maxDurationSeconds = 15.0;
// Read by minimumRequiredSamples; at 16000 Hz it gives 4800 samples.
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int standardOverlapFrames = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr double highWERThreshold = 0.15;
inline constexpr std::array<int, 3> punctuationTokens = {7883, 7952, 7948};
// U+2581, the word-boundary marker of sentence-piece vocabularies.
inline constexpr std::string_view sentencePieceWordBoundary = "\xE2\x96\x81";

// ceil(samples / 1280): 0 -> 0, 1 -> 1, 1280 -> 1, 1281 -> 2.
std::int64_t calculateEncoderFrames(std::int64_t samples);
// The sample count of 0.3 s at the rate, truncated towards zero (16000 -> 4800).
std::int64_t minimumRequiredSamples(double sampleRate);

}  // namespace sonavera::ASRConstants
