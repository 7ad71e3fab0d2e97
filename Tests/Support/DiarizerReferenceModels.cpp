/*
 * Builds scripted backends for a segmentation model and an embedding model that compute plausible
 * outputs from signal features, and generates synthetic conversations with reference turns.
 * `segment` gives each of 589 frames of a 160000-sample chunk a silence score or one of at most
 * three voice slots, grouping loud frames by pitch or zero-crossing rate. `embed` turns the masked
 * frames into a 256-value vector of spectral shape and pitch. The constructor writes both bundles
 * with the shapes these functions read and write; the no-op variants only allocate outputs.
 */
#include "Support/DiarizerReferenceModels.hpp"

#include "Host/DSP/Fourier.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace kestovy::test {

namespace {

// The last frame starts at 588 × 270 = 158760 and ends at 159751, inside the chunk.
constexpr std::int64_t frames = 589;
constexpr std::int64_t hop = 270;
constexpr std::int64_t window = 991;
constexpr std::int64_t chunk = 160000;
constexpr std::int64_t fftLength = 512;
constexpr double sampleRate = 16000;
constexpr float speechRms = 0.02f;
constexpr float noiseTolerance = 0.6f;   // in log zero-crossing rate
constexpr float pitchTolerance = 0.4f;   // in octaves
constexpr std::int64_t stableRun = 8;
constexpr std::int64_t pitchReach = 12;  // frames an unvoiced frame looks for a voiced neighbour
constexpr std::int64_t bridgedGap = 12;  // silent frames closed inside one group's speech

// Pitch search from 60 to 400 Hz over one frame.
constexpr std::int64_t shortestLag = 40;
// 16000 / 267 is about 60 Hz and 16000 / 40 is 400 Hz.
constexpr std::int64_t longestLag = 267;
// 991 − 267 = 724 samples, so the furthest read, 723 + 267 = 990, stays inside one window.
constexpr std::int64_t pitchWindow = window - longestLag;

// Embedding layout: 192 spectral bands (bins one by one up to 4 kHz, in pairs above)
// and a 64-bin pitch histogram, 1/16 octave per bin from 50 Hz, weighted so that voices
// an octave apart end up far apart even where their spectra look alike.
constexpr std::size_t spectralBands = 192;
constexpr std::size_t pitchBins = 64;
constexpr double lowestPitch = 50;
constexpr double binsPerOctave = 16;
constexpr double pitchSpread = 1.5;  // bins, standard deviation of each frame's vote
constexpr double pitchWeight = 3;
constexpr double embeddingScale = 10;  // a network's embeddings are not unit length either

// `n` must be positive; zero divides 0 by 0 and gives NaN.
float rmsOf(const float* x, std::int64_t n) {
    double energy = 0;
    for (std::int64_t i = 0; i < n; ++i) energy += static_cast<double>(x[i]) * x[i];
    return static_cast<float>(std::sqrt(energy / static_cast<double>(n)));
}

// The fundamental of a voiced frame in octaves above 1 Hz (log2 f0) by the cumulative
// mean normalised difference, or NaN for an unvoiced frame. Needs window samples at x.
float pitchOf(const float* x) {
    // `normalised[lag]` is the difference at `lag` times `lag`, divided by the running sum of
    // differences up to `lag`; index 0 stays unused. A silent frame has a zero running sum and
    // gets 1.0, which never counts as a dip.
    std::array<double, longestLag + 1> normalised{};
    double running = 0;
    for (std::int64_t lag = 1; lag <= longestLag; ++lag) {
        float difference = 0;
        for (std::int64_t i = 0; i < pitchWindow; ++i) {
            const float d = x[i] - x[i + lag];
            difference += d * d;
        }
        running += difference;
        normalised[static_cast<std::size_t>(lag)] = running > 0 ? difference * static_cast<double>(lag) / running : 1.0;
    }
    // The first dip under the threshold (its local minimum) avoids octave errors; failing
    // that the deepest dip, if deep enough.
    std::int64_t best = -1;
    for (std::int64_t lag = shortestLag; lag <= longestLag; ++lag)
        if (normalised[static_cast<std::size_t>(lag)] < 0.15) {
            while (lag < longestLag && normalised[static_cast<std::size_t>(lag + 1)] < normalised[static_cast<std::size_t>(lag)]) ++lag;
            best = lag;
            break;
        }
    if (best < 0) {
        double deepest = 0.35;
        for (std::int64_t lag = shortestLag; lag <= longestLag; ++lag)
            if (normalised[static_cast<std::size_t>(lag)] < deepest) {
                deepest = normalised[static_cast<std::size_t>(lag)];
                best = lag;
            }
    }
    // For example, a best lag of 100 means 160 Hz, and log2(160) is about 7.32.
    return best < 0 ? std::numeric_limits<float>::quiet_NaN()
                    : static_cast<float>(std::log2(sampleRate / static_cast<double>(best)));
}

// Groups of frames with one voice: voiced groups by pitch, unvoiced ones by zero-crossing
// rate. Centres follow their members.
struct Group {
    // A group is founded and joined in the same `assign` call, so `centre` never divides by zero
    // members.
    bool voiced;
    double sum = 0;
    int members = 0;
    double centre() const { return sum / members; }
};

void segment(host::ml::BackendPrediction& p) {
    const float* audio = p.inputs[0]->data<float>();
    std::vector<float> crossingRate(frames, 0.0f), pitch(frames, std::numeric_limits<float>::quiet_NaN());
    std::vector<char> active(frames, 0);
    for (std::int64_t f = 0; f < frames; ++f) {
        const std::int64_t start = f * hop, end = std::min(start + window, chunk);
        int crossings = 0;
        for (std::int64_t i = start + 1; i < end; ++i)
            if ((audio[i] >= 0) != (audio[i - 1] >= 0)) ++crossings;
        active[f] = rmsOf(audio + start, end - start) > speechRms;
        // Log of crossings per sample; the 1e-3 keeps a frame with no crossings finite.
        crossingRate[f] = std::log(static_cast<float>(crossings) / static_cast<float>(end - start) + 1e-3f);
        // Pitch is sought only for loud frames with a full window; all other frames keep NaN and
        // count as unvoiced.
        if (active[f] && end - start == window) pitch[f] = pitchOf(audio + start);
    }
    auto voiced = [&](std::int64_t f) { return active[f] && !std::isnan(pitch[f]); };

    // A new group needs a stable run, so the mixed frames at a turn change join the
    // nearest existing group instead of founding one.
    std::vector<Group> groups;
    std::vector<int> group(frames, -1);
    // Each match narrows `within` to its own distance, so the closest group of the given kind
    // within the bound wins. The comparison is strict and ties keep the earlier group.
    auto nearestOf = [&](bool isVoiced, float value, double within) {
        int nearest = -1;
        for (std::size_t g = 0; g < groups.size(); ++g)
            if (groups[g].voiced == isVoiced && std::fabs(value - groups[g].centre()) < within) {
                within = std::fabs(value - groups[g].centre());
                nearest = static_cast<int>(g);
            }
        return nearest;
    };
    // Order: join the nearest group within tolerance. Failing that, found a group if fewer than
    // three exist and the run is stable. Failing that, join the nearest group of the same kind at
    // any distance. With no group of that kind the frame stays at −1.
    auto assign = [&](std::int64_t f, bool isVoiced, float value, float tolerance, auto&& stable) {
        int nearest = nearestOf(isVoiced, value, tolerance);
        if (nearest < 0 && groups.size() < 3 && stable()) {
            groups.push_back({isVoiced});
            nearest = static_cast<int>(groups.size()) - 1;
        }
        if (nearest < 0) nearest = nearestOf(isVoiced, value, std::numeric_limits<double>::infinity());
        if (nearest >= 0) {
            groups[static_cast<std::size_t>(nearest)].sum += value;
            ++groups[static_cast<std::size_t>(nearest)].members;
        }
        group[f] = nearest;
    };
    for (std::int64_t f = 0; f < frames; ++f)
        if (voiced(f))
            assign(f, true, pitch[f], pitchTolerance, [&] {
                int agreeing = 0;
                for (std::int64_t k = f; k < std::min(frames, f + stableRun); ++k)
                    agreeing += voiced(k) && std::fabs(pitch[k] - pitch[f]) < pitchTolerance / 2;
                // 8 × 3 / 4 = 6: at least 6 frames from f onward must be voiced within 0.2 octave
                // of f's pitch. Near the end fewer frames remain, so a group is harder to found
                // there.
                return agreeing >= stableRun * 3 / 4;
            });
    // Unvoiced sounds inside a voice's speech (fricatives, plosives) belong to that voice;
    // unvoiced frames far from any voicing are grouped by their spectral balance.
    std::vector<int> voicedGroup = group;
    for (std::int64_t f = 0; f < frames; ++f) {
        if (!active[f] || voiced(f)) continue;
        int inherited = -1;
        // Searches outward from distance 1 to 12, checking the earlier neighbour first at each
        // distance.
        for (std::int64_t d = 1; d <= pitchReach && inherited < 0; ++d)
            for (const std::int64_t k : {f - d, f + d})
                if (k >= 0 && k < frames && voicedGroup[k] >= 0) {
                    inherited = voicedGroup[k];
                    break;
                }
        if (inherited >= 0) {
            group[f] = inherited;
            continue;
        }
        assign(f, false, crossingRate[f], noiseTolerance, [&] {
            // An unvoiced group needs all 8 frames from f inside the chunk, active, unvoiced and
            // within 0.3 of f's log crossing rate.
            bool stable = f + stableRun <= frames;
            for (std::int64_t k = f; stable && k < f + stableRun; ++k)
                stable = active[k] && !voiced(k) && std::fabs(crossingRate[k] - crossingRate[f]) < noiseTolerance / 2;
            return stable;
        });
    }
    // Short silences inside one voice's speech (closures, breaths) stay that voice's.
    for (std::int64_t f = 0, last = -1; f < frames; ++f) {
        if (group[f] < 0) continue;
        // `last` moves to every grouped frame, so the frames in between are all ungrouped; only
        // gaps of at most 12 frames between two frames of the same group are filled.
        if (last >= 0 && group[last] == group[f] && f - last - 1 <= bridgedGap)
            for (std::int64_t k = last + 1; k < f; ++k) group[k] = group[f];
        last = f;
    }
    // Slots are numbered by first appearance.
    std::array<int, 3> slotOf{-1, -1, -1};
    int slots = 0;
    for (std::int64_t f = 0; f < frames; ++f)
        if (group[f] >= 0 && slotOf[static_cast<std::size_t>(group[f])] < 0) slotOf[static_cast<std::size_t>(group[f])] = slots++;

    auto out = host::ml::MultiArray::make({1, frames, 7}, host::ml::MultiArrayDataType::float32);
    float* scores = out->data<float>();
    for (std::int64_t f = 0; f < frames; ++f)
        scores[f * 7 + (group[f] < 0 ? 0 : 1 + slotOf[static_cast<std::size_t>(group[f])])] = 1;
    p.outputs[0] = out;
}

// Only the first row of the waveform and of the mask is read, although the bundle declares three
// rows for each.
void embed(host::ml::BackendPrediction& p) {
    const auto& waveform = *p.inputs[0];
    const auto& mask = *p.inputs[1];
    const float* wave = waveform.data<float>();
    const std::int64_t maskFrames = mask.shape()[1];
    const float* maskRow = mask.data<float>();
    host::dsp::ForwardDFT dft(fftLength);
    std::vector<float> frame(fftLength), re(fftLength / 2 + 1), im(fftLength / 2 + 1);
    std::vector<double> power(256, 0.0), pitchVotes(pitchBins, 0.0);
    double weight = 0;
    for (std::int64_t f = 0; f < maskFrames; ++f) {
        const float m = maskRow[f * mask.strides()[1]];
        // Written as a negated comparison so that zero, negative and NaN weights all skip the
        // frame.
        if (!(m > 0)) continue;
        // The start is clamped to 160000 − 512 so that the 512-sample window always fits.
        const std::int64_t start = std::min(f * hop, chunk - fftLength);
        for (std::int64_t i = 0; i < fftLength; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / fftLength);
            frame[static_cast<std::size_t>(i)] = static_cast<float>(wave[start + i] * hann);
        }
        dft.executeReal(frame.data(), re.data(), im.data());
        // Bins 1 to 256 are kept and the DC bin is dropped; each frame's power is weighted by its
        // mask value.
        for (std::size_t b = 0; b < 256; ++b) power[b] += m * (re[b + 1] * re[b + 1] + im[b + 1] * im[b + 1]);
        weight += m;

        const std::int64_t pitchStart = f * hop;
        // Pitch votes need a full 991-sample window and speech loudness, as in `segment`.
        if (pitchStart + window > chunk || rmsOf(wave + pitchStart, window) <= speechRms) continue;
        const float f0 = pitchOf(wave + pitchStart);
        if (std::isnan(f0)) continue;
        // Position in bins above 50 Hz: 100 Hz is one octave up, 1 × 16 = bin 16.
        const double position = (static_cast<double>(f0) - std::log2(lowestPitch)) * binsPerOctave;
        for (std::size_t b = 0; b < pitchBins; ++b) {
            const double z = (static_cast<double>(b) - position) / pitchSpread;
            // A Gaussian vote with a 1.5-bin standard deviation, scaled by the mask value.
            pitchVotes[b] += m * std::exp(-0.5 * z * z);
        }
    }
    auto out = host::ml::MultiArray::make({1, 256}, host::ml::MultiArrayDataType::float32);
    float* embedding = out->data<float>();
    // With no masked frame, no embedding values are written.
    if (weight > 0) {
        std::array<double, spectralBands> logs{};
        double mean = 0;
        for (std::size_t band = 0; band < spectralBands; ++band) {
            // Bands 0 to 127 are bins 1 to 128; band 128 + j averages bins 129 + 2j and 130 + 2j,
            // so band 191 covers bins 255 and 256.
            const double bandPower = band < 128 ? power[band] : 0.5 * (power[128 + 2 * (band - 128)] + power[129 + 2 * (band - 128)]);
            mean += logs[band] = std::log(bandPower / weight + 1e-6);
        }
        mean /= spectralBands;
        double spectralNorm = 0, pitchNorm = 0;
        for (double& l : logs) spectralNorm += (l - mean) * (l - mean);
        for (double v : pitchVotes) pitchNorm += v * v;
        spectralNorm = std::sqrt(spectralNorm);
        pitchNorm = std::sqrt(pitchNorm);
        for (std::size_t band = 0; band < spectralBands; ++band)
            embedding[band] = spectralNorm > 0 ? static_cast<float>(embeddingScale * (logs[band] - mean) / spectralNorm) : 0.0f;
        for (std::size_t b = 0; b < pitchBins; ++b)
            embedding[spectralBands + b] = pitchNorm > 0 ? static_cast<float>(embeddingScale * pitchWeight * pitchVotes[b] / pitchNorm) : 0.0f;
    }
    p.outputs[0] = out;
}

