/*
 * Computes log-mel spectrograms of mono float audio: each frame is Hann-windowed, turned by a real
 * DFT into a power spectrum, weighted by triangular mel filters and logged against a floor.
 * compute is a plain path with per-frame allocations, unpadded frames and no pre-emphasis, and it
 * returns nested rows. computeFlat (band-major) and computeFlatTransposed (frame-major) fill a
 * caller's FlatResult through shared member scratch: prepareSignal builds signal_ with zero
 * padding and optional pre-emphasis, signalLength_ is set, then frameBands turns each frame into
 * its bands. These calls overwrite instance members, so one instance must not run two computations
 * at once.
 */
#include "Sonavera/Shared/AudioMelSpectrogram.hpp"

#include "Host/DSP/Fourier.hpp"
#include "Host/DSP/VectorOps.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sonavera {

namespace {

// Concatenates the filterbank rows into an nMels × bins row-major array.
std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return flat;
}

}  // namespace

namespace {

// The per-frame loops, built once per instruction set and chosen when the library
// loads, so an AVX2 or AVX-512 machine runs wide vectors while the tree stays built
// for baseline x86-64. Versions may differ in the last bit (fused multiply-add where the
// machine has it).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define SONAVERA_MEL_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define SONAVERA_MEL_KERNEL
#endif

// The elementwise window and power loops are separate functions so each gets the
// per-instruction-set versions.
SONAVERA_MEL_KERNEL void windowed(const float* signal, const float* window, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = signal[i] * window[i];
}

SONAVERA_MEL_KERNEL void power(const float* re, const float* im, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = re[i] * re[i] + im[i] * im[i];
}

// Sixteen lanes written once; each version lowers them to its own registers (four SSE,
// two AVX2 or one AVX-512 register).
typedef float FloatLanes __attribute__((vector_size(64)));
typedef std::int32_t IntLanes __attribute__((vector_size(64)));
constexpr std::size_t laneCount = 16;

// Natural log of positive normal floats within about one unit in the last place: a
// mantissa polynomial on [sqrt(1/2), sqrt(2)) plus the exponent times ln 2 (split in
// two parts). Any value outside the positive normal range (zero, subnormal, negative,
// infinite, NaN) is left to std::log by the caller.
SONAVERA_MEL_KERNEL void logOfPositiveNormals(float* x, std::size_t n) {
    // Works sixteen lanes at a time. A short last block is copied into tail and padded with 1.0,
    // whose log is 0, so the full-width load never reads past x, and only count results are copied
    // back.
    for (std::size_t i = 0; i < n; i += laneCount) {
        const std::size_t count = std::min(laneCount, n - i);
        float tail[laneCount];
        float* block = x + i;
        if (count < laneCount) {
            std::fill(tail + count, tail + laneCount, 1.0f);
            std::memcpy(tail, block, count * sizeof(float));
            block = tail;
        }
        FloatLanes v;
        std::memcpy(&v, block, sizeof v);
        // Reads the float bits: the biased exponent minus 126 is the exponent for a mantissa
        // forced into [0.5, 1) by giving it the exponent field of 0.5.
        const IntLanes bits = (IntLanes)v;
        IntLanes exponent = ((bits >> 23) & 0xFF) - 126;
        FloatLanes m = (FloatLanes)((bits & 0x007FFFFF) | 0x3F000000);  // in [0.5, 1)
        // Where m is below sqrt(1/2), the comparison gives -1, so the exponent drops by one and m
        // is doubled, leaving m − 1 near zero. Example: x = 1.0 gives e = 1 and m = 0.5, then e =
        // 0 and m = 0, so the result is 0; x = 2.0 ends with e = 1 and m = 0, so the result is the
        // two ln 2 parts summed.
        const IntLanes low = m < 0.70710677f;                           // all ones where true
        exponent += low;
        m = (low ? m + m : m) - 1.0f;
        const FloatLanes e = __builtin_convertvector(exponent, FloatLanes);
        const FloatLanes z = m * m;
        FloatLanes y = m * 7.0376836292e-2f - 1.1514610310e-1f;
        y = y * m + 1.1676998740e-1f;
        y = y * m - 1.2420140846e-1f;
        y = y * m + 1.4249322787e-1f;
        y = y * m - 1.6668057665e-1f;
        y = y * m + 2.0000714765e-1f;
        y = y * m - 2.4999993993e-1f;
        y = y * m + 3.3333331174e-1f;
        y = y * m * z;
        // The two parts of the exponent's ln 2 term are added separately, the small one first.
        y += e * -2.12194440e-4f;
        y += z * -0.5f;
        v = m + y + e * 0.693359375f;
        std::memcpy(x + i, &v, count * sizeof(float));
    }
}

// FLT_MIN is the smallest normal float; zero, subnormals, negatives, infinity and NaN each fail
// one of the comparisons.
bool isPositiveNormal(float v) { return v >= FLT_MIN && v <= FLT_MAX; }

// Settings outside the contract (a hop below 1, a window longer than the DFT, sizes below
// zero) are brought into range instead of dividing by zero or writing past the frame.
int atLeast(int value, int minimum) { return value < minimum ? minimum : value; }

}  // namespace

