#include "Support/DiarizerReferenceModels.hpp"

#include "Host/DSP/Fourier.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace kestovy::test {

namespace {

constexpr std::int64_t frames = 589;
constexpr std::int64_t hop = 270;
constexpr std::int64_t window = 991;
constexpr std::int64_t chunk = 160000;
constexpr std::int64_t fftLength = 512;
constexpr float speechRms = 0.02f;
constexpr float groupTolerance = 0.6f;  // in log zero-crossing rate
constexpr std::int64_t stableRun = 8;

// Powerset class of one active slot.
int classOfSlot(int slot) { return 1 + slot; }

void segment(host::ml::BackendPrediction& p) {
    const float* audio = p.inputs[0]->data<float>();
    std::vector<float> feature(frames, 0.0f);
    std::vector<char> active(frames, 0);
    for (std::int64_t f = 0; f < frames; ++f) {
        const std::int64_t start = f * hop, end = std::min(start + window, chunk);
        double energy = 0;
        int crossings = 0;
        for (std::int64_t i = start; i < end; ++i) {
            energy += static_cast<double>(audio[i]) * audio[i];
            if (i > start && (audio[i] >= 0) != (audio[i - 1] >= 0)) ++crossings;
        }
        active[f] = std::sqrt(energy / static_cast<double>(end - start)) > speechRms;
        feature[f] = std::log(static_cast<float>(crossings) / static_cast<float>(end - start) + 1e-3f);
    }
    // Groups by first appearance; a new group needs a stable run, so the mixed frames
    // at a turn change join the nearest existing group instead of founding one.
    std::vector<float> centres;
    std::vector<int> group(frames, -1);
    for (std::int64_t f = 0; f < frames; ++f) {
        if (!active[f]) continue;
        int nearest = -1;
        float best = groupTolerance;
        for (std::size_t g = 0; g < centres.size(); ++g)
            if (std::fabs(feature[f] - centres[g]) < best) {
                best = std::fabs(feature[f] - centres[g]);
                nearest = static_cast<int>(g);
            }
        if (nearest < 0 && centres.size() < 3) {
            bool stable = f + stableRun <= frames;
            for (std::int64_t k = f; stable && k < f + stableRun; ++k)
                stable = active[k] && std::fabs(feature[k] - feature[f]) < groupTolerance / 2;
            if (stable) {
                centres.push_back(feature[f]);
                nearest = static_cast<int>(centres.size()) - 1;
            }
        }
        if (nearest < 0 && !centres.empty()) {
            nearest = 0;
            for (std::size_t g = 1; g < centres.size(); ++g)
                if (std::fabs(feature[f] - centres[g]) < std::fabs(feature[f] - centres[nearest])) nearest = static_cast<int>(g);
        }
        group[f] = nearest;
    }
    auto out = host::ml::MultiArray::make({1, frames, 7}, host::ml::MultiArrayDataType::float32);
    float* scores = out->data<float>();
    for (std::int64_t f = 0; f < frames; ++f) scores[f * 7 + (group[f] < 0 ? 0 : classOfSlot(group[f]))] = 1;
    p.outputs[0] = out;
}

void embed(host::ml::BackendPrediction& p) {
    const auto& waveform = *p.inputs[0];
    const auto& mask = *p.inputs[1];
    const float* wave = waveform.data<float>();
    const std::int64_t maskFrames = mask.shape()[1];
    const float* maskRow = mask.data<float>();
    host::dsp::ForwardDFT dft(fftLength);
    std::vector<float> frame(fftLength), re(fftLength / 2 + 1), im(fftLength / 2 + 1);
    std::vector<double> power(256, 0.0);
    double weight = 0;
    for (std::int64_t f = 0; f < maskFrames; ++f) {
        const float m = maskRow[f * mask.strides()[1]];
        if (!(m > 0)) continue;
        const std::int64_t start = std::min(f * hop, chunk - fftLength);
        for (std::int64_t i = 0; i < fftLength; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / fftLength);
            frame[static_cast<std::size_t>(i)] = static_cast<float>(wave[start + i] * hann);
        }
        dft.executeReal(frame.data(), re.data(), im.data());
        for (std::size_t b = 0; b < 256; ++b) power[b] += m * (re[b + 1] * re[b + 1] + im[b + 1] * im[b + 1]);
        weight += m;
    }
    auto out = host::ml::MultiArray::make({1, 256}, host::ml::MultiArrayDataType::float32);
    if (weight > 0) {
        std::vector<double> logs(256);
        double mean = 0;
        for (std::size_t b = 0; b < 256; ++b) mean += logs[b] = std::log(power[b] / weight + 1e-6);
        mean /= 256;
        for (std::size_t b = 0; b < 256; ++b) out->data<float>()[b] = static_cast<float>(logs[b] - mean);
    }
    p.outputs[0] = out;
}

