#pragma once

// The CPU steps between the chain's models. Matrices are flat row-major floats:
// channel-major [channels x frames], token-major [tokens x channels]. Sizes that do not
// fit raise StyleTTS2Error::invalidTensorShape before anything is read.

#include "Host/ML/MultiArray.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonavera::StyleTTS2GlueOps {

// Per token of logits [1, T, C]: the float sum of the sigmoids of its C logits, rounded
// half away from zero, at least 1. invalidTensorShape (stage "duration_logits") unless
// the logits have three dimensions with a first of at least 1; inferenceFailed (stage
// "duration_predictor") for a logit that is not finite.
std::vector<std::int32_t> roundDurations(const host::ml::MultiArray& logits);

struct Alignment {
    std::vector<float> matrix;  // [durations x totalFrames], one 1 per frame column
    std::int64_t totalFrames = 0;
};
// Row i holds 1 over the run of frames token i owns; runs follow one another.
Alignment buildAlignmentMatrix(std::span<const std::int32_t> durations);

// [channels x realN] . [realN x totalFrames] -> [channels x totalFrames], by BLAS.
std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames);

// The same two steps writing into storage the caller keeps across calls: once it has
// grown to a full bucket (about 10 MB for both products), no fresh page is touched, and
// fresh pages cost several times the arithmetic. Returns totalFrames.
std::int64_t buildAlignmentMatrix(std::span<const std::int32_t> durations, std::vector<float>& matrix);
void matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                   std::span<const float> alignment, std::int64_t totalFrames, std::vector<float>& out);

// matmulAligned then hifiganShift in one pass, into kept storage: the product is written
// one frame later and frame 0 repeats frame 1, the same values without a second trip
// through the matrix. Errors as the two steps give them.
void matmulAlignedShifted(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                          std::span<const float> alignment, std::int64_t totalFrames, std::vector<float>& out);

// [rows x cols] -> [cols x rows].
std::vector<float> transposeLast2D(std::span<const float> values, std::int64_t rows, std::int64_t cols);

// Every channel moves one frame later; frame 0 keeps its value. Works in the storage it
// is given, so a caller that moves its matrix in allocates nothing.
std::vector<float> hifiganShift(std::vector<float> values, std::int64_t channels, std::int64_t frames);
void hifiganShift(std::span<float> values, std::int64_t channels, std::int64_t frames);

struct BlendedStyle {
    std::vector<float> ref128;  // acoustic half
    std::vector<float> s128;    // prosodic half
};
// ref = alpha * sampled[0..127] + (1 - alpha) * reference[0..127]; s likewise with beta
// over 128..255. Both styles must hold 256 values.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

}  // namespace sonavera::StyleTTS2GlueOps
