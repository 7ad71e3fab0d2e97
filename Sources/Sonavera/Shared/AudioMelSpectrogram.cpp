#include "Sonavera/Shared/AudioMelSpectrogram.hpp"

#include "Host/DSP/Fourier.hpp"
#include "Host/DSP/VectorOps.hpp"

#include <algorithm>
#include <cmath>

namespace sonavera {

namespace {

std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return flat;
}

}  // namespace

namespace {

// Settings outside the contract (a hop below 1, a window longer than the DFT, sizes below
// zero) are brought into range instead of dividing by zero or writing past the frame.
int atLeast(int value, int minimum) { return value < minimum ? minimum : value; }

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate(sampleRate),
      nFFT(atLeast(nFFT, 1)),
      hopLength(atLeast(hopLength, 1)),
      winLength(std::clamp(winLength, 0, atLeast(nFFT, 1))),
      fMin(0),
      fMax(static_cast<float>(sampleRate) * 0.5f),
      preemph(preemph),
      logFloor(logFloor),
      logFloorMode(logFloorMode),
      nMels(atLeast(nMels, 0)),
      padTo(padTo < 2 ? 1 : padTo),
      windowPeriodic(windowPeriodic),
      hannWindow(createHannWindow(this->winLength, windowPeriodic)),
      melFilterbank(createMelFilterbank(this->nFFT, this->nMels, sampleRate, 0, static_cast<float>(sampleRate) * 0.5f)),
      melFilterbankFlat(flatten(melFilterbank)),
      realIn(static_cast<std::size_t>(this->nFFT)),
      imagIn(static_cast<std::size_t>(this->nFFT)),
      realOut(static_cast<std::size_t>(this->nFFT)),
      imagOut(static_cast<std::size_t>(this->nFFT)),
      frame(static_cast<std::size_t>(this->nFFT)),
      powerSpectrum(static_cast<std::size_t>(this->nFFT / 2 + 1)),
      imagSq(static_cast<std::size_t>(this->nFFT / 2 + 1)),
      bands_(static_cast<std::size_t>(this->nMels)) {
    fftSetup = std::make_unique<host::dsp::ForwardDFT>(static_cast<std::size_t>(this->nFFT));
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    std::vector<float> w(static_cast<std::size_t>(std::max(length, 0)));
    const float n = static_cast<float>(periodic ? length : length - 1);
    const float twoPi = 6.2831855f;
    for (int i = 0; i < length; ++i) w[static_cast<std::size_t>(i)] = 0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / n));
    return w;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    const float fSp = 66.666664f, minLogMel = 15.000001f, logStep = 0.068751775f;
    auto hzToMel = [&](float hz) { return hz < 1000.0f ? hz / fSp : minLogMel + std::log(hz / 1000.0f) / logStep; };
    auto melToHz = [&](float m) { return m >= minLogMel ? 1000.0f * std::exp((m - minLogMel) * logStep) : m * fSp; };
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        hz[static_cast<std::size_t>(i)] =
            melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    }
    const int binCount = nFFT / 2 + 1;
    std::vector<float> f(static_cast<std::size_t>(binCount));
    for (int k = 0; k < binCount; ++k) f[static_cast<std::size_t>(k)] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(binCount)));
    for (int b = 0; b < nMels; ++b) {
        const float left = hz[static_cast<std::size_t>(b)], centre = hz[static_cast<std::size_t>(b) + 1],
                    right = hz[static_cast<std::size_t>(b) + 2];
        const float scale = 2.0f / (right - left);
        for (int k = 0; k < binCount; ++k) {
            const float fk = f[static_cast<std::size_t>(k)];
            float w = 0;
            if (left <= fk && fk < centre) {
                w = scale * (fk - left) / (centre - left);
            } else if (centre <= fk && fk <= right) {
                w = scale * (right - fk) / (right - centre);
            }
            bank[static_cast<std::size_t>(b)][static_cast<std::size_t>(k)] = w;
        }
    }
    return bank;
}

void AudioMelSpectrogram::computePowerSpectrumInPlace() {
    if (!fftSetup) return;
    std::copy(frame.begin(), frame.end(), realIn.begin());
    // The input is real, so the real transform gives the same bins in half the work.
    fftSetup->executeReal(realIn.data(), realOut.data(), imagOut.data());
    host::dsp::squaredMagnitudes(realOut.data(), imagOut.data(), powerSpectrum.data(), powerSpectrum.size());
}

std::vector<float> AudioMelSpectrogram::computePowerSpectrum(std::span<const float> input) {
    std::vector<float> result(static_cast<std::size_t>(bins()));
    if (!fftSetup) return result;
    std::vector<float> re(static_cast<std::size_t>(nFFT)), outRe(re.size()), outIm(re.size());
    std::copy_n(input.begin(), std::min(input.size(), re.size()), re.begin());
    fftSetup->executeReal(re.data(), outRe.data(), outIm.data());
    host::dsp::squaredMagnitudes(outRe.data(), outIm.data(), result.data(), result.size());
    return result;
}

