#pragma once

#include <cstddef>
#include <memory>

namespace host::dsp {

// A prepared forward discrete Fourier transform of one length, unscaled:
// X[k] = sum_n x[n] * exp(-2*pi*i*k*n/N). Any length >= 1 (KissFFT factors it).
// One object is not safe for concurrent use; each holds its own scratch.
class ForwardDFT {
public:
    // Throws std::invalid_argument for length 0 or above 2^30.
    explicit ForwardDFT(std::size_t length);
    ~ForwardDFT();
    ForwardDFT(const ForwardDFT&) = delete;
    ForwardDFT& operator=(const ForwardDFT&) = delete;

    std::size_t length() const { return length_; }

    // Complex in, complex out, `length` values each; outputs may not alias inputs.
    // Allocates nothing.
    void execute(const float* realIn, const float* imagIn, float* realOut, float* imagOut);

    // Real input of `length` samples; writes bins 0 ... length/2 (length/2 + 1 values) of
    // the same transform. Allocates nothing.
    void executeReal(const float* input, float* realOut, float* imagOut);

private:
    struct State;
    std::size_t length_;
    std::unique_ptr<State> state_;
};

}  // namespace host::dsp
