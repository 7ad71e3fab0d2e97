#pragma once

// The reference recording's normalised log-mel spectrogram, as the reference encoder
// reads it: reflect-padded frames under a centred periodic Hann window, power spectra,
// a triangular HTK mel filterbank, ln(eps + energy), then (x - mean) / std. Fixed after
// construction; compute() may run from several threads at once.

#include "Host/DSP/Fourier.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonavera {

class StyleTTS2MelExtractor {
public:
    struct Result {
        std::vector<float> mel;  // band-major: band m, frame t at m * frames + t
        std::int64_t frames = 0;
    };

    // The engine's settings (StyleTTS2Constants).
    StyleTTS2MelExtractor();
    // The filterbank spans 0 to filterSampleRate / 2. std::invalid_argument for sizes
    // below 1, or a window longer than the frame.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                          float std, float logEpsilon);

    // Never fails; empty audio gives one frame of padding.
    Result compute(std::span<const float> audio) const;

    const std::vector<float>& window() const { return window_; }
    // Band m's weight of bin k at m * nFreqBins() + k.
    const std::vector<float>& melFilterbankFlat() const { return filterbank_; }
    int nFreqBins() const { return nFreqBins_; }

    // Exposed for tests.
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax);
    static std::vector<float> reflectPad(std::span<const float> audio, std::size_t pad);

private:
    int nFFT_;
    int hopLength_;
    int nMels_;
    float mean_;
    float std_;
    float logEps_;
    int nFreqBins_;
    std::vector<float> window_;
    std::vector<float> filterbank_;
    // Per band, the bins whose weight is not zero: [first, last).
    std::vector<std::pair<int, int>> bandSpans_;
};

}  // namespace sonavera
