// Built with -ffp-contract=off: the guidance products are rounded before their sum.
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"

#include "Host/Concurrency/ParallelTeam.hpp"
#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>

namespace sonavera {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Order-preserving integer keys: a larger float has a larger key, and both zeros share
// one, as they compare equal.
std::uint32_t orderKey(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value == 0.0F ? 0.0F : value);
    return (bits & 0x80000000U) != 0 ? ~bits : bits | 0x80000000U;
}

float fromOrderKey(std::uint32_t key) {
    return std::bit_cast<float>((key & 0x80000000U) != 0 ? key & 0x7fffffffU : ~key);
}

// The k-th largest of the keys (1 <= k <= their count), counting repeats; the keys are
// reordered. Each pass counts the keys of the current window in 256 bins and keeps the
// bin the k-th largest falls in: counting has no branch to mispredict, where a
// partition's comparisons on unordered values mispredict about every other time.
std::uint32_t kthLargestKey(std::uint32_t* keys, std::size_t count, std::size_t k) {
    const auto bounds = [&] {
        std::uint32_t low = keys[0];
        std::uint32_t high = keys[0];
        for (std::size_t j = 1; j < count; ++j) {
            low = std::min(low, keys[j]);
            high = std::max(high, keys[j]);
        }
        return std::pair{low, high};
    };
    auto [low, high] = bounds();
    while (low != high) {
        const std::uint32_t span = high - low;
        const int shift = std::max(0, static_cast<int>(std::bit_width(span)) - 8);
        std::uint32_t bins[256] = {};
        for (std::size_t j = 0; j < count; ++j) ++bins[(keys[j] - low) >> shift];
        std::size_t bin = (span >> shift) + 1;
        std::size_t larger = 0;
        while (larger + bins[bin - 1] < k) larger += bins[--bin];
        --bin;
        k -= larger;
        // Only the window's keys are left in `keys`, moved to the front in place.
        std::size_t kept = 0;
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint32_t key = keys[j];
            keys[kept] = key;
            kept += ((key - low) >> shift) == bin ? 1 : 0;
        }
        count = kept;
        // The bounds of the keys left, so that a window of equal keys ends the search.
        std::tie(low, high) = bounds();
    }
    return low;
}

// Working lists of a draw, kept by each thread from draw to draw: nothing is allocated
// or cleared per draw.
struct DrawScratch {
    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> keys;
    std::vector<std::uint32_t> kept;
    std::vector<float> weights;
};

DrawScratch& drawScratch() {
    thread_local DrawScratch scratch;
    return scratch;
}

int firstLargest(std::span<const float> logits) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i) {
        if (logits[i] > logits[best] || (std::isnan(logits[best]) && !std::isnan(logits[i]))) {
            best = i;
        }
    }
    return static_cast<int>(best);
}

}  // namespace

MagpieLocalSampler::MagpieLocalSampler(MagpieLocalTransformer localTransformer,
                                       std::vector<std::vector<float>> audioEmbeddings, std::size_t threads)
    : MagpieLocalSampler(std::move(localTransformer),
                         std::make_shared<const std::vector<std::vector<float>>>(std::move(audioEmbeddings)), threads) {}

MagpieLocalSampler::MagpieLocalSampler(MagpieLocalTransformer localTransformer,
                                       std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings,
                                       std::size_t threads)
    : lt_(std::move(localTransformer)), audioEmbeddings_(std::move(audioEmbeddings)) {
    const auto& w = lt_.weights();
    bool fits = audioEmbeddings_ && w.numCodebooks <= w.maxPositions &&
                audioEmbeddings_->size() >= static_cast<std::size_t>(w.numCodebooks);
    for (int c = 0; fits && c < w.numCodebooks; ++c) {
        fits = (*audioEmbeddings_)[static_cast<std::size_t>(c)].size() ==
               static_cast<std::size_t>(w.numCodesPerCodebook) * static_cast<std::size_t>(w.dModel);
    }
    if (!fits) {
        throw MagpieError::invalidConstants("audio embeddings do not cover every codebook of the local transformer");
    }
    projected_.resize(static_cast<std::size_t>(w.numCodebooks));
    projectedKnown_.resize(static_cast<std::size_t>(w.numCodebooks));
    if (threads == defaultThreads) {
        // A frame streams tens of megabytes of weights: a few cores, each keeping its
        // share of them in its own cache, reach far more of the memory speed than one.
        constexpr unsigned mostThreads = 4;
        threads = std::min(mostThreads, std::max(1U, std::thread::hardware_concurrency()));
    }
    team_ = std::make_unique<host::ParallelTeam>(threads);
}

