/*
 * Turns a span of mono samples into a normalised log-mel spectrogram. The constructor checks the
 * sizes and builds three read-only tables: a centred periodic Hann window padded to nFFT, a
 * triangular HTK filterbank, and the span of nonzero bins for each band. compute then reflect-pads
 * the audio by nFFT/2 and windows each hop-spaced frame. It takes a forward DFT of each frame to
 * get power, and dots each band only over its span. Each result is written as (ln(eps + energy) -
 * mean) / std in band-major order. compute keeps its DFT and scratch vectors local, so concurrent
 * calls share only the tables.
 */
#include "Sonavera/TTS/StyleTTS2/Pipeline/Preprocess/StyleTTS2MelExtractor.hpp"

#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonavera {

namespace {

// HTK mel scale, 2595 * log10(1 + hz / 700). For example, 700 Hz maps to 2595 * log10(2), about
// 781.2 mel. melToHz below is its inverse, up to float rounding.
float hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor()
    : StyleTTS2MelExtractor(StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength,
                            StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
                            StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
                            StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon) {}

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(nFFT), hopLength_(hopLength), nMels_(nMels), mean_(mean), std_(std), logEps_(logEpsilon) {
    // Requiring winLength <= nFFT keeps hannWindowPadded's offset at zero or above, so the whole
    // window lands inside the frame.
    if (nFFT < 1 || winLength < 1 || hopLength < 1 || nMels < 1 || filterSampleRate < 1 || winLength > nFFT) {
        throw std::invalid_argument("StyleTTS2MelExtractor: sizes must be at least 1 and the window fit the frame");
    }
    // A real frame's spectrum is kept only up to Nyquist. For example, nFFT 2048 keeps 1025 bins.
    nFreqBins_ = nFFT / 2 + 1;
    window_ = hannWindowPadded(winLength, nFFT);
    const auto rate = static_cast<float>(filterSampleRate);
    // filterSampleRate only places the bin frequencies (rate / nFFT apart) and the top edge at
    // rate / 2. The audio passed to compute is never resampled.
    filterbank_ = htkMelFilterbank(nMels, nFFT, rate, 0.0f, rate / 2.0f);
    // Trimming the leading and trailing zero weights lets compute dot just the triangle's support.
    // Zeros inside the span stay and add nothing. An all-zero row ends as (nFreqBins_,
    // nFreqBins_), an empty span, so that band's energy is 0 and its output is (ln eps - mean) /
    // std.
    for (int m = 0; m < nMels; ++m) {
        const float* row = filterbank_.data() + static_cast<std::size_t>(m) * static_cast<std::size_t>(nFreqBins_);
        int first = 0;
        while (first < nFreqBins_ && row[first] == 0.0f) ++first;
        int last = nFreqBins_;
        while (last > first && row[last - 1] == 0.0f) --last;
        bandSpans_.emplace_back(first, last);
    }
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<std::size_t>(nFFT), 0.0f);
    // Integer division puts any odd extra zero on the right. For example, winLength 1200 and nFFT
    // 2048 give offset 424, so samples 424..1623 are nonzero.
    const int offset = (nFFT - winLength) / 2;
    // One float step below 2 pi; the denominator is the length, so the window is periodic.
    constexpr float c = 6.283185f;
    const auto length = static_cast<float>(winLength);
    for (int i = 0; i < winLength; ++i) {
        window[static_cast<std::size_t>(offset + i)] = 0.5f * (1.0f - std::cos(c * static_cast<float>(i) / length));
    }
    return window;
}