void noOpSegment(host::ml::BackendPrediction& p) {
    // Allocates the output only when none is set yet, and writes no values.
    if (!p.outputs[0]) p.outputs[0] = host::ml::MultiArray::make({1, frames, 7}, host::ml::MultiArrayDataType::float32);
}

void noOpEmbed(host::ml::BackendPrediction& p) {
    if (!p.outputs[0]) p.outputs[0] = host::ml::MultiArray::make({1, 256}, host::ml::MultiArrayDataType::float32);
}

}  // namespace

DiarizerReferenceModels::DiarizerReferenceModels(const std::filesystem::path& folder, bool noOp)
    : segmentation_(folder / "pyannote_segmentation.mlmodelc"), embedding_(folder / "wespeaker_v2.mlmodelc") {
    const std::string prefix = noOp ? "diarizer-noop-" : "diarizer-reference-";
    // The prefix gives the reference and no-op backends different names, and each bundle below
    // names its matching backend.
    segmentationBackend_ = std::make_unique<ScriptedModelBackend>(prefix + "segmentation", noOp ? noOpSegment : segment);
    embeddingBackend_ = std::make_unique<ScriptedModelBackend>(prefix + "embedding", noOp ? noOpEmbed : embed);
    writeModelBundle(segmentation_, prefix + "segmentation", {{"audio", {1, 1, chunk}}}, {{"segments", {1, frames, 7}}});
    writeModelBundle(embedding_, prefix + "embedding", {{"waveform", {3, chunk}}, {"mask", {3, frames}}},
                     {{"embedding", {1, 256}}});
}