float AudioMelSpectrogram::logOf(float x) const {
    if (logFloorMode == LogFloorMode::additive) return std::log(x + logFloor);
    return x <= logFloor ? std::log(logFloor) : std::log(x);
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) {
    NestedResult result;
    const int n = static_cast<int>(audio.size());
    const int frames = hopLength > 0 ? (n - winLength) / hopLength + 1 : 0;
    if (frames <= 0) return result;
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int t = 0; t < frames; ++t) {
        std::vector<float> f(static_cast<std::size_t>(nFFT));
        for (int j = 0; j < winLength && j < nFFT; ++j) {
            const int at = t * hopLength + j;
            if (at >= n) break;
            f[static_cast<std::size_t>(j)] = audio[static_cast<std::size_t>(at)] * hannWindow[static_cast<std::size_t>(j)];
        }
        const std::vector<float> power = computePowerSpectrum(f);
        for (int b = 0; b < nMels; ++b) {
            const auto& bankRow = melFilterbank[static_cast<std::size_t>(b)];
            const std::size_t m = std::min(bankRow.size(), power.size());
            rows[static_cast<std::size_t>(b)][static_cast<std::size_t>(t)] = logOf(host::dsp::dot(bankRow.data(), power.data(), m));
        }
    }
    result.mel.push_back(std::move(rows));
    result.melLength = frames;
    return result;
}

void AudioMelSpectrogram::prepareSignal(std::span<const float> audio, float lastAudioSample, std::size_t pad,
                                        bool applyPreemphasis) {
    const std::size_t n = audio.size();
    const std::size_t length = n + 2 * pad;
    if (signal_.size() < length) signal_.resize(length);
    std::fill(signal_.begin(), signal_.begin() + static_cast<std::ptrdiff_t>(pad), 0.0f);
    std::fill(signal_.begin() + static_cast<std::ptrdiff_t>(pad + n), signal_.begin() + static_cast<std::ptrdiff_t>(length), 0.0f);
    float* s = signal_.data() + pad;
    if (applyPreemphasis) {
        s[0] = audio[0] - preemph * lastAudioSample;
        if (n > 1) host::dsp::scaleAndAdd(audio.data(), -preemph, audio.data() + 1, s + 1, n - 1);
        // scaleAndAdd computed audio[k-1] * -p + audio[k], i.e. audio[k] - p * audio[k-1].
    } else {
        std::copy(audio.begin(), audio.end(), s);
    }
}

void AudioMelSpectrogram::frameBands(int t, float* bands) {
    const int o = (nFFT - winLength) / 2;
    host::dsp::clear(frame.data(), frame.size());
    const long long signalLength = static_cast<long long>(signalLength_);
    const long long start = static_cast<long long>(t) * hopLength + o;
    const long long count = std::min<long long>(signalLength - start, winLength);
    if (count > 0) {
        host::dsp::multiply(signal_.data() + start, hannWindow.data(), frame.data() + o, static_cast<std::size_t>(count));
    }
    computePowerSpectrumInPlace();
    host::dsp::matrixVectorMultiply(melFilterbankFlat.data(), powerSpectrum.data(), bands, static_cast<std::size_t>(nMels),
                                    static_cast<std::size_t>(bins()));
    for (int b = 0; b < nMels; ++b) bands[b] = logOf(bands[b]);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    FlatResult result;
    computeFlat(audio, lastAudioSample, result);
    return result;
}

void AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample, FlatResult& into) {
    const long long n = static_cast<long long>(audio.size());
    const long long half = nFFT / 2;
    const long long padded = n + 2 * half;
    const long long frames = (padded - winLength) / hopLength + 1;
    if (frames <= 0 || n == 0) {
        into.mel.assign(static_cast<std::size_t>(nMels), 0.0f);
        into.melLength = 0;
        into.numFrames = 1;
        return;
    }
    const long long g = padTo * ((frames - 1) / padTo + 1);
    prepareSignal(audio, lastAudioSample, static_cast<std::size_t>(half), true);
    signalLength_ = static_cast<std::size_t>(padded);
    into.mel.assign(static_cast<std::size_t>(nMels * g), 0.0f);
    for (long long t = 0; t < frames; ++t) {
        frameBands(static_cast<int>(t), bands_.data());
        for (int b = 0; b < nMels; ++b) into.mel[static_cast<std::size_t>(b * g + t)] = bands_[static_cast<std::size_t>(b)];
    }
    into.melLength = static_cast<int>(frames);
    into.numFrames = static_cast<int>(g);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    FlatResult result;
    computeFlatTransposed(audio, lastAudioSample, paddingMode, expectedFrameCount, result);
    return result;
}

void AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                                PaddingMode paddingMode, std::optional<int> expectedFrameCount,
                                                FlatResult& into) {
    const long long n = static_cast<long long>(audio.size());
    const long long frames = paddingMode == PaddingMode::prePadded
                                 ? std::max<long long>(0, (n - nFFT) / hopLength + 1)
                                 : (n + 2 * (nFFT / 2) - winLength) / hopLength + 1;
    const long long t = expectedFrameCount ? *expectedFrameCount : frames;
    if (t <= 0 || n == 0) {
        into.mel.assign(static_cast<std::size_t>(nMels), 0.0f);
        into.melLength = 0;
        into.numFrames = 1;
        return;
    }
    const long long g = padTo * ((t + padTo - 1) / padTo);
    const std::size_t pad = paddingMode == PaddingMode::prePadded ? 0 : static_cast<std::size_t>(nFFT / 2);
    prepareSignal(audio, lastAudioSample, pad, preemph != 0.0f);
    signalLength_ = static_cast<std::size_t>(n) + 2 * pad;
    into.mel.assign(static_cast<std::size_t>(g * nMels), 0.0f);
    for (long long frameIndex = 0; frameIndex < t; ++frameIndex) {
        frameBands(static_cast<int>(frameIndex), into.mel.data() + frameIndex * nMels);
    }
    into.melLength = static_cast<int>(t);
    into.numFrames = static_cast<int>(g);
}

}  // namespace sonavera