MagpieLocalSampler::~MagpieLocalSampler() = default;

std::span<const float> MagpieLocalSampler::projectedEmbedding(int codebook, int code) const {
    const auto& w = lt_.weights();
    const auto c = static_cast<std::size_t>(codebook);
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto index = static_cast<std::size_t>(code);
    std::lock_guard lock(projectedMutex_);
    if (!projected_[c]) {
        // Left uninitialised: only the codes drawn are ever written or read.
        projected_[c].reset(new float[static_cast<std::size_t>(w.numCodesPerCodebook) * d]);
        projectedKnown_[c].assign(static_cast<std::size_t>(w.numCodesPerCodebook), false);
    }
    float* row = projected_[c].get() + index * d;
    if (!projectedKnown_[c][index]) {
        const auto dModel = static_cast<std::size_t>(w.dModel);
        const auto& table = (*audioEmbeddings_)[c];
        const auto projection =
            lt_.projectInput(std::span<const float>(table).subspan(index * dModel, dModel), team_.get());
        std::copy(projection.begin(), projection.end(), row);
        projectedKnown_[c][index] = true;
    }
    return {row, d};
}

int MagpieLocalSampler::sampleTopK(std::span<const float> logits, int topK, float temperature, MagpieSamplerRng& rng) {
    // Only the logits that survive the cut carry probability: every other one is -inf,
    // whose exponential is exactly 0 and adds nothing to a running sum, so the work runs
    // over the survivors alone, in index order, with the same float operations as over
    // the whole list.
    const std::size_t n = logits.size();
    // NaN takes no part in the ranking.
    const auto ranked = [&](std::size_t i) {
        const float value = logits[i];
        return std::isnan(value) ? negativeInfinity : value;
    };
    DrawScratch& scratch = drawScratch();
    std::vector<std::uint32_t>& kept = scratch.kept;
    kept.resize(n);
    std::size_t keptCount = 0;
    if (topK >= 1 && static_cast<std::size_t>(topK) < n) {
        const auto k = static_cast<std::size_t>(topK);
        // Only the values that reach a floor no larger than the topK-th largest can
        // survive: a few times k of them, where the list is thousands long.
        const float floor = host::dsp::topKFloor(logits.data(), n, k);
        std::vector<std::uint32_t>& candidates = scratch.candidates;
        candidates.resize(n);
        std::size_t count =
            floor == negativeInfinity ? 0 : host::dsp::indicesAtLeast(logits.data(), n, floor, candidates.data());
        if (count < k) {
            count = n;
            for (std::size_t i = 0; i < n; ++i) candidates[i] = static_cast<std::uint32_t>(i);
        }
        // The topK-th largest value, counting repeats, and how many lie above it.
        std::vector<std::uint32_t>& keys = scratch.keys;
        keys.resize(count);
        for (std::size_t j = 0; j < count; ++j) keys[j] = orderKey(ranked(candidates[j]));
        const float threshold = fromOrderKey(kthLargestKey(keys.data(), count, k));
        int above = 0;
        for (std::size_t j = 0; j < count; ++j) above += ranked(candidates[j]) > threshold ? 1 : 0;
        // Ties at the threshold go to the lower indices.
        int remaining = topK - above;
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint32_t i = candidates[j];
            const float value = ranked(i);
            const bool tie = value == threshold;
            const bool keep = value > threshold || (tie && remaining > 0);
            remaining -= tie ? 1 : 0;
            kept[keptCount] = i;
            keptCount += keep && value != negativeInfinity ? 1 : 0;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            kept[keptCount] = static_cast<std::uint32_t>(i);
            keptCount += ranked(i) != negativeInfinity ? 1 : 0;
        }
    }
    float t = temperature;
    if (!(t > 1e-8F)) {
        t = 1e-8F;
    }
    std::vector<float>& weights = scratch.weights;
    weights.resize(keptCount);
    float m = negativeInfinity;
    for (std::size_t j = 0; j < keptCount; ++j) {
        weights[j] = logits[kept[j]] / t;
        m = std::max(m, weights[j]);
    }
    float sum = 0;
    for (float& value : weights) {
        value = std::exp(value - m);
        sum += value;
    }
    if (sum > 0 && std::isfinite(sum)) {
        const float q = 1.0F / sum;
        for (float& value : weights) {
            value = q * value;
        }
        // The draw u = uniform x total stays below the total (the uniform is at most
        // 1 - 2^-53), so it always lands on a survivor, the same one as over the whole list.
        return static_cast<int>(kept[static_cast<std::size_t>(rng.numpyChoice(weights))]);
    }
    return firstLargest(logits);
}

