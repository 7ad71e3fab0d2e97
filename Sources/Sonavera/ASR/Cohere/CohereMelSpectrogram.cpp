/*
 * Turns mono audio into per-band normalised log-mel frames. The constructor builds a centred Hann
 * window, zero-padded to a power-of-two transform length, and a Slaney-style triangular filter
 * bank, then trims each triangle and the window to their non-zero spans. compute pre-emphasises
 * and windows each hop-spaced frame, takes its power spectrum and sums it through the trimmed
 * bands. It then takes a guarded log and normalises each band over the valid frames only.
 * padOrTruncate fits the result to a fixed frame count for a model input; every table is built
 * once in the constructor and only read afterwards.
 */
#include "Sonavera/ASR/Cohere/CohereMelSpectrogram.hpp"

#include "Host/DSP/Fourier.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonavera {
namespace {

// Linear below 1000 Hz and logarithmic above; both pieces give mel 15 at 1000 Hz, so the scale is
// continuous there, and melToHz below is its inverse.
float hzToMel(float hz) {
    if (hz < 1000.0F) return hz / 66.666664F;
    return 15.0F + std::log(hz / 1000.0F) / 0.068751775F;
}

float melToHz(float mel) {
    if (mel >= 15.0F) return 1000.0F * std::exp((mel - 15.0F) * 0.068751775F);
    return 66.666664F * mel;
}

}  // namespace

// nFFT_ becomes the smallest power of two not below winLength, e.g. 400 gives 512; a winLength of
// 0 or 1 leaves it at 1.
CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config), nFFT_(1) {
    if (config.hopLength <= 0) throw std::invalid_argument("CohereMelSpectrogram: hopLength must be positive");
    if (config.nMels < 0 || config.winLength > (1 << 24))
        throw std::invalid_argument("CohereMelSpectrogram: unsupported window or band count");
    while (nFFT_ < config.winLength) nFFT_ *= 2;

    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0F);
    // The window sits centred in the padded buffer: for 400 points in 512, offset (512 - 400) / 2
    // = 56, so entries 56..455 hold the symmetric Hann curve and every other entry stays zero.
    const int offset = config.winLength >= 2 ? (nFFT_ - config.winLength) / 2 : 0;
    if (config.winLength >= 2) {
        const auto denominator = static_cast<float>(config.winLength - 1);
        for (int n = 0; n < config.winLength; ++n) {
            paddedWindow_[static_cast<std::size_t>(offset + n)] =
                0.5F * (1.0F - std::cos(6.2831855F * static_cast<float>(n) / denominator));
        }
    } else if (config.winLength == 1) {
        // A one-point symmetric Hann window divides by zero; its defined value is 1.
        paddedWindow_[0] = 1.0F;
    }
    melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);

    // Each triangle touches a short run of bins: keep only that run.
    for (const auto& row : melFilter_) {
        // A row with no non-zero weight keeps an empty band, which adds no energy, so that band's
        // value is log(logZeroGuard) before normalisation.
        Band band;
        const auto nonZero = [](float w) { return w != 0.0F; };
        const auto begin = std::find_if(row.begin(), row.end(), nonZero);
        if (begin != row.end()) {
            const auto end = std::find_if(row.rbegin(), row.rend(), nonZero).base();
            band.firstBin = static_cast<std::size_t>(begin - row.begin());
            band.weights.assign(begin, end);
        }
        bands_.push_back(std::move(band));
    }
    // [windowBegin_, windowEnd_) is the only span compute rewrites per frame; an all-zero window
    // gives an empty span.
    const auto nonZero = [](float w) { return w != 0.0F; };
    const auto begin = std::find_if(paddedWindow_.begin(), paddedWindow_.end(), nonZero);
    windowBegin_ = static_cast<std::size_t>(begin - paddedWindow_.begin());
    windowEnd_ = begin == paddedWindow_.end()
                     ? windowBegin_
                     : static_cast<std::size_t>(std::find_if(paddedWindow_.rbegin(), paddedWindow_.rend(), nonZero).base() -
                                                paddedWindow_.begin());
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

