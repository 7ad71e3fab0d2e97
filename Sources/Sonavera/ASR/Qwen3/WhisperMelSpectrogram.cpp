/*
 * Builds the log-mel features for Qwen3-ASR from 16 kHz audio. The constructor prepares four fixed
 * tables: the Hann window, the cos and sin DFT matrices and the transposed mel filterbank.
 * `compute` windows up to 64 frames at a time into scratch, turns them into power spectra and then
 * mel energies with three matrix products, and takes the log. A final pass applies the floor and
 * scaling, which need the loudest value over all frames.
 */
#include "Sonavera/ASR/Qwen3/WhisperMelSpectrogram.hpp"

#include "Host/DSP/VectorOps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace sonavera {
namespace {

constexpr float largestFloat = std::numeric_limits<float>::max();

// HTK mel scale; for example 700 Hz maps to 2595 x log10(2), about 781 mel. melToHz is its
// inverse.
float hzToMel(float hz) { return 2595.0F * std::log10(1.0F + hz / 700.0F); }
float melToHz(float mel) { return 700.0F * (std::pow(10.0F, mel / 2595.0F) - 1.0F); }

}  // namespace

// Periodic form: it divides by length rather than length - 1, so window[0] is 0 and the last
// sample is not. For 400, window[200] is exactly the peak of 1. A zero or negative length gives an
// empty window.
std::vector<float> WhisperMelSpectrogram::createPeriodicHannWindow(int length) {
    std::vector<float> window(static_cast<std::size_t>(std::max(length, 0)));
    const float twoPi = 6.283185F;
    for (int i = 0; i < length; ++i)
        window[static_cast<std::size_t>(i)] =
            0.5F * (1.0F - std::cos(static_cast<float>(i) * twoPi / static_cast<float>(length)));
    return window;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                           float fMin, float fMax) {
    // Bin k sits at k x sampleRate / nFFT Hz; at 16000 / 400 that is 40 Hz steps, with bin 200 at
    // 8000 Hz.
    const int bins = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        frequencies[static_cast<std::size_t>(k)] =
            static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);

    const float melMin = hzToMel(fMin);
    const float melSpan = hzToMel(fMax) - melMin;
    // nMels + 2 edges evenly spaced in mel between fMin and fMax. Filter m rises from edge m,
    // peaks at m + 1 and falls to m + 2.
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i)
        edges[static_cast<std::size_t>(i)] =
            melToHz(melMin + melSpan * static_cast<float>(i) / static_cast<float>(nMels + 1));

    std::vector<std::vector<float>> filters(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0F));
    for (std::size_t m = 0; m < filters.size(); ++m) {
        const float lowerWidth = edges[m + 1] - edges[m];
        const float upperWidth = edges[m + 2] - edges[m + 1];
        // Scales each triangle by 2 / (its base in Hz), so wider high-frequency bands do not get
        // more weight just for being wider.
        const float area = 2.0F / (edges[m + 2] - edges[m]);
        for (std::size_t k = 0; k < frequencies.size(); ++k) {
            const float lower = (frequencies[k] - edges[m]) / lowerWidth;
            const float upper = (edges[m + 2] - frequencies[k]) / upperWidth;
            // The smaller of the rising and falling slopes, clipped at 0, is zero outside the
            // triangle and 1 x area at its peak.
            filters[m][k] = std::max(0.0F, std::min(lower, upper)) * area;
        }
    }
    return filters;
}

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(createPeriodicHannWindow(nFFT)),
      dftCosT_(static_cast<std::size_t>(nFFT) * nBins),
      dftSinT_(static_cast<std::size_t>(nFFT) * nBins),
      melFilterbankT_(static_cast<std::size_t>(nBins) * nMels),
      windowedFrames_(static_cast<std::size_t>(blockFrames) * nFFT),
      realPart_(static_cast<std::size_t>(blockFrames) * nBins),
      imagPart_(static_cast<std::size_t>(blockFrames) * nBins),
      powerSpec_(static_cast<std::size_t>(blockFrames) * nBins),
      melFrames_(static_cast<std::size_t>(blockFrames) * nMels) {
    // Angles reduced to k i mod 400 before the sine: a float angle of up to 1250 rad would
    // be off by 1e-4 rad, enough to move weak bands by a few 1e-4 after the log.
    for (int k = 0; k < nBins; ++k) {
        for (int i = 0; i < nFFT; ++i) {
            // k x i is at most 200 x 399 = 79800, well within int. The matrix is sample-major, so
            // a block of frames (count x nFFT) times it gives count x nBins.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * i) % nFFT) / nFFT;
            const auto at = static_cast<std::size_t>(i) * nBins + static_cast<std::size_t>(k);
            dftCosT_[at] = static_cast<float>(std::cos(angle));
            dftSinT_[at] = static_cast<float>(std::sin(angle));
        }
    }
    // The bands cover 0 to 8000 Hz, the Nyquist limit at 16 kHz.
    const auto filters = createMelFilterbank(nFFT, nMels, sampleRate, 0.0F, 8000.0F);
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * nBins);
    for (const auto& band : filters) melFilterbankFlat_.insert(melFilterbankFlat_.end(), band.begin(), band.end());
    // Bin-major, so the power spectra (count x nBins) times it give count x nMels in one product.
    host::dsp::transpose(melFilterbankFlat_.data(), melFilterbankT_.data(), nMels, nBins);
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(const std::vector<float>& audio) {
    const std::size_t n = audio.size();
    if (n < static_cast<std::size_t>(hopLength)) return {};
    // Frames are counted as n / 160, rounded down; 16000 samples give 100 frames. Later frames
    // reach past the audio's end and are zero-filled below: frame 99 starts at 15840, has 160
    // samples and 240 zeros.
    const std::size_t frames = n / hopLength;
    std::vector<std::vector<float>> rows(nMels, std::vector<float>(frames));

    float loudest = -std::numeric_limits<float>::infinity();
    // Frames go in blocks of at most 64; 100 frames run as one block of 64, then one of 36.
    for (std::size_t first = 0; first < frames; first += blockFrames) {
        const std::size_t count = std::min<std::size_t>(blockFrames, frames - first);
        for (std::size_t f = 0; f < count; ++f) {
            const std::size_t start = (first + f) * hopLength;
            const std::size_t available = std::min<std::size_t>(nFFT, n - start);
            float* frame = windowedFrames_.data() + f * nFFT;
            host::dsp::multiply(audio.data() + start, hannWindow_.data(), frame, available);
            host::dsp::clear(frame + available, nFFT - available);
        }
        host::dsp::matrixMultiply(windowedFrames_.data(), dftCosT_.data(), realPart_.data(), count, nBins, nFFT);
        host::dsp::matrixMultiply(windowedFrames_.data(), dftSinT_.data(), imagPart_.data(), count, nBins, nFFT);
        // The sin table's negative angles flip the sign of the imaginary part, but the squared
        // magnitude is the same.
        host::dsp::squaredMagnitudes(realPart_.data(), imagPart_.data(), powerSpec_.data(), count * nBins);
        host::dsp::matrixMultiply(powerSpec_.data(), melFilterbankT_.data(), melFrames_.data(), count, nMels, nBins);
        for (std::size_t f = 0; f < count; ++f) {
            const float* mel = melFrames_.data() + f * nMels;
            for (std::size_t m = 0; m < static_cast<std::size_t>(nMels); ++m) {
                // The lower clamp keeps silence at log10(1e-10) = -10 instead of minus infinity.
                // The upper clamp turns an infinite energy into the float maximum.
                const float value = std::log10(std::clamp(mel[m], 1e-10F, largestFloat));
                rows[m][first + f] = value;
                loudest = std::max(loudest, value);
            }
        }
    }

    // Values more than 8 below the loudest are raised to it, and then all are mapped by (x + 4) /
    // 4. With loudest 2.0, the floor is -6.0 and the results lie in [-0.5, 1.5].
    const float floor = loudest - 8.0F;
    for (auto& row : rows) {
        for (float& value : row) value = (std::clamp(value, floor, largestFloat) + 4.0F) / 4.0F;
    }
    return rows;
}

}  // namespace sonavera