// Places nMels + 2 edges evenly in mel between fMin and fMax, then converts them back to Hz. Band
// m rises from edge m to a peak of 1 at edge m + 1 and falls to 0 at edge m + 2. There is no area
// normalisation. For example, 80 bands use 82 edges, one mel step of (mHigh - mLow) / 81 apart.
std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin,
                                                           float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    const float step = sampleRate / static_cast<float>(nFFT);
    for (int k = 0; k < bins; ++k) frequencies[static_cast<std::size_t>(k)] = static_cast<float>(k) * step;

    const float mLow = hzToMel(fMin);
    const float mHigh = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const float point = mLow + (static_cast<float>(i) / static_cast<float>(nMels + 1)) * (mHigh - mLow);
        edges[i] = melToHz(point);
    }

    std::vector<float> bank(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(bins), 0.0f);
    for (std::size_t m = 0; m < static_cast<std::size_t>(nMels); ++m) {
        const float left = edges[m];
        const float centre = edges[m + 1];
        const float right = edges[m + 2];
        for (std::size_t k = 0; k < static_cast<std::size_t>(bins); ++k) {
            const float f = frequencies[k];
            float weight = 0.0f;
            // The zero-width guards stop a side whose two edges coincide (for example when fMin
            // equals fMax) from dividing by zero.
            if (f < left || f > right) {
                weight = 0.0f;
            } else if (f <= centre) {
                weight = centre - left > 0.0f ? (f - left) / (centre - left) : 0.0f;
            } else {
                weight = right - centre > 0.0f ? (right - f) / (right - centre) : 0.0f;
            }
            bank[m * static_cast<std::size_t>(bins) + k] = std::max(weight, 0.0f);
        }
    }
    return bank;
}

// Mirrors around the end samples without repeating them. For example, [a, b, c, d] with pad 2
// gives [c, b, a, b, c, d, c, b]. When pad reaches past the far end, indices clamp to the first or
// last sample instead of reflecting again. With one sample, every padded value equals it.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> audio, std::size_t pad) {
    if (pad == 0) return {audio.begin(), audio.end()};
    if (audio.empty()) return std::vector<float>(2 * pad, 0.0f);
    const std::size_t n = audio.size();
    std::vector<float> out;
    out.reserve(n + 2 * pad);
    // The loop counts pad down to 1. It stops when the unsigned i reaches 0, because pad is at
    // least 1 here.
    for (std::size_t i = pad; i >= 1; --i) out.push_back(audio[std::min(n - 1, i)]);
    out.insert(out.end(), audio.begin(), audio.end());
    for (std::size_t i = 0; i < pad; ++i) {
        // audio[n - 2 - i], any index below 0 taken as 0.
        const std::size_t back = i + 2;
        out.push_back(back > n ? audio[0] : audio[n - back]);
    }
    return out;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    const auto n = static_cast<std::size_t>(nFFT_);
    // The pad is nFFT / 2 on each side. For example, nFFT 2048, hop 300 and 24000 samples give
    // 26048 padded samples and (26048 - 2048) / 300 + 1 = 81 frames.
    const std::vector<float> padded = reflectPad(audio, n / 2);
    Result result;
    // Only empty audio with nFFT 1 or an odd nFFT can leave less than one frame. For example, nFFT
    // 3 pads to 2 zeros. That case returns zero frames and an empty mel.
    if (padded.size() < n) return result;
    const std::size_t frames = (padded.size() - n) / static_cast<std::size_t>(hopLength_) + 1;
    result.frames = static_cast<std::int64_t>(frames);
    result.mel.assign(static_cast<std::size_t>(nMels_) * frames, 0.0f);

    host::dsp::ForwardDFT dft(n);
    const auto bins = static_cast<std::size_t>(nFreqBins_);
    // imaginary stays all zeros because the frames are real. The DFT fills all n outputs, but only
    // the first bins are read.
    std::vector<float> frame(n), imaginary(n, 0.0f), re(n), im(n), power(bins);
    for (std::size_t t = 0; t < frames; ++t) {
        host::dsp::multiply(padded.data() + t * static_cast<std::size_t>(hopLength_), window_.data(), frame.data(), n);
        dft.execute(frame.data(), imaginary.data(), re.data(), im.data());
        host::dsp::squaredMagnitudes(re.data(), im.data(), power.data(), bins);
        for (std::size_t m = 0; m < static_cast<std::size_t>(nMels_); ++m) {
            const auto [first, last] = bandSpans_[m];
            const float energy = host::dsp::dot(filterbank_.data() + m * bins + static_cast<std::size_t>(first),
                                                power.data() + first, static_cast<std::size_t>(last - first));
            // Band-major: row m holds every frame of band m. eps keeps the natural log finite for
            // silent bands.
            result.mel[m * frames + t] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return result;
}

}  // namespace sonavera
