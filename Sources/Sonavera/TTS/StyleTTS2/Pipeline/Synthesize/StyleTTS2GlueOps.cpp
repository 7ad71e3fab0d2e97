/*
 * CPU steps between the chain's models. roundDurations turns duration logits into whole frame
 * counts per token. buildAlignmentMatrix turns those counts into a 0/1 token-by-frame matrix.
 * matmulAligned multiplies channel-major token features by that matrix, which copies each token's
 * column onto every frame it owns. The shifted variant and hifiganShift move the frames one step
 * later, and blendStyle mixes the sampled and reference styles. requireMatrix checks each size
 * before any read. The overloads taking a vector& write into storage the caller keeps; the
 * returning overloads wrap them.
 */
#include "Sonavera/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace sonavera::StyleTTS2GlueOps {

namespace {

std::string values(std::size_t count) { return std::to_string(count) + " values"; }

// rows x cols elements, both at least 0, with no overflow of the count.
bool holds(std::size_t count, std::int64_t rows, std::int64_t cols) {
    // A negative dimension never matches any count.
    if (rows < 0 || cols < 0) return false;
    // Checking cols <= UINT64_MAX / rows before multiplying stops a wrapped product from matching
    // by accident. For example, rows and cols of 2^32 would wrap to 0 and match an empty span.
    if (rows != 0 && static_cast<std::uint64_t>(cols) > UINT64_MAX / static_cast<std::uint64_t>(rows)) return false;
    return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) == count;
}

void requireMatrix(const char* stage, std::span<const float> matrix, std::int64_t rows, std::int64_t cols) {
    if (!holds(matrix.size(), rows, cols)) {
        throw StyleTTS2Error::invalidTensorShape(stage, "[" + std::to_string(rows) + " x " + std::to_string(cols) + "]",
                                                 values(matrix.size()));
    }
}

}  // namespace

// Takes shape[1] as tokens and shape[2] as classes, and reads element i * C + j, so only the first
// batch entry is used. Each token's duration is the float sum of the sigmoids of its logits. For
// example, 7 strongly positive logits and the rest strongly negative sum to about 7. std::round
// sends 2.5 to 3. A sum of 0.4 rounds to 0 and is raised to 1, so each token owns at least one
// frame.
std::vector<std::int32_t> roundDurations(const host::ml::MultiArray& logits) {
    const host::ml::Shape& shape = logits.shape();
    if (shape.size() != 3 || shape[0] < 1) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", host::ml::shapeText(shape));
    }
    const std::int64_t tokens = shape[1];
    const std::int64_t classes = shape[2];
    std::vector<std::int32_t> durations;
    durations.reserve(static_cast<std::size_t>(tokens));
    for (std::int64_t i = 0; i < tokens; ++i) {
        float sum = 0;
        for (std::int64_t j = 0; j < classes; ++j) {
            const auto x = static_cast<float>(logits.number(i * classes + j));
            if (!std::isfinite(x)) {
                throw StyleTTS2Error::inferenceFailed("duration_predictor", "duration logit " + std::to_string(j) +
                                                                                " of token " + std::to_string(i) +
                                                                                " is not finite");
            }
            // For a large negative x, exp(-x) becomes infinite and the term becomes 0, not NaN.
            sum += 1.0f / (std::exp(-x) + 1.0f);
        }
        durations.push_back(std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(sum))));
    }
    return durations;
}

Alignment buildAlignmentMatrix(std::span<const std::int32_t> durations) {
    Alignment alignment;
    alignment.totalFrames = buildAlignmentMatrix(durations, alignment.matrix);
    return alignment;
}

// Every duration is checked before anything is written, and the total is summed in int64. For
// example, [2, 1, 3] gives 6 frames with rows 110000, 001000 and 000111. A zero duration leaves
// its row all zeros. assign zeroes the whole matrix first, since only run cells are set
// afterwards, and it reuses the vector's capacity.
std::int64_t buildAlignmentMatrix(std::span<const std::int32_t> durations, std::vector<float>& matrix) {
    std::int64_t total = 0;
    for (const std::int32_t duration : durations) {
        if (duration < 0) throw StyleTTS2Error::invalidTensorShape("alignment", "durations >= 0", std::to_string(duration));
        total += duration;
    }
    matrix.assign(durations.size() * static_cast<std::size_t>(total), 0.0f);
    std::int64_t start = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        float* row = matrix.data() + i * static_cast<std::size_t>(total);
        std::fill(row + start, row + start + durations[i], 1.0f);
        start += durations[i];
    }
    return total;
}

std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames) {
    std::vector<float> out;
    matmulAligned(features, channels, realN, alignment, totalFrames, out);
    return out;
}

