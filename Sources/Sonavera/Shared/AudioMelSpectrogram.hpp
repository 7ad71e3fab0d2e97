#pragma once

// Log-mel front end: Slaney mel scale with area normalisation, Hann window, power
// spectrum of an unscaled DFT. Everything is prepared at construction; the flat paths
// allocate nothing once their padded-signal scratch has grown to the longest input.
// One object serves one computation at a time.

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace host::dsp {
class ForwardDFT;
}

namespace sonavera {

class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };

    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;  // one element holding nMels rows
        int melLength = 0;
    };
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };

    explicit AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512, int hopLength = 160,
                                 int winLength = 400, float preemph = 0.97f, int padTo = 1,
                                 float logFloor = 5.9604645e-8f, LogFloorMode logFloorMode = LogFloorMode::additive,
                                 bool windowPeriodic = false);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Simple framing from index 0, no padding and no preemphasis (the slow reference path).
    NestedResult compute(std::span<const float> audio);
    // Mel-major: band b of frame t at b * numFrames + t.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0);
    void computeFlat(std::span<const float> audio, float lastAudioSample, FlatResult& into);
    // Frame-major: band b of frame t at t * nMels + b.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0,
                                     PaddingMode paddingMode = PaddingMode::center,
                                     std::optional<int> expectedFrameCount = std::nullopt);
    void computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                               std::optional<int> expectedFrameCount, FlatResult& into);

    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank; }
    const std::vector<float>& getHannWindow() const { return hannWindow; }

    // The power spectrum of `frame` into powerSpectrum (nFFT/2 + 1 bins).
    void computePowerSpectrumInPlace();
    std::vector<float> computePowerSpectrum(std::span<const float> frame);

    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

    const int sampleRate;
    const int nFFT;
    const int hopLength;
    const int winLength;
    const float fMin;
    const float fMax;
    const float preemph;
    const float logFloor;
    const LogFloorMode logFloorMode;
    const float padValue = 0;
    const int nMels;
    const int padTo;
    const bool windowPeriodic;
    const std::vector<float> hannWindow;
    const std::vector<std::vector<float>> melFilterbank;
    const std::vector<float> melFilterbankFlat;
    std::unique_ptr<host::dsp::ForwardDFT> fftSetup;
    std::vector<float> realIn, imagIn, realOut, imagOut, frame;
    std::vector<float> powerSpectrum, imagSq;

private:
    float logOf(float x) const;
    void prepareSignal(std::span<const float> audio, float lastAudioSample, std::size_t pad, bool applyPreemphasis);
    // Frame t of the prepared signal into `bands` (nMels values).
    void frameBands(int t, float* bands);

    int bins() const { return nFFT / 2 + 1; }
    // The filterbank's nonzero span per band: each bin feeds at most two bands, so
    // the product touches about 2 x bins weights instead of nMels x bins.
    struct BandSpan {
        int firstBin = 0;
        int binCount = 0;
        int weightOffset = 0;
    };
    std::vector<BandSpan> bandSpans_;
    std::vector<float> bandWeights_;
    std::vector<float> signal_;  // padded signal scratch, grows to the longest input
    std::size_t signalLength_ = 0;
    std::vector<float> bands_;
    std::vector<float> sums_;  // band energies before the floor and the log
    float logOfFloor_;
};

}  // namespace sonavera
