#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace host::dsp {
class ForwardDFT;
}

namespace sonavera {

// The Cohere front end: per-band normalised log-mel frames (bands x frames).
class CohereMelSpectrogram {
public:
    struct Config {
        int sampleRate;
        int winLength;
        int hopLength;  // must be positive
        int nMels;
        float fMin;
        float fMax;
        float preemph;  // 0 switches pre-emphasis off
        float magPower;
        float logZeroGuard;
        float cmvnEpsilon;
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows of equal length
        int validFrames = 0;
    };

    struct Fixed {
        std::vector<std::vector<float>> mel;
        int featureLength = 0;
    };

    // Throws std::invalid_argument for a hop length that is not positive.
    explicit CohereMelSpectrogram(const Config& config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    // Safe from any thread: the transform is made per call, the rest is read-only.
    Output compute(const std::vector<float>& audio) const;
    int validFrameCount(std::int64_t samples) const;

    static Fixed padOrTruncate(std::vector<std::vector<float>> mel, int validFrames, int fixedFrames);
    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                           float fMax);

    const Config& config() const { return config_; }
    int nFFT() const { return nFFT_; }
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

private:
    Config config_;
    int nFFT_;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    struct Band {
        std::size_t firstBin = 0;
        std::vector<float> weights;  // from firstBin to the band's last non-zero weight
    };
    std::vector<Band> bands_;
    std::size_t windowBegin_ = 0;  // the window's non-zero span
    std::size_t windowEnd_ = 0;
};

}  // namespace sonavera
