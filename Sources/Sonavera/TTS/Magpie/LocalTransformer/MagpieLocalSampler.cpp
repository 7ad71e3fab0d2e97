// Built with -ffp-contract=off: the guidance products are rounded before their sum.
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"

#include "Host/Concurrency/ParallelTeam.hpp"
#include "Host/DSP/VectorOps.hpp"
#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace sonavera {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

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
    std::vector<std::uint32_t> kept;
    if (topK >= 1 && static_cast<std::size_t>(topK) < n) {
        const auto k = static_cast<std::size_t>(topK);
        // Only the values that reach a floor no larger than the topK-th largest can
        // survive: a few times k of them, where the list is thousands long.
        const float floor = host::dsp::topKFloor(logits.data(), n, k);
        std::vector<std::uint32_t> candidates(n);
        std::size_t count =
            floor == negativeInfinity ? 0 : host::dsp::indicesAtLeast(logits.data(), n, floor, candidates.data());
        if (count < k) {
            count = n;
            for (std::size_t i = 0; i < n; ++i) candidates[i] = static_cast<std::uint32_t>(i);
        }
        candidates.resize(count);
        // The topK-th largest value, counting repeats, and how many lie above it.
        std::vector<float> values(count);
        for (std::size_t j = 0; j < count; ++j) values[j] = ranked(candidates[j]);
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k - 1), values.end(),
                         std::greater<>());
        const float threshold = values[k - 1];
        int above = 0;
        for (std::size_t j = 0; j + 1 < k; ++j) above += values[j] > threshold ? 1 : 0;
        // Ties at the threshold go to the lower indices.
        int remaining = topK - above;
        kept.reserve(k);
        for (const std::uint32_t i : candidates) {
            const float value = ranked(i);
            const bool keep = value > threshold || (value == threshold && remaining-- > 0);
            if (keep && value != negativeInfinity) kept.push_back(i);
        }
    } else {
        kept.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (ranked(i) != negativeInfinity) kept.push_back(static_cast<std::uint32_t>(i));
        }
    }
    float t = temperature;
    if (!(t > 1e-8F)) {
        t = 1e-8F;
    }
    std::vector<float> weights(kept.size());
    float m = negativeInfinity;
    for (std::size_t j = 0; j < kept.size(); ++j) {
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
