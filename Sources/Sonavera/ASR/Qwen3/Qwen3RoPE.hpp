#pragma once

#include <utility>
#include <vector>

namespace sonavera {

// Rotary cos/sin rows for the Qwen3 decoder's inputs. Every token gets one position for
// all three multimodal sections, so the rows are plain one-dimensional rotary rows, each
// half-duplicated (elements j and j + 64 hold the same value). The cache's 512 positions
// come from tables built once; other positions are computed on demand. Immutable.
class Qwen3RoPE {
public:
    static constexpr int headDim = 128;
    static constexpr int maxPosition = 512;

    Qwen3RoPE();

    using Rows = std::pair<std::vector<float>, std::vector<float>>;  // cos, sin
    Rows compute(int position) const;
    // count x headDim values each, position-major. Computed whole when the range leaves
    // the tables.
    Rows computeRange(int startPosition, int count) const;
    // Writes the position's rows into two caller buffers of headDim floats.
    void fill(int position, float* cosOut, float* sinOut) const;

    const std::vector<float>& invFreq() const { return invFreq_; }

private:
    void computeDynamic(int position, float* cosOut, float* sinOut) const;

    std::vector<float> invFreq_;
    std::vector<float> cosTable_;
    std::vector<float> sinTable_;
};

}  // namespace sonavera