// Whole hops in the audio, with negative counts taken as 0: 16000 samples at hop 160 give 100.
int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    return static_cast<int>(std::max<std::int64_t>(0, samples) / config_.hopLength);
}

// Builds nMels triangles over nFFT/2 + 1 bins from nMels + 2 edges spaced evenly in mel between
// fMin and fMax; triangle j rises from edge j to a peak at edge j + 1 and falls to zero at edge j
// + 2.
std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels,
                                                                      float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        binHz[static_cast<std::size_t>(k)] = static_cast<float>(sampleRate) * static_cast<float>(k) /
                                             static_cast<float>(nFFT);

    const float melLow = hzToMel(fMin);
    const float melHigh = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i)
        edges[static_cast<std::size_t>(i)] =
            melToHz(melLow + static_cast<float>(i) * (melHigh - melLow) / static_cast<float>(nMels + 1));

    std::vector<std::vector<float>> filter(static_cast<std::size_t>(nMels),
                                           std::vector<float>(static_cast<std::size_t>(bins), 0.0F));
    for (int j = 0; j < nMels; ++j) {
        const float lower = edges[static_cast<std::size_t>(j)];
        const float centre = edges[static_cast<std::size_t>(j + 1)];
        const float upper = edges[static_cast<std::size_t>(j + 2)];
        // Scaling by 2 / (upper - lower) gives each triangle unit area in Hz; edges closer than
        // 1e-10 get a fixed large factor instead of a division by almost zero.
        const float area = (upper - lower) <= 1e-10F ? 2e10F : 2.0F / (upper - lower);
        auto& row = filter[static_cast<std::size_t>(j)];
        for (int k = 0; k < bins; ++k) {
            const float f = binHz[static_cast<std::size_t>(k)];
            if (f < lower || f > upper) continue;
            // The 1e-10 floors keep a zero-width side from dividing by zero; bins outside [lower,
            // upper] keep weight 0.
            const float weight = f <= centre ? (f - lower) / std::max(centre - lower, 1e-10F)
                                             : (upper - f) / std::max(upper - centre, 1e-10F);
            row[static_cast<std::size_t>(k)] = weight * area;
        }
    }
    return filter;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(const std::vector<float>& audio) const {
    const std::size_t n = audio.size();
    const auto fft = static_cast<std::size_t>(nFFT_);
    const std::size_t half = fft / 2;
    const std::size_t bins = half + 1;
    const auto hop = static_cast<std::size_t>(config_.hopLength);
    const auto nMels = static_cast<std::size_t>(config_.nMels);
    // Pre-emphasis y[i] = x[i] - preemph * x[i - 1] runs on the unpadded signal, and its first
    // sample is kept as is.
    const bool emphasise = config_.preemph != 0.0F && n >= 2;
    // The signal is centred with nFFT/2 zeros on each side and pre-emphasised as it is
    // read, so no padded copy of a long recording is made.
    const auto sample = [&](std::size_t centredIndex) -> float {
        if (centredIndex < half || centredIndex - half >= n) return 0.0F;
        const std::size_t i = centredIndex - half;
        return (emphasise && i > 0) ? audio[i] - config_.preemph * audio[i - 1] : audio[i];
    };

    // Signed, as the count is defined: a transform longer than the centred signal (empty
    // audio under a one-point transform) gives (-1) / hop + 1 = 1 frame, not a wrap-around.
    const auto centred = static_cast<std::int64_t>(n + 2 * half);
    // With an even transform length this reduces to n / hop + 1: 16000 samples at hop 160 give 101
    // frames, one more than validFrames.
    const auto frames =
        static_cast<std::size_t>((centred - static_cast<std::int64_t>(fft)) / static_cast<std::int64_t>(hop) + 1);
    Output output;
    output.mel.resize(nMels);
    for (auto& row : output.mel) row.resize(frames);

    host::dsp::ForwardDFT transform(fft);
    std::vector<float> frame(fft, 0.0F);
    std::vector<float> re(bins);
    std::vector<float> im(bins);
    std::vector<float> power(bins);
    // The square-law case skips the sqrt and pow of the general magnitude power.
    const bool squareLaw = config_.magPower == 2.0F;
    const std::size_t first = windowBegin_;
    const std::size_t last = windowEnd_;
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t start = t * hop;
        // Only the window's support is rewritten; the rest of the frame stays zero.
        if (start >= half && start + last <= half + n) {
            const float* base = audio.data() + (start - half);
            for (std::size_t m = first; m < last; ++m) {
                const std::size_t i = start - half + m;
                const float x = (emphasise && i > 0) ? base[m] - config_.preemph * base[m - 1] : base[m];
                frame[m] = x * paddedWindow_[m];
            }
        } else {
            for (std::size_t m = first; m < last; ++m) frame[m] = sample(start + m) * paddedWindow_[m];
        }
        transform.executeReal(frame.data(), re.data(), im.data());
        for (std::size_t k = 0; k < bins; ++k) {
            const float squared = re[k] * re[k] + im[k] * im[k];
            power[k] = squareLaw ? squared : std::pow(std::sqrt(squared), config_.magPower);
        }
        for (std::size_t j = 0; j < nMels; ++j) {
            const Band& band = bands_[j];
            float energy = 0.0F;
            for (std::size_t k = 0; k < band.weights.size(); ++k) energy += band.weights[k] * power[band.firstBin + k];
            // logZeroGuard keeps the log finite for a band with zero energy.
            output.mel[j][t] = std::log(config_.logZeroGuard + energy);
        }
    }

    const int valid = validFrameCount(static_cast<std::int64_t>(n));
    output.validFrames = valid;
    const auto validCount = static_cast<std::size_t>(valid);
    // Each band is normalised with the mean and the n - 1 standard deviation of its valid frames
    // only; with 0 or 1 valid frames no normalisation happens. In every case frames from
    // validFrames on are zeroed, such as the 101st frame of the 16000-sample case.
    for (auto& row : output.mel) {
        if (valid > 1) {
            double sum = 0.0;
            for (std::size_t t = 0; t < validCount; ++t) sum += row[t];
            const auto mean = static_cast<float>(sum / static_cast<double>(validCount));
            double squares = 0.0;
            for (std::size_t t = 0; t < validCount; ++t) {
                const double d = row[t] - mean;
                squares += d * d;
            }
            auto sigma = static_cast<float>(std::sqrt(squares / static_cast<double>(validCount - 1)));
            // A non-finite sigma falls back to 0, which leaves the scale at cmvnEpsilon.
            if (!std::isfinite(sigma)) sigma = 0.0F;
            const float scale = config_.cmvnEpsilon + sigma;
            for (std::size_t t = 0; t < validCount; ++t) row[t] = (row[t] - mean) / scale;
        }
        for (std::size_t t = std::min(validCount, row.size()); t < row.size(); ++t) row[t] = 0.0F;
    }
    return output;
}

// Rows are cut or zero-extended to fixedFrames, and featureLength is validFrames clamped to [0,
// fixedFrames], e.g. 4000 valid frames into 3500 give 3500. An empty band list is returned
// unchanged with featureLength 0.
CohereMelSpectrogram::Fixed CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                 int validFrames, int fixedFrames) {
    Fixed fixed;
    if (mel.empty()) {
        fixed.mel = std::move(mel);
        return fixed;
    }
    fixed.featureLength = std::max(0, std::min(validFrames, fixedFrames));
    const auto width = static_cast<std::size_t>(std::max(0, fixedFrames));
    for (auto& row : mel) row.resize(width, 0.0F);
    fixed.mel = std::move(mel);
    return fixed;
}

}  // namespace sonavera