void noOpSegment(host::ml::BackendPrediction& p) {
    if (!p.outputs[0]) p.outputs[0] = host::ml::MultiArray::make({1, frames, 7}, host::ml::MultiArrayDataType::float32);
}

void noOpEmbed(host::ml::BackendPrediction& p) {
    if (!p.outputs[0]) p.outputs[0] = host::ml::MultiArray::make({1, 256}, host::ml::MultiArrayDataType::float32);
}

}  // namespace

DiarizerReferenceModels::DiarizerReferenceModels(const std::filesystem::path& folder, bool noOp)
    : segmentation_(folder / "pyannote_segmentation.mlmodelc"), embedding_(folder / "wespeaker_v2.mlmodelc") {
    const std::string prefix = noOp ? "diarizer-noop-" : "diarizer-reference-";
    segmentationBackend_ = std::make_unique<ScriptedModelBackend>(prefix + "segmentation", noOp ? noOpSegment : segment);
    embeddingBackend_ = std::make_unique<ScriptedModelBackend>(prefix + "embedding", noOp ? noOpEmbed : embed);
    writeModelBundle(segmentation_, prefix + "segmentation", {{"audio", {1, 1, chunk}}}, {{"segments", {1, frames, 7}}});
    writeModelBundle(embedding_, prefix + "embedding", {{"waveform", {3, chunk}}, {"mask", {3, frames}}},
                     {{"embedding", {1, 256}}});
}

GeneratedConversation generateConversation(const std::vector<Timbre>& timbres, double seconds, unsigned seed) {
    constexpr double rate = 16000;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> turnLength(3.0, 6.0);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    GeneratedConversation conversation;
    conversation.samples.assign(static_cast<std::size_t>(seconds * rate), 0.0f);

    // Band noise: white noise through a windowed-sinc band-pass.
    auto bandPass = [](double low, double high) {
        std::vector<float> taps(129);
        for (int n = 0; n < 129; ++n) {
            const double k = n - 64;
            const double ideal = k == 0 ? 2 * (high - low) / rate
                                        : (std::sin(2 * std::numbers::pi * high / rate * k) -
                                           std::sin(2 * std::numbers::pi * low / rate * k)) / (std::numbers::pi * k);
            taps[static_cast<std::size_t>(n)] =
                static_cast<float>(ideal * (0.54 - 0.46 * std::cos(2 * std::numbers::pi * n / 128)));
        }
        return taps;
    };
    const std::vector<float> highBand = bandPass(2000, 4000), topBand = bandPass(5500, 7500);

    double t = 0;
    std::size_t previous = timbres.size();
    while (t < seconds) {
        std::size_t index = std::uniform_int_distribution<std::size_t>(0, timbres.size() - 1)(random);
        if (timbres.size() > 1 && index == previous) index = (index + 1) % timbres.size();
        previous = index;
        const double end = std::min(seconds, t + turnLength(random));
        const auto first = static_cast<std::size_t>(t * rate), last = static_cast<std::size_t>(end * rate);
        const Timbre timbre = timbres[index];
        std::vector<float> white(last - first + 128);
        for (float& w : white) w = noise(random);
        for (std::size_t i = first; i < last; ++i) {
            const double time = static_cast<double>(i) / rate;
            float v = 0;
            if (timbre == Timbre::buzz120Hz) {
                const double phase = std::fmod(time * 120.0, 1.0);
                v = static_cast<float>(0.3 * (2 * phase - 1));
            } else {
                const auto& taps = timbre == Timbre::bandNoise2to4kHz ? highBand : topBand;
                float acc = 0;
                for (std::size_t k = 0; k < taps.size(); ++k) acc += taps[k] * white[i - first + k];
                v = 0.4f * acc;
            }
            conversation.samples[i] = v;
        }
        conversation.reference.push_back({"timbre" + std::to_string(index), t, end});
        t = end + 0.25;
    }
    return conversation;
}

}  // namespace kestovy::test
