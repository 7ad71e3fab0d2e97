// Built with -ffp-contract=off: the guidance products are rounded before their sum.
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"

#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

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
                                       std::vector<std::vector<float>> audioEmbeddings)
    : MagpieLocalSampler(std::move(localTransformer),
                         std::make_shared<const std::vector<std::vector<float>>>(std::move(audioEmbeddings))) {}

MagpieLocalSampler::MagpieLocalSampler(MagpieLocalTransformer localTransformer,
                                       std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings)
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
}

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
        const auto projection = lt_.projectInput(std::span<const float>(table).subspan(index * dModel, dModel));
        std::copy(projection.begin(), projection.end(), row);
        projectedKnown_[c][index] = true;
    }
    return {row, d};
}

int MagpieLocalSampler::sampleTopK(std::span<const float> logits, int topK, float temperature, MagpieSamplerRng& rng) {
    const std::size_t n = logits.size();
    // NaN takes no part in the ranking.
    std::vector<float> work(logits.begin(), logits.end());
    for (float& value : work) {
        if (std::isnan(value)) {
            value = negativeInfinity;
        }
    }
    if (topK >= 1 && static_cast<std::size_t>(topK) < n) {
        // The topK-th largest value, counting repeats: the smallest value kept.
        std::vector<float> ranked(work);
        std::nth_element(ranked.begin(), ranked.begin() + (topK - 1), ranked.end(), std::greater<>());
        const float threshold = ranked[static_cast<std::size_t>(topK - 1)];
        int above = 0;
        for (const float value : work) {
            above += value > threshold ? 1 : 0;
        }
        int remaining = topK - above;
        for (float& value : work) {
            if (value > threshold) {
                continue;
            }
            if (value == threshold && remaining > 0) {
                --remaining;
                continue;
            }
            value = negativeInfinity;
        }
    }
    float t = temperature;
    if (!(t > 1e-8F)) {
        t = 1e-8F;
    }
    for (float& value : work) {
        value = value / t;
    }
    float m = 0;
    if (n > 0) {
        m = *std::max_element(work.begin(), work.end());
    }
    // Most codes are cut by top-k: their exponential is exactly 0 while m is finite.
    const bool finiteMaximum = std::isfinite(m);
    float sum = 0;
    for (float& value : work) {
        value = value == negativeInfinity && finiteMaximum ? 0.0F : std::exp(value - m);
        sum += value;
    }
    if (sum > 0 && std::isfinite(sum)) {
        const float q = 1.0F / sum;
        for (float& value : work) {
            value = q * value;
        }
        return rng.numpyChoice(work);
    }
    return firstLargest(logits);
}

std::vector<std::int32_t> MagpieLocalSampler::sample(std::span<const float> decoderHidden,
                                                     std::optional<std::span<const float>> uncondDecoderHidden,
                                                     bool forbidEos, const MagpieSynthesisOptions& options,
                                                     MagpieSamplerRng& rng) const {
    const auto& w = lt_.weights();
    const bool guidance = uncondDecoderHidden.has_value() && options.cfgScale != 1.0F;
    const std::vector<float> condInput = lt_.projectInput(decoderHidden);
    // The unconditional hidden vector is checked even when its pass is not needed.
    std::vector<float> uncondInput;
    if (uncondDecoderHidden) {
        uncondInput = lt_.projectInput(*uncondDecoderHidden);
    }
    MagpieLocalTransformer::Pass cond(lt_);
    std::span<const float> hc = cond.append(condInput);
    std::optional<MagpieLocalTransformer::Pass> uncond;
    std::span<const float> hu;
    if (guidance) {
        uncond.emplace(lt_);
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
        auto logits = lt_.codebookLogits(hc, c);
        if (guidance) {
            const auto lu = lt_.codebookLogits(hu, c);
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
