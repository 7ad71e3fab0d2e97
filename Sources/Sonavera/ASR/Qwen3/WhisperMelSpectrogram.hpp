#pragma once

#include <vector>

namespace sonavera {

// The 128-band log-mel front end of Qwen3-ASR, in Whisper's form: 400-sample periodic
// Hann frames every 160 samples (not centred, no padding), a direct 201-bin transform,
// HTK mel bands with area normalisation, log10 floored at 1e-10, an 8-decade range below
// the loudest value and (x + 4) / 4. Tables are built once; frames go through the
// transform in blocks as matrix products over scratch the instance owns, so a call
// allocates only its result. Not for two callers at once.
class WhisperMelSpectrogram {
public:
    static constexpr int nFFT = 400;
    static constexpr int hopLength = 160;
    static constexpr int nMels = 128;
    static constexpr int sampleRate = 16000;
    static constexpr int nBins = nFFT / 2 + 1;

    WhisperMelSpectrogram();

    // nMels rows (lowest band first) of one value per 160 samples, rounded down; empty
    // below 160 samples.
    std::vector<std::vector<float>> compute(const std::vector<float>& audio);

    static std::vector<float> createPeriodicHannWindow(int length);
    // nMels rows of nFFT / 2 + 1 weights.
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

    const std::vector<float>& hannWindow() const { return hannWindow_; }
    // Band-major: band m, bin k at m * nBins + k.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

private:
    static constexpr int blockFrames = 64;

    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;
    // The tables in the layouts the block products take: cos and sin sample-major
    // (sample i, bin k at i * nBins + k), the filterbank bin-major.
    std::vector<float> dftCosT_;
    std::vector<float> dftSinT_;
    std::vector<float> melFilterbankT_;
    // Scratch for one block of frames.
    std::vector<float> windowedFrames_;  // blockFrames x nFFT
    std::vector<float> realPart_;        // blockFrames x nBins
    std::vector<float> imagPart_;
    std::vector<float> powerSpec_;
    std::vector<float> melFrames_;       // blockFrames x nMels
};

}  // namespace sonavera