// Lays out turns of 3 to 6 seconds separated by 0.25 s of silence, each in a randomly chosen
// timbre, and records every turn as a reference segment named by its timbre index. The mt19937
// generator is seeded, so the same seed repeats the same conversation with the same standard
// library.
GeneratedConversation generateConversation(const std::vector<Timbre>& timbres, double seconds, unsigned seed) {
    constexpr double rate = 16000;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> turnLength(3.0, 6.0);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    GeneratedConversation conversation;
    // Samples start at zero, so the gaps between turns stay silent.
    conversation.samples.assign(static_cast<std::size_t>(seconds * rate), 0.0f);

    // Band noise: white noise through a windowed-sinc band-pass.
    auto bandPass = [](double low, double high) {
        // A 129-tap band-pass made from the difference of two sinc low-passes centred on tap 64,
        // tapered by a Hamming window.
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
    // Starts past the last index, so the first draw is never shifted.
    std::size_t previous = timbres.size();
    while (t < seconds) {
        std::size_t index = std::uniform_int_distribution<std::size_t>(0, timbres.size() - 1)(random);
        // A repeated timbre is moved to the next one rather than redrawn, so two turns in a row
        // never share a timbre when more than one is given.
        if (timbres.size() > 1 && index == previous) index = (index + 1) % timbres.size();
        previous = index;
        const double end = std::min(seconds, t + turnLength(random));
        const auto first = static_cast<std::size_t>(t * rate), last = static_cast<std::size_t>(end * rate);
        const Timbre timbre = timbres[index];
        // 128 extra noise values let the 129-tap filter at sample i read `white[i - first]`
        // through `white[i - first + 128]`.
        std::vector<float> white(last - first + 128);
        for (float& w : white) w = noise(random);
        for (std::size_t i = first; i < last; ++i) {
            const double time = static_cast<double>(i) / rate;
            float v = 0;
            if (timbre == Timbre::buzz120Hz) {
                const double phase = std::fmod(time * 120.0, 1.0);
                // A 120 Hz sawtooth between −0.3 and 0.3.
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