std::vector<std::int32_t> MagpieLocalSampler::sample(std::span<const float> decoderHidden,
                                                     std::optional<std::span<const float>> uncondDecoderHidden,
                                                     bool forbidEos, const MagpieSynthesisOptions& options,
                                                     MagpieSamplerRng& rng) const {
    const auto& w = lt_.weights();
    const bool guidance = uncondDecoderHidden.has_value() && options.cfgScale != 1.0F;
    host::ParallelTeam* team = team_.get();
    const std::vector<float> condInput = lt_.projectInput(decoderHidden, team);
    // The unconditional hidden vector is checked even when its pass is not needed.
    std::vector<float> uncondInput;
    if (uncondDecoderHidden) {
        uncondInput = lt_.projectInput(*uncondDecoderHidden, team);
    }
    MagpieLocalTransformer::Pass cond(lt_, team);
    std::span<const float> hc = cond.append(condInput);
    std::optional<MagpieLocalTransformer::Pass> uncond;
    std::span<const float> hu;
    if (guidance) {
        uncond.emplace(lt_, team);
        hu = uncond->append(uncondInput);
    }
    std::vector<std::int32_t> forbidden;
    if (forbidEos) {
        forbidden.push_back(MagpieConstants::audioEosId);
    }
    forbidden.insert(forbidden.end(), MagpieConstants::forbiddenAudioIds.begin(),
                     MagpieConstants::forbiddenAudioIds.end());
    const float uncondWeight = 1.0F - options.cfgScale;
    std::vector<std::int32_t> codes;
    codes.reserve(static_cast<std::size_t>(w.numCodebooks));
    for (int c = 0; c < w.numCodebooks; ++c) {
        auto logits = lt_.codebookLogits(hc, c, team);
        if (guidance) {
            const auto lu = lt_.codebookLogits(hu, c, team);
            for (std::size_t i = 0; i < logits.size(); ++i) {
                const float conditional = options.cfgScale * logits[i];
                const float unconditional = uncondWeight * lu[i];
                logits[i] = conditional + unconditional;
            }
        }
        for (const std::int32_t code : forbidden) {
            if (code >= 0 && static_cast<std::size_t>(code) < logits.size()) {
                logits[static_cast<std::size_t>(code)] = negativeInfinity;
            }
        }
        const int code = sampleTopK(logits, options.topK, options.temperature, rng);
        codes.push_back(code);
        if (c + 1 < w.numCodebooks) {
            const auto embedded = projectedEmbedding(c, code);
            hc = cond.append(embedded);
            if (guidance) {
                hu = uncond->append(embedded);
            }
        }
    }
    return codes;
}

}  // namespace sonavera