// Checks both operands, then computes out = features . alignment as [channels x totalFrames]. With
// an alignment from buildAlignmentMatrix, each column has one 1, so frame t copies the feature
// column of the token owning t.
void matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                   std::span<const float> alignment, std::int64_t totalFrames, std::vector<float>& out) {
    requireMatrix("alignment.features", features, channels, realN);
    requireMatrix("alignment", alignment, realN, totalFrames);
    // The product overwrites every element (accumulator scale 0): only a product over no
    // tokens needs the zeros written.
    out.resize(static_cast<std::size_t>(channels * totalFrames));
    // With zero channels or zero frames there is nothing to write, and the multiply is not called.
    if (out.empty()) return;
    if (realN == 0) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    host::dsp::matrixMultiply(features.data(), alignment.data(), out.data(), static_cast<std::size_t>(channels),
                              static_cast<std::size_t>(totalFrames), static_cast<std::size_t>(realN));
}

// Writes the product straight into columns 1..F-1 by offsetting the output pointer one element and
// using row stride F. The product's last frame is dropped, then column 0 copies column 1. For
// example, product frames [p0, p1, p2, p3] become [p0, p0, p1, p2], which is what hifiganShift
// gives after matmulAligned.
void matmulAlignedShifted(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                          std::span<const float> alignment, std::int64_t totalFrames, std::vector<float>& out) {
    requireMatrix("alignment.features", features, channels, realN);
    requireMatrix("alignment", alignment, realN, totalFrames);
    // With channels present, the shift needs a frame 0 to exist.
    if (channels > 0 && totalFrames < 1) {
        throw StyleTTS2Error::invalidTensorShape("hifigan_shift", "at least 1 frame", std::to_string(totalFrames));
    }
    out.resize(static_cast<std::size_t>(channels * totalFrames));
    if (out.empty()) return;
    if (realN == 0) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    const auto rows = static_cast<std::size_t>(channels);
    const auto frames = static_cast<std::size_t>(totalFrames);
    const auto inner = static_cast<std::size_t>(realN);
    // With a single frame, the shift would leave that frame as it is, so the plain product is the
    // answer.
    if (frames == 1) {
        host::dsp::matrixMultiply(features.data(), alignment.data(), out.data(), rows, 1, inner);
        return;
    }
    // Frames 0 .. F-2 of the product land in columns 1 .. F-1.
    host::dsp::matrixMultiply(features.data(), alignment.data(), out.data() + 1, rows, frames - 1, inner, frames,
                              frames);
    // Column 1 holds product frame 0, so frame 0 repeats it.
    for (std::size_t c = 0; c < rows; ++c) out[c * frames] = out[c * frames + 1];
}

std::vector<float> transposeLast2D(std::span<const float> values, std::int64_t rows, std::int64_t cols) {
    requireMatrix("transpose", values, rows, cols);
    std::vector<float> out(values.size());
    // An empty matrix skips the transpose call.
    if (!out.empty()) {
        host::dsp::transpose(values.data(), out.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    }
    return out;
}

// Takes the vector by value and shifts it in place. A moved-in vector comes back without a new
// allocation.
std::vector<float> hifiganShift(std::vector<float> values, std::int64_t channels, std::int64_t frames) {
    hifiganShift(std::span<float>(values), channels, frames);
    return values;
}

// memmove handles the overlap when frames 0..n-2 move to 1..n-1. Frame 0 is untouched, so it
// equals the new frame 1. For example, [a, b, c] becomes [a, a, b]. One frame moves zero bytes,
// and zero channels skip the loop.
void hifiganShift(std::span<float> values, std::int64_t channels, std::int64_t frames) {
    requireMatrix("hifigan_shift", values, channels, frames);
    if (channels > 0 && frames < 1) {
        throw StyleTTS2Error::invalidTensorShape("hifigan_shift", "at least 1 frame", std::to_string(frames));
    }
    const auto n = static_cast<std::size_t>(frames);
    for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
        float* row = values.data() + c * n;
        std::memmove(row + 1, row, (n - 1) * sizeof(float));
    }
}

// The sizes come from StyleTTS2Constants. The first refSplit values mix with alpha and the rest
// with beta. A weight of 1 takes the sampled style and 0 takes the reference. For example, alpha
// 0.3 with sampled 1.0 and reference 2.0 gives 0.3 + 1.4 = 1.7.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto split = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    if (sPred256.size() != dim) throw StyleTTS2Error::invalidTensorShape("style_blend", "256 values", values(sPred256.size()));
    if (refS256.size() != dim) throw StyleTTS2Error::invalidTensorShape("style_blend", "256 values", values(refS256.size()));
    const float oneMinusAlpha = 1.0f - alpha;
    const float oneMinusBeta = 1.0f - beta;
    BlendedStyle blended{std::vector<float>(split), std::vector<float>(dim - split)};
    for (std::size_t i = 0; i < split; ++i) {
        const float sampled = alpha * sPred256[i];
        const float reference = oneMinusAlpha * refS256[i];
        blended.ref128[i] = sampled + reference;
    }
    for (std::size_t i = 0; i < dim - split; ++i) {
        const float sampled = beta * sPred256[split + i];
        const float reference = oneMinusBeta * refS256[split + i];
        blended.s128[i] = sampled + reference;
    }
    return blended;
}

}  // namespace sonavera::StyleTTS2GlueOps
