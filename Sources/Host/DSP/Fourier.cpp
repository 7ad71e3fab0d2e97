/*
 * Runs forward transforms of one fixed length through KissFFT. The constructor builds a complex
 * plan, adds a real plan for even lengths, and sizes interleaved scratch buffers to the length.
 * Each execute call copies the split real and imaginary arrays into that scratch, runs a plan, and
 * splits the result back out.
 */
#include "Host/DSP/Fourier.hpp"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <stdexcept>
#include <vector>

namespace host::dsp {

struct ForwardDFT::State {
    kiss_fft_cfg complexPlan = nullptr;
    kiss_fftr_cfg realPlan = nullptr;  // even lengths only: KissFFT's real transform needs them
    std::vector<kiss_fft_cpx> in;
    std::vector<kiss_fft_cpx> out;

    ~State() {
        kiss_fft_free(complexPlan);
        if (realPlan != nullptr) kiss_fftr_free(realPlan);
    }
};

ForwardDFT::ForwardDFT(std::size_t length) : length_(length), state_(std::make_unique<State>()) {
    // The 2^30 cap keeps the length within the int that the KissFFT allocators take.
    if (length == 0 || length > (std::size_t{1} << 30)) throw std::invalid_argument("Unsupported DFT length");
    const int n = static_cast<int>(length);
    state_->complexPlan = kiss_fft_alloc(n, 0, nullptr, nullptr);
    if (length % 2 == 0) state_->realPlan = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    // A null plan becomes std::bad_alloc; State's destructor then frees whichever plan was made.
    if (state_->complexPlan == nullptr || (length % 2 == 0 && state_->realPlan == nullptr)) {
        throw std::bad_alloc();
    }
    state_->in.resize(length);
    state_->out.resize(length);
}

ForwardDFT::~ForwardDFT() = default;

void ForwardDFT::execute(const float* realIn, const float* imagIn, float* realOut, float* imagOut) {
    State& s = *state_;
    for (std::size_t i = 0; i < length_; ++i) s.in[i] = {realIn[i], imagIn[i]};
    kiss_fft(s.complexPlan, s.in.data(), s.out.data());
    for (std::size_t i = 0; i < length_; ++i) {
        realOut[i] = s.out[i].r;
        imagOut[i] = s.out[i].i;
    }
}

void ForwardDFT::executeReal(const float* input, float* realOut, float* imagOut) {
    State& s = *state_;
    // For length 6 this gives 4 bins, indices 0 to 3.
    const std::size_t bins = length_ / 2 + 1;
    if (s.realPlan != nullptr) {
        kiss_fftr(s.realPlan, input, s.out.data());
    } else {
        // Odd lengths have no real plan, so imaginary parts are zeroed and the complex plan runs.
        for (std::size_t i = 0; i < length_; ++i) s.in[i] = {input[i], 0.0f};
        kiss_fft(s.complexPlan, s.in.data(), s.out.data());
    }
    for (std::size_t i = 0; i < bins; ++i) {
        realOut[i] = s.out[i].r;
        imagOut[i] = s.out[i].i;
    }
}

}  // namespace host::dsp