// Size settings are brought into range before any table is built: nFFT and hopLength become at
// least 1, winLength falls within 0…nFFT, nMels becomes at least 0, and padTo below 2 becomes 1.
// Example: nFFT 512 at 16,000 Hz gives 257 bins spaced 31.25 Hz, and fMax is the 8,000 Hz half
// rate.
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
      bands_(static_cast<std::size_t>(this->nMels)),
      sums_(static_cast<std::size_t>(this->nMels)),
      logOfFloor_(std::log(logFloor)) {
    fftSetup = std::make_unique<host::dsp::ForwardDFT>(static_cast<std::size_t>(this->nFFT));
    // Each filter is reduced to its run of nonzero weights. For a row that is zero up to bin 9,
    // nonzero through bin 14 and then zero, the span is firstBin 10 and binCount 5, with its
    // weights appended to bandWeights_ at weightOffset. An all-zero row gets binCount 0, so
    // frameBands adds nothing for it.
    bandSpans_.reserve(melFilterbank.size());
    for (const std::vector<float>& row : melFilterbank) {
        const auto nonzero = [](float w) { return w != 0.0f; };
        const auto first = std::find_if(row.begin(), row.end(), nonzero);
        // The backward search stops at first, so last is one past the last nonzero weight and
        // never comes before first.
        const auto last = std::find_if(row.rbegin(), std::make_reverse_iterator(first), nonzero).base();
        BandSpan span;
        span.firstBin = static_cast<int>(first - row.begin());
        span.binCount = static_cast<int>(last - first);
        span.weightOffset = static_cast<int>(bandWeights_.size());
        bandWeights_.insert(bandWeights_.end(), first, last);
        bandSpans_.push_back(span);
    }
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

// Periodic windows divide by length and symmetric ones by length − 1: for length 4, periodic gives
// 0, 0.5, 1, 0.5 and symmetric gives 0, 0.75, 0.75, 0.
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
    // The mel scale here is linear below 1,000 Hz and logarithmic above; melToHz inverts it.
    auto hzToMel = [&](float hz) { return hz < 1000.0f ? hz / fSp : minLogMel + std::log(hz / 1000.0f) / logStep; };
    auto melToHz = [&](float m) { return m >= minLogMel ? 1000.0f * std::exp((m - minLogMel) * logStep) : m * fSp; };
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    // nMels + 2 edge frequencies are spaced evenly in mel between fMin and fMax; filter b takes
    // edges b, b+1 and b+2 as its left edge, peak and right edge.
    std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        hz[static_cast<std::size_t>(i)] =
            melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    }
    const int binCount = nFFT / 2 + 1;
    std::vector<float> f(static_cast<std::size_t>(binCount));
    // The frequency of bin k is k × rate / nFFT.
    for (int k = 0; k < binCount; ++k) f[static_cast<std::size_t>(k)] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(binCount)));
    for (int b = 0; b < nMels; ++b) {
        const float left = hz[static_cast<std::size_t>(b)], centre = hz[static_cast<std::size_t>(b) + 1],
                    right = hz[static_cast<std::size_t>(b) + 2];
        // A peak height of 2 / (right − left) gives each triangle unit area, so wider filters do
        // not weigh more in total.
        const float scale = 2.0f / (right - left);
        for (int k = 0; k < binCount; ++k) {
            const float fk = f[static_cast<std::size_t>(k)];
            float w = 0;
            // The rising side includes left and excludes centre, and the falling side includes
            // both centre and right, so a bin exactly at centre gets the full peak and bins at
            // either edge get 0.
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

// Transforms the current frame, copied into realIn, and writes nFFT/2 + 1 powers into
// powerSpectrum.
void AudioMelSpectrogram::computePowerSpectrumInPlace() {
    if (!fftSetup) return;
    std::copy(frame.begin(), frame.end(), realIn.begin());
    // The input is real, so the real transform gives the same bins in half the work.
    fftSetup->executeReal(realIn.data(), realOut.data(), imagOut.data());
    host::dsp::squaredMagnitudes(realOut.data(), imagOut.data(), powerSpectrum.data(), powerSpectrum.size());
}

// Input longer than nFFT is cut, and shorter input is zero-padded to nFFT.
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
    // additive logs x + floor, while clamped logs the floor itself for any x at or below it.
    // Example with floor 1e-5: x = 0 gives log(1e-5) in both modes; x = 1 gives log(1.00001) in
    // additive mode and 0 in clamped mode.
    if (logFloorMode == LogFloorMode::additive) return std::log(x + logFloor);
    return x <= logFloor ? std::log(logFloor) : std::log(x);
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) {
    NestedResult result;
    const int n = static_cast<int>(audio.size());
    // Frames start at multiples of hopLength with no padding: 16,000 samples with window 400 and
    // hop 160 give 15,600 / 160 + 1 = 98 frames. Division truncates toward zero, so input shorter
    // than the window by less than one hop still gives one frame, zero-filled past the end.
    const int frames = hopLength > 0 ? (n - winLength) / hopLength + 1 : 0;
    if (frames <= 0) return result;
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int t = 0; t < frames; ++t) {
        // The window sits at the start of each nFFT-long frame, and slots past the end of the
        // input stay zero.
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
    // The whole spectrogram is one nMels × frames entry in mel.
    result.mel.push_back(std::move(rows));
    result.melLength = frames;
    return result;
}

void AudioMelSpectrogram::prepareSignal(std::span<const float> audio, float lastAudioSample, std::size_t pad,
                                        bool applyPreemphasis) {
    const std::size_t n = audio.size();
    const std::size_t length = n + 2 * pad;
    // signal_ only grows, so repeated calls reuse its memory; both pad regions are zeroed on every
    // call because a longer earlier call may have left samples there.
    if (signal_.size() < length) signal_.resize(length);
    std::fill(signal_.begin(), signal_.begin() + static_cast<std::ptrdiff_t>(pad), 0.0f);
    std::fill(signal_.begin() + static_cast<std::ptrdiff_t>(pad + n), signal_.begin() + static_cast<std::ptrdiff_t>(length), 0.0f);
    float* s = signal_.data() + pad;
    if (applyPreemphasis) {
        // Pre-emphasis carries across chunks through lastAudioSample: with preemph 0.97, a
        // previous sample of 0.5 and audio[0] = 0.2, s[0] = 0.2 − 0.485 = −0.285. audio must not
        // be empty here; both callers return earlier for empty input.
        s[0] = audio[0] - preemph * lastAudioSample;
        if (n > 1) host::dsp::scaleAndAdd(audio.data(), -preemph, audio.data() + 1, s + 1, n - 1);
        // scaleAndAdd computed audio[k-1] * -p + audio[k], i.e. audio[k] - p * audio[k-1].
    } else {
        std::copy(audio.begin(), audio.end(), s);
    }
}

void AudioMelSpectrogram::frameBands(int t, float* bands) {
    // A window shorter than nFFT is centred in the frame: nFFT 512 and winLength 400 give o = 56,
    // filling slots 56 through 455. The signal is read from t × hop + o, so these samples sit
    // where they would in an nFFT-long frame starting at t × hop.
    const int o = (nFFT - winLength) / 2;
    host::dsp::clear(frame.data(), frame.size());
    const long long signalLength = static_cast<long long>(signalLength_);
    const long long start = static_cast<long long>(t) * hopLength + o;
    // Near the end fewer than winLength samples remain. If none remain (count ≤ 0, as with an
    // expectedFrameCount beyond the signal), the frame stays zero.
    const long long count = std::min<long long>(signalLength - start, winLength);
    if (count > 0) {
        windowed(signal_.data() + start, hannWindow.data(), frame.data() + o, static_cast<std::size_t>(count));
    }
    fftSetup->executeReal(frame.data(), realOut.data(), imagOut.data());
    power(realOut.data(), imagOut.data(), powerSpectrum.data(), powerSpectrum.size());
    const float* spectrum = powerSpectrum.data();
    const float* weights = bandWeights_.data();
    float* sums = sums_.data();
    // Each band sums only over its stored nonzero span rather than over every bin.
    for (int b = 0; b < nMels; ++b) {
        const BandSpan& span = bandSpans_[static_cast<std::size_t>(b)];
        const float* p = spectrum + span.firstBin;
        const float* w = weights + span.weightOffset;
        float sum = 0;
        for (int k = 0; k < span.binCount; ++k) sum += w[k] * p[k];
        sums[b] = sum;
    }
    // The same values as logOf, band by band, with the log taken in one wide pass.
    const auto bandCount = static_cast<std::size_t>(nMels);
    bool allNormal = true;
    // Applies the floor first and records whether every value is a positive normal float; only
    // then is the fast vector log used, otherwise all bands fall back to std::log.
    for (std::size_t b = 0; b < bandCount; ++b) {
        const float x = logFloorMode == LogFloorMode::additive ? sums[b] + logFloor
                                                               : (sums[b] <= logFloor ? logFloor : sums[b]);
        bands[b] = x;
        allNormal &= isPositiveNormal(x);
    }
    if (allNormal) {
        logOfPositiveNormals(bands, bandCount);
    } else {
        for (std::size_t b = 0; b < bandCount; ++b) bands[b] = std::log(bands[b]);
    }
    if (logFloorMode == LogFloorMode::clamped) {
        // A band at or below the floor takes the floor's log exactly.
        for (std::size_t b = 0; b < bandCount; ++b) {
            if (sums[b] <= logFloor) bands[b] = logOfFloor_;
        }
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    FlatResult result;
    computeFlat(audio, lastAudioSample, result);
    return result;
}

// Frames are centred by padding nFFT/2 zeros on each side: 16,000 samples with nFFT 512, window
// 400 and hop 160 give (16,000 + 512 − 400) / 160 + 1 = 101 frames.
void AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample, FlatResult& into) {
    const long long n = static_cast<long long>(audio.size());
    const long long half = nFFT / 2;
    const long long padded = n + 2 * half;
    const long long frames = (padded - winLength) / hopLength + 1;
    // No frames or no audio still gives a one-frame result: nMels zeros, melLength 0 and numFrames
    // 1.
    if (frames <= 0 || n == 0) {
        into.mel.assign(static_cast<std::size_t>(nMels), 0.0f);
        into.melLength = 0;
        into.numFrames = 1;
        return;
    }
    // The frame count is rounded up to a multiple of padTo: 101 frames with padTo 16 give 112.
    const long long g = padTo * ((frames - 1) / padTo + 1);
    // Pre-emphasis always runs on this path; a coefficient of 0 makes it a plain copy.
    prepareSignal(audio, lastAudioSample, static_cast<std::size_t>(half), true);
    signalLength_ = static_cast<std::size_t>(padded);
    // Every value below is written, so only the padding frames are cleared.
    into.mel.resize(static_cast<std::size_t>(nMels * g));
    for (long long t = 0; t < frames; ++t) {
        frameBands(static_cast<int>(t), bands_.data());
        // Band-major layout: each band's row is g long, and frame t of band b sits at b × g + t.
        for (int b = 0; b < nMels; ++b) into.mel[static_cast<std::size_t>(b * g + t)] = bands_[static_cast<std::size_t>(b)];
    }
    for (long long b = 0; b < nMels; ++b) {
        std::fill(into.mel.begin() + b * g + frames, into.mel.begin() + (b + 1) * g, 0.0f);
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
    // Pre-padded input is framed by nFFT with no added zeros: 1,000 samples with nFFT 400 and hop
    // 160 give 600 / 160 + 1 = 4 frames. Otherwise the count matches computeFlat's centred
    // framing.
    const long long frames = paddingMode == PaddingMode::prePadded
                                 ? std::max<long long>(0, (n - nFFT) / hopLength + 1)
                                 : (n + 2 * (nFFT / 2) - winLength) / hopLength + 1;
    // An expectedFrameCount replaces the computed count; frames past the signal stay zero in
    // frameBands and so come out at the floor's log.
    const long long t = expectedFrameCount ? *expectedFrameCount : frames;
    if (t <= 0 || n == 0) {
        into.mel.assign(static_cast<std::size_t>(nMels), 0.0f);
        into.melLength = 0;
        into.numFrames = 1;
        return;
    }
    const long long g = padTo * ((t + padTo - 1) / padTo);
    const std::size_t pad = paddingMode == PaddingMode::prePadded ? 0 : static_cast<std::size_t>(nFFT / 2);
    // Pre-emphasis runs only for a nonzero coefficient.
    prepareSignal(audio, lastAudioSample, pad, preemph != 0.0f);
    signalLength_ = static_cast<std::size_t>(n) + 2 * pad;
    // Every frame below is written, so only the padding frames are cleared.
    into.mel.resize(static_cast<std::size_t>(g * nMels));
    for (long long frameIndex = 0; frameIndex < t; ++frameIndex) {
        // Frame-major layout: the nMels bands of frame t are written directly at t × nMels.
        frameBands(static_cast<int>(frameIndex), into.mel.data() + frameIndex * nMels);
    }
    // Clears the padTo padding frames after frame t.
    std::fill(into.mel.begin() + t * nMels, into.mel.end(), 0.0f);
    into.melLength = static_cast<int>(t);
    into.numFrames = static_cast<int>(g);
}

}  // namespace sonavera
