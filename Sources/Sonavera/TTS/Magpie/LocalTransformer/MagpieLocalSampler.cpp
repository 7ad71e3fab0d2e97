// Built with -ffp-contract=off: the guidance products are rounded before their sum.
#include "Sonavera/TTS/Magpie/LocalTransformer/MagpieLocalSampler.hpp"

#include "Sonavera/TTS/Magpie/MagpieConstants.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>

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
        std::priority_queue<float, std::vector<float>, std::greater<>> heap;
        for (const float value : work) {
            if (heap.size() < static_cast<std::size_t>(topK)) {
                heap.push(value);
            } else if (value > heap.top()) {
                heap.pop();
                heap.push(value);
            }
        }
        const float threshold = heap.top();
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
    float sum = 0;
    for (float& value : work) {
        value = std::exp(value - m);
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
    std::vector<float> cond = lt_.projectInput(decoderHidden);
    std::vector<float> uncond;
    if (uncondDecoderHidden) {
        uncond = lt_.projectInput(*uncondDecoderHidden);
    }
    std::vector<std::int32_t> forbidden;
    if (forbidEos) {
        forbidden.push_back(MagpieConstants::audioEosId);
    }
    forbidden.insert(forbidden.end(), MagpieConstants::forbiddenAudioIds.begin(),
                     MagpieConstants::forbiddenAudioIds.end());
    const auto d = static_cast<std::size_t>(w.localDim);
    const auto dModel = static_cast<std::size_t>(w.dModel);
    const float uncondWeight = 1.0F - options.cfgScale;
    std::vector<std::int32_t> codes;
    codes.reserve(static_cast<std::size_t>(w.numCodebooks));
    for (int c = 0; c < w.numCodebooks; ++c) {
        const auto row = static_cast<std::size_t>(c);
        const auto hc = lt_.forward(cond, c + 1);
        auto logits = lt_.codebookLogits(std::span<const float>(hc).subspan(row * d, d), c);
        if (guidance) {
            const auto hu = lt_.forward(uncond, c + 1);
            const auto lu = lt_.codebookLogits(std::span<const float>(hu).subspan(row * d, d), c);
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
        const auto& table = (*audioEmbeddings_)[row];
        const auto embedded =
            lt_.projectInput(std::span<const float>(table).subspan(static_cast<std::size_t>(code) * dModel, dModel));
        cond.insert(cond.end(), embedded.begin(), embedded.end());
        if (guidance) {
            uncond.insert(uncond.end(), embedded.begin(), embedded.end());
        }
    }
    return codes;
}

}  // namespace sonavera
